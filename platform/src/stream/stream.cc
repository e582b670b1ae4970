// A flow's hand-over from the intake: a worker is chosen, the stream is
// created with the flow's protocol and control message, its two sockets get
// their options, and it starts as a plain relay or engages the TLS side.
// Its end is in stream_close.cc.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>

#include <new>

#include <event2/util.h>

#include "vexo_log.h"
#include "vrx_stream_private.h"

namespace {

// Reads the protocol byte of a flow; negative errno when absent or malformed.
int __cmsg_get_protocol(struct vrx_cmsg *cmsg, unsigned char *protocol)
{
    uint16_t size = 0;
    int ret = vrx_cmsg_get_value(cmsg, VRX_CMSG_PROTOCOL, protocol, sizeof(*protocol), &size);
    // A value of any length but one byte is refused with -EINVAL even though the lookup itself
    // succeeded; a lookup error is passed back unchanged.
    if (ret == 0 && size != sizeof(*protocol)) {
        ret = -EINVAL;
    }
    return ret;
}

// Any dir other than CONN_DIR_UPSTREAM is named downstream; the name only ever appears in log
// text.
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
    // A stream may carry no control message at all; that reads as a missing value, -ENOENT.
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

// Per-side TCP settings gathered from one source before being applied; a value of 0 or less leaves
// that option alone, except nodelay, which is set whatever its value.
struct sockopt_values {
    int nodelay, ttl, keepalive, keepcnt, keepidle, keepintvl, user_timeout;
};

void __sockopt_values_from_cmsg(struct vrx_stream_private *s, int dir, struct sockopt_values *v)
{
    static const char *const names[7] = {"tcp_nodelay", "tcp_ttl",       "tcp_keepalive",   "tcp_keepcnt",
                                          "tcp_keepidle", "tcp_keepintvl", "tcp_user_timeout"};
    // fields follows the same order as names, and both follow the keys read as base+0 to base+6:
    // tcp_nodelay first, tcp_user_timeout last.
    int *fields[7] = {&v->nodelay, &v->ttl, &v->keepalive, &v->keepcnt, &v->keepidle, &v->keepintvl,
                      &v->user_timeout};
    // The seven keys of a side are taken as consecutive numbers starting at that side's
    // TCP_NODELAY key, e.g. base+4 is read as that side's keepidle.
    uint16_t base = dir == CONN_DIR_UPSTREAM ? VRX_CMSG_UPSTREAM_TCP_NODELAY : VRX_CMSG_DOWNSTREAM_TCP_NODELAY;
    for (int i = 0; i < 7; i++) {
        int ret = __cmsg_get_int32(s->cmsg, (uint16_t)(base + i), fields[i]);
        // A missing or malformed value zeroes its field, which later means the option is not
        // touched, or for nodelay that it is set to 0.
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
    // All values but ttl are shared by both sides.
    const int *o = s->proxy->tcp_options;
    v->nodelay = o[VRX_TCP_NODELAY];
    v->keepalive = o[VRX_TCP_SO_KEEPALIVE];
    v->keepidle = o[VRX_TCP_KEEPIDLE];
    v->keepintvl = o[VRX_TCP_KEEPINTVL];
    v->keepcnt = o[VRX_TCP_KEEPCNT];
    v->user_timeout = o[VRX_TCP_USER_TIMEOUT];
    // ttl alone has a separate profile slot for each side.
    v->ttl = dir == CONN_DIR_UPSTREAM ? o[VRX_TCP_TTL_UPSTREAM] : o[VRX_TCP_TTL_DOWNSTREAM];
}

void __setsockopt_logged(struct vrx_stream_private *s, int fd, int level, int name, const char *text, int value)
{
    // Failures are logged and otherwise ignored, so one refused option stops neither the other
    // options nor the stream.
    if (setsockopt(fd, level, name, &value, sizeof(value)) < 0) {
        Vexo_runtime_log(s->logger, VEXO_LOG_INFO, "vrx_stream_sockopt_setup", "%s: setsockopt(%s, %d) failed, ignored: %s",
                         vrx_stream_addr_text(s), text, value, strerror(errno));
    }
}

void __sockopt_set_ttl(struct vrx_stream_private *s, int fd, int ttl)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    int ret = -1;
    // The socket's own family picks the option: IPV6_UNICAST_HOPS for IPv6, IP_TTL for any other
    // family; if getsockname fails, ret stays -1 and only the log line follows.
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
                         vrx_stream_addr_text(s), ttl, fd);
    }
}

// Applies the profile's or the control message's socket options to one side.
void vrx_stream_sockopt_setup(struct vrx_stream_private *s, int fd, enum vrx_conn_dir dir)
{
    const int *o = s->proxy->tcp_options;
    // Made non-blocking first, whatever the options, before any relay or TLS work touches the
    // socket.
    evutil_make_socket_nonblocking(fd);
    // Buffer sizes come only from the profile, whatever ENABLE_OVERWRITE says; a negative value
    // keeps the kernel's size, while 0 or more is passed to setsockopt.
    if (o[VRX_TCP_SZ_RCV_BUFFER] >= 0) {
        __setsockopt_logged(s, fd, SOL_SOCKET, SO_RCVBUF, "SO_RCVBUF", o[VRX_TCP_SZ_RCV_BUFFER]);
    }
    if (o[VRX_TCP_SZ_SND_BUFFER] >= 0) {
        __setsockopt_logged(s, fd, SOL_SOCKET, SO_SNDBUF, "SO_SNDBUF", o[VRX_TCP_SZ_SND_BUFFER]);
    }

    struct sockopt_values v = {};
    // With ENABLE_OVERWRITE above 0 the profile replaces the control message entirely; otherwise
    // only the control message is read, and its absent values count as 0.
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
    // Set on every call, so a 0 from either source actively turns TCP_NODELAY off rather than
    // leaving the default.
    __setsockopt_logged(s, fd, IPPROTO_TCP, TCP_NODELAY, "TCP_NODELAY", v.nodelay);
    // e.g. a ttl of 64 sets IP_TTL or IPV6_UNICAST_HOPS to 64, while 0 or less keeps the system
    // default.
    if (v.ttl > 0) {
        __sockopt_set_ttl(s, fd, v.ttl);
    }

    Vexo_runtime_log(s->logger, VEXO_LOG_DEBUG, "vrx_stream_sockopt_setup",
                     "%p %s %s: fetch tcp options, nodelay: %d ttl: %d keepalive: %d keepcnt: %d keepidle: %d "
                     "keepintvl: %d user_timeout: %d",
                     (void *)s, vrx_stream_addr_text(s), __side_name(dir), v.nodelay, v.ttl,
                     v.keepalive, v.keepcnt, v.keepidle, v.keepintvl, v.user_timeout);
}

} // namespace

// Builds a stream on a worker's context for a pair of accepted fds and starts it; returns 0 once
// started and -1 otherwise. On the failures before vrx_stream_cmsg_setup the control message is
// destroyed here; after it, vrx_cmsg_destroy is no longer called here.
extern "C" int vrx_proxy_fds_accept(struct vrx_proxy *proxy, int fd_downstream, int fd_upstream,
                                    struct vrx_cmsg *cmsg)
{
    // The acquired context goes into the stream; only when creation fails is it released here
    // directly.
    struct vrx_thread_ctx *ctx = vrx_proxy_thread_ctx_acquire(proxy);
    struct vrx_stream *stream = vrx_stream_create(proxy, ctx);
    if (stream == nullptr) {
        vrx_proxy_thread_ctx_release(ctx);
        vrx_cmsg_destroy(cmsg);
        return -1;
    }

    unsigned char protocol = 0;
    int ret = __cmsg_get_protocol(cmsg, &protocol);
    if (ret < 0) {
        Vexo_runtime_log(proxy->logger, VEXO_LOG_FATAL, "vrx_proxy_fds_accept",
                         "failed at fetch connection's protocol from cmsg: %s", strerror(-ret));
        vrx_stream_destory(stream);
        vrx_cmsg_destroy(cmsg);
        return -1;
    }
    // A protocol this engine does not know would leave a stream that nothing
    // serves nor frees: refuse the flow instead.
    if (protocol != VRX_STREAM_PROTO_PLAIN && protocol != VRX_STREAM_PROTO_SSL) {
        Vexo_runtime_log(proxy->logger, VEXO_LOG_FATAL, "vrx_proxy_fds_accept",
                         "unsupported connection protocol %u in cmsg, drop the incoming fds.", protocol);
        vrx_stream_destory(stream);
        vrx_cmsg_destroy(cmsg);
        return -1;
    }
    // Widened to int, the exact size VRX_STREAM_OPT_PROTOCOL accepts; a one-byte value would be
    // silently ignored by vrx_stream_option_set.
    int proto = protocol;
    vrx_stream_option_set(stream, VRX_STREAM_OPT_PROTOCOL, &proto, sizeof(proto));
    vrx_stream_cmsg_setup(stream, cmsg);

    int32_t cmsg_passthrough = -1;
    // The control message's tcp_passthrough is read only when the profile does not overwrite TCP
    // options; -1 marks it as unread or absent.
    if (proxy->tcp_options[VRX_TCP_ENABLE_OVERWRITE] <= 0) {
        int value = -1;
        ret = __cmsg_get_int32(cmsg, VRX_CMSG_TCP_PASSTHROUGH, &value);
        if (ret < 0) {
            Vexo_runtime_log(proxy->logger, VEXO_LOG_DEBUG, "vrx_proxy_fds_accept",
                             "failed at fetch connection's tcp_passthrough from cmsg: %s", strerror(-ret));
        } else {
            cmsg_passthrough = value;
        }
    }
    // Either the profile's passthrough_all_tcp or a control-message value above 0 turns
    // passthrough on, e.g. passthrough_all_tcp 0 with a value of 1 gives passthrough, while a
    // value of 0 or none does not.
    bool passthrough = proxy->passthrough_all_tcp != 0 || cmsg_passthrough > 0;
    // Passthrough forces the protocol to plain, so vrx_stream_init_by_fds starts the relay even
    // for an SSL flow; proto follows so the log lines show the protocol actually used.
    if (passthrough) {
        unsigned char on = 1;
        int plain = VRX_STREAM_PROTO_PLAIN;
        vrx_stream_option_set(stream, VRX_STREAM_OPT_PASSTHROUGH, &on, sizeof(on));
        vrx_stream_option_set(stream, VRX_STREAM_OPT_PROTOCOL, &plain, sizeof(plain));
        proto = plain;
    }
    Vexo_runtime_log(proxy->logger, VEXO_LOG_DEBUG, "vrx_proxy_fds_accept",
                     "%p: fetch tcp options: cmsg's tcp_passthrough: %d, conf's tcp_passthrough: %d, enalbe "
                     "passthrough: %d",
                     (void *)stream, cmsg_passthrough, proxy->passthrough_all_tcp, passthrough ? 1 : 0);

    // On failure vrx_stream_init_by_fds has already reset fd ownership to -1 before the stream is
    // destroyed here.
    if (vrx_stream_init_by_fds(stream, fd_downstream, fd_upstream) < 0) {
        Vexo_runtime_log(proxy->logger, VEXO_LOG_FATAL, "vrx_proxy_fds_accept",
                         "%p, Fds(downstream = %d, upstream = %d, type = %d) accept failed.", (void *)stream,
                         fd_downstream, fd_upstream, proto);
        vrx_stream_destory(stream);
        return -1;
    }
    Vexo_runtime_log(proxy->logger, VEXO_LOG_DEBUG, "vrx_proxy_fds_accept",
                     "%p, Fds(downstream = %d, upstream = %d, type = %d) accepted.", (void *)stream, fd_downstream,
                     fd_upstream, proto);
    return 0;
}

extern "C" struct vrx_stream *vrx_stream_create(struct vrx_proxy *proxy, struct vrx_thread_ctx *thread_ctx)
{
    // Value-initialised, so every counter, flag and pointer not set below starts at zero or null.
    auto *s = new (std::nothrow) vrx_stream_private{};
    if (s == nullptr) {
        return nullptr;
    }
    // One entry per registered plugin, indexed like the registry; with no plugins plugin_entries
    // stays null and nr_plugin_entries 0, so each plugin round loops zero times.
    unsigned n = vrx_plugin_total_counts();
    if (n > 0) {
        s->plugin_entries = new (std::nothrow) vrx_plugin_entry[n]{};
        if (s->plugin_entries == nullptr) {
            delete s;
            return nullptr;
        }
        s->nr_plugin_entries = n;
    }
    s->thread_id = thread_ctx->thread_id;
    s->logger = proxy->logger;
    s->proxy = proxy;
    s->thread_ctx = thread_ctx;
    // -1 means no plugin call is in progress, so vrx_stream_preempt fails and vrx_stream_detach
    // does nothing until a round sets it.
    s->calling_plugin = -1;
    s->fd_downstream = s->fd_upstream = -1;
    // The _owned copies start at -1 and are set only by vrx_stream_init_by_fds, apart from the fds
    // used for I/O.
    s->fd_downstream_owned = s->fd_upstream_owned = -1;
    // Monotonic time of the hand-over, unaffected by changes to the wall clock.
    clock_gettime(CLOCK_MONOTONIC, &s->handed_over);
    // Counted as opened as soon as it exists, before the caller checks the protocol or starts
    // anything.
    vrx_proxy_stat_add(proxy, VRX_STAT_STM_OPEN, 1);
    return &s->head;
}

// Unknown options and values of the wrong size are ignored and the call always returns 0; PROTOCOL
// and ACCESS_LOG_TAG need exactly sizeof(int), PASSTHROUGH at least one byte, where any nonzero
// first byte means on.
extern "C" int vrx_stream_option_set(struct vrx_stream *stream, enum vrx_stream_opt option, const void *value,
                                     size_t size)
{
    struct vrx_stream_private *s = vrx_stream_priv(stream);
    switch (option) {
    case VRX_STREAM_OPT_PROTOCOL:
        if (size == sizeof(int)) {
            memcpy(&s->protocol, value, sizeof(int));
        }
        break;
    case VRX_STREAM_OPT_PASSTHROUGH:
        if (size >= 1) {
            s->passthrough = *static_cast<const unsigned char *>(value) != 0;
        }
        break;
    case VRX_STREAM_OPT_ACCESS_LOG_TAG:
        if (size == sizeof(int)) {
            memcpy(&s->access_log_tag, value, sizeof(int));
        }
        break;
    default:
        break;
    }
    return 0;
}

extern "C" void vrx_stream_cmsg_setup(struct vrx_stream *stream, struct vrx_cmsg *cmsg)
{
    // Only stores the pointer; socket option setup and vrx_stream_get0_cmsg read it later from the
    // stream.
    vrx_stream_priv(stream)->cmsg = cmsg;
}

extern "C" int vrx_stream_init_by_fds(struct vrx_stream *stream, int fd_downstream, int fd_upstream)
{
    struct vrx_stream_private *s = vrx_stream_priv(stream);
    // fd_* keep the descriptors for I/O, while fd_*_owned mark the ones the stream holds; the
    // latter go back to -1 on every failure path below.
    s->fd_downstream = s->fd_downstream_owned = fd_downstream;
    s->fd_upstream = s->fd_upstream_owned = fd_upstream;

    // The address is taken from the downstream fd only; if that fails, neither socket gets options
    // and nothing starts.
    s->head.addr = vrx_stream_addr_create_by_fd(fd_downstream, CONN_DIR_DOWNSTREAM);
    if (s->head.addr == nullptr) {
        Vexo_runtime_log(s->logger, VEXO_LOG_FATAL, "vrx_stream_init_by_fds",
                         "Failed to create address from fd %d, %d, terminate fds.", fd_downstream, fd_upstream);
        s->fd_downstream_owned = s->fd_upstream_owned = -1;
        return -1;
    }
    s->head.addr_str = vrx_stream_addr_to_str(s->head.addr);

    // Options go on both sockets before either side starts moving data.
    vrx_stream_sockopt_setup(s, fd_downstream, CONN_DIR_DOWNSTREAM);
    vrx_stream_sockopt_setup(s, fd_upstream, CONN_DIR_UPSTREAM);

    int ret = -1;
    switch (s->protocol) {
    case VRX_STREAM_PROTO_PLAIN:
        // Counted before relaying starts: from then on the stream may end on
        // its worker at any moment.
        vrx_proxy_stat_add(s->proxy, VRX_STAT_PLAIN, 1);
        ret = vrx_stream_start_relay_on_fds(s);
        // A relay that did not start takes its plain count back.
        if (ret < 0) {
            vrx_proxy_stat_add(s->proxy, VRX_STAT_PLAIN, -1);
        }
        break;
    case VRX_STREAM_PROTO_SSL:
        vrx_proxy_stat_add(s->proxy, VRX_STAT_SSL, 1);
        ret = vrx_stream_tls_engage(s);
        break;
    default:
        // Nothing would ever serve nor free such a stream.
        break;
    }
    // Whatever the protocol, a failed start clears fd ownership; an unknown protocol arrives here
    // with ret still -1.
    if (ret < 0) {
        s->fd_downstream_owned = s->fd_upstream_owned = -1;
    }
    return ret;
}
