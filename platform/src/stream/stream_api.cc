// The stream calls plugins make. They run on the stream's worker thread,
// mostly from inside a round of data calls; anything that could end the
// stream is only marked here and carried out by the relay afterwards.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include "vexo_log.h"
#include "vrx_stream_private.h"

namespace {

// Runs the relay's callback for one side soon, on the worker loop, so that
// whatever a plugin changed outside a round (a resume, the end of a fragment
// write, a kill) is acted upon without re-entering the stream.
void __stream_schedule(struct vrx_conn_private *conn, short what)
{
    if (conn != nullptr) {
        bufferevent_trigger(conn->bev, what, BEV_TRIG_IGNORE_WATERMARKS | BEV_TRIG_DEFER_CALLBACKS);
    }
}

bool __stream_side_ending(struct vrx_stream_private *s, int dir)
{
    struct vrx_conn_private *other = vrx_stream_conn(s, !dir);
    return other == nullptr || other->eof;
}

} // namespace

extern "C" int vrx_stream_preempt(struct vrx_stream *stream)
{
    struct vrx_stream_private *s = vrx_stream_priv(stream);
    int me = s->calling_plugin;
    for (unsigned i = 0; i < s->nr_plugin_entries; i++) {
        if ((int)i != me && s->plugin_entries[i].state == VRX_PLUGIN_ENTRY_PREEMPTING) {
            return -1;
        }
    }
    if (me < 0 || (unsigned)me >= s->nr_plugin_entries) {
        return -1;
    }
    s->plugin_entries[me].state = VRX_PLUGIN_ENTRY_PREEMPTING;
    return 0;
}

extern "C" void vrx_stream_detach(struct vrx_stream *stream)
{
    struct vrx_stream_private *s = vrx_stream_priv(stream);
    int me = s->calling_plugin;
    if (me >= 0 && (unsigned)me < s->nr_plugin_entries) {
        s->plugin_entries[me].state = VRX_PLUGIN_ENTRY_DETACHED;
    }
}

extern "C" void vrx_stream_suspend(struct vrx_stream *stream, enum vrx_conn_dir dir)
{
    struct vrx_stream_private *s = vrx_stream_priv(stream);
    s->suspended = true;
    s->suspended_dir = dir;
    if (s->conn_downstream != nullptr) {
        vrx_conn_update_events(s->conn_downstream);
    }
    if (s->conn_upstream != nullptr) {
        vrx_conn_update_events(s->conn_upstream);
    }
}

extern "C" void vrx_stream_resume(struct vrx_stream *stream)
{
    struct vrx_stream_private *s = vrx_stream_priv(stream);
    if (!s->suspended) {
        return;
    }
    s->suspended = false;
    if (s->conn_downstream != nullptr) {
        vrx_conn_update_events(s->conn_downstream);
    }
    if (s->conn_upstream != nullptr) {
        vrx_conn_update_events(s->conn_upstream);
    }
    // Offer the data held back during the suspension again; if that side is
    // gone, let the other side's write path finish what was put off.
    struct vrx_conn_private *held = vrx_stream_conn(s, s->suspended_dir);
    if (held != nullptr) {
        __stream_schedule(held, EV_READ);
    } else {
        __stream_schedule(vrx_stream_conn(s, !s->suspended_dir), EV_WRITE);
    }
}

extern "C" struct vrx_stream_write_ctx *vrx_stream_write_frag_start(struct vrx_stream *stream, enum vrx_conn_dir dir)
{
    struct vrx_stream_private *s = vrx_stream_priv(stream);
    struct vrx_stream_write_ctx **slot = vrx_stream_write_ctx_slot(s, dir);
    if (*slot != nullptr) {
        return nullptr;
    }
    auto *ctx = new (std::nothrow) vrx_stream_write_ctx{s, dir};
    if (ctx == nullptr) {
        return nullptr;
    }
    struct vrx_conn_private *conn = vrx_stream_conn(s, dir);
    if (conn == nullptr) {
        // The side is gone: the context is born cut loose and every write
        // through it reports so.
        ctx->stream = nullptr;
        return ctx;
    }
    *slot = ctx;
    conn->writing = true;
    // Bytes of the other side must not slip in between the fragments.
    struct vrx_conn_private *other = vrx_stream_conn(s, !dir);
    if (other != nullptr) {
        other->read_held = true;
        vrx_conn_update_events(other);
    }
    return ctx;
}

static int __stream_write_to(struct vrx_stream_private *s, int dir, const unsigned char *data, size_t length)
{
    struct vrx_conn_private *conn = vrx_stream_conn(s, dir);
    if (conn == nullptr || conn->shut) {
        return -EPIPE;
    }
    if (length == 0) {
        return 0;
    }
    struct evbuffer *to = bufferevent_get_output(conn->bev);
    if (s->staging) {
        if (conn->staged == nullptr && (conn->staged = evbuffer_new()) == nullptr) {
            return -1;
        }
        to = conn->staged;
    }
    return evbuffer_add(to, data, length) == 0 ? 0 : -1;
}

extern "C" int vrx_stream_write_frag(struct vrx_stream_write_ctx *ctx, const unsigned char *data, size_t length)
{
    if (ctx == nullptr || ctx->stream == nullptr) {
        return -EPIPE;
    }
    return __stream_write_to(ctx->stream, ctx->dir, data, length);
}

extern "C" void vrx_stream_write_frag_end(struct vrx_stream_write_ctx *ctx)
{
    if (ctx == nullptr) {
        return;
    }
    struct vrx_stream_private *s = ctx->stream;
    if (s != nullptr) {
        int dir = ctx->dir;
        *vrx_stream_write_ctx_slot(s, dir) = nullptr;
        struct vrx_conn_private *conn = vrx_stream_conn(s, dir);
        if (conn != nullptr) {
            conn->writing = false;
        }
        struct vrx_conn_private *other = vrx_stream_conn(s, !dir);
        if (other != nullptr) {
            other->read_held = false;
            vrx_conn_update_events(other);
        }
        // An ending stream waited for this write to finish before closing
        // the side; its write path takes it from here.
        if (conn != nullptr && __stream_side_ending(s, dir)) {
            __stream_schedule(conn, EV_WRITE);
        }
    }
    delete ctx;
}

extern "C" void vrx_stream_write_frag_abort(struct vrx_stream_write_ctx *ctx)
{
    if (ctx != nullptr && ctx->stream != nullptr) {
        vrx_stream_kill(&ctx->stream->head);
    }
    vrx_stream_write_frag_end(ctx);
}

extern "C" int vrx_stream_write(struct vrx_stream *stream, enum vrx_conn_dir dir, const unsigned char *data,
                                size_t length)
{
    struct vrx_stream_private *s = vrx_stream_priv(stream);
    // A one-shot write needs no hold on the other side: nothing can come in
    // between within this call.
    if (*vrx_stream_write_ctx_slot(s, dir) != nullptr) {
        return -1;
    }
    return __stream_write_to(s, dir, data, length);
}

extern "C" int vrx_stream_action_set_opt(struct vrx_stream *stream, enum vrx_stream_action_opt option,
                                         const void *value, size_t size)
{
    struct vrx_stream_private *s = vrx_stream_priv(stream);
    uint64_t *count = nullptr;
    switch (option) {
    case VRX_ACTION_OPT_FORWARD_BYTES:
        count = &s->forward_bytes;
        break;
    case VRX_ACTION_OPT_DEFER_BYTES:
        count = &s->defer_bytes;
        break;
    case VRX_ACTION_OPT_DROP_BYTES:
        count = &s->drop_bytes;
        break;
    case VRX_ACTION_OPT_RESERVED_16:
        if (size != sizeof(s->action_opt_1) || value == nullptr) {
            return -EINVAL;
        }
        memcpy(s->action_opt_1, value, sizeof(s->action_opt_1));
        return 0;
    default:
        return 0;
    }
    if (size != sizeof(uint64_t) || value == nullptr) {
        return -EINVAL;
    }
    memcpy(count, value, sizeof(uint64_t));
    return 0;
}

extern "C" int vrx_stream_info_get(struct vrx_stream *stream, enum vrx_stream_info info, void *out, size_t size)
{
    struct vrx_stream_private *s = vrx_stream_priv(stream);
    if (size != sizeof(uint64_t) || out == nullptr) {
        return -EINVAL;
    }
    int dir;
    const uint64_t *bytes;
    switch (info) {
    case VRX_STREAM_INFO_DOWNSTREAM_BYTES:
        dir = CONN_DIR_DOWNSTREAM;
        bytes = &s->bytes_downstream;
        break;
    case VRX_STREAM_INFO_UPSTREAM_BYTES:
        dir = CONN_DIR_UPSTREAM;
        bytes = &s->bytes_upstream;
        break;
    default:
        return -EINVAL;
    }
    struct vrx_conn_private *conn = vrx_stream_conn(s, dir);
    if (conn == nullptr || conn->eof) {
        return -ENOTCONN;
    }
    memcpy(out, bytes, sizeof(uint64_t));
    return (int)sizeof(uint64_t);
}

extern "C" void vrx_stream_kill(struct vrx_stream *stream)
{
    struct vrx_stream_private *s = vrx_stream_priv(stream);
    s->killed = true;
    if (s->in_callback == 0) {
        // Called outside a round: the next read callback carries it out.
        __stream_schedule(s->conn_downstream != nullptr ? s->conn_downstream : s->conn_upstream, EV_READ);
    }
}

extern "C" struct vrx_cmsg *vrx_stream_get0_cmsg(struct vrx_stream *stream)
{
    return vrx_stream_priv(stream)->cmsg;
}

extern "C" void vrx_stream_write_access_log(struct vrx_stream *stream, int level, const char *fmt, ...)
{
    struct vrx_stream_private *s = vrx_stream_priv(stream);
    if (s->logger == nullptr || !Vexo_runtime_log_enabled(s->logger, level)) {
        return;
    }
    char msg[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    Vexo_runtime_log(s->logger, level, "access", "%s %s", stream->addr_str ? stream->addr_str : "-", msg);
}

extern "C" int vrx_stream_set_integer_opt(struct vrx_stream *, int, int)
{
    return 1;
}

extern "C" int vrx_stream_shutdown(struct vrx_stream *)
{
    return 0;
}

extern "C" int vrx_stream_shutdown_dir(struct vrx_stream *, enum vrx_conn_dir)
{
    return 0;
}
