// The stream API as a protocol plugin sees it, over the fuzz relay.
#include "fuzz_stream_standin.h"

#include <string.h>

#include "vrx_plugin.h"
#include "vrx_proxy.h"
#include "vrx_stream.h"

// The target sets this for each input, and every function below reads and writes this one relay.
Relay *g_relay;
// The registry that vrx_plugin_iterate walks, g_standin_nplugins entries long.
struct vrx_plugin **g_standin_plugins;
unsigned g_standin_nplugins;

// The stream layer's fragment-write context, as this relay keeps it.
struct vrx_stream_write_ctx {
    int dir;
};

namespace {

// There is one context per direction, so the pointer from vrx_stream_write_frag_start stays fixed
// and its dir picks the output.
vrx_stream_write_ctx g_ctx[2] = {{0}, {1}};

} // namespace

// One round of the plugin over a side's buffer, and its decision applied.
int standin_take_record(const uint8_t *data, size_t size, size_t *off)
{
    if (*off >= size) {
        return -1;
    }
    // A header of 0x07 gives side 1 and length 3 + 1 = 4. The length is then cut to what remains,
    // so a header at the very end adds nothing but still returns its side.
    int dir = data[*off] & 1;
    size_t len = (size_t)(data[*off] >> 1) + 1;
    ++*off;
    len = len < size - *off ? len : size - *off;
    g_relay->input[dir].append((const char *)data + *off, len);
    *off += len;
    return dir;
}

void standin_round(struct vrx_plugin *plugin, struct vrx_stream *stream, void **pme, int dir)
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
    // These are zeroed before the call, so only counts the plugin sets through
    // vrx_stream_action_set_opt during this round are applied below.
    r.forward_bytes = r.drop_bytes = 0;
    std::string data = in; // the plugin may keep no pointer into it
    enum vrx_stream_action a = plugin->on_data(stream, 0, (enum vrx_conn_dir)dir, (const unsigned char *)data.data(),
                                                 data.size(), pme);
    // A detached plugin's decision is overridden as well, so its data is forwarded.
    if (!r.preempting || r.detached) {
        a = ACTION_FORWARD_DATA;
    }
    if (a == ACTION_FORWARD_DATA || a == ACTION_DROP_DATA) {
        uint64_t n = a == ACTION_FORWARD_DATA ? r.forward_bytes : r.drop_bytes;
        // A count of zero, or one beyond the buffer, takes all of it. With 10 bytes buffered and
        // forward_bytes 4, four bytes go to the other side and six stay for the next round. Other
        // actions leave the input in place.
        size_t take = n == 0 || n > in.size() ? in.size() : (size_t)n;
        if (a == ACTION_FORWARD_DATA) {
            r.output[!dir] += in.substr(0, take);
        }
        in.erase(0, take);
    }
}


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
    // At most one fragment write can be open per direction; a second start gets null until end or
    // abort.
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
extern "C" void vrx_stream_write_frag_abort(struct vrx_stream_write_ctx *ctx)
{
    // An aborted fragment kills the stream, after which standin_round passes all input straight
    // through.
    g_relay->killed = true;
    vrx_stream_write_frag_end(ctx);
}
extern "C" int vrx_stream_write(struct vrx_stream *, enum vrx_conn_dir dir, const unsigned char *data, size_t length)
{
    // Whole writes are refused with -1 while a fragment write is open on that direction.
    if (g_relay->frag_open[dir]) {
        return -1;
    }
    g_relay->output[dir].append((const char *)data, length);
    return 0;
}
extern "C" int vrx_stream_action_set_opt(struct vrx_stream *, enum vrx_stream_action_opt option, const void *value,
                                         size_t size)
{
    // Only 8-byte values are taken, and options other than the two counts are accepted and
    // ignored.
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
    // The cursor advances only when a plugin is returned, so it stops at g_standin_nplugins.
    return *cursor < g_standin_nplugins ? g_standin_plugins[(*cursor)++] : nullptr;
}
extern "C" unsigned vrx_plugin_total_counts(void)
{
    return g_standin_nplugins;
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

