// Connection objects (one per side of a stream) and the socket options a
// flow's two sockets get before relaying starts.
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

const char *__side_name(int dir)
{
    return dir == CONN_DIR_UPSTREAM ? "upstream" : "downstream";
}

// Values of the control message are host-order int32; anything of another
// size is treated as absent.
int __cmsg_get_int32(struct vrx_cmsg *cmsg, uint16_t type, int *out)
{
    int32_t v = 0;
    uint16_t size = 0;
    if (cmsg == nullptr) {
        return -ENOENT;
    }
    int ret = vrx_cmsg_get_value(cmsg, type, &v, sizeof(v), &size);
    if (ret < 0) {
        return ret;
    }
    if (size != sizeof(v)) {
        return -EINVAL;
    }
    *out = v;
    return 0;
}

struct sockopt_values {
    int nodelay, ttl, keepalive, keepcnt, keepidle, keepintvl, user_timeout;
};

void __sockopt_values_from_cmsg(struct vrx_stream_private *s, int dir, struct sockopt_values *v)
{
    static const char *const names[7] = {"tcp_nodelay", "tcp_ttl",       "tcp_keepalive",   "tcp_keepcnt",
                                          "tcp_keepidle", "tcp_keepintvl", "tcp_user_timeout"};
    int *fields[7] = {&v->nodelay, &v->ttl, &v->keepalive, &v->keepcnt, &v->keepidle, &v->keepintvl,
                      &v->user_timeout};
    uint16_t base = dir == CONN_DIR_UPSTREAM ? VRX_CMSG_UPSTREAM_TCP_NODELAY : VRX_CMSG_DOWNSTREAM_TCP_NODELAY;
    for (int i = 0; i < 7; i++) {
        int ret = __cmsg_get_int32(s->cmsg, (uint16_t)(base + i), fields[i]);
        if (ret < 0) {
            *fields[i] = 0;
            // DOV often sends none of these; routine, so only at debug.
            Vexo_runtime_log(s->logger, VEXO_LOG_DEBUG, "vrx_stream_sockopt_setup",
                             "failed at fetch connection's %s %s from cmsg: %s", __side_name(dir), names[i],
                             strerror(-ret));
        }
    }
}

void __sockopt_values_from_conf(struct vrx_stream_private *s, int dir, struct sockopt_values *v)
{
    const int *o = s->proxy->tcp_options;
    v->nodelay = o[VRX_TCP_NODELAY];
    v->keepalive = o[VRX_TCP_SO_KEEPALIVE];
    v->keepidle = o[VRX_TCP_KEEPIDLE];
    v->keepintvl = o[VRX_TCP_KEEPINTVL];
    v->keepcnt = o[VRX_TCP_KEEPCNT];
    v->user_timeout = o[VRX_TCP_USER_TIMEOUT];
    v->ttl = dir == CONN_DIR_UPSTREAM ? o[VRX_TCP_TTL_UPSTREAM] : o[VRX_TCP_TTL_DOWNSTREAM];
}

void __setsockopt_logged(struct vrx_stream_private *s, int fd, int level, int name, const char *text, int value)
{
    if (setsockopt(fd, level, name, &value, sizeof(value)) < 0) {
        Vexo_runtime_log(s->logger, VEXO_LOG_INFO, "vrx_stream_sockopt_setup", "%s: setsockopt(%s, %d) failed, ignored: %s",
                         s->head.addr_str ? s->head.addr_str : "-", text, value, strerror(errno));
    }
}

void __sockopt_set_ttl(struct vrx_stream_private *s, int fd, int ttl)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    int ret = -1;
    if (getsockname(fd, (struct sockaddr *)&ss, &len) == 0) {
        if (ss.ss_family == AF_INET6) {
            ret = setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof(ttl));
        } else {
            ret = setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl));
        }
    }
    if (ret < 0) {
        Vexo_runtime_log(s->logger, VEXO_LOG_INFO, "vrx_stream_sockopt_setup",
                         "%s: Failed at setup FD's ttl option, ttl = %d, fd = %d",
                         s->head.addr_str ? s->head.addr_str : "-", ttl, fd);
    }
}

} // namespace

void vrx_stream_sockopt_setup(struct vrx_stream_private *s, int fd, enum vrx_conn_dir dir)
{
    const int *o = s->proxy->tcp_options;
    evutil_make_socket_nonblocking(fd);
    if (o[VRX_TCP_SZ_RCV_BUFFER] >= 0) {
        __setsockopt_logged(s, fd, SOL_SOCKET, SO_RCVBUF, "SO_RCVBUF", o[VRX_TCP_SZ_RCV_BUFFER]);
    }
    if (o[VRX_TCP_SZ_SND_BUFFER] >= 0) {
        __setsockopt_logged(s, fd, SOL_SOCKET, SO_SNDBUF, "SO_SNDBUF", o[VRX_TCP_SZ_SND_BUFFER]);
    }

    struct sockopt_values v = {};
    if (o[VRX_TCP_ENABLE_OVERWRITE] > 0) {
        __sockopt_values_from_conf(s, dir, &v);
    } else {
        __sockopt_values_from_cmsg(s, dir, &v);
    }

    if (v.keepalive > 0) {
        __setsockopt_logged(s, fd, SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE", v.keepalive);
    }
    if (v.keepcnt > 0) {
        __setsockopt_logged(s, fd, IPPROTO_TCP, TCP_KEEPCNT, "TCP_KEEPCNT", v.keepcnt);
    }
    if (v.keepintvl > 0) {
        __setsockopt_logged(s, fd, IPPROTO_TCP, TCP_KEEPINTVL, "TCP_KEEPINTVL", v.keepintvl);
    }
    if (v.keepidle > 0) {
        __setsockopt_logged(s, fd, IPPROTO_TCP, TCP_KEEPIDLE, "TCP_KEEPIDLE", v.keepidle);
    }
    if (v.user_timeout > 0) {
        __setsockopt_logged(s, fd, IPPROTO_TCP, TCP_USER_TIMEOUT, "TCP_USER_TIMEOUT", v.user_timeout);
    }
    __setsockopt_logged(s, fd, IPPROTO_TCP, TCP_NODELAY, "TCP_NODELAY", v.nodelay);
    if (v.ttl > 0) {
        __sockopt_set_ttl(s, fd, v.ttl);
    }

    Vexo_runtime_log(s->logger, VEXO_LOG_DEBUG, "vrx_stream_sockopt_setup",
                     "%p %s %s: fetch tcp options, nodelay: %d ttl: %d keepalive: %d keepcnt: %d keepidle: %d "
                     "keepintvl: %d user_timeout: %d",
                     (void *)s, s->head.addr_str ? s->head.addr_str : "-", __side_name(dir), v.nodelay, v.ttl,
                     v.keepalive, v.keepcnt, v.keepidle, v.keepintvl, v.user_timeout);
}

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
