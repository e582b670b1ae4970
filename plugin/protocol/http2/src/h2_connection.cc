// The connection record of the HTTP/2 plugin: the two nghttp2 sessions, their
// callbacks, and the feeding of one side's bytes into its session.
#include <string.h>

#include <event2/buffer.h>
#include <event2/event.h>

#include "h2_private.h"
#include "vexo_log.h"
#include "vrx_proxy.h"

namespace {

constexpr int kDown = CONN_DIR_DOWNSTREAM;
constexpr int kUp = CONN_DIR_UPSTREAM;

struct h2_side &__side_of(struct h2_connection *conn, nghttp2_session *ng)
{
    return ng == conn->server.ng ? conn->server : conn->client;
}

int __dir_of(struct h2_connection *conn, nghttp2_session *ng)
{
    return ng == conn->server.ng ? kDown : kUp;
}

bool __is_settings(const uint8_t *data, size_t len, bool ack)
{
    return len == 9 + (ack ? 0 : (size_t)((data[0] << 16) | (data[1] << 8) | data[2])) && data[3] == NGHTTP2_SETTINGS &&
           ((data[4] & NGHTTP2_FLAG_ACK) != 0) == ack;
}

const uint8_t kSettingsAck[9] = {0, 0, 0, NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, 0, 0, 0};

// nghttp2 hands over one frame per call (DATA payloads aside), so a frame is
// recognised by its header.
ssize_t __send_cb(nghttp2_session *ng, const uint8_t *data, size_t len, int, void *user)
{
    auto *conn = static_cast<struct h2_connection *>(user);
    struct h2_side &side = __side_of(conn, ng);
    // Our first frame toward a peer (after the client magic) is a SETTINGS
    // frame; acknowledgements nghttp2 queued before it follow it.
    if (!side.settings_sent && len >= 9) {
        if (__is_settings(data, len, true)) {
            side.acks_held++;
            return (ssize_t)len;
        }
        if (__is_settings(data, len, false)) {
            side.settings_sent = true;
            if (vrx_stream_write(conn->stream, (enum vrx_conn_dir)__dir_of(conn, ng), data, len) != 0) {
                return NGHTTP2_ERR_CALLBACK_FAILURE;
            }
            for (; side.acks_held > 0; side.acks_held--) {
                vrx_stream_write(conn->stream, (enum vrx_conn_dir)__dir_of(conn, ng), kSettingsAck, sizeof(kSettingsAck));
            }
            return (ssize_t)len;
        }
    }
    if (vrx_stream_write(conn->stream, (enum vrx_conn_dir)__dir_of(conn, ng), data, len) != 0) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return (ssize_t)len;
}

int __frame_recv_cb(nghttp2_session *ng, const nghttp2_frame *frame, void *user)
{
    auto *conn = static_cast<struct h2_connection *>(user);
    return h2_relay_frame(conn, frame, __dir_of(conn, ng));
}

int __frame_send_cb(nghttp2_session *ng, const nghttp2_frame *frame, void *user)
{
    auto *conn = static_cast<struct h2_connection *>(user);
    return h2_relay_frame_sent(conn, frame, __dir_of(conn, ng));
}

int __data_chunk_cb(nghttp2_session *ng, uint8_t flags, int32_t stream_id, const uint8_t *data, size_t len,
                    void *user)
{
    auto *conn = static_cast<struct h2_connection *>(user);
    return h2_relay_data_chunk(conn, __dir_of(conn, ng), flags, stream_id, data, len);
}

int __stream_close_cb(nghttp2_session *ng, int32_t stream_id, uint32_t error_code, void *user)
{
    auto *conn = static_cast<struct h2_connection *>(user);
    return h2_relay_stream_close(conn, __dir_of(conn, ng), stream_id, error_code);
}

int __header_cb(nghttp2_session *ng, const nghttp2_frame *frame, const uint8_t *name, size_t namelen,
                const uint8_t *value, size_t valuelen, uint8_t flags, void *user)
{
    auto *conn = static_cast<struct h2_connection *>(user);
    nghttp2_nv nv = {(uint8_t *)name, (uint8_t *)value, namelen, valuelen, flags};
    return h2_relay_header(conn, frame, __dir_of(conn, ng), &nv);
}

int __begin_headers_cb(nghttp2_session *ng, const nghttp2_frame *frame, void *user)
{
    auto *conn = static_cast<struct h2_connection *>(user);
    return h2_relay_begin_headers(conn, frame, __dir_of(conn, ng));
}

ssize_t __read_body_cb(nghttp2_session *ng, int32_t stream_id, uint8_t *buf, size_t length, uint32_t *data_flags,
                       nghttp2_data_source *, void *user)
{
    auto *conn = static_cast<struct h2_connection *>(user);
    return h2_relay_read_body(conn, ng, stream_id, buf, length, data_flags);
}

nghttp2_session_callbacks *__callbacks(void)
{
    nghttp2_session_callbacks *cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) {
        return nullptr;
    }
    nghttp2_session_callbacks_set_send_callback(cbs, __send_cb);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, __frame_recv_cb);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, __frame_send_cb);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, __data_chunk_cb);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, __stream_close_cb);
    nghttp2_session_callbacks_set_on_header_callback(cbs, __header_cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, __begin_headers_cb);
    return cbs;
}

// Both sessions leave flow control to the two peers: each side's
// WINDOW_UPDATE is relayed to the other and nghttp2 sends none of its own, so
// a server can never send more than the client has room for, and the engine
// never holds more than one window's worth of a slow reader's download.
// PING acknowledgements are relayed as well.
nghttp2_option *__options(bool server)
{
    nghttp2_option *opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
        return nullptr;
    }
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_no_auto_ping_ack(opt, 1);
    if (server) {
        nghttp2_option_set_no_closed_streams(opt, 1);
    }
    return opt;
}

void __log_failure(struct h2_connection *conn, int dir, const char *err)
{
    h2_log_fatal("h2_connection_data",
                 dir == kDown ? "Failed to process client requests. Link message %s (%s)"
                              : "Failed to process server requests. Link message %s (%s)",
                 conn->stream->addr_str != nullptr ? conn->stream->addr_str : "-", err);
}

void __flush_cb(evutil_socket_t, short, void *arg)
{
    auto *conn = static_cast<struct h2_connection *>(arg);
    h2_flush(conn, conn->server.ng, kDown);
    h2_flush(conn, conn->client.ng, kUp);
    if (conn->failed) {
        h2_session_finish_all(conn);
        vrx_stream_kill(conn->stream);
    }
}

void __set_count(struct vrx_stream *stream, enum vrx_stream_action_opt opt, uint64_t n)
{
    vrx_stream_action_set_opt(stream, opt, &n, sizeof(n));
}

} // namespace

struct h2_connection *h2_connection_new(struct vrx_stream *stream, unsigned thread_id)
{
    auto *conn = new (std::nothrow) h2_connection();
    if (conn == nullptr) {
        return nullptr;
    }
    conn->stream = stream;
    conn->thread_id = thread_id;
    nghttp2_session_callbacks *cbs = __callbacks();
    nghttp2_option *server_opt = __options(true);
    nghttp2_option *client_opt = __options(false);
    bool ok = cbs != nullptr && server_opt != nullptr && client_opt != nullptr &&
              nghttp2_session_server_new2(&conn->server.ng, cbs, conn, server_opt) == 0 &&
              nghttp2_session_client_new2(&conn->client.ng, cbs, conn, client_opt) == 0;
    nghttp2_session_callbacks_del(cbs);
    nghttp2_option_del(server_opt);
    nghttp2_option_del(client_opt);
    if (!ok) {
        h2_connection_free(conn);
        return nullptr;
    }
    return conn;
}

void h2_connection_free(struct h2_connection *conn)
{
    if (conn == nullptr) {
        return;
    }
    h2_session_finish_all(conn);
    if (conn->flush_ev != nullptr) {
        event_free(conn->flush_ev);
    }
    nghttp2_session_del(conn->server.ng);
    nghttp2_session_del(conn->client.ng);
    delete conn;
}

bool h2_flush(struct h2_connection *conn, nghttp2_session *ng, int dir)
{
    if (ng == nullptr) {
        return false;
    }
    int rv = nghttp2_session_send(ng);
    if (rv != 0) {
        h2_log_fatal("h2_flush", "dir(%d), Fatal send error: %s", dir, nghttp2_strerror(rv));
        conn->failed = true;
        return false;
    }
    return true;
}

// The client's SETTINGS frame from us is normally the server's own, relayed
// as it arrives. An answer the engine makes itself (a built response, a
// refused stream) can be due before the server's has arrived: an empty one
// of ours goes first then (nghttp2 sends SETTINGS ahead of any HEADERS or
// DATA queued with it), and the server's follows when it comes. Without it
// the client would take the answer, arriving before any SETTINGS, for a
// broken connection and drop it.
void h2_client_settings_first(struct h2_connection *conn)
{
    struct h2_side &side = conn->server;
    if (side.settings_sent || side.settings_submitted) {
        return;
    }
    int rv = nghttp2_submit_settings(side.ng, NGHTTP2_FLAG_NONE, nullptr, 0);
    if (rv != 0) {
        h2_log_fatal("h2_client_settings_first", "Submit settings error: %s", nghttp2_strerror(rv));
        return;
    }
    side.settings_submitted = true;
}

enum vrx_stream_action h2_connection_data(struct h2_connection *conn, enum vrx_conn_dir dir,
                                          const unsigned char *data, size_t len)
{
    nghttp2_session *ng = dir == CONN_DIR_DOWNSTREAM ? conn->server.ng : conn->client.ng;
    conn->action = H2_ACTION_DROP;
    conn->feeding = true;
    ssize_t rv = nghttp2_session_mem_recv(ng, data, len);
    conn->feeding = false;
    if (rv < 0) {
        __log_failure(conn, dir, nghttp2_strerror((int)rv));
        conn->failed = true;
    } else if (!conn->kill_requested) {
        // What the callbacks queued on either session (acknowledgements,
        // relayed frames, data) goes out now.
        h2_flush(conn, conn->server.ng, kDown);
        h2_flush(conn, conn->client.ng, kUp);
    }
    if (conn->failed || conn->kill_requested) {
        // Killed: nothing of this feed goes out. Failed: the peers' header
        // compression state now differs from what either would decode if raw
        // bytes were passed on; both sides go.
        h2_session_finish_all(conn);
        vrx_stream_kill(conn->stream);
        return ACTION_DROP_DATA;
    }
    if (conn->goaway_seen && nghttp2_session_want_read(conn->server.ng) == 0 &&
        nghttp2_session_want_read(conn->client.ng) == 0 && nghttp2_session_want_write(conn->server.ng) == 0 &&
        nghttp2_session_want_write(conn->client.ng) == 0) {
        // Every stream the GOAWAY allowed has finished.
        h2_session_finish_all(conn);
    }
    if (conn->action == H2_ACTION_DEFER) {
        return ACTION_DEFER_DATA;
    }
    __set_count(conn->stream, VRX_ACTION_OPT_DROP_BYTES, len);
    return ACTION_DROP_DATA;
}

void h2_half_send_data(struct h2_connection *conn, struct h2_session_private *s, struct h2_half_private *h)
{
    bool toward_client = h->head.direction == VRX_HTTP_RESPONSE;
    nghttp2_session *ng = toward_client ? conn->server.ng : conn->client.ng;
    int32_t id = toward_client ? s->down_id : s->up_id;
    if (ng == nullptr || id < 0) {
        return;
    }
    if (!h->submitted) {
        nghttp2_data_provider provider = h2_body_provider();
        int rv = nghttp2_submit_data(ng, NGHTTP2_FLAG_END_STREAM, id, &provider);
        if (rv != 0) {
            h2_log_fatal("h2_half_send_data", "Failed to send data, stream_id %d: %s", id, nghttp2_strerror(rv));
            return;
        }
        h->submitted = true;
    } else {
        nghttp2_session_resume_data(ng, id);
    }
}

void h2_half_body_changed(struct h2_half_private *h)
{
    struct h2_session_private *s = h->session;
    if (s == nullptr || !h->installed || !h->submitted || s->conn == nullptr) {
        return;
    }
    struct h2_connection *conn = s->conn;
    bool toward_client = h->head.direction == VRX_HTTP_RESPONSE;
    nghttp2_session *ng = toward_client ? conn->server.ng : conn->client.ng;
    int32_t id = toward_client ? s->down_id : s->up_id;
    if (ng == nullptr || id < 0) {
        return;
    }
    nghttp2_session_resume_data(ng, id);
    h2_connection_flush_soon(conn);
}

void h2_connection_flush_soon(struct h2_connection *conn)
{
    if (conn->feeding) {
        return;
    }
    if (conn->flush_ev == nullptr) {
        struct event_base *base = vrx_proxy_get_work_thread_evbase(conn->thread_id);
        conn->flush_ev = base != nullptr ? evtimer_new(base, __flush_cb, conn) : nullptr;
    }
    if (conn->flush_ev != nullptr) {
        struct timeval now = {0, 0};
        evtimer_add(conn->flush_ev, &now);
    }
}

nghttp2_data_provider h2_body_provider(void)
{
    nghttp2_data_provider provider;
    provider.source.ptr = nullptr;
    provider.read_callback = __read_body_cb;
    return provider;
}
