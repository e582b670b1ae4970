// The "HTTP2" stream plugin: recognises HTTP/2 on a stream, terminates it on
// both sides with two nghttp2 sessions and relays it frame by frame, so that
// business plugins see its transactions like HTTP/1 ones.
#include "vrx_http2_plugin.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "h2_private.h"
#include "vexo_log.h"
#include "vexo_profile.h"

namespace {

constexpr const char *kProfile = "./conf/vrx/vrx.conf";
// The same bound as HTTP/1 bodies (the key lives in the "http" section).
constexpr long long kDecodedBodyLimitDefault = 64LL << 20;

constexpr unsigned char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kPrefaceLen = sizeof(kPreface) - 1;
constexpr size_t kFrameHeaderLen = 9;

void *g_h2_logger = nullptr;
uint64_t g_decoded_body_limit = (uint64_t)kDecodedBodyLimitDefault;


int __h2_init(struct vrx_proxy *)
{
    g_h2_logger = Vexo_create_runtime_log_handle("http2", VEXO_LOG_DEBUG);
    if (g_h2_logger == nullptr) {
        fprintf(stderr, "Create log runtime_log_handle error, init failed!\n");
        return -1;
    }
    long long limit = kDecodedBodyLimitDefault;
    Vexo_prof_load_int64(kProfile, "http", "decoded_body_limit", &limit, kDecodedBodyLimitDefault);
    g_decoded_body_limit = limit > 0 ? (uint64_t)limit : 0;
    return 0;
}

void __h2_deinit(struct vrx_proxy *)
{
}

// Nothing is allocated before the stream shows HTTP/2: most inspected
// streams are HTTP/1 and never need the two nghttp2 sessions.
int __h2_open(struct vrx_stream *, unsigned, enum vrx_conn_dir, void **pme)
{
    *pme = nullptr;
    return 0;
}

enum vrx_stream_action __detach(struct vrx_stream *stream)
{
    vrx_stream_detach(stream);
    return ACTION_FORWARD_DATA;
}

// Whether a server's first bytes can begin a SETTINGS frame on stream 0
// (nginx sends its SETTINGS as soon as TLS is up, before the client speaks).
// Only the bytes there are judged; a frame's length is a whole number of
// entries.
bool __may_be_server_settings(const unsigned char *data, size_t len)
{
    static const unsigned char kWant[kFrameHeaderLen] = {0, 0, 0, NGHTTP2_SETTINGS, 0, 0, 0, 0, 0};
    for (size_t i = 3; i < len && i < kFrameHeaderLen; i++) {
        unsigned char b = i == 5 ? (unsigned char)(data[i] & 0x7F) : data[i];
        if (b != kWant[i]) {
            return false;
        }
    }
    if (len >= 3) {
        uint32_t length = ((uint32_t)data[0] << 16) | ((uint32_t)data[1] << 8) | data[2];
        return length % 6 == 0;
    }
    return true;
}

// HTTP/2 or not, from a side's first bytes: 1 it is, 0 not yet known (the
// bytes so far could still become the client's preface or the server's
// SETTINGS), -1 it is not.
int __detect(enum vrx_conn_dir dir, const unsigned char *data, size_t len)
{
    if (dir == CONN_DIR_DOWNSTREAM) {
        size_t n = len < kPrefaceLen ? len : kPrefaceLen;
        if (memcmp(data, kPreface, n) != 0) {
            return -1;
        }
        return len >= kPrefaceLen ? 1 : 0;
    }
    if (!__may_be_server_settings(data, len)) {
        return -1;
    }
    return len >= kFrameHeaderLen ? 1 : 0;
}

enum vrx_stream_action __h2_data(struct vrx_stream *stream, unsigned thread_id, enum vrx_conn_dir dir,
                                 const unsigned char *data, size_t len, void **pme)
{
    auto *conn = static_cast<struct h2_connection *>(*pme);
    if (conn != nullptr) {
        return len > 0 ? h2_connection_data(conn, dir, data, len) : ACTION_FORWARD_DATA;
    }
    int seen = __detect(dir, data, len);
    if (seen < 0 || vrx_stream_preempt(stream) < 0) {
        return __detach(stream);
    }
    if (seen == 0) {
        // Held (the stream is taken, so that they really are held) until
        // there are enough bytes to tell.
        uint64_t want = dir == CONN_DIR_DOWNSTREAM ? kPrefaceLen : kFrameHeaderLen;
        vrx_stream_action_set_opt(stream, VRX_ACTION_OPT_DEFER_BYTES, &want, sizeof(want));
        return ACTION_DEFER_DATA;
    }
    conn = h2_connection_new(stream, thread_id);
    if (conn == nullptr) {
        return __detach(stream);
    }
    *pme = conn;
    return h2_connection_data(conn, dir, data, len);
}

void __h2_close(struct vrx_stream *, unsigned, enum vrx_stream_close_reason, void **pme)
{
    h2_connection_free(static_cast<struct h2_connection *>(*pme));
    *pme = nullptr;
}

} // namespace

void *h2_logger(void)
{
    return g_h2_logger;
}

uint64_t h2_decoded_body_limit(void)
{
    return g_decoded_body_limit;
}

void h2_log_fatal(const char *module, const char *fmt, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    Vexo_runtime_log(g_h2_logger, VEXO_LOG_FATAL, module, "%s", line);
    if (Vexo_get_verbose()) {
        fprintf(stderr, "%s\n", line);
    }
}

struct vrx_plugin vrx_http2_plugin = {
    .name = "HTTP2",
    .type = VRX_PLUGIN_TYPE_PROTOCOL,
    .on_init = __h2_init,
    .on_deinit = __h2_deinit,
    .on_open = __h2_open,
    .on_data = __h2_data,
    .on_close = __h2_close,
};
