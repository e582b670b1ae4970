// The "HTTP" stream plugin: recognises HTTP/1.x on a stream and turns it into
// transactions for the business plugins.
#include "vrx_http_plugin.h"

#include <new>

#include "http_session.h"
#include "vexo_log.h"
#include "vexo_profile.h"
#include "vrx_stream.h"

namespace {

// A relative path, resolved against the process's working directory.
constexpr const char *kProfile = "./conf/vrx/vrx.conf";
// A compressed body can expand a thousandfold: without a bound, one small
// response could make the plugins read gigabytes.
constexpr long long kDecodedBodyLimitDefault = 64LL << 20;

void *g_http_logger = nullptr;
// 0 means no bound.
uint64_t g_decoded_body_limit = (uint64_t)kDecodedBodyLimitDefault;

int __http_init(struct vrx_proxy *)
{
    // If the collection fails to start, init fails before the logger and the limit are set.
    if (http_collection_init() != 0) {
        return -1;
    }
    g_http_logger = Vexo_create_runtime_log_handle("http", VEXO_LOG_DEBUG);
    long long limit = kDecodedBodyLimitDefault;
    // Reads decoded_body_limit from the http section, taking the default when it is absent.
    Vexo_prof_load_int64(kProfile, "http", "decoded_body_limit", &limit, kDecodedBodyLimitDefault);
    // A value of zero or below turns the bound off, e.g. -1 becomes 0, which __decoded_piece
    // treats as unlimited.
    g_decoded_body_limit = limit > 0 ? (uint64_t)limit : 0;
    return 0;
}

void __http_deinit(struct vrx_proxy *)
{
}

int __http_open(struct vrx_stream *stream, unsigned thread_id, enum vrx_conn_dir, void **pme)
{
    // One connection per stream, kept in the stream's private pointer.
    auto *conn = new (std::nothrow) http_connection();
    if (conn == nullptr) {
        return -1;
    }
    conn->stream = stream;
    conn->thread_id = thread_id;
    *pme = conn;
    return 0;
}

enum vrx_stream_action __http_data(struct vrx_stream *stream, unsigned, enum vrx_conn_dir dir,
                                   const unsigned char *data, size_t len, void **pme)
{
    auto *conn = static_cast<struct http_connection *>(*pme);
    // Without a connection the plugin detaches from the stream and lets its data through.
    if (conn == nullptr) {
        vrx_stream_detach(stream);
        return ACTION_FORWARD_DATA;
    }
    return http_connection_data(conn, dir, data, len);
}

void __http_close(struct vrx_stream *, unsigned, enum vrx_stream_close_reason, void **pme)
{
    auto *conn = static_cast<struct http_connection *>(*pme);
    if (conn == nullptr) {
        return;
    }
    // Sessions are closed before their connection is freed, and the pointer is cleared so a
    // repeated close finds null.
    http_session_close_all(conn);
    delete conn;
    *pme = nullptr;
}

} // namespace

void *http_logger(void)
{
    return g_http_logger;
}

uint64_t http_decoded_body_limit(void)
{
    return g_decoded_body_limit;
}

struct vrx_plugin vrx_http_plugin = {
    .name = "HTTP",
    .type = VRX_PLUGIN_TYPE_PROTOCOL,
    .on_init = __http_init,
    .on_deinit = __http_deinit,
    .on_open = __http_open,
    .on_data = __http_data,
    .on_close = __http_close,
};
