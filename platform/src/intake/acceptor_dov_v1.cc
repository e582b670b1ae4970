// DOV v1 acceptor. As with every intake, descriptors arriving here either
// become a stream or are closed and counted, on every path.
#include "acceptor_dov_v1.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>
#include <vector>

#include <event2/event.h>
#include <event2/listener.h>
#include <event2/util.h>

#include "dov_v1_record.h"
#include "intake_common.h"
#include "vexo_log.h"
#include "vexo_profile.h"
#include "vrx_cmsg.h"
#include "vrx_proxy.h"
#include "vrx_stream.h"

namespace {

// Capacity of uxdomain, the socket path read from the profile in acceptor_dov_v1_create.
constexpr size_t VRX_DOV_PATH_SIZE = 2048;
// Passed to evconnlistener_new, which hands it to listen(); while a connection is being served,
// any further connection is accepted only to be closed by __listener_accept.
constexpr int VRX_DOV_BACKLOG = 20;
// Room for more descriptors than a record carries, so that an oversized
// hand-over is seen whole and every descriptor in it closed.
constexpr size_t VRX_DOV_MAX_FDS = 16;
// Reads per wake-up: a record takes a few, and a burst of records is served
// without starving the listener.
constexpr int VRX_DOV_MAX_READS = 64;
// Log module for the connection read path, so that every failure there shows under one name.
constexpr const char *VRX_DOV_MODULE = "acceptor_dov_v1_event";

} // namespace

// One listening socket and at most one DOV connection with its partly received record; once
// acceptor_dov_v1_start has run, the callbacks that change these fields run on the intake thread's
// loop.
struct acceptor_dov_v1 {
    struct vrx_proxy *proxy = nullptr;
    const char *profile = nullptr;
    void *logger = nullptr;
    char uxdomain[VRX_DOV_PATH_SIZE] = {};
    struct event_base *evbase = nullptr;
    struct evconnlistener *listener = nullptr;
    pthread_t thread = {};

    // The DOV connection being served, and the record being assembled on it
    // with the descriptors that came with its first bytes.
    int conn_fd = -1;
    // Persistent read event on conn_fd. It is set only while a connection is served, and it is
    // freed before conn_fd is closed.
    struct event *conn_event = nullptr;
    // Peer pid taken from SO_PEERCRED at accept; used only in log lines.
    pid_t conn_pid = 0;
    // Bytes [0, have) of the current record. The next receive writes at record + have.
    unsigned char record[DOV_V1_RECORD_MAX] = {};
    // need is what the record still lacks, not its total size. It starts as a header, then takes
    // each positive result of dov_v1_record_parse, so a receive can never run past the record's
    // end.
    size_t have = 0;
    size_t need = DOV_V1_HEADER_SIZE;
    // Descriptors that arrived with the current record's first bytes. They are owned here until
    // they go to a worker or are closed.
    std::vector<int> fds;
};

namespace {

// Only clears the vector, so callers must have closed the descriptors or moved them out first.
void __record_reset(struct acceptor_dov_v1 *a)
{
    a->have = 0;
    a->need = DOV_V1_HEADER_SIZE;
    a->fds.clear();
}

// Ends the DOV connection; the listener then takes the next one. The
// descriptors of a record cut short are closed and counted; a connection
// ending with none pending still counts a flow's two, as DOV has always
// seen it counted.
void __conn_close(struct acceptor_dov_v1 *a)
{
    // A record cut short with its 2 descriptors counts 2. A rejected hand-over of 5, appended to
    // fds by __conn_read_one, counts 5. A connection with nothing pending still counts 2.
    int64_t lost = a->fds.empty() ? 2 : (int64_t)a->fds.size();
    vrx_proxy_stat_add(a->proxy, VRX_STAT_FD_RX_ERR, lost);
    // The descriptors are closed before the reset, because __record_reset would otherwise drop
    // them unclosed.
    intake_socket_close_fds(a->fds);
    __record_reset(a);
    // The event is freed before the socket is closed, so the loop never watches a closed
    // descriptor.
    if (a->conn_event != nullptr) {
        event_free(a->conn_event);
        a->conn_event = nullptr;
    }
    if (a->conn_fd >= 0) {
        close(a->conn_fd);
        a->conn_fd = -1;
    }
    a->conn_pid = 0;
}

void __log_parse_error(struct acceptor_dov_v1 *a, int err)
{
    const char *module = "__dov_parse_tlv_data";
    // The magic is printed from the record's first two bytes in host byte order.
    if (err == DOV_V1_ERR_MAGIC) {
        uint16_t magic;
        memcpy(&magic, a->record, sizeof(magic));
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, module, "Invalid DOV TLV header magic number %x", magic);
    } else if (err == DOV_V1_ERR_VALUE_LEN) {
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, module,
                         "TLV info declares invalid value length, protocol and policy id take 4 bytes.");
    } else {
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, module, "TLV info declares invalid value length, Too long.");
    }
}

// Hands the complete record's flow to a worker.
void __record_accept(struct acceptor_dov_v1 *a, const struct dov_v1_record *rec)
{
    // The descriptors are moved to a local vector and the state reset first, so each later path
    // owns them here and the acceptor is ready for the next record.
    std::vector<int> fds;
    fds.swap(a->fds);
    __record_reset(a);
    struct vrx_cmsg *cmsg = vrx_cmsg_init();
    // If the cmsg cannot be built, both sockets are closed and counted as errors, and no worker is
    // involved.
    if (cmsg == nullptr || vrx_cmsg_set(cmsg, VRX_CMSG_PROTOCOL, &rec->protocol, sizeof(rec->protocol)) < 0 ||
        vrx_cmsg_set(cmsg, VRX_CMSG_POLICY_ID, &rec->policy_id, sizeof(rec->policy_id)) < 0) {
        vrx_cmsg_destroy(cmsg);
        vrx_proxy_stat_add(a->proxy, VRX_STAT_FD_RX_ERR, 2);
        intake_socket_close_fds(fds);
        return;
    }
    // Counted as received before the hand-over, so a failed hand-over counts both received and
    // error.
    vrx_proxy_stat_add(a->proxy, VRX_STAT_FD_RX, 2);
    // There are always exactly two here, because __fds_fit admits only two at a record's start and
    // a start without descriptors closes the connection.
    if (vrx_proxy_fds_accept(a->proxy, fds[0], fds[1], cmsg) < 0) {
        vrx_proxy_stat_add(a->proxy, VRX_STAT_FD_RX_ERR, 2);
        intake_socket_close_fds(fds);
    }
}

// READ_AGAIN: another receive may follow. READ_WAIT: the socket has nothing more now. READ_CLOSED:
// the connection was ended and conn_fd is -1.
enum read_result { READ_AGAIN, READ_WAIT, READ_CLOSED };

// Descriptors that arrived with the bytes just read: they are welcome only
// at the start of a record, exactly two in one header.
bool __fds_fit(struct acceptor_dov_v1 *a, const std::vector<int> &got, int nr_headers, int msg_flags)
{
    // Bytes without descriptors, untruncated, are fine anywhere in a record.
    if (got.empty() && !(msg_flags & MSG_CTRUNC)) {
        return true;
    }
    // Two descriptors in one header at have == 0 pass. The same two arriving at have == 3, or
    // three descriptors, or any MSG_CTRUNC (the kernel dropped some) fail.
    return a->have == 0 && nr_headers == 1 && got.size() == 2 && !(msg_flags & MSG_CTRUNC);
}

// One receive of at most what the record still lacks, so that the next
// record's bytes and descriptors stay in the socket.
enum read_result __conn_read_one(struct acceptor_dov_v1 *a)
{
    union {
        struct cmsghdr align;
        unsigned char buf[CMSG_SPACE(sizeof(int) * VRX_DOV_MAX_FDS)];
    } control;
    // The receive length is capped at need, so it stops at the record's end even on a stream
    // socket.
    struct iovec iov = {a->record + a->have, a->need};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof(control.buf);

    // Close-on-exec from the first instant: nothing this process might start
    // inherits a flow's socket.
    ssize_t n = recvmsg(a->conn_fd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) {
        // EINTR is treated like EAGAIN; the level-triggered read event fires again while data is
        // still queued.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return READ_WAIT;
        }
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, VRX_DOV_MODULE, "Failed at recving fds from DOV connection: %s. ",
                         strerror(errno));
        __conn_close(a);
        return READ_CLOSED;
    }
    std::vector<int> got;
    // Every descriptor received is in got, so each rejecting path below can close all of them.
    int nr_headers = intake_socket_collect_fds(&msg, &got);
    if (!__fds_fit(a, got, nr_headers, msg.msg_flags)) {
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, VRX_DOV_MODULE,
                         "DOV sent %zu file descriptors with a record, 2 expected at its start, close DOV connection.",
                         got.size());
        // The rejected descriptors join any pending ones, so that __conn_close closes and counts
        // both sets.
        a->fds.insert(a->fds.end(), got.begin(), got.end());
        __conn_close(a);
        return READ_CLOSED;
    }
    if (!got.empty()) {
        // Reached only at have == 0, where fds was already empty, so nothing pending is
        // overwritten.
        a->fds = got;
    }
    // On end of stream, a partial record is logged, then __conn_close closes and counts whatever
    // descriptors it held.
    if (n == 0) {
        if (a->have > 0) {
            Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, "__dov_parse_tlv_data",
                             "Invalid DOV TLV header format, length is not enough.");
        }
        Vexo_runtime_log(a->logger, VEXO_LOG_INFO, VRX_DOV_MODULE, "DOV disconnect (PID = %u). ", (unsigned)a->conn_pid);
        __conn_close(a);
        return READ_CLOSED;
    }
    // A record's first bytes must bring its sockets; otherwise the connection is closed and 2 are
    // counted lost.
    if (a->have == 0 && a->fds.empty()) {
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, VRX_DOV_MODULE,
                         "Failed at fetch CMSG_FIRSTHDR() from incoming fds, close DOV connection.");
        __conn_close(a);
        return READ_CLOSED;
    }
    a->have += (size_t)n;

    struct dov_v1_record rec;
    int ret = dov_v1_record_parse(a->record, a->have, &rec);
    // A positive result is the byte count still missing, a negative one an error code, and 0 a
    // complete record.
    if (ret > 0) {
        a->need = (size_t)ret;
        return READ_AGAIN;
    }
    if (ret < 0) {
        __log_parse_error(a, ret);
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, VRX_DOV_MODULE, "Failed at parsing TLV format, close DOV connection.");
        __conn_close(a);
        return READ_CLOSED;
    }
    // The state is already reset for the next record, so READ_AGAIN lets the same wake-up serve
    // it.
    __record_accept(a, &rec);
    return READ_AGAIN;
}

void __conn_event(evutil_socket_t, short, void *arg)
{
    auto *a = static_cast<struct acceptor_dov_v1 *>(arg);
    // The reads are capped at 64; if data is left, the level-triggered event calls this again.
    for (int i = 0; i < VRX_DOV_MAX_READS; i++) {
        if (__conn_read_one(a) != READ_AGAIN) {
            return;
        }
    }
}

// Only root and the engine's own user may hand the engine sockets: anyone
// else reaching the socket could have flows relayed and intercepted.
bool __peer_allowed(const struct ucred *cred)
{
    // Compares against the effective uid, the identity this process runs with.
    return cred->uid == 0 || cred->uid == geteuid();
}

void __listener_accept(struct evconnlistener *, evutil_socket_t fd, struct sockaddr *, int, void *arg)
{
    auto *a = static_cast<struct acceptor_dov_v1 *>(arg);
    const char *module = "acceptor_dov_v1_accept";
    // Only one DOV connection is served. A second one is closed without touching the first one's
    // state.
    if (a->conn_fd >= 0) {
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, module,
                         "One DOV(PID = %d) has been connected to our program, close this connection", (int)a->conn_pid);
        close(fd);
        return;
    }
    struct ucred cred = {};
    socklen_t len = sizeof(cred);
    // SO_PEERCRED gives the peer's credentials as they were at connect time.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) {
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, module,
                         "Failed at getsockopt(SO_PEERCRED) for fd %d, close this connection", (int)fd);
        close(fd);
        return;
    }
    if (!__peer_allowed(&cred)) {
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, module,
                         "DOV peer (PID = %d, UID = %u) is neither root nor the engine's user, close this connection",
                         (int)cred.pid, (unsigned)cred.uid);
        close(fd);
        return;
    }
    // conn_fd is stored only after the event is registered, so every failure below leaves the
    // acceptor showing no connection.
    a->conn_event = event_new(a->evbase, fd, EV_READ | EV_PERSIST, __conn_event, a);
    if (a->conn_event == nullptr) {
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, module, "Failed at creating event for fd %d, close this connection.",
                         (int)fd);
        close(fd);
        return;
    }
    if (event_add(a->conn_event, nullptr) < 0) {
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, module, "Failed at adding event to evbase, close this connection. ");
        event_free(a->conn_event);
        a->conn_event = nullptr;
        close(fd);
        return;
    }
    a->conn_fd = fd;
    a->conn_pid = cred.pid;
    // The record state is reset so the new connection starts at a header.
    __record_reset(a);
    Vexo_runtime_log(a->logger, VEXO_LOG_INFO, module, "DOV connected (PID = %u, fd = %d). ", (unsigned)cred.pid,
                     (int)fd);
}

void *__acceptor_thread(void *arg)
{
    auto *a = static_cast<struct acceptor_dov_v1 *>(arg);
    char affinity[32];
    intake_thread_init(a->proxy, "vrx:acceptor-v1", affinity, sizeof(affinity));
    Vexo_runtime_log(a->logger, VEXO_LOG_DEBUG, "acceptor_dov_v1_thread", "Starting DOV listener thread %s...", affinity);
    // Returns only once this loop ends; the thread then exits.
    event_base_dispatch(a->evbase);
    Vexo_runtime_log(a->logger, VEXO_LOG_DEBUG, "acceptor_dov_v1_thread", "Stoping DOV listener thread...");
    return nullptr;
}

// The listening socket, bound with owner-only permissions; -1 on failure.
int __listen_socket(struct acceptor_dov_v1 *a)
{
    // The socket is non-blocking for the loop, and close-on-exec.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (intake_socket_bind_owner_only(fd, a->uxdomain) < 0) {
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, "acceptor_dov_v1_create", "Failed at binding to %s: %s", a->uxdomain,
                         strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

struct acceptor_dov_v1 *acceptor_dov_v1_create(struct vrx_proxy *proxy, const char *profile, void *logger)
{
    const char *module = "acceptor_dov_v1_create";
    auto *a = new (std::nothrow) acceptor_dov_v1{};
    if (a == nullptr) {
        return nullptr;
    }
    a->proxy = proxy;
    a->profile = profile;
    a->logger = logger;
    Vexo_prof_load_string(profile, "dov", "uxdomain", a->uxdomain, sizeof(a->uxdomain),
                          "/var/run/.vrx_dov_acceptor_handler");

    // Removes a socket file left by an earlier run, which would make bind fail. A missing file is
    // fine.
    if (unlink(a->uxdomain) < 0 && errno != ENOENT) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, module, "Failed at unlink undomain file %s: %s", a->uxdomain,
                         strerror(errno));
        // destroy checks each resource, so partly built state is freed through the same path.
        acceptor_dov_v1_destroy(a);
        return nullptr;
    }
    a->evbase = event_base_new();
    if (a->evbase == nullptr) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, module, "Failed at creating event_base. ");
        acceptor_dov_v1_destroy(a);
        return nullptr;
    }
    int fd = __listen_socket(a);
    if (fd >= 0) {
        // With LEV_OPT_CLOSE_ON_FREE the listener takes the socket; until it exists, a failure
        // must close fd here.
        a->listener = evconnlistener_new(a->evbase, __listener_accept, a, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_CLOSE_ON_EXEC,
                                         VRX_DOV_BACKLOG, fd);
        if (a->listener == nullptr) {
            close(fd);
        }
    }
    // One check covers both a failed socket and a failed listener.
    if (a->listener == nullptr) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, module, "Failed at creating evconnlistener.");
        acceptor_dov_v1_destroy(a);
        return nullptr;
    }
    Vexo_runtime_log(logger, VEXO_LOG_INFO, module, "DOV acceptor unixdomain file: %s", a->uxdomain);
    return a;
}

int acceptor_dov_v1_start(struct acceptor_dov_v1 *a)
{
    int ret = pthread_create(&a->thread, nullptr, __acceptor_thread, a);
    if (ret != 0) {
        Vexo_runtime_log(a->logger, VEXO_LOG_FATAL, "acceptor_dov_v1_start", "Failed at creating listener thread: %s",
                         strerror(ret));
        return -1;
    }
    return 0;
}

// Pending descriptors are closed but not counted. The listener closes its own socket, and the base
// is freed last because the events belong to it.
void acceptor_dov_v1_destroy(struct acceptor_dov_v1 *a)
{
    if (a == nullptr) {
        return;
    }
    if (a->conn_event != nullptr) {
        event_free(a->conn_event);
    }
    if (a->conn_fd >= 0) {
        close(a->conn_fd);
    }
    intake_socket_close_fds(a->fds);
    if (a->listener != nullptr) {
        evconnlistener_free(a->listener);
    }
    if (a->evbase != nullptr) {
        event_base_free(a->evbase);
    }
    delete a;
}
