// DOV v3 acceptor. Every queued packet gets exactly one verdict, ACCEPT:
// a packet the intake cannot use goes on unchanged, and once a packet has
// proved to carry DOV's control block the block never goes on to the peer,
// whether the flow could be taken or not.
#include "acceptor_dov_v3.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/netfilter.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include <event2/event.h>
#include <event2/util.h>
#include <libnetfilter_queue/libnetfilter_queue.h>

#include "dov_v3_packet.h"
#include "intake_common.h"
#include "tcp_repair.h"
#include "vexo_log.h"
#include "vexo_profile.h"
#include "vrx_cmsg.h"
#include "vrx_proxy.h"
#include "vrx_stream.h"

#ifndef NETLINK_NO_ENOBUFS
// Fallback for C library headers that do not define the netlink option set on the queue socket
// below.
#define NETLINK_NO_ENOBUFS 5
#endif

namespace {

// The queue number DOV sends its packets to.
constexpr uint16_t VRX_NFQ_QUEUE = 1;
// The queue copies whole packets up to the largest IP packet; the receive
// buffer holds such a copy plus the netlink and queue attributes around it,
// so that no message is cut and every packet gets its verdict.
constexpr uint32_t VRX_NFQ_COPY_RANGE = 0xFFFF;
// 4096 extra bytes leave room for the netlink and queue attributes around a full 65535-byte copy.
constexpr size_t VRX_NFQ_RECV_SIZE = VRX_NFQ_COPY_RANGE + 4096;
constexpr uint32_t VRX_NFQ_MAXLEN = 65535;
constexpr unsigned VRX_NFQ_RCVBUF = 98302500;
// Packets taken per wake-up, so that a flood cannot starve the loop.
constexpr int VRX_NFQ_MAX_PER_EVENT = 64;
// Same log tag as dov_v3_packet.cc, so one flow's parse and hand-over lines share it.
constexpr const char *MODULE = "payload_handler_cb";

} // namespace

// One intake: create builds every member in order, the thread then uses them alone, and destroy
// frees whichever of them were made.
struct acceptor_dov_v3 {
    struct vrx_proxy *proxy = nullptr;
    const char *profile = nullptr;
    void *logger = nullptr;
    // Only packets carrying this mark are inspected; all others pass untouched.
    uint32_t dov_mark = 0;
    struct nfq_handle *nfq = nullptr;
    struct nfq_q_handle *queue = nullptr;
    int fd = -1;
    // Holds one netlink message at a time; parsed packet data points into it until the verdict is
    // sent.
    unsigned char *recv_buf = nullptr;
    struct event_base *evbase = nullptr;
    struct event *read_event = nullptr;
    pthread_t thread = {};
};

namespace {

// With no length and no packet the kernel keeps the packet as queued; with them it sends these
// bytes in its place.
int __accept(struct nfq_q_handle *queue, uint32_t id, uint32_t length = 0, const unsigned char *packet = nullptr)
{
    return nfq_set_verdict(queue, id, NF_ACCEPT, length, packet);
}

// A packet the intake does not take: counted, and let through as it came.
int __pass_unchanged(struct acceptor_dov_v3 *a, uint32_t id)
{
    vrx_proxy_stat_add(a->proxy, VRX_STAT_NFQ_PKT_ERR, 1);
    return __accept(a->queue, id);
}

// Both sockets get the downstream socket's TOS when it has one, else the
// upstream socket's; IPv6 sockets carry it as their traffic class.
int __tos_sync(struct acceptor_dov_v3 *a, int family, int fd_downstream, int fd_upstream)
{
    // IPv4 and IPv6 keep the same value under different option names, so one code path serves
    // both.
    int level = family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6;
    int name = family == AF_INET ? IP_TOS : IPV6_TCLASS;
    int tos_down = 0, tos_up = 0;
    socklen_t len = sizeof(int);
    if (getsockopt(fd_downstream, level, name, &tos_down, &len) < 0) {
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, MODULE, "failed at getsockopt(IP_TOS) for downstream, %d: %s",
                         errno, strerror(errno));
        return -1;
    }
    Vexo_runtime_log(a->logger, VEXO_LOG_DEBUG, MODULE, "nfqueue getsockopt(IP_TOS) fd_downstream %d", tos_down);
    len = sizeof(int);
    if (getsockopt(fd_upstream, level, name, &tos_up, &len) < 0) {
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, MODULE, "failed at getsockopt(IP_TOS) for upstream, %d: %s",
                         errno, strerror(errno));
        return -1;
    }
    Vexo_runtime_log(a->logger, VEXO_LOG_DEBUG, MODULE, "nfqueue getsockopt(IP_TOS) fd_upstream %d", tos_up);
    // Example: downstream 0, upstream 0x10 gives both sockets 0x10; if both are 0 nothing is set
    // and the call succeeds.
    int tos = tos_down != 0 ? tos_down : tos_up;
    if (tos == 0)
        return 0;
    if (setsockopt(fd_downstream, level, name, &tos, sizeof(tos)) < 0) {
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, MODULE, "failed at setsockopt(IP_TOS) for downstream, %d: %s",
                         errno, strerror(errno));
        return -1;
    }
    if (setsockopt(fd_upstream, level, name, &tos, sizeof(tos)) < 0) {
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, MODULE, "failed at setsockopt(IP_TOS) for upstream, %d: %s",
                         errno, strerror(errno));
        return -1;
    }
    return 0;
}

// Rebuilds both connections and hands them over with the flow's control
// message (taken by the stream on success, freed by it on failure). Returns
// 0 or -1; on failure every socket made here is gone without a packet to the
// real ends.
int __hand_over(struct acceptor_dov_v3 *a, const struct dov_v3_packet *p, struct vrx_cmsg *cmsg)
{
    const struct tcp_restore_info *r = &p->restore;
    vrx_tcp_restore_info_dump(r, a->logger);
    // The same endpoints are passed swapped for the downstream socket, so each socket takes the
    // opposite end of the flow.
    int fd_upstream = vrx_tcp_restore_fd_create(&r->client, &r->server, a->logger);
    if (fd_upstream < 0) {
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, MODULE, "failed at tcp_restore_fd_create(UPSTREAM)");
        vrx_cmsg_destroy(cmsg);
        return -1;
    }
    int fd_downstream = vrx_tcp_restore_fd_create(&r->server, &r->client, a->logger);
    if (fd_downstream < 0) {
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, MODULE, "failed at tcp_restore_fd_create(DOWNSTREAM)");
        vrx_cmsg_destroy(cmsg);
        // Only the upstream socket exists yet, so only it is discarded and the count is 1.
        vrx_tcp_restore_fd_discard(fd_upstream);
        vrx_proxy_stat_add(a->proxy, VRX_STAT_FD_RX_ERR, 1);
        return -1;
    }
    // The client's family stands for both ends.
    int ret = __tos_sync(a, r->client.addr.ss_family, fd_downstream, fd_upstream);
    if (ret < 0) {
        vrx_cmsg_destroy(cmsg);
    } else if ((ret = vrx_proxy_fds_accept(a->proxy, fd_downstream, fd_upstream, cmsg)) < 0) {
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, MODULE, "failed at vrx_proxy_fds_accept()");
    }
    // Reached after a TOS failure or a refused hand-over; the control message is already released
    // on both paths, so only the sockets are left to discard.
    if (ret < 0) {
        vrx_tcp_restore_fd_discard(fd_downstream);
        vrx_tcp_restore_fd_discard(fd_upstream);
        // Two sockets lost, matching the two counted on success.
        vrx_proxy_stat_add(a->proxy, VRX_STAT_FD_RX_ERR, 2);
        return -1;
    }
    vrx_proxy_stat_add(a->proxy, VRX_STAT_FD_RX, 2);
    return 0;
}

int __packet_cb(struct nfq_q_handle *queue, struct nfgenmsg *, struct nfq_data *nfa, void *arg)
{
    auto *a = static_cast<struct acceptor_dov_v3 *>(arg);
    struct nfqnl_msg_packet_hdr *ph = nfq_get_msg_packet_hdr(nfa);
    if (ph == nullptr) {
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, MODULE, "failed at nfq_get_msg_packet_hdr(), result is NULL");
        // Without the header the packet id is unknown, so the verdict goes out for id 0.
        return __pass_unchanged(a, 0);
    }
    uint32_t id = ntohl(ph->packet_id);
    // Only DOV's packets: another user of the queue must not be able to make
    // the engine open transparent sockets for addresses of its choice.
    uint32_t mark = nfq_get_nfmark(nfa);
    if (mark != a->dov_mark) {
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, MODULE,
                         "nfqueue packet id=%u carries mark 0x%x, not DOV's 0x%x: passed on untouched", id, mark,
                         a->dov_mark);
        return __pass_unchanged(a, id);
    }
    unsigned char *data = nullptr;
    // data points into recv_buf; a negative length means the message carried no payload.
    int length = nfq_get_payload(nfa, &data);
    Vexo_runtime_log(a->logger, VEXO_LOG_DEBUG, MODULE, "nfqueue hw_protocol=0x%04x hook=%u id=%010u len=%d",
                     ntohs(ph->hw_protocol), ph->hook, id, length);
    struct dov_v3_packet p;
    // A failed inspection leaves the packet whole: until the control block is proved, the payload
    // may belong to someone else.
    if (length < 0 || dov_v3_packet_inspect(data, static_cast<size_t>(length), &p, a->logger) != DOV_V3_PKT_OK)
        return __pass_unchanged(a, id);
    struct vrx_cmsg *cmsg = nullptr;
    if (vrx_cmsg_deserialize(p.block, p.block_len, &cmsg) < 0) {
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, MODULE, "failed at vrx_cmsg_deserialize()");
        return __pass_unchanged(a, id);
    }
    // From here the block is DOV's, and it stays with the engine whatever
    // becomes of the flow.
    int new_length = dov_v3_packet_strip_block(&p);
    // A failed hand-over still ends with the stripped packet going on; it is only counted.
    if (__hand_over(a, &p, cmsg) < 0)
        vrx_proxy_stat_add(a->proxy, VRX_STAT_NFQ_PKT_ERR, 1);
    return __accept(queue, id, static_cast<uint32_t>(new_length), data);
}

// Handles one netlink message; false when none was waiting.
bool __receive_one(struct acceptor_dov_v3 *a)
{
    // MSG_TRUNC makes recv report the message's full length even when it is cut, which is what the
    // size check below relies on.
    ssize_t n = recv(a->fd, a->recv_buf, VRX_NFQ_RECV_SIZE, MSG_TRUNC);
    if (n < 0) {
        // The socket is non-blocking, so EAGAIN means the queue is drained for this wake-up.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return false;
        if (errno == ENOBUFS)
            Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, "acceptor_dov_v3_event", "nfqueue losing packets!");
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, "acceptor_dov_v3_event", "failed at recv() data from nfqueue, %d: %s",
                         errno, strerror(errno));
        // ENOBUFS means messages were lost but the socket still works, so reading goes on; any
        // other error ends the batch.
        return errno == ENOBUFS;
    }
    if (static_cast<size_t>(n) > VRX_NFQ_RECV_SIZE) {
        // Cannot happen with the copy range set at creation; were it ever to,
        // the cut message is not parsed.
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, "acceptor_dov_v3_event",
                         "nfqueue message of %zd bytes is larger than the receive buffer, dropped", n);
        vrx_proxy_stat_add(a->proxy, VRX_STAT_NFQ_PKT_ERR, 1);
        return true;
    }
    Vexo_runtime_log(a->logger, VEXO_LOG_DEBUG, "acceptor_dov_v3_event",
                     "nfqueue acceptor thread recv %d bytes form nfqueue fd %d", static_cast<int>(n), a->fd);
    // Calls __packet_cb once per queued packet in the message.
    nfq_handle_packet(a->nfq, reinterpret_cast<char *>(a->recv_buf), static_cast<int>(n));
    return true;
}

void __acceptor_event(evutil_socket_t, short, void *arg)
{
    auto *a = static_cast<struct acceptor_dov_v3 *>(arg);
    // Stops after 64 messages or when nothing is waiting; messages left over keep the descriptor
    // readable, so the persistent event fires again on the next loop turn.
    for (int i = 0; i < VRX_NFQ_MAX_PER_EVENT && __receive_one(a); i++) {
    }
}

void *__acceptor_thread(void *arg)
{
    auto *a = static_cast<struct acceptor_dov_v3 *>(arg);
    char affinity[32];
    intake_thread_init(a->proxy, "vrx:acceptor-v3", affinity, sizeof(affinity));
    Vexo_runtime_log(a->logger, VEXO_LOG_INFO, "acceptor_dov_v3_thread", "nfq acceptor thread %s is running.", affinity);
    // Returns only when the loop stops, which the intake never asks for, so the process is taken
    // down.
    event_base_dispatch(a->evbase);
    Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, "acceptor_dov_v3_thread", "DIE: nfq acceptor thread is exited, abort.");
    abort();
    return nullptr;
}

struct acceptor_dov_v3 *__create_fail(struct acceptor_dov_v3 *a, const char *step)
{
    // errno is saved first because logging may change it.
    int err = errno;
    Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, "acceptor_dov_v3_create", "failed at %s, %d: %s", step, err,
                     strerror(err));
    acceptor_dov_v3_destroy(a);
    return nullptr;
}

int __bind_families(struct acceptor_dov_v3 *a, const char **step)
{
    static const struct {
        int family;
        const char *unbind, *bind;
    } families[] = {{AF_INET, "nfq_unbind_pf(AF_INET)", "nfq_bind_pf(AF_INET)"},
                    {AF_INET6, "nfq_unbind_pf(AF_INET6)", "nfq_bind_pf(AF_INET6)"}};
    // Each family is unbound before any is bound; step names the call that failed, for the log.
    for (const auto &f : families) {
        *step = f.unbind;
        if (nfq_unbind_pf(a->nfq, static_cast<uint16_t>(f.family)) < 0)
            return -1;
    }
    for (const auto &f : families) {
        *step = f.bind;
        if (nfq_bind_pf(a->nfq, static_cast<uint16_t>(f.family)) < 0)
            return -1;
    }
    return 0;
}

} // namespace

struct acceptor_dov_v3 *acceptor_dov_v3_create(struct vrx_proxy *proxy, const char *profile, void *logger)
{
    // The nothrow form makes an allocation failure a null return like every other failure here.
    auto *a = new (std::nothrow) acceptor_dov_v3{};
    if (a == nullptr)
        return nullptr;
    a->proxy = proxy;
    a->profile = profile;
    a->logger = logger;
    unsigned mark = 0;
    // 100 is the mark used when the profile does not set one.
    Vexo_prof_load_uint(profile, "dov", "nfq_dov_mark", &mark, 100);
    a->dov_mark = mark;
    a->recv_buf = static_cast<unsigned char *>(malloc(VRX_NFQ_RECV_SIZE));
    if (a->recv_buf == nullptr)
        return __create_fail(a, "malloc()");

    a->nfq = nfq_open();
    if (a->nfq == nullptr)
        return __create_fail(a, "nfq_open()");
    const char *step = nullptr;
    if (__bind_families(a, &step) < 0)
        return __create_fail(a, step);
    // Packets of this queue reach __packet_cb with this intake as its argument.
    a->queue = nfq_create_queue(a->nfq, VRX_NFQ_QUEUE, __packet_cb, a);
    if (a->queue == nullptr)
        return __create_fail(a, "nfq_create_queue()");
    // Copies whole packets; a shorter range would cut the control block off the captured bytes.
    if (nfq_set_mode(a->queue, NFQNL_COPY_PACKET, VRX_NFQ_COPY_RANGE) < 0)
        return __create_fail(a, "nfq_set_mode(NFQNL_COPY_PACKET)");
    if (nfq_set_queue_maxlen(a->queue, VRX_NFQ_MAXLEN) < 0)
        return __create_fail(a, "nfq_set_queue_maxlen(65535)");
    nfnl_rcvbufsiz(nfq_nfnlh(a->nfq), VRX_NFQ_RCVBUF);
    a->fd = nfq_fd(a->nfq);
    int on = 1;
    // With this option set the kernel does not report ENOBUFS when the receive buffer overruns, so
    // a burst does not surface as a receive error.
    if (setsockopt(a->fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof(on)) < 0)
        return __create_fail(a, "setsockopt(NETLINK_NO_ENOBUFS) for nfq fd");
    // Non-blocking, so the batch loop in __acceptor_event ends on EAGAIN instead of waiting for
    // the next packet.
    evutil_make_socket_nonblocking(a->fd);

    a->evbase = event_base_new();
    // libevent failures are logged without errno, unlike those of __create_fail.
    if (a->evbase == nullptr) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, "acceptor_dov_v3_create", "failed at event_base_new()");
        acceptor_dov_v3_destroy(a);
        return nullptr;
    }
    a->read_event = event_new(a->evbase, a->fd, EV_READ | EV_PERSIST, __acceptor_event, a);
    if (a->read_event == nullptr) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, "acceptor_dov_v3_create", "failed at setup READ event for nfqueue socket");
        acceptor_dov_v3_destroy(a);
        return nullptr;
    }
    if (event_add(a->read_event, nullptr) < 0) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, "acceptor_dov_v3_create",
                         "failed at adding nfqueue socket event to evbase");
        acceptor_dov_v3_destroy(a);
        return nullptr;
    }
    Vexo_runtime_log(logger, VEXO_LOG_INFO, "acceptor_dov_v3_create", "DOVv3 acceptor init successfully");
    return a;
}

int acceptor_dov_v3_start(struct acceptor_dov_v3 *a)
{
    // The new thread takes over a and its event base; create must have succeeded first.
    int ret = pthread_create(&a->thread, nullptr, __acceptor_thread, a);
    if (ret != 0) {
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, "acceptor_dov_v3_start", "failed at creating event thread: %s",
                         strerror(ret));
        return -1;
    }
    return 0;
}

void acceptor_dov_v3_destroy(struct acceptor_dov_v3 *a)
{
    if (a == nullptr)
        return;
    // Each member is freed only if create got that far; the event goes before its base.
    if (a->read_event != nullptr)
        event_free(a->read_event);
    if (a->evbase != nullptr)
        event_base_free(a->evbase);
    if (a->queue != nullptr)
        nfq_destroy_queue(a->queue);
    if (a->nfq != nullptr)
        nfq_close(a->nfq);
    free(a->recv_buf);
    delete a;
}
