// DOV v2 acceptor. Descriptors arriving here are the engine's only way in,
// so every path either hands both to a stream or closes every one received.
#include "acceptor_dov_v2.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>
#include <vector>

#include <event2/event.h>
#include <event2/util.h>

#include "intake_common.h"
#include "vexo_log.h"
#include "vexo_profile.h"
#include "vrx_cmsg.h"
#include "vrx_proxy.h"
#include "vrx_stream.h"

namespace {

// Capacity of scm_socket_file, the datagram socket path read from the profile.
constexpr size_t VRX_SCM_PATH_SIZE = 2048;
// A datagram longer than this arrives with MSG_TRUNC set and is dropped whole.
constexpr size_t VRX_SCM_PAYLOAD_SIZE = 4096;
// Room for more descriptors than a well-formed datagram carries, so that an
// oversized hand-over is seen whole and every descriptor in it closed.
constexpr size_t VRX_SCM_MAX_FDS = 16;
// Log module for the receive path.
constexpr const char *VRX_SCM_MODULE = "acceptor_dov_v2_event";

} // namespace

// A single bound datagram socket; each datagram stands alone, so no state is kept between
// receives.
struct acceptor_dov_v2 {
    struct vrx_proxy *proxy = nullptr;
    const char *profile = nullptr;
    void *logger = nullptr;
    char scm_socket_file[VRX_SCM_PATH_SIZE] = {};
    int fd = -1;
    struct event_base *evbase = nullptr;
    struct event *read_event = nullptr;
    pthread_t thread = {};
};

namespace {

// Counts every descriptor received, not a fixed two: a datagram that brought 5 adds 5 errors, and
// all 5 are closed.
void __acceptor_drop(struct acceptor_dov_v2 *a, const std::vector<int> &fds)
{
    vrx_proxy_stat_add(a->proxy, VRX_STAT_FD_RX_ERR, (int64_t)fds.size());
    intake_socket_close_fds(fds);
}

// Handles one datagram; false when none was waiting.
bool __acceptor_receive_one(struct acceptor_dov_v2 *a, evutil_socket_t fd)
{
    unsigned char payload[VRX_SCM_PAYLOAD_SIZE];
    union {
        struct cmsghdr align;
        unsigned char buf[CMSG_SPACE(sizeof(int) * VRX_SCM_MAX_FDS)];
    } control;
    struct iovec iov = {payload, sizeof(payload)};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof(control.buf);

    // Close-on-exec from the first instant: nothing this process might start
    // inherits a flow's socket.
    ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    // Transient errors end the batch. Any other error aborts the process, since this socket is the
    // only way flows come in.
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return false;
        }
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, VRX_SCM_MODULE, "failed at recvmsg from scm socket: %s. ",
                         strerror(errno));
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, VRX_SCM_MODULE, "DIE: Broken dov scm socket connection, abort.");
        abort();
    }

    std::vector<int> fds;
    int nr_headers = intake_socket_collect_fds(&msg, &fds);
    // A datagram with no bytes and no descriptors: logged and nothing else, since there is nothing
    // to close.
    if (n == 0 && fds.empty()) {
        // An empty datagram is legal on a datagram socket; it carries nothing.
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, VRX_SCM_MODULE, "empty datagram from scm socket, ignored.");
        return true;
    }
    // Bytes without descriptors hold no socket, so the datagram is skipped and nothing needs
    // closing or counting.
    if (fds.empty()) {
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, VRX_SCM_MODULE, "failed at fetch CMSG_FIRSTHDR() from incoming fds.");
        return true;
    }
    // Two descriptors split over two headers, three in one header, or MSG_CTRUNC all fail; every
    // descriptor received is closed.
    if (nr_headers != 1 || fds.size() != 2 || (msg.msg_flags & MSG_CTRUNC)) {
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, VRX_SCM_MODULE, "No available file descriptors, drop the incoming fds.");
        __acceptor_drop(a, fds);
        return true;
    }
    struct vrx_cmsg *cmsg = nullptr;
    // A payload cut at the buffer's end would lose or garble elements.
    if ((msg.msg_flags & MSG_TRUNC) || vrx_cmsg_deserialize(payload, (uint16_t)n, &cmsg) < 0) {
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, VRX_SCM_MODULE, "failed at cmsg_deserialize(), invalid format.");
        __acceptor_drop(a, fds);
        return true;
    }
    // Counted as received first, so a failed hand-over counts 2 as received and 2 as errors.
    vrx_proxy_stat_add(a->proxy, VRX_STAT_FD_RX, 2);
    if (vrx_proxy_fds_accept(a->proxy, fds[0], fds[1], cmsg) < 0) {
        __acceptor_drop(a, fds);
    }
    return true;
}

// DOV's hand-overs come in bursts and its socket queue is short: several
// datagrams are taken per wake-up, a bounded number so the loop stays fair.
constexpr int VRX_SCM_MAX_PER_EVENT = 32;

void __acceptor_event(evutil_socket_t fd, short, void *arg)
{
    auto *a = static_cast<struct acceptor_dov_v2 *>(arg);
    // Stops at 32 datagrams or as soon as none is waiting; the persistent read event fires again
    // for the rest.
    for (int i = 0; i < VRX_SCM_MAX_PER_EVENT && __acceptor_receive_one(a, fd); i++) {
    }
}

void *__acceptor_thread(void *arg)
{
    auto *a = static_cast<struct acceptor_dov_v2 *>(arg);
    char affinity[32];
    intake_thread_init(a->proxy, "vrx:acceptor-v2", affinity, sizeof(affinity));
    Vexo_runtime_log(a->logger, VEXO_LOG_INFO, "acceptor_dov_v2_thread", "scm acceptor thread %s is running.", affinity);
    event_base_dispatch(a->evbase);
    // A finished loop leaves no way for flows to come in, so the process is aborted.
    Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, "acceptor_dov_v2_thread", "DIE: scm acceptor thread is exited, abort.");
    abort();
    return nullptr;
}

} // namespace

struct acceptor_dov_v2 *acceptor_dov_v2_create(struct vrx_proxy *proxy, const char *profile, void *logger)
{
    const char *module = "acceptor_dov_v2_create";
    auto *a = new (std::nothrow) acceptor_dov_v2{};
    if (a == nullptr) {
        return nullptr;
    }
    a->proxy = proxy;
    a->profile = profile;
    a->logger = logger;
    Vexo_prof_load_string(profile, "dov", "scm_socket_file", a->scm_socket_file, sizeof(a->scm_socket_file),
                          "/var/run/.vrx_kmod_scm_socket");

    // Removes a socket file left by an earlier run so that bind can succeed. A missing file is
    // fine.
    if (remove(a->scm_socket_file) < 0 && errno != ENOENT) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, module, "Failed at remove(%s) : %s", a->scm_socket_file,
                         strerror(errno));
        acceptor_dov_v2_destroy(a);
        return nullptr;
    }
    a->evbase = event_base_new();
    if (a->evbase == nullptr) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, module, "Failed at creating event_base. ");
        acceptor_dov_v2_destroy(a);
        return nullptr;
    }
    a->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (a->fd < 0) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, module, "Failed at create scm socket fd: %s", strerror(errno));
        acceptor_dov_v2_destroy(a);
        return nullptr;
    }
    // Non-blocking, so a wake-up's loop ends on EAGAIN instead of blocking the thread.
    evutil_make_socket_nonblocking(a->fd);
    // The path is bound with owner-only permissions, as in the v1 intake.
    if (intake_socket_bind_owner_only(a->fd, a->scm_socket_file) < 0) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, module, "Failed at binding to %s: %s", a->scm_socket_file,
                         strerror(errno));
        acceptor_dov_v2_destroy(a);
        return nullptr;
    }
    // Registered before start, so datagrams queue in the socket until the thread's loop runs.
    a->read_event = event_new(a->evbase, a->fd, EV_READ | EV_PERSIST, __acceptor_event, a);
    if (a->read_event == nullptr) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, module, "Failed at setup READ event for scm socket fd %d.", a->fd);
        acceptor_dov_v2_destroy(a);
        return nullptr;
    }
    if (event_add(a->read_event, nullptr) < 0) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, module, "Failed at adding scm socket event to evbase. ");
        acceptor_dov_v2_destroy(a);
        return nullptr;
    }
    Vexo_runtime_log(logger, VEXO_LOG_INFO, module, "DOVv2 acceptor init successfully, scm socket file: %s",
                     a->scm_socket_file);
    return a;
}

int acceptor_dov_v2_start(struct acceptor_dov_v2 *a)
{
    int ret = pthread_create(&a->thread, nullptr, __acceptor_thread, a);
    if (ret != 0) {
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, "acceptor_dov_v2_start", "Failed at creating event thread: %s",
                         strerror(ret));
        return -1;
    }
    return 0;
}

// The event is freed before its base, and the socket is closed last.
void acceptor_dov_v2_destroy(struct acceptor_dov_v2 *a)
{
    if (a == nullptr) {
        return;
    }
    if (a->read_event != nullptr) {
        event_free(a->read_event);
    }
    if (a->evbase != nullptr) {
        event_base_free(a->evbase);
    }
    if (a->fd >= 0) {
        close(a->fd);
    }
    delete a;
}
