// The HTTP/1 plugin fed both directions of a connection: requests,
// responses, pipelines, chunked and compressed bodies, in pieces as the
// input cuts them. The stream layer is played here by a small in-process
// relay with the stream API's contract (decisions, counts, suspension,
// fragment writes), so the plugin's own code runs exactly as in the engine;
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

#include "http_session.h"
#include "vexo_log.h"
#include "vrx_http.h"
#include "vrx_http_plugin.h"
#include "vrx_plugin.h"
#include "vrx_proxy.h"
#include "vrx_stream.h"

namespace {

struct Relay {
    std::string input[2];
    std::string output[2];
    bool detached = false;
    bool preempting = false;
    bool suspended = false;
    int suspended_dir = 0;
    bool offer_again[2] = {false, false};
    bool killed = false;
    uint64_t forward_bytes = 0, drop_bytes = 0;
    bool frag_open[2] = {false, false};
};

Relay *g_relay;

} // namespace

// The stream layer's fragment-write context, as this relay keeps it.
struct vrx_stream_write_ctx {
    int dir;
};

namespace {

vrx_stream_write_ctx g_ctx[2] = {{0}, {1}};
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

// One round of the plugin over a side's buffer, and its decision applied.
void __round(struct vrx_stream *stream, void **pme, int dir)
{
    Relay &r = *g_relay;
    std::string &in = r.input[dir];
    if (r.detached || r.killed) {
        r.output[!dir] += in;
        in.clear();
        return;
    }
    if (r.suspended || in.empty()) {
        return;
    }
    r.forward_bytes = r.drop_bytes = 0;
    std::string data = in; // the plugin may keep no pointer into it
    enum vrx_stream_action a = vrx_http_plugin.on_data(stream, 0, (enum vrx_conn_dir)dir,
                                                       (const unsigned char *)data.data(), data.size(), pme);
    if (!r.preempting || r.detached) {
        a = ACTION_FORWARD_DATA;
    }
    if (a == ACTION_FORWARD_DATA || a == ACTION_DROP_DATA) {
        uint64_t n = a == ACTION_FORWARD_DATA ? r.forward_bytes : r.drop_bytes;
        size_t take = n == 0 || n > in.size() ? in.size() : (size_t)n;
        if (a == ACTION_FORWARD_DATA) {
            r.output[!dir] += in.substr(0, take);
        }
        in.erase(0, take);
    }
}

void __settle(struct vrx_stream *stream, void **pme)
{
    for (int turn = 0; turn < 64; turn++) {
        bool any = false;
        for (int dir = 0; dir < 2; dir++) {
            if (g_relay->offer_again[dir]) {
                g_relay->offer_again[dir] = false;
                any = true;
                __round(stream, pme, dir);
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

// --- the stream API as the plugin sees it ------------------------------------

extern "C" int vrx_stream_preempt(struct vrx_stream *)
{
    g_relay->preempting = true;
    return 0;
}
extern "C" void vrx_stream_detach(struct vrx_stream *)
{
    g_relay->detached = true;
}
extern "C" void vrx_stream_suspend(struct vrx_stream *, enum vrx_conn_dir dir)
{
    g_relay->suspended = true;
    g_relay->suspended_dir = dir;
}
extern "C" void vrx_stream_resume(struct vrx_stream *)
{
    if (g_relay->suspended) {
        g_relay->suspended = false;
        g_relay->offer_again[g_relay->suspended_dir] = true;
    }
}
extern "C" struct vrx_stream_write_ctx *vrx_stream_write_frag_start(struct vrx_stream *, enum vrx_conn_dir dir)
{
    if (g_relay->frag_open[dir]) {
        return nullptr;
    }
    g_relay->frag_open[dir] = true;
    return &g_ctx[dir];
}
extern "C" int vrx_stream_write_frag(struct vrx_stream_write_ctx *ctx, const unsigned char *data, size_t length)
{
    g_relay->output[ctx->dir].append((const char *)data, length);
    return 0;
}
extern "C" void vrx_stream_write_frag_end(struct vrx_stream_write_ctx *ctx)
{
    g_relay->frag_open[ctx->dir] = false;
}
extern "C" int vrx_stream_write(struct vrx_stream *, enum vrx_conn_dir dir, const unsigned char *data, size_t length)
{
    if (g_relay->frag_open[dir]) {
        return -1;
    }
    g_relay->output[dir].append((const char *)data, length);
    return 0;
}
extern "C" int vrx_stream_action_set_opt(struct vrx_stream *, enum vrx_stream_action_opt option, const void *value,
                                         size_t size)
{
    if (size != 8) {
        return -22;
    }
    uint64_t v;
    memcpy(&v, value, 8);
    if (option == VRX_ACTION_OPT_FORWARD_BYTES) {
        g_relay->forward_bytes = v;
    } else if (option == VRX_ACTION_OPT_DROP_BYTES) {
        g_relay->drop_bytes = v;
    }
    return 0;
}
extern "C" void vrx_stream_kill(struct vrx_stream *)
{
    g_relay->killed = true;
}
extern "C" struct vrx_plugin *vrx_plugin_iterate(unsigned *cursor)
{
    return *cursor < 2 ? g_plugins[(*cursor)++] : nullptr;
}
extern "C" unsigned vrx_plugin_total_counts(void)
{
    return 2;
}
extern "C" const char *vrx_version(void)
{
    return "fuzz";
}
extern "C" unsigned vrx_proxy_get_work_thread_count(void)
{
    return 0;
}
extern "C" struct event_base *vrx_proxy_get_work_thread_evbase(unsigned)
{
    return nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        Vexo_set_verbose(0);
        return true;
    }();
    (void)once;
    Relay relay;
    g_relay = &relay;
    char addr[] = "192.0.2.1 40000 198.51.100.7 80";
    struct vrx_stream stream = {addr, nullptr};
    void *pme = nullptr;
    vrx_http_plugin.on_open(&stream, 0, CONN_DIR_DOWNSTREAM, &pme);
    size_t off = 0;
    while (off < size) {
        int dir = data[off] & 1;
        size_t len = (size_t)(data[off] >> 1) + 1;
        off++;
        len = len < size - off ? len : size - off;
        relay.input[dir].append((const char *)data + off, len);
        off += len;
        __round(&stream, &pme, dir);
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
