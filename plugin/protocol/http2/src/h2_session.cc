// HTTP/2 sessions: one per HTTP/2 stream, with the session operations
// business plugins call, and their end.
#include <algorithm>

#include "h2_private.h"

namespace {

// Returns the public session only when it has a private part and a frame context, and
// http_frame_currect_plugin_preempt on that frame returns 0. Any non-zero result from that call
// gives null, as does a missing session or frame.
struct vrx_http_session *__allow_write(const struct vrx_http_session *session)
{
    struct h2_session_private *s = h2_session_priv(session);
    if (s == nullptr || s->frame == nullptr || http_frame_currect_plugin_preempt(s->frame) != 0) {
        return nullptr;
    }
    return &s->head;
}

void __detach(const struct vrx_http_session *session)
{
    // Hands the session's current frame context to the frame layer as it stands. Here the frame is
    // not checked for null, unlike in __allow_write.
    http_frame_currect_plugin_detach(h2_session_priv(session)->frame);
}

// HTTP/2 multiplexes: holding the connection's frames would hold every
// other stream, so there is nothing to drop.
void __nothing(struct vrx_http_session *)
{
}

// Holds this transaction only: the HEADERS being raised wait (the other
// streams go on), until resume.
void __suspend(struct vrx_http_session *session)
{
    // Only records the request: nothing is held here and held_dir is left untouched. Whatever
    // direction ends up held is recorded in held_dir, and __resume reads it.
    h2_session_priv(session)->hold_requested = true;
}

// Unlike HTTP/1, the interrupted event is not raised again: the plugins
// have seen it, and the HEADERS simply go on.
void __resume(struct vrx_http_session *session)
{
    struct h2_session_private *s = h2_session_priv(session);
    // The flag is cleared first, so a resume with nothing held still cancels a pending suspend.
    s->hold_requested = false;
    // A negative held_dir means no direction is held, so there is nothing to release.
    if (s->held_dir < 0 || s->conn == nullptr) {
        return;
    }
    int dir = s->held_dir;
    // held_dir is reset before the release, so a second resume finds nothing and cannot release
    // the same direction twice.
    s->held_dir = -1;
    h2_relay_release(s->conn, s, dir);
    // Releasing only queues the held frames; the flush gets them written out.
    h2_connection_flush_soon(s->conn);
}

void __kill(struct vrx_http_session *session)
{
    struct h2_session_private *s = h2_session_priv(session);
    // Without a connection there is neither a stream to reset nor a connection to mark.
    if (s->conn == nullptr) {
        return;
    }
    if (s->built_sent && !s->down_closed) {
        // An answer already on its way (its body built outside the feed):
        // its stream alone is reset, so the client never takes the part it
        // got for the whole answer, and the other streams go on.
        nghttp2_submit_rst_stream(s->conn->server.ng, NGHTTP2_FLAG_NONE, s->down_id, NGHTTP2_INTERNAL_ERROR);
        // The upstream stream is cancelled only if it was opened and is not already closed, so no
        // reset is submitted for an absent or finished stream.
        if (s->up_opened && !s->up_closed) {
            nghttp2_submit_rst_stream(s->conn->client.ng, NGHTTP2_FLAG_NONE, s->up_id, NGHTTP2_CANCEL);
        }
        h2_connection_flush_soon(s->conn);
        return;
    }
    // In every other case, including an answer not yet sent or a downstream already closed, the
    // kill is recorded on the whole connection.
    s->conn->kill_requested = true;
}

// Puts half h into *slot. A half it displaces goes to s->replaced instead of being freed, and
// h2_session_finish frees it there. Installing the half already in the slot does nothing, so it is
// never listed twice or freed twice. A null h empties the slot and still keeps the old half.
void __install(struct h2_half_private **slot, struct h2_half_private *h, struct h2_session_private *s)
{
    if (*slot == h) {
        return;
    }
    if (*slot != nullptr) {
        s->replaced.push_back(*slot);
    }
    *slot = h;
    if (h != nullptr) {
        h->installed = true;
        h->session = s;
    }
}

void __request_set(struct vrx_http_session *session, struct vrx_http_half *half)
{
    struct h2_session_private *s = h2_session_priv(session);
    struct h2_half_private *h = h2_half_priv(half);
    __install(&s->user_req, h, s);
    // When the received request exists, the installed half takes over its headers_flags. A null
    // half only clears the slot.
    if (h != nullptr && s->req != nullptr) {
        h->headers_flags = s->req->headers_flags;
    }
}

void __response_set(struct vrx_http_session *session, struct vrx_http_half *half)
{
    struct h2_session_private *s = h2_session_priv(session);
    __install(&s->user_resp, h2_half_priv(half), s);
}

struct vrx_http_half *__request_create(struct vrx_http_session *session, int method, const char *url)
{
    struct h2_session_private *s = h2_session_priv(session);
    // The new half is owned by this session but not installed in any slot here. Until the caller
    // passes it to request_set or response_set, nothing frees it.
    struct h2_half_private *h = h2_half_new(s, VRX_HTTP_REQUEST);
    if (h == nullptr) {
        return nullptr;
    }
    h->built = true;
    h->head.spec.req.method = method;
    if (url != nullptr) {
        // With a null url, url_text keeps whatever h2_half_new left in it.
        h->url_text = url;
    }
    return &h->head;
}

struct vrx_http_half *__response_create(struct vrx_http_session *session, int status)
{
    struct h2_session_private *s = h2_session_priv(session);
    struct h2_half_private *h = h2_half_new(s, VRX_HTTP_RESPONSE);
    if (h == nullptr) {
        return nullptr;
    }
    h->built = true;
    h->head.spec.resp.resp_code = status;
    // A rebuilt body is encoded the way the server encoded its own.
    if (s->resp != nullptr) {
        // With no received response yet, the built half keeps the encoding h2_half_new gave it.
        h->encoding = s->resp->encoding;
    }
    return &h->head;
}

void __unbind(std::map<int32_t, struct h2_session_private *> &map, int32_t id, struct h2_session_private *s)
{
    auto it = map.find(id);
    // Erases only when the id still maps to this session, so an id bound to another session keeps
    // that binding.
    if (it != map.end() && it->second == s) {
        map.erase(it);
    }
}

} // namespace

// drop is the no-op __nothing; all the other operations act on the session's private state.
const struct vrx_http_session_ops g_h2_session_ops = {
    .allow_write = __allow_write,
    .detach = __detach,
    .drop = __nothing,
    .suspend = __suspend,
    .resume = __resume,
    .kill = __kill,
    .request_set = __request_set,
    .response_set = __response_set,
    .request_create = __request_create,
    .response_create = __response_create,
};

struct h2_session_private *h2_session_new(struct h2_connection *conn, int32_t down_id)
{
    auto *s = new (std::nothrow) h2_session_private();
    if (s == nullptr) {
        return nullptr;
    }
    // Every session reports version 2.0.
    s->head.major = 2;
    s->head.minor = 0;
    s->head.ops = &g_h2_session_ops;
    s->conn = conn;
    s->req = h2_half_new(s, VRX_HTTP_REQUEST);
    s->frame = http_frame_alloc();
    // If either allocation fails, the session is undone before it is registered anywhere. The half
    // is freed, a session end is raised when a frame was allocated, and null is returned.
    if (s->req == nullptr || s->frame == nullptr) {
        h2_log_fatal("h2_session_new", "Failed at raising session begin event. ");
        h2_half_free(s->req);
        if (s->frame != nullptr) {
            http_frame_raise_session_end(s->frame, nullptr, &s->head, conn->thread_id);
        }
        delete s;
        return nullptr;
    }
    s->head.req = &s->req->head;
    // The public session id is the downstream stream id, cast to unsigned.
    s->head.session_id = (uint32_t)down_id;
    s->down_id = down_id;
    // The session is registered in by_down and in the connection's list before the begin event is
    // raised. It is not put in by_up here.
    conn->by_down[down_id] = s;
    conn->sessions.push_back(s);
    http_frame_raise_session_begin(s->frame, conn->stream, &s->head, conn->thread_id);
    return s;
}

void h2_session_raise(struct h2_session_private *s, enum vrx_http_event event, const unsigned char *data,
                      size_t len)
{
    // After h2_session_finish has cleared the frame, events are ignored.
    if (s->frame != nullptr) {
        http_frame_raise_event(s->frame, s->conn->stream, &s->head, event, data, len, s->conn->thread_id);
    }
}

void h2_session_finish(struct h2_session_private *s)
{
    struct h2_connection *conn = s->conn;
    // Removes every occurrence of s from the connection's list.
    std::erase(conn->sessions, s);
    __unbind(conn->by_down, s->down_id, s);
    // up_id is unbound too, even if no upstream stream was opened; __unbind leaves other sessions'
    // entries alone.
    __unbind(conn->by_up, s->up_id, s);
    if (s->frame != nullptr) {
        struct http_frame_session_ctx *frame = s->frame;
        // The frame is cleared before the end event is raised. An h2_session_raise reached during
        // that event finds no frame and does nothing, and the end is raised only once.
        s->frame = nullptr;
        http_frame_raise_session_end(frame, conn->stream, &s->head, conn->thread_id);
    }
    // Frees the received halves, the installed halves and every half displaced by __install, then
    // the session.
    h2_half_free(s->req);
    h2_half_free(s->resp);
    h2_half_free(s->user_req);
    h2_half_free(s->user_resp);
    for (struct h2_half_private *h : s->replaced) {
        h2_half_free(h);
    }
    delete s;
}

void h2_session_finish_all(struct h2_connection *conn)
{
    // Each finish removes the front session from the list, so the loop shrinks the list to empty.
    while (!conn->sessions.empty()) {
        h2_session_finish(conn->sessions.front());
    }
}

struct h2_session_private *h2_session_by_down(struct h2_connection *conn, int32_t id)
{
    auto it = conn->by_down.find(id);
    // Null when no session has this downstream id.
    return it != conn->by_down.end() ? it->second : nullptr;
}

struct h2_session_private *h2_session_by_up(struct h2_connection *conn, int32_t id)
{
    auto it = conn->by_up.find(id);
    // Null when no session has this upstream id.
    return it != conn->by_up.end() ? it->second : nullptr;
}
