// Connection objects, one per side of a stream: the side's socket and
// bufferevent and, on an intercepted flow, the TLS leg the relay reaches
// through them.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/util.h>

#include "vexo_log.h"
#include "vrx_stream_private.h"

namespace {

// Larger single reads and writes than libevent's default keep the number of
// loop turns per megabyte low on fast flows.
constexpr size_t VRX_CONN_MAX_SINGLE_IO = 256 * 1024;

constexpr const char *kTlsModule = "vrx_stream_tls";

} // namespace

struct vrx_conn_private *vrx_conn_create(struct vrx_stream_private *s, enum vrx_conn_dir dir, int fd,
                                         struct bufferevent *bev)
{
    auto *conn = new (std::nothrow) vrx_conn_private{};
    if (conn == nullptr) {
        return nullptr;
    }
    conn->stream = s;
    conn->dir = dir;
    // A bufferevent handed over by the TLS layer writes through TLS alone;
    // on a plain socket the relay may write to the socket itself.
    conn->direct_write = bev == nullptr;
    if (bev != nullptr) {
        conn->fd = bufferevent_getfd(bev);
    } else {
        conn->fd = fd;
        // Thread-safe: created on the intake thread for the worker's base.
        bev = bufferevent_socket_new(s->thread_ctx->evbase, fd, BEV_OPT_THREADSAFE | BEV_OPT_DEFER_CALLBACKS);
        if (bev == nullptr) {
            Vexo_runtime_log(s->logger, VEXO_LOG_FATAL, "vrx_conn_create", "Failed at creating bufferevent for fd %d",
                             fd);
            delete conn;
            return nullptr;
        }
    }
    conn->bev = bev;
    bufferevent_disable(bev, EV_READ | EV_WRITE);
    bufferevent_setcb(bev, s->passthrough ? vrx_stream_passthrough_readcb : vrx_stream_inspect_readcb,
                      vrx_stream_writecb, vrx_stream_eventcb, conn);
    bufferevent_set_max_single_read(bev, VRX_CONN_MAX_SINGLE_IO);
    bufferevent_set_max_single_write(bev, VRX_CONN_MAX_SINGLE_IO);

    const struct vrx_proxy_rate_limit_options *rl = &s->proxy->rate_limit_options;
    if (rl->enable) {
        conn->ratelimit = ev_token_bucket_cfg_new(rl->read_rate, rl->read_burst, rl->write_rate, rl->write_burst,
                                                  nullptr);
        if (conn->ratelimit == nullptr || bufferevent_set_rate_limit(bev, conn->ratelimit) < 0) {
            Vexo_runtime_log(s->logger, VEXO_LOG_FATAL, "vrx_conn_create",
                             "Failed at setting ratelimit bucket, read_rate = %u, read_burst = %u, write_rate = %u, "
                             "write_burst = %u",
                             rl->read_rate, rl->read_burst, rl->write_rate, rl->write_burst);
            if (conn->ratelimit != nullptr) {
                ev_token_bucket_cfg_free(conn->ratelimit);
                conn->ratelimit = nullptr;
            }
        }
        // Writes must pass the bucket.
        conn->direct_write = conn->ratelimit == nullptr;
    }
    return conn;
}

static void __conn_free(struct vrx_conn_private *conn)
{
    vrx_splice_conn_free(conn);
    if (conn->bev != nullptr) {
        // The bufferevent may outlive this call (a deferred callback holds
        // it); its events must leave the loop now, while the descriptor is
        // still ours, not when its number may already belong to a new flow.
        bufferevent_disable(conn->bev, EV_READ | EV_WRITE);
        // The bucket is not copied by the bufferevent: unhook it first.
        if (conn->ratelimit != nullptr) {
            bufferevent_set_rate_limit(conn->bev, nullptr);
        }
        bufferevent_free(conn->bev);
    }
    if (conn->ratelimit != nullptr) {
        ev_token_bucket_cfg_free(conn->ratelimit);
    }
    if (conn->staged != nullptr) {
        evbuffer_free(conn->staged);
    }
    vrx_proxy_stat_add(conn->stream->proxy, VRX_STAT_FD_INST_CLS, 1);
}

void vrx_conn_destroy(struct vrx_conn_private *conn)
{
    if (conn == nullptr) {
        return;
    }
    int fd = conn->fd;
    __conn_free(conn);
    if (fd >= 0) {
        close(fd);
    }
    delete conn;
}

void vrx_conn_release(struct vrx_conn_private *conn)
{
    if (conn == nullptr) {
        return;
    }
    __conn_free(conn);
    delete conn;
}

size_t vrx_conn_output_length(struct vrx_conn_private *conn)
{
    return evbuffer_get_length(bufferevent_get_output(conn->bev)) + conn->pipe_len +
           vrx_stream_tls_unsent(conn->stream, (enum vrx_conn_dir)conn->dir);
}

void vrx_conn_update_events(struct vrx_conn_private *conn)
{
    if (conn->splice) {
        vrx_splice_update_events(conn);
        return;
    }
    struct vrx_stream_private *s = conn->stream;
    short want = 0;
    if (!s->suspended) {
        want = EV_WRITE;
        if (!conn->eof && !conn->backlogged && !conn->read_held) {
            want |= EV_READ;
        }
    }
    short have = bufferevent_get_enabled(conn->bev);
    if (want & ~have) {
        bufferevent_enable(conn->bev, want & ~have);
    }
    if (have & ~want) {
        bufferevent_disable(conn->bev, have & ~want);
    }
}

// --- the side's TLS leg --------------------------------------------------------
// The relay and the stream's end reach a side's leg through these; each does
// nothing on a plain side (tls_side.h says what the leg does).

namespace {

// The side's bufferevent, null when it has no connection object yet.
struct bufferevent *__side_bev(struct vrx_stream_private *s, enum vrx_conn_dir dir)
{
    struct vrx_conn_private *conn = vrx_stream_conn(s, dir);
    return conn != nullptr ? conn->bev : nullptr;
}

} // namespace

void vrx_stream_tls_close_leg(struct vrx_stream_private *stream, enum vrx_conn_dir dir)
{
    struct ssl_stream **slot = dir == CONN_DIR_UPSTREAM ? &stream->ssl_upstream : &stream->ssl_downstream;
    struct ssl_stream *leg = *slot;
    *slot = nullptr;
    tls_side_close(leg, __side_bev(stream, dir), stream->ssl_downstream);
}

bool vrx_stream_tls_shut_leg(struct vrx_stream_private *stream, enum vrx_conn_dir dir)
{
    struct ssl_stream *leg = vrx_stream_tls_leg(stream, dir);
    if (leg == nullptr) {
        return false;
    }
    struct vrx_conn_private *conn = vrx_stream_conn(stream, dir);
    tls_side_shut(leg, conn != nullptr ? conn->fd : -1);
    return true;
}

void vrx_stream_tls_leg_error(struct vrx_stream_private *stream, enum vrx_conn_dir dir)
{
    struct ssl_stream *leg = vrx_stream_tls_leg(stream, dir);
    if (leg != nullptr && tls_side_error(leg, __side_bev(stream, dir)) != 0) {
        Vexo_runtime_log(stream->logger, VEXO_LOG_FATAL, kTlsModule,
                         "%s %s connection error at tcp layer, ssl layer is unavailable", vrx_stream_addr_text(stream),
                         dir == CONN_DIR_UPSTREAM ? "UPSTREAM" : "DOWNSTREAM");
    }
}

void vrx_stream_tls_leg_zero_eof(struct vrx_stream_private *stream, enum vrx_conn_dir dir)
{
    if (struct ssl_stream *leg = vrx_stream_tls_leg(stream, dir)) {
        tls_side_zero_eof(leg);
    }
}

size_t vrx_stream_tls_read_held(struct vrx_stream_private *stream, enum vrx_conn_dir dir, bool read_ahead)
{
    struct ssl_stream *leg = vrx_stream_tls_leg(stream, dir);
    struct bufferevent *bev = __side_bev(stream, dir);
    return leg != nullptr && bev != nullptr ? tls_side_read_held(leg, bev, read_ahead) : 0;
}

void vrx_stream_tls_flush(struct vrx_stream_private *stream, enum vrx_conn_dir dir)
{
    struct ssl_stream *leg = vrx_stream_tls_leg(stream, dir);
    struct bufferevent *bev = __side_bev(stream, dir);
    if (leg != nullptr && bev != nullptr) {
        tls_side_flush(leg, bev);
    }
}

size_t vrx_stream_tls_unsent(struct vrx_stream_private *stream, enum vrx_conn_dir dir)
{
    struct ssl_stream *leg = vrx_stream_tls_leg(stream, dir);
    return leg != nullptr ? tls_side_unsent(leg) : 0;
}

size_t vrx_stream_tls_write_now(struct vrx_stream_private *stream, enum vrx_conn_dir dir, struct evbuffer *src,
                                size_t n)
{
    struct ssl_stream *leg = vrx_stream_tls_leg(stream, dir);
    struct bufferevent *bev = __side_bev(stream, dir);
    return leg != nullptr && bev != nullptr ? tls_side_write_now(leg, bev, src, n) : 0;
}
