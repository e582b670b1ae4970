// TCP repair: in repair mode the kernel lets us set the queues' sequence
// numbers, the negotiated options and the windows, and bind/connect send no
// packet; leaving repair mode leaves an established connection behind.
#include "tcp_repair.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <netinet/tcp.h>
#include <string.h>
#include <unistd.h>

#include "packet_parse.h"
#include "vexo_log.h"

namespace {

// Packets of repaired sockets carry this mark so that routing rules can send
// them out past the steering that diverted the flow.
constexpr int REPAIR_SO_MARK = 101;
constexpr const char *MODULE = "vrx_tcp_restore_fd_create";
constexpr int REPAIR_MIN_MSS = 88;
constexpr int REPAIR_MAX_MSS = 32767;

// Logs the failed step with errno, closes the socket and keeps errno for the
// caller.
int __fail(int fd, void *logger, const char *step)
{
    int err = errno;
    Vexo_runtime_log(logger, VEXO_LOG_FATAL, MODULE, "failed at %s, %d: %s", step, err, strerror(err));
    if (fd >= 0)
        close(fd);
    errno = err;
    return -1;
}

socklen_t __addr_len(const struct sockaddr_storage *addr)
{
    return addr->ss_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
}

int __set_int(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof(value));
}

// Points the repair queue at send or receive and sets its sequence number.
int __queue_seq(int fd, int queue, uint32_t seq, void *logger)
{
    if (__set_int(fd, IPPROTO_TCP, TCP_REPAIR_QUEUE, queue) < 0)
        return __fail(-1, logger, "setsockopt(TCP_REPAIR_QUEUE)");
    if (setsockopt(fd, IPPROTO_TCP, TCP_QUEUE_SEQ, &seq, sizeof(seq)) < 0)
        return __fail(-1, logger, "setsockopt(TCP_QUEUE_SEQ)");
    return 0;
}

// Only what both ends agreed on: the smaller MSS, SACK and window scaling
// when both offered them. Timestamps are not restored.
int __repair_options(const struct tcp_restore_endpoint *local, const struct tcp_restore_endpoint *remote,
                     struct tcp_repair_opt *opts)
{
    int n = 0;
    opts[n++] = {TCPOPT_MAXSEG, local->mss < remote->mss ? local->mss : remote->mss};
    if (local->sack && remote->sack)
        opts[n++] = {TCPOPT_SACK_PERMITTED, 0};
    if (local->wscale_perm && remote->wscale_perm)
        opts[n++] = {TCPOPT_WINDOW, static_cast<uint32_t>(local->wscale) << 16 | remote->wscale};
    return n;
}

void __addr_text(const struct sockaddr_storage *addr, char *text, size_t size, uint16_t *port)
{
    const void *raw;
    if (addr->ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(addr);
        raw = &in6->sin6_addr;
        *port = ntohs(in6->sin6_port);
    } else {
        const auto *in = reinterpret_cast<const struct sockaddr_in *>(addr);
        raw = &in->sin_addr;
        *port = ntohs(in->sin_port);
    }
    if (inet_ntop(addr->ss_family, raw, text, static_cast<socklen_t>(size)) == nullptr)
        snprintf(text, size, "?");
}

// Address and port of one end of the packet (0 source, 1 destination).
void __packet_end(const struct pkt_info *packet, int end, struct sockaddr_storage *addr)
{
    memset(addr, 0, sizeof(*addr));
    const unsigned char *ports = packet->tcp_hdr + 2 * end;
    uint16_t port;
    memcpy(&port, ports, sizeof(port)); // already in network order
    if (packet->ip_version == VRX_PKT_IPV4) {
        auto *in = reinterpret_cast<struct sockaddr_in *>(addr);
        in->sin_family = AF_INET;
        in->sin_port = port;
        memcpy(&in->sin_addr, packet->ip_hdr + 12 + 4 * end, sizeof(in->sin_addr));
    } else {
        auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(addr);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = port;
        memcpy(&in6->sin6_addr, packet->ip_hdr + 8 + 16 * end, sizeof(in6->sin6_addr));
    }
}

} // namespace

void vrx_tcp_restore_info_set_addresses(struct tcp_restore_info *info, const struct pkt_info *packet)
{
    int client_end = info->cur_dir < 2 ? 0 : 1;
    __packet_end(packet, client_end, &info->client.addr);
    __packet_end(packet, 1 - client_end, &info->server.addr);
}

void vrx_tcp_restore_info_dump(const struct tcp_restore_info *info, void *logger)
{
    if (!Vexo_runtime_log_enabled(logger, VEXO_LOG_DEBUG))
        return;
    char client[INET6_ADDRSTRLEN], server[INET6_ADDRSTRLEN];
    uint16_t client_port = 0, server_port = 0;
    __addr_text(&info->client.addr, client, sizeof(client), &client_port);
    __addr_text(&info->server.addr, server, sizeof(server), &server_port);
    const tcp_restore_endpoint &c = info->client, &s = info->server;
    Vexo_runtime_log(logger, VEXO_LOG_DEBUG, "vrx_tcp_restore_info_dump",
                     "tcp_restore_info %p: cur_dir=%u, %s:%hu->%s:%hu, seq=%u, ack=%u, client={ mss=%u, "
                     "wscale_perm=%u, wscale=%u, ts=%u, sack=%u }, server={ mss=%u, wscale_perm=%u, wscale=%u, ts=%u, "
                     "sack=%u }",
                     static_cast<const void *>(info), info->cur_dir, client, client_port, server, server_port, c.seq,
                     c.ack, c.mss, c.wscale_perm, c.wscale, c.ts, c.sack, s.mss, s.wscale_perm, s.wscale, s.ts,
                     s.sack);
}

int vrx_tcp_restore_fd_create(const struct tcp_restore_endpoint *local, const struct tcp_restore_endpoint *remote,
                              void *logger)
{
    int family = local->addr.ss_family;
    if ((family != AF_INET && family != AF_INET6) || remote->addr.ss_family != family) {
        errno = EINVAL;
        return __fail(-1, logger, "tcp_restore_fd_create()");
    }
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return __fail(-1, logger, "socket()");

    if (__set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1) < 0)
        return __fail(fd, logger, "setsockopt(SO_REUSEADDR)");
    // The local address is usually the peer's (a client or server address
    // the host does not own).
    int transparent = family == AF_INET ? __set_int(fd, SOL_IP, IP_TRANSPARENT, 1)
                                        : __set_int(fd, SOL_IPV6, IPV6_TRANSPARENT, 1);
    if (transparent < 0)
        return __fail(fd, logger, "setsockopt(IP_TRANSPARENT)");
    if (__set_int(fd, IPPROTO_TCP, TCP_REPAIR, 1) < 0)
        return __fail(fd, logger, "setsockopt(TCP_REPAIR)");
    if (__set_int(fd, SOL_SOCKET, SO_MARK, REPAIR_SO_MARK) < 0)
        return __fail(fd, logger, "setsockopt(SO_MARK)");

    if (__queue_seq(fd, TCP_SEND_QUEUE, local->seq, logger) < 0 ||
        __queue_seq(fd, TCP_RECV_QUEUE, local->ack, logger) < 0) {
        close(fd);
        return -1;
    }

    struct tcp_repair_opt opts[3];
    int nr_opts = __repair_options(local, remote, opts);
    // The kernel sizes segments when the socket connects; the repair option
    // set afterwards only moves the clamp, which would leave the connection
    // sending 536-byte segments. The agreed MSS is set before connecting, as
    // far as the kernel takes it (88 to 32767 bytes).
    int mss = static_cast<int>(opts[0].opt_val);
    if (mss >= REPAIR_MIN_MSS && mss <= REPAIR_MAX_MSS && __set_int(fd, IPPROTO_TCP, TCP_MAXSEG, mss) < 0)
        return __fail(fd, logger, "setsockopt(TCP_MAXSEG)");

    if (bind(fd, reinterpret_cast<const struct sockaddr *>(&local->addr), __addr_len(&local->addr)) < 0)
        return __fail(fd, logger, "bind()");
    if (connect(fd, reinterpret_cast<const struct sockaddr *>(&remote->addr), __addr_len(&remote->addr)) < 0)
        return __fail(fd, logger, "connect()");
    if (setsockopt(fd, IPPROTO_TCP, TCP_REPAIR_OPTIONS, opts, static_cast<socklen_t>(nr_opts * sizeof(opts[0]))) <
        0)
        return __fail(fd, logger, "setsockopt(TCP_REPAIR_OPTIONS)");

    struct tcp_repair_window window = {};
    window.snd_wl1 = remote->seq;
    window.snd_wnd = remote->window;
    window.max_window = remote->window;
    window.rcv_wnd = local->window;
    window.rcv_wup = local->ack;
    if (setsockopt(fd, IPPROTO_TCP, TCP_REPAIR_WINDOW, &window, sizeof(window)) < 0)
        return __fail(fd, logger, "setsockopt(TCP_REPAIR_WINDOW)");

    if (__set_int(fd, IPPROTO_TCP, TCP_REPAIR, 0) < 0)
        return __fail(fd, logger, "setsockopt(TCP_REPAIR)");
    return fd;
}

void vrx_tcp_restore_fd_discard(int fd)
{
    if (fd < 0)
        return;
    __set_int(fd, IPPROTO_TCP, TCP_REPAIR, 1);
    close(fd);
}
