// The HTTP/2 plugin fed both directions of a connection: frame sequences of
// a client and a server in pieces as the input cuts them, through its two
// nghttp2 sessions and the relay between them, over the stream stand-in of
// fuzz_stream_standin.h. A business plugin reads every field and body piece,
// answers some requests itself, replaces some responses, and streams one
// built body.
//
// Input: records of one header byte (bit 0: 0 client, 1 server; bits 1-7:
// length - 1) and that many bytes.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "fuzz_stream_standin.h"
#include "vexo_log.h"
#include "vrx_http.h"
#include "vrx_http2_plugin.h"
#include "vrx_plugin.h"
#include "vrx_stream.h"

namespace {

size_t g_sink; // keeps the reads below from being optimised away

struct vrx_http_half *__page(struct vrx_http_session *s, int code)
{
    struct vrx_http_half *r = s->ops->response_create(s, code);
    struct http_field_name ct = {HTTP_CONT_TYPE, nullptr};
    r->ops->field_write(r, &ct, "text/plain");
    r->ops->append_body(r, (const unsigned char *)"built\n", 6, 0);
    r->ops->append_body(r, nullptr, 0, 0);
    return r;
}

int __business_data(struct vrx_stream *, struct vrx_http_session *s, int event, const unsigned char *data,
                    size_t len, unsigned, void **)
{
    size_t sink = 0;
    struct vrx_http_half *halves[2] = {s->req, s->resp};
    for (struct vrx_http_half *h : halves) {
        if (h == nullptr) {
            continue;
        }
        void *iter = nullptr;
        struct http_field_name name;
        const char *v;
        while ((v = h->ops->field_iterate(h, &iter, &name)) != nullptr) {
            sink += strlen(v) + strlen(http_field_name_to_string(&name));
        }
    }
    for (size_t i = 0; data != nullptr && i < len; i += 64) {
        sink += data[i];
    }
    g_sink += sink;
    if (event == HTTP_EVENT_REQ_HDR && s->session_id % 8 == 3) {
        s->ops->response_set(s, __page(s, 403));
    }
    if (event == HTTP_EVENT_REQ_HDR && s->session_id % 8 == 5) {
        struct vrx_http_half *r = s->ops->request_create(s, s->req->spec.req.method, "/rewritten");
        void *iter = nullptr;
        struct http_field_name name;
        const char *v;
        while ((v = s->req->ops->field_iterate(s->req, &iter, &name)) != nullptr) {
            r->ops->field_write(r, &name, v);
        }
        r->ops->append_body(r, nullptr, 0, 0);
        s->ops->request_set(s, r);
    }
    if (event == HTTP_EVENT_RESP_HDR && s->session_id % 8 == 7) {
        s->ops->response_set(s, __page(s, 299));
    }
    return 0;
}

struct vrx_plugin g_business = {
    .name = "fuzz_business",
    .type = VRX_PLUGIN_TYPE_BUSINESS,
    .on_session_data = __business_data,
};

struct vrx_plugin *g_plugins[] = {&vrx_http2_plugin, &g_business};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        Vexo_set_verbose(0);
        return true;
    }();
    (void)once;
    Relay relay;
    g_relay = &relay;
    g_standin_plugins = g_plugins;
    g_standin_nplugins = 2;
    char addr[] = "192.0.2.1 40000 198.51.100.7 443";
    struct vrx_stream stream = {addr, nullptr};
    void *pme = nullptr;
    vrx_http2_plugin.on_open(&stream, 0, CONN_DIR_DOWNSTREAM, &pme);
    size_t off = 0;
    int dir;
    while (!relay.killed && (dir = standin_take_record(data, size, &off)) >= 0) {
        standin_round(&vrx_http2_plugin, &stream, &pme, dir);
    }
    vrx_http2_plugin.on_close(&stream, 0, VRX_STREAM_CLOSE_NORMAL, &pme);
    return 0;
}
