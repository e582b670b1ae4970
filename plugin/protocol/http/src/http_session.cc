// HTTP/1 sessions: creation, the session operations business plugins call,
// finishing and destruction, and the per-thread collection of sessions that
// outlive their transaction while a reference holds them.
#include <algorithm>
#include <vector>

#include <event2/event.h>

#include "http_session.h"
#include "vrx_proxy.h"

namespace {

// Per-worker record: the sessions set aside while references held them, and the persistent timer
// that runs http_collection_step for that worker.
struct ThreadCollection {
    std::vector<struct http_session_private *> sessions;
    struct event *timer = nullptr;
};

// One per worker, written only by that worker.
std::vector<ThreadCollection> g_collections;

// Null means the stream has gone. That covers a session cut loose, whose conn was cleared by
// __destroy_or_set_aside or http_session_close_all, and a connection without a stream.
struct vrx_stream *__stream_of(const struct http_session_private *s)
{
    return s->conn != nullptr ? s->conn->stream : nullptr;
}

// Clearing frame before raising makes the end event fire at most once per session. finish,
// close_all and collection_step all call this, and later calls see null and return.
// http_session_raise and __allow_write also stop using the frame from then on.
void __raise_end(struct http_session_private *s, struct vrx_stream *stream)
{
    if (s->frame == nullptr) {
        return;
    }
    struct http_frame_session_ctx *frame = s->frame;
    s->frame = nullptr;
    http_frame_raise_session_end(frame, stream, &s->head, s->thread_id);
}

void __destroy(struct http_session_private *s)
{
    // The access line is written first, while the halves it may read still exist. Then the parsed
    // request and response, the installed built halves and every replaced built half are freed,
    // and the record last.
    http_access_log_write(s);
    http_half_free(http_half_priv(s->head.req));
    http_half_free(http_half_priv(s->head.resp));
    http_half_free(s->user_req);
    http_half_free(s->user_resp);
    for (struct http_half_private *h : s->replaced) {
        http_half_free(h);
    }
    delete s;
}

void __unlink(struct http_session_private *s)
{
    // A session already cut loose has no queue to leave. Otherwise erase-remove takes every
    // occurrence of s out of its connection's queue.
    if (s->conn == nullptr) {
        return;
    }
    std::deque<struct http_session_private *> &q = s->conn->sessions;
    q.erase(std::remove(q.begin(), q.end(), s), q.end());
}

// Destroys a session no reference holds; otherwise keeps it on its thread's
// collection list, cut loose from the stream.
void __destroy_or_set_aside(struct http_session_private *s)
{
    // With no reference left, the session is destroyed at once; with refs above zero, it is kept
    // until http_collection_step finds refs at 0.
    if (s->refs == 0) {
        __destroy(s);
        return;
    }
    // Once conn is cleared, __stream_of returns null, so a later __resume only drops its hold
    // instead of resuming the stream.
    s->conn = nullptr;
    // A second call for the same session would otherwise put it on the list twice, and
    // http_collection_step would destroy it twice.
    if (!s->in_collection) {
        s->in_collection = true;
        http_collection_add(s);
    }
}

void __collect_cb(evutil_socket_t, short, void *arg)
{
    // The worker index travels as an integer inside the timer's pointer argument, set in
    // http_collection_init.
    http_collection_step((unsigned)(uintptr_t)arg);
}

// --- session operations ------------------------------------------------------

struct vrx_http_session *__allow_write(const struct vrx_http_session *session)
{
    struct http_session_private *s = http_session_priv(session);
    // Writing is refused once the end was raised (frame null) or when the frame's preempt check
    // for the current plugin returns nonzero. Otherwise the session's own public record is handed
    // back.
    if (s == nullptr || s->frame == nullptr || http_frame_currect_plugin_preempt(s->frame) != 0) {
        return nullptr;
    }
    return &s->head;
}

void __detach(const struct vrx_http_session *session)
{
    http_frame_currect_plugin_detach(http_session_priv(session)->frame);
}

void __drop(struct vrx_http_session *)
{
}

void __suspend(struct vrx_http_session *session)
{
    // Only the request is recorded here. __resume acts only once suspended is set.
    http_session_priv(session)->suspend_requested = true;
}

void __resume(struct vrx_http_session *session)
{
    struct http_session_private *s = http_session_priv(session);
    // A resume that comes before the suspension took effect, or a second resume, changes nothing.
    if (!s->suspended) {
        return;
    }
    struct vrx_stream *stream = __stream_of(s);
    if (stream == nullptr) {
        // The stream has gone: nothing to resume, only the hold to let go.
        s->suspended = false;
        // Counted as a finished suspension although no stream was resumed. The hold taken while
        // suspended is released, so the collection can destroy the session.
        s->suspend_count++;
        http_session_unref(s);
        return;
    }
    // Unlike the branch above, suspended and refs are left unchanged here.
    s->resumed = true;
    vrx_stream_resume(stream);
}

void __kill(struct vrx_http_session *session)
{
    struct http_session_private *s = http_session_priv(session);
    s->killed = true;
    // A built answer whose body still streams in from outside the parse (a
    // timer, an asynchronous read) has nothing that would notice the flag:
    // its client must not take the part it got for a whole answer.
    struct http_half_private *built = s->user_resp;
    // Only a built response still streaming its body (frag set) is cut off. Marking it complete
    // ends its message state, and holds_ref guards the streaming body's reference so it is
    // released exactly once.
    if (built != nullptr && built->frag != nullptr) {
        vrx_stream_write_frag_abort(built->frag);
        built->frag = nullptr;
        built->message_state = HTTP_MSG_COMPLETE;
        if (built->holds_ref) {
            built->holds_ref = false;
            http_session_unref(s);
        }
    }
}

// A received half whose fate is still open is dropped in favour of a built one.
void __drop_if_undecided(struct vrx_http_half *received)
{
    struct http_half_private *h = http_half_priv(received);
    // Only a received half still deferred and already begun is overridden. One not yet begun, or
    // whose action was already decided, keeps its action.
    if (h != nullptr && h->action == ACTION_DEFER_DATA && h->message_state != HTTP_MSG_NOT_BEGUN) {
        h->action_override = ACTION_DROP_DATA;
        h->override_set = true;
    }
}

void __install(struct http_session_private *s, struct http_half_private **slot, struct vrx_http_half *half)
{
    // A different built half that was installed goes to replaced instead of being freed. Setting
    // the same half again queues nothing.
    if (*slot != nullptr && &(*slot)->head != half) {
        s->replaced.push_back(*slot);
    }
    *slot = http_half_priv(half);
    // A null half empties the slot and marks nothing.
    if (*slot != nullptr) {
        (*slot)->installed = true;
    }
}

void __request_set(struct vrx_http_session *session, struct vrx_http_half *half)
{
    struct http_session_private *s = http_session_priv(session);
    __install(s, &s->user_req, half);
    __drop_if_undecided(s->head.req);
}

void __response_set(struct vrx_http_session *session, struct vrx_http_half *half)
{
    struct http_session_private *s = http_session_priv(session);
    __install(s, &s->user_resp, half);
    // A built response displaces the server's response once one exists. Before any response
    // exists, the received request is dropped instead.
    if (s->head.resp != nullptr) {
        __drop_if_undecided(s->head.resp);
    } else {
        __drop_if_undecided(s->head.req);
    }
}

struct http_half_private *__built_half(struct http_session_private *s, enum vrx_http_direction dir)
{
    struct http_half_private *h = http_half_new(s, dir);
    if (h == nullptr) {
        return nullptr;
    }
    // Built halves start in progress, with the session's HTTP version.
    h->built = true;
    h->head.major = s->head.major;
    h->head.minor = s->head.minor;
    h->message_state = HTTP_MSG_IN_PROGRESS;
    return h;
}

struct vrx_http_half *__request_create(struct vrx_http_session *session, int method, const char *url)
{
    struct http_half_private *h = __built_half(http_session_priv(session), VRX_HTTP_REQUEST);
    if (h == nullptr) {
        return nullptr;
    }
    h->head.spec.req.method = method;
    // The target is copied into the half's own string, so the public spec points at storage that
    // lives as long as the half. A null url becomes an empty target.
    h->url = url != nullptr ? url : "";
    h->head.spec.req.url = h->url.data();
    return &h->head;
}

struct vrx_http_half *__response_create(struct vrx_http_session *session, int status)
{
    struct http_session_private *s = http_session_priv(session);
    struct http_half_private *h = __built_half(s, VRX_HTTP_RESPONSE);
    if (h == nullptr) {
        return nullptr;
    }
    h->head.spec.resp.resp_code = status;
    // The coding comes from the received request's Accept-Encoding choice. With no request, or
    // none accepted, the body stays unencoded.
    if (s->head.req != nullptr) {
        h->body_encoding = http_half_priv(s->head.req)->accept_encoding;
    }
    if (h->body_encoding != HTTP_ENCODING_NONE) {
        h->encoder = hf_content_compress_create((uint16_t)h->body_encoding);
        // If the encoder cannot be made, the whole creation fails and frees the half, so the
        // caller gets null rather than a half without its encoder.
        if (h->encoder == nullptr) {
            http_half_free(h);
            return nullptr;
        }
    }
    return &h->head;
}

} // namespace

// Handed to plugins through each session's head.ops.
const struct vrx_http_session_ops g_http_session_ops = {
    .allow_write = __allow_write,
    .detach = __detach,
    .drop = __drop,
    .suspend = __suspend,
    .resume = __resume,
    .kill = __kill,
    .request_set = __request_set,
    .response_set = __response_set,
    .request_create = __request_create,
    .response_create = __response_create,
};

struct http_session_private *http_session_new(struct http_connection *conn)
{
    auto *s = new (std::nothrow) http_session_private();
    if (s == nullptr) {
        return nullptr;
    }
    // Session ids count up per connection, starting from next_session_id's initial 0.
    s->head.session_id = conn->next_session_id++;
    s->head.major = 1;
    s->head.ops = &g_http_session_ops;
    // The address text is copied now, so the access log can still name the stream after conn is
    // cleared.
    s->stream_info = conn->stream->addr_str != nullptr ? conn->stream->addr_str : "";
    s->conn = conn;
    s->thread_id = conn->thread_id;
    struct http_half_private *req = http_half_new(s, VRX_HTTP_REQUEST);
    s->frame = http_frame_alloc();
    // On either failure nothing was queued and no begin was raised. A frame that was allocated is
    // handed back through the end call, with a null stream.
    if (req == nullptr || s->frame == nullptr) {
        http_half_free(req);
        if (s->frame != nullptr) {
            http_frame_raise_session_end(s->frame, nullptr, &s->head, s->thread_id);
        }
        delete s;
        return nullptr;
    }
    s->head.req = &req->head;
    conn->sessions.push_back(s);
    http_frame_raise_session_begin(s->frame, conn->stream, &s->head, s->thread_id);
    return s;
}

void http_session_raise(struct http_half_private *h, enum vrx_http_event event, const unsigned char *data,
                        size_t len)
{
    struct http_session_private *s = h->session;
    // Events after the end was raised are discarded.
    if (s->frame != nullptr) {
        http_frame_raise_event(s->frame, __stream_of(s), &s->head, event, data, len, s->thread_id);
    }
}

void http_session_finish(struct http_session_private *s)
{
    // While references are held, the end is not raised here. It is raised later from
    // http_collection_step, with a null stream, once refs reach 0.
    if (s->refs == 0) {
        __raise_end(s, __stream_of(s));
    }
    __unlink(s);
    __destroy_or_set_aside(s);
}

void http_session_close_all(struct http_connection *conn)
{
    // Each session leaves the queue before ending, so no __unlink is needed. Its end is raised
    // with the still-live stream whatever its refs.
    while (!conn->sessions.empty()) {
        struct http_session_private *s = conn->sessions.front();
        conn->sessions.pop_front();
        __raise_end(s, conn->stream);
        s->conn = nullptr;
        __destroy_or_set_aside(s);
    }
}

void http_session_unref(struct http_session_private *s)
{
    // refs never drops below 0. Unref alone destroys nothing: a set-aside session is freed at its
    // thread's next collection step.
    if (s != nullptr && s->refs > 0) {
        s->refs--;
    }
}

int http_collection_init(void)
{
    unsigned n = vrx_proxy_get_work_thread_count();
    g_collections.resize(n);
    for (unsigned i = 0; i < n; i++) {
        struct event_base *base = vrx_proxy_get_work_thread_evbase(i);
        if (base == nullptr) {
            return -1;
        }
        // With EV_PERSIST and fd -1 this is a pure periodic timer, firing every 500 ms as set
        // below.
        g_collections[i].timer = event_new(base, -1, EV_PERSIST, __collect_cb, (void *)(uintptr_t)i);
        struct timeval period = {0, 500000};
        // A failure returns -1, and the timers of earlier workers stay armed.
        if (g_collections[i].timer == nullptr || event_add(g_collections[i].timer, &period) != 0) {
            return -1;
        }
    }
    return 0;
}

void http_collection_add(struct http_session_private *s)
{
    if (s->thread_id >= g_collections.size()) {
        // Grows the table for a thread past init's count. Such an entry has no timer of its own.
        g_collections.resize(s->thread_id + 1);
    }
    g_collections[s->thread_id].sessions.push_back(s);
}

void http_collection_step(unsigned thread_id)
{
    if (thread_id >= g_collections.size()) {
        return;
    }
    auto &list = g_collections[thread_id].sessions;
    std::vector<struct http_session_private *> done;
    // End events run plugin code, so they are deferred until erase_if has finished filtering; the
    // list is left untouched while it is being filtered.
    std::erase_if(list, [&](struct http_session_private *s) {
        if (s->refs > 0) {
            return false;
        }
        done.push_back(s);
        return true;
    });
    for (struct http_session_private *s : done) {
        // conn was cleared when the session was set aside, so the end carries no stream.
        __raise_end(s, nullptr);
        __destroy(s);
    }
}

