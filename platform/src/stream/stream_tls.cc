// Where a TLS flow (protocol 1) leaves the plain relay path: the stream
// engages the TLS side (tls_side.h) on its worker and takes its results.
//
// The future "ssl_up" brings the decision (pass through, shut down, or
// intercept, after which the future "ssl_down" brings the client leg). The
// legs' outcomes end here: connection objects on their bufferevents, close
// records and the stream's end are the stream's own. A process without a
// TLS manager passes every TLS flow through, exactly as if that had been the
// decision. The file reads in the order of the flow: engagement, the server
// leg's result, the client leg's.
#include <string.h>

#include <new>

#include <event2/bufferevent.h>
#include <event2/event.h>

#include "tls_side.h"
#include "vexo_log.h"
#include "vrx_stream_private.h"

namespace {

constexpr const char *kModule = "vrx_stream_tls";

// The futures' callbacks, defined below in the order the flow meets them.
void __up_ok(void *result, void *user);
void __up_fail(enum e_future_error err, const char *what, void *user);
void __intercept(struct vrx_stream_private *s, void *result);
void __down_ok(void *result, void *user);
void __down_fail(enum e_future_error err, const char *what, void *user);

// The future that brings one leg's result ("ssl_up", "ssl_down"). Both
// handshakes together may take the TLS manager's handshake_timeout_ms from
// the hand-over: each gets what is left of it (a client that never finishes
// its handshake would otherwise hold the flow, its TLS objects and both
// sockets for as long as it stays connected). Null when there is no memory:
// the stream is ended then.
struct future *__leg_future(struct vrx_stream_private *s, struct future **slot, const char *name, const char *leg,
                            future_success_cb *on_success, future_failed_cb *on_fail)
{
    *slot = future_create(name, on_success, on_fail, s);
    if (*slot == nullptr) {
        Vexo_runtime_log(s->logger, VEXO_LOG_FATAL, kModule, "%s Failed to create SSL %s, close the connection : %s. ",
                         vrx_stream_addr_text(s), leg, "no memory");
        vrx_stream_destory(&s->head);
        return nullptr;
    }
    struct timeval left;
    if (tls_side_time_left(s->ssl_mgr, &s->handed_over, &left)) {
        future_set_timeout(*slot, left);
    }
    return *slot;
}

// On the worker: from here on the stream belongs to that thread.
void __engage_on_worker(evutil_socket_t, short, void *arg)
{
    auto *s = static_cast<struct vrx_stream_private *>(arg);
    s->ssl_mgr = s->proxy->ssl_mgr;
    struct future *f = __leg_future(s, &s->future_ssl_up, "ssl_up", "upstream", __up_ok, __up_fail);
    if (f != nullptr) {
        ssl_async_upstream_create(f, s->ssl_mgr, s->fd_upstream_owned, s->fd_downstream_owned, &s->tls_flow);
    }
}

} // namespace

// Called on the intake thread: the TLS work starts on the stream's worker,
// so that every outcome, and the stream's end, happen there.
int vrx_stream_tls_engage(struct vrx_stream_private *stream)
{
    if (stream->proxy->ssl_mgr == nullptr) {
        return vrx_stream_tls_passthrough(stream);
    }
    stream->tls_flow.stream = &stream->head;
    stream->tls_flow.cmsg = stream->cmsg;
    stream->tls_flow.worker = stream->thread_ctx;
    stream->tls_flow.bytes_upstream = &stream->bytes_upstream;
    struct timeval now = {0, 0};
    return event_base_once(stream->thread_ctx->evbase, -1, EV_TIMEOUT, __engage_on_worker, stream, &now) == 0 ? 0
                                                                                                               : -1;
}

// The decision "pass through": relay the raw sockets untouched. The stream
// no longer owns the descriptors once this succeeds.
int vrx_stream_tls_passthrough(struct vrx_stream_private *stream)
{
    stream->passthrough = true;
    return vrx_stream_start_relay_on_fds(stream);
}

namespace {

// A future whose callback is running is let go first: the stream may be
// destroyed by what follows, and it must not destroy the future a second
// time.
void __let_go(struct future **slot)
{
    struct future *f = *slot;
    *slot = nullptr;
    future_destroy(f);
}

// Whether the TLS layer recorded this error in the control message: the
// failed operation's text says who failed, the error kind alone does not.
bool __cmsg_error_is(struct vrx_stream_private *s, enum ssl_stream_error error)
{
    const char *expected = ssl_stream_get_error_string(error);
    char text[64] = "";
    uint16_t len = 0;
    return s->cmsg != nullptr && vrx_cmsg_get_value(s->cmsg, VRX_CMSG_SSL_ERROR, text, sizeof(text) - 1, &len) == 0 &&
           len == strlen(expected) && memcmp(text, expected, len) == 0;
}

// The close record of a flow whose handshakes ran out of time: on the side
// the engine was waiting for. The server-side operation waits for the
// client's ClientHello first, then for the server; its error text says
// which.
void __record_timeout(struct vrx_stream_private *s, enum vrx_conn_dir op_side)
{
    enum vrx_conn_dir side = CONN_DIR_DOWNSTREAM;
    if (op_side == CONN_DIR_UPSTREAM && __cmsg_error_is(s, SSL_STREAM_R_SERVER_TIMEOUT)) {
        side = CONN_DIR_UPSTREAM;
    }
    vrx_stream_add_close_record(s, VRX_CLOSE_SSL_TIMEOUT, side);
}

void __record_failure(struct vrx_stream_private *s, enum e_future_error err, enum vrx_conn_dir op_side)
{
    if (op_side == CONN_DIR_DOWNSTREAM && __cmsg_error_is(s, SSL_STREAM_R_KEY_KEEPER_FAILED)) {
        // No certificate for the client leg: neither side failed.
        vrx_stream_add_close_record(s, VRX_CLOSE_KEY_KEEPER_ERR, op_side);
    } else if (err == FUTURE_ERR_TIMED_OUT) {
        __record_timeout(s, op_side);
    } else {
        vrx_stream_add_close_record(s, VRX_CLOSE_SSL_ERR, op_side);
    }
}

// The connection objects made from the legs' bufferevents are checked: one
// that cannot be made ends the flow, with the leg closed and the sockets
// closed by the stream.
void __fail_conn(struct vrx_stream_private *s, enum vrx_conn_dir dir, struct ssl_stream *leg,
                 struct bufferevent *bev)
{
    Vexo_runtime_log(s->logger, VEXO_LOG_FATAL, kModule,
                     "%s Failed at creating the %s connection of an intercepted flow, close the connection.",
                     vrx_stream_addr_text(s), vrx_stream_conn_dir_to_str(dir));
    tls_side_drop(leg, bev);
    vrx_stream_add_close_record(s, VRX_CLOSE_SSL_ERR, dir);
    vrx_stream_destory(&s->head);
}

// A leg and its bufferevent become the side's connection object. False when
// that fails (the flow is ended then).
bool __take_leg(struct vrx_stream_private *s, enum vrx_conn_dir dir, struct ssl_stream *leg, struct bufferevent *bev)
{
    struct vrx_conn_private *conn = bev != nullptr ? vrx_conn_create(s, dir, -1, bev) : nullptr;
    if (conn == nullptr) {
        __fail_conn(s, dir, leg, bev);
        return false;
    }
    if (dir == CONN_DIR_UPSTREAM) {
        s->ssl_upstream = leg;
        s->conn_upstream = conn;
        s->fd_upstream_owned = -1;
    } else {
        s->ssl_downstream = leg;
        s->conn_downstream = conn;
        s->fd_downstream_owned = -1;
    }
    return true;
}

void __up_ok(void *result, void *user)
{
    auto *s = static_cast<struct vrx_stream_private *>(user);
    __let_go(&s->future_ssl_up);
    switch (ssl_upstream_create_result_release_action(result)) {
    case SSL_ACTION_PASSTHROUGH:
        if (vrx_stream_tls_passthrough(s) < 0) {
            Vexo_runtime_log(s->logger, VEXO_LOG_FATAL, kModule,
                             "%s Failed at relaying a passed-through flow, close the connection.", vrx_stream_addr_text(s));
            vrx_stream_destory(&s->head);
        }
        break;
    case SSL_ACTION_INTERCEPT:
        __intercept(s, result);
        break;
    default: {
        // Shut down: the server gets our close notification, no plugin was
        // ever opened.
        struct ssl_stream *up = ssl_upstream_create_result_release_stream(result);
        struct bufferevent *bev = ssl_upstream_create_result_release_bev(result);
        tls_side_drop(up, bev);
        vrx_stream_destory(&s->head);
        break;
    }
    }
}

// A leg that could not be made ends the flow: its failure is logged and
// recorded for that side, and the stream goes.
void __leg_failed(struct vrx_stream_private *s, struct future **f, enum vrx_conn_dir dir, const char *leg,
                  enum e_future_error err, const char *what)
{
    __let_go(f);
    Vexo_runtime_log(s->logger, VEXO_LOG_INFO, kModule, "%s Failed to create SSL %s, close the connection : %s. ",
                     vrx_stream_addr_text(s), leg, what != nullptr ? what : "-");
    __record_failure(s, err, dir);
    vrx_stream_destory(&s->head);
}

void __up_fail(enum e_future_error err, const char *what, void *user)
{
    auto *s = static_cast<struct vrx_stream_private *>(user);
    __leg_failed(s, &s->future_ssl_up, CONN_DIR_UPSTREAM, "upstream", err, what);
}

void __intercept(struct vrx_stream_private *s, void *result)
{
    struct ssl_stream *up = ssl_upstream_create_result_release_stream(result);
    struct bufferevent *bev = ssl_upstream_create_result_release_bev(result);
    if (!__take_leg(s, CONN_DIR_UPSTREAM, up, bev)) {
        return;
    }
    struct future *f = __leg_future(s, &s->future_ssl_down, "ssl_down", "downstream", __down_ok, __down_fail);
    if (f != nullptr) {
        ssl_async_downstream_create(f, s->ssl_mgr, up, s->fd_downstream_owned, &s->tls_flow);
    }
}

// Records a leg read ahead with its handshake (a client's request sent with
// its Finished) make no socket readable: the side's read callback takes them.
void __read_held_now(struct vrx_conn_private *conn, const struct ssl_stream *leg)
{
    if (tls_side_holds(leg)) {
        bufferevent_trigger(conn->bev, EV_READ, BEV_TRIG_IGNORE_WATERMARKS | BEV_TRIG_DEFER_CALLBACKS);
    }
}

void __down_ok(void *result, void *user)
{
    auto *s = static_cast<struct vrx_stream_private *>(user);
    __let_go(&s->future_ssl_down);
    struct ssl_stream *down = ssl_downstream_create_result_release_stream(result);
    struct bufferevent *bev = ssl_downstream_create_result_release_bev(result);
    if (!__take_leg(s, CONN_DIR_DOWNSTREAM, down, bev)) {
        return;
    }
    s->ssl_info_downstream = new (std::nothrow) char[VRX_STREAM_SSL_INFO_SIZE];
    s->ssl_info_upstream = new (std::nothrow) char[VRX_STREAM_SSL_INFO_SIZE];
    if (s->ssl_info_downstream != nullptr) {
        ssl_stream_dump_info(down, s->ssl_info_downstream, VRX_STREAM_SSL_INFO_SIZE);
    }
    if (s->ssl_info_upstream != nullptr) {
        ssl_stream_dump_info(s->ssl_upstream, s->ssl_info_upstream, VRX_STREAM_SSL_INFO_SIZE);
    }
    vrx_conn_update_events(s->conn_downstream);
    vrx_conn_update_events(s->conn_upstream);
    __read_held_now(s->conn_downstream, down);
    __read_held_now(s->conn_upstream, s->ssl_upstream);
}

void __down_fail(enum e_future_error err, const char *what, void *user)
{
    auto *s = static_cast<struct vrx_stream_private *>(user);
    __leg_failed(s, &s->future_ssl_down, CONN_DIR_DOWNSTREAM, "downstream", err, what);
}

} // namespace
