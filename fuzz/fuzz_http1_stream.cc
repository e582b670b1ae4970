// The HTTP/1 plugin fed both directions of a connection: requests,
// responses, pipelines, chunked and compressed bodies, in pieces as the
// input cuts them. The stream layer is played by the stand-in of
// fuzz_stream_standin.h (the stream API's contract over an in-process relay),
// so the plugin's own code runs exactly as in the engine;
// a business plugin reads every field and body piece, answers some requests
// itself and suspends some responses.
//
// Input: records of one header byte (bit 0: 0 client, 1 server; bits 1-7:
// length - 1) and that many bytes.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "fuzz_stream_standin.h"
#include "http_session.h"
#include "vexo_log.h"
#include "vrx_http.h"
#include "vrx_http_plugin.h"
#include "vrx_plugin.h"
#include "vrx_proxy.h"
#include "vrx_stream.h"

namespace {

size_t g_sink; // keeps the reads below from being optimised away

// The business plugin: reads everything, answers every third request with a
// built page and holds every fifth response for a moment.
// Sessions held and not resumed yet. Like a plugin whose timer outlives the
// transaction, they are resumed even after their end (a suspended session
// stays until then).
std::vector<struct vrx_http_session *> g_held;
std::set<uint32_t> g_suspended_ids;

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
    for (size_t i = 0; data != nullptr && i < len; i += 64) { // BODY_BEGIN: no data, a length
        sink += data[i];
    }
    g_sink += sink;
    if (event == HTTP_EVENT_REQ_HDR && s->session_id % 3 == 1) {
        struct vrx_http_half *r = s->ops->response_create(s, 403);
        struct http_field_name ct = {HTTP_CONT_TYPE, nullptr};
        r->ops->field_write(r, &ct, "text/plain");
        r->ops->append_body(r, (const unsigned char *)"blocked\n", 8, 0);
        r->ops->append_body(r, nullptr, 0, 0);
        s->ops->response_set(s, r);
    }
    if (event == HTTP_EVENT_RESP_HDR && s->session_id % 5 == 2 && g_suspended_ids.insert(s->session_id).second) {
        s->ops->suspend(s);
        g_held.push_back(s);
    }
    return 0;
}


struct vrx_plugin g_business = {
    .name = "fuzz_business",
    .type = VRX_PLUGIN_TYPE_BUSINESS,
    .on_session_data = __business_data,
};

struct vrx_plugin *g_plugins[] = {&vrx_http_plugin, &g_business};

void __settle(struct vrx_stream *stream, void **pme)
{
    for (int turn = 0; turn < 64; turn++) {
        bool any = false;
        for (int dir = 0; dir < 2; dir++) {
            if (g_relay->offer_again[dir]) {
                g_relay->offer_again[dir] = false;
                any = true;
                standin_round(&vrx_http_plugin, stream, pme, dir);
            }
        }
        if (!any) {
            return;
        }
    }
}

void __resume_held(struct vrx_stream *stream, void **pme)
{
    std::vector<struct vrx_http_session *> held;
    held.swap(g_held);
    for (auto *s : held) {
        s->ops->resume(s);
    }
    __settle(stream, pme);
}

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
    char addr[] = "192.0.2.1 40000 198.51.100.7 80";
    struct vrx_stream stream = {addr, nullptr};
    void *pme = nullptr;
    vrx_http_plugin.on_open(&stream, 0, CONN_DIR_DOWNSTREAM, &pme);
    size_t off = 0;
    int dir;
    while ((dir = standin_take_record(data, size, &off)) >= 0) {
        standin_round(&vrx_http_plugin, &stream, &pme, dir);
        __settle(&stream, &pme);
        if (off % 7 == 0) {
            __resume_held(&stream, &pme);
        }
    }
    __resume_held(&stream, &pme);
    vrx_http_plugin.on_close(&stream, 0, VRX_STREAM_CLOSE_NORMAL, &pme);
    // Held past the stream's end: resumed now, then collected.
    __resume_held(&stream, &pme);
    http_collection_step(0);
    g_suspended_ids.clear();
    return 0;
}
