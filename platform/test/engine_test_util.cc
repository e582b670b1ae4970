/*
 * Helpers the engine's tests share. test_logger lazily sets up one runtime log in a temporary
 * directory for the whole process, and read_engine_log flushes it and reads it back. make_engine
 * builds a real vrx_proxy and starts its workers. The socket helpers give loopback TCP pairs and
 * flows, poll-bounded sends and reads, and a single sendmsg carrying SCM_RIGHTS headers. Open
 * descriptors are counted from /proc, leaving out the spliced-flow pipe pool.
 */
#include "engine_test_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <event2/thread.h>

#include "vexo_log.h"

// The engine's (stream_splice.cc); not in a header the tests of other
// modules see.
int vrx_splice_pooled_fds(void);

namespace vrx_test {

namespace {
// Created once by test_logger and kept for the life of the process, so read_engine_log can always
// find the log directory.
TempDir *g_log_dir = nullptr;
void *g_logger = nullptr;
std::once_flag g_log_once;
} // namespace

void *test_logger()
{
    // Runs once per process, whichever test calls first: it writes a config that points the log
    // directory into the temporary directory, then opens the "vrx" handle at debug level.
    std::call_once(g_log_once, [] {
        g_log_dir = new TempDir();
        g_log_dir->write("zlog.conf", "min_level = 10\ndir = " + g_log_dir->path() + "/log\n");
        Vexo_handle_runtime_log_creation(g_log_dir->file("zlog.conf").c_str());
        Vexo_set_verbose(0);
        g_logger = Vexo_create_runtime_log_handle("vrx", VEXO_LOG_DEBUG);
    });
    return g_logger;
}

std::string read_engine_log()
{
    // Makes sure the log directory exists before it is read, then flushes so buffered lines are in
    // the file.
    test_logger();
    Vexo_runtime_log_flush();
    std::ifstream in(g_log_dir->path() + "/log/vrx.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct vrx_proxy *make_engine(unsigned nr_workers, const std::function<void(struct vrx_proxy *)> &tune)
{
    static std::once_flag threads_once;
    // evthread_use_pthreads is done once, before any worker creates its event base, so libevent
    // locking is on for every engine the tests build.
    std::call_once(threads_once, [] {
        evthread_use_pthreads();
        // The engine counts SIGPIPE from its main loop; a test process has
        // none, and a write racing a peer's reset must not end it.
        signal(SIGPIPE, SIG_IGN);
    });
    // calloc zeroes every field not set below. Each tcp_options entry is then set to -1.
    auto *proxy = static_cast<struct vrx_proxy *>(calloc(1, sizeof(struct vrx_proxy)));
    snprintf(proxy->name, sizeof(proxy->name), "vrx3a");
    proxy->logger = test_logger();
    proxy->nr_worker_threads = nr_workers;
    proxy->load_balance = 1;
    for (int &o : proxy->tcp_options) {
        o = -1;
    }
    // tune runs after the defaults and before the workers start, so it can override any of them.
    if (tune) {
        tune(proxy);
    }
    // The global is set before the worker contexts are created. On a failed create or run the
    // result is nullptr.
    g_vrx_proxy = proxy;
    if (vrx_proxy_work_thread_create_ctx(proxy) < 0 || vrx_proxy_work_thread_run(proxy) < 0) {
        return nullptr;
    }
    return proxy;
}

void Flow::close_peers()
{
    // Each descriptor is reset to -1 once closed, so a second call closes nothing twice.
    if (client >= 0) {
        close(client);
        client = -1;
    }
    if (server >= 0) {
        close(server);
        server = -1;
    }
}

int listen_loopback(uint16_t *port, int backlog)
{
    // Port 0 in sin lets the system choose a port. getsockname then reads the chosen port back
    // into sin for *port.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    if (fd < 0 || bind(fd, (struct sockaddr *)&sin, sizeof(sin)) < 0 || listen(fd, backlog) < 0 ||
        getsockname(fd, (struct sockaddr *)&sin, &len) < 0) {
        // On any failed step the socket, if one was made, is closed so no descriptor is left
        // behind.
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    *port = ntohs(sin.sin_port);
    return fd;
}

int connect_loopback(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    // A failed socket() falls through and returns its -1 unchanged.
    if (fd >= 0 && connect(fd, (struct sockaddr *)&sin, sizeof(sin)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

namespace {

bool connected_pair(int *connector, int *accepted)
{
    uint16_t port = 0;
    int lfd = listen_loopback(&port, 4);
    if (lfd < 0) {
        return false;
    }
    int c = connect_loopback(port);
    bool ok = c >= 0;
    int a = ok ? accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    close(lfd);
    if (!ok || a < 0) {
        if (c >= 0) {
            close(c);
        }
        return false;
    }
    *connector = c;
    *accepted = a;
    return true;
}

} // namespace

Flow make_flow()
{
    // The results of connected_pair are ignored. A pair that fails leaves its two Flow fields at
    // their -1 defaults.
    Flow f;
    connected_pair(&f.client, &f.down);
    connected_pair(&f.up, &f.server);
    return f;
}

struct vrx_cmsg *make_cmsg(int protocol, int32_t passthrough)
{
    struct vrx_cmsg *m = vrx_cmsg_init();
    // A negative protocol leaves the protocol out. The policy id is always set, and passthrough is
    // added unless it is -2, the header's default.
    if (protocol >= 0) {
        uint8_t p = (uint8_t)protocol;
        vrx_cmsg_set(m, VRX_CMSG_PROTOCOL, &p, 1);
    }
    uint32_t policy = 7;
    vrx_cmsg_set(m, VRX_CMSG_POLICY_ID, &policy, sizeof(policy));
    if (passthrough != -2) {
        vrx_cmsg_set(m, VRX_CMSG_TCP_PASSTHROUGH, &passthrough, sizeof(passthrough));
    }
    return m;
}

bool wait_for(const std::function<bool()> &pred, int timeout_ms)
{
    // Checks every 2 ms until the deadline, then checks once more, so a timeout of 0 still
    // evaluates pred once.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

int count_open_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return -1;
    }
    // "." and ".." start with a dot and are skipped.
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') {
            n++;
        }
    }
    closedir(d);
    // The directory's own descriptor, and the idle pipes the workers keep
    // pooled for spliced flows (bounded, not held by any flow).
    return n - 1 - ::vrx_splice_pooled_fds();
}

namespace {
bool wait_fd(int fd, short events, int timeout_ms)
{
    // Any returned event counts as ready, including POLLHUP or POLLERR. A timeout or a poll error
    // gives false.
    struct pollfd p = {fd, events, 0};
    return poll(&p, 1, timeout_ms) > 0;
}
} // namespace

bool send_all(int fd, const void *data, size_t len, int timeout_ms)
{
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        // The timeout applies to each wait, not to the whole send, so a slow peer can stretch the
        // total.
        if (!wait_fd(fd, POLLOUT, timeout_ms)) {
            return false;
        }
        // MSG_NOSIGNAL keeps a reset peer from raising SIGPIPE. A send returning 0 is treated as
        // failure.
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        len -= (size_t)n;
    }
    return true;
}

std::string read_until_eof(int fd, bool *eof, int timeout_ms)
{
    std::string out;
    char buf[65536];
    if (eof != nullptr) {
        *eof = false;
    }
    for (;;) {
        if (!wait_fd(fd, POLLIN, timeout_ms)) {
            return out;
        }
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        // *eof becomes true only when recv returned 0. A timeout or a recv error returns what
        // arrived with *eof false.
        if (n == 0 && eof != nullptr) {
            *eof = true;
        }
        if (n <= 0) {
            return out;
        }
        out.append(buf, (size_t)n);
    }
}

std::string read_exact(int fd, size_t want, int timeout_ms)
{
    std::string out;
    char buf[65536];
    while (out.size() < want) {
        if (!wait_fd(fd, POLLIN, timeout_ms)) {
            return out;
        }
        // Each read asks for at most the bytes still wanted, so nothing past want is taken from
        // the socket. For example, want 10 with 4 already read asks for 6.
        size_t room = want - out.size() < sizeof(buf) ? want - out.size() : sizeof(buf);
        ssize_t n = recv(fd, buf, room, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (n <= 0) {
            return out;
        }
        out.append(buf, (size_t)n);
    }
    return out;
}

bool send_with_rights(int s, const std::string &to, const std::string &bytes, const std::vector<int> &fds,
                      const std::vector<size_t> &headers)
{
    std::vector<unsigned char> control;
    size_t used = 0;
    // Each header takes CMSG_SPACE(h * sizeof(int)) bytes of zero-filled control data and copies
    // the next h descriptors. For example, headers {2,1} sends fds[0..1] in one header and fds[2]
    // in the next, so fds must hold at least the sum of headers.
    for (size_t h : headers) {
        control.resize(control.size() + CMSG_SPACE(h * sizeof(int)));
        // The header pointer is taken after the resize, since growing the vector may move its
        // storage.
        struct cmsghdr *c = (struct cmsghdr *)(control.data() + control.size() - CMSG_SPACE(h * sizeof(int)));
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(h * sizeof(int));
        memcpy(CMSG_DATA(c), fds.data() + used, h * sizeof(int));
        used += h;
    }
    struct sockaddr_un sun = {};
    struct iovec iov = {(void *)bytes.data(), bytes.size()};
    struct msghdr msg = {};
    // With an empty `to` no address is given and the socket's connected peer receives the message.
    // The path is cut to fit sun_path.
    if (!to.empty()) {
        sun.sun_family = AF_UNIX;
        snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", to.c_str());
        msg.msg_name = &sun;
        msg.msg_namelen = sizeof(sun);
    }
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.empty() ? nullptr : control.data();
    msg.msg_controllen = control.size();
    // True only when this one call sent every byte. A partial send counts as failure.
    return sendmsg(s, &msg, MSG_NOSIGNAL) == (ssize_t)bytes.size();
}

} // namespace vrx_test
