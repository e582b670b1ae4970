// The side operations the stream layer calls on a TLS leg it holds (see
// tls_side.h): close, drop, half-close, error and end-of-file
// classification, and the leg's socket I/O seen from the relay; and the
// time the handshakes have left.
#include <sys/socket.h>

#include <event2/bufferevent.h>

#include "ssl_stream_internal.h"

extern "C" void tls_side_close(struct ssl_stream *leg, struct bufferevent *bev, struct ssl_stream *client)
{
    if (leg == nullptr) {
        return;
    }
    if (leg->dir == CONN_DIR_UPSTREAM && client != nullptr && client->peer == leg) {
        // The client leg still reads the server leg (its SNI, ALPN choice
        // and verdict): the connection closes now, the object goes with the
        // client leg.
        ssl_stream_close_conn(leg, bev);
        client->owns_peer = true;
        return;
    }
    ssl_stream_free(leg, nullptr, bev);
}

extern "C" void tls_side_drop(struct ssl_stream *leg, struct bufferevent *bev)
{
    ssl_stream_free(leg, nullptr, bev);
    if (bev != nullptr) {
        bufferevent_free(bev);
    }
}

extern "C" void tls_side_shut(struct ssl_stream *leg, int fd)
{
    if (leg->ssl != nullptr) {
        ssl_stream_send_close_notify(leg->ssl);
    }
    if (fd >= 0) {
        shutdown(fd, SHUT_WR);
    }
}

extern "C" int tls_side_error(struct ssl_stream *leg, struct bufferevent *bev)
{
    int reason = ssl_stream_log_error(leg, bev);
    if (reason == 0) {
        return 0;
    }
    enum ssl_stream_error error =
        leg->dir == CONN_DIR_UPSTREAM ? SSL_STREAM_R_SERVER_PROTOCOL_ERROR : SSL_STREAM_R_CLIENT_PROTOCOL_ERROR;
    ssl_stream_cmsg_set_text(leg->flow, VRX_CMSG_SSL_ERROR, ssl_stream_get_error_string(error));
    ssl_stream_process_error(leg, reason);
    return reason;
}

extern "C" void tls_side_zero_eof(struct ssl_stream *leg)
{
    ssl_stream_process_zero_eof(leg);
}

extern "C" size_t tls_side_read_held(struct ssl_stream *leg, struct bufferevent *bev, bool read_ahead)
{
    return ssl_stream_read_held(leg, bev, read_ahead);
}

extern "C" bool tls_side_holds(const struct ssl_stream *leg)
{
    return ssl_stream_holds(leg);
}

extern "C" void tls_side_flush(struct ssl_stream *leg, struct bufferevent *bev)
{
    ssl_stream_flush(leg, bev);
}

extern "C" size_t tls_side_unsent(const struct ssl_stream *leg)
{
    return ssl_stream_unsent(leg);
}

extern "C" size_t tls_side_write_now(struct ssl_stream *leg, struct bufferevent *bev, struct evbuffer *src, size_t n)
{
    return ssl_stream_write_now(leg, bev, src, n);
}

bool tls_side_time_left(const struct ssl_mgr *mgr, const struct timespec *since, struct timeval *left)
{
    unsigned limit_ms = mgr->handshake_timeout_ms;
    if (limit_ms == 0) {
        return false;
    }
    struct timeval limit = {(time_t)(limit_ms / 1000), (suseconds_t)(limit_ms % 1000) * 1000};
    *left = ssl_stream_timeout_left(&limit, since);
    return true;
}
