// flowgen: load generator and origin for the relay and intake benchmarks, on
// loopback (or, with --addr, on one IPv4 address of a namespace the
// benchmark made).
//
//   flowgen serve  --port P --mode source|echo|reply:N [--threads T]
//   flowgen stream --port P --flows F --seconds S [--threads T] [--warmup S]
//   flowgen churn  --port P --concurrency C --seconds S [--threads T] [--request N]
//   flowgen hold   --port P --flows N [--source-ips K]
//
// serve:  origin. source writes without end; echo returns what it reads;
//         reply:N answers the first bytes of a connection with N bytes and
//         then ends its sending direction.
// stream: F connections reading from a source origin; prints the download
//         rate measured after the warm-up.
// churn:  C connections at a time, each: connect, send a request, read the
//         reply up to end of file, close; prints completed flows per second.
// hold:   opens N connections one by one, each proven relayed by a 1-byte
//         echo, prints {"held":N} and keeps them until standard input closes.
// --addr A: the address origins listen on and clients connect to (default
// 127.0.0.1).
// Every result is one JSON line on standard output.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Holds the parsed options with their defaults; parse raises threads, flows, concurrency, request
// and source_ips to at least 1, so later divisions and modulo by these never see zero.
struct args {
    std::string cmd;
    int port = 0;
    std::string mode = "source";
    int threads = 2;
    int flows = 1;
    int concurrency = 64;
    double seconds = 5;
    double warmup = 1;
    int request = 16;
    int source_ips = 1;
};

// Prints the label with the current errno text and ends the process with status 1; only a failed
// bind or listen in serve_thread uses it.
[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "flowgen: %s: %s\n", what, strerror(errno));
    exit(1);
}

// Network-order IPv4 address used for host 1: loopback by default, replaced by --addr through
// inet_pton in parse.
in_addr_t g_addr = htonl(INADDR_LOOPBACK);

// The origin's address for host 1, else 127.0.0.host (spread client sources).
sockaddr_in loopback(int port, int host = 1)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = host == 1 ? g_addr : htonl((127u << 24) | static_cast<unsigned>(host));
    sin.sin_port = htons(static_cast<uint16_t>(port));
    return sin;
}

// Keeps the existing flags and adds O_NONBLOCK; neither fcntl result is checked.
void set_nonblock(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Set by the SIGINT/SIGTERM handler and by stream and churn after their measuring window; every
// event loop waits with a short timeout (200, 100 or 50 ms), so each notices it within that time.
std::atomic<bool> stopping{false};

// ---------------------------------------------------------------- serve

struct serve_conn {
    size_t pending = 0; // echo: bytes read but not yet written back
    // In echo mode, the position in buf where the unsent bytes begin; offset plus pending never
    // exceeds buf.size().
    size_t offset = 0;
    // Reply mode answers only once per connection; later requests are read and discarded.
    bool replied = false;
    bool reading = true;
    std::vector<char> buf;
};

// Each serve thread opens its own listening socket on the same port; SO_REUSEPORT lets the kernel
// spread incoming connections over the threads, so each thread owns its connection map and nothing
// is shared but the read-only zeros buffer.
void serve_thread(const args &a, long reply_size)
{
    // Static, so it is zero-filled and shared by all threads; it is only ever sent, as the payload
    // for source and reply modes.
    static char zeros[256 * 1024];
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(lfd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in sin = loopback(a.port);
    if (bind(lfd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 || listen(lfd, 65535) != 0)
        die("listen");
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = lfd;
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    std::unordered_map<int, serve_conn> conns;
    const bool source = a.mode == "source", echo = a.mode == "echo";
    epoll_event events[256];

    // Removes the fd from epoll before closing it, then erases its state; the serve_conn reference
    // is dangling afterwards, which is why every call is followed by continue or break.
    auto drop = [&](int fd) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        conns.erase(fd);
    };
    // Replaces the whole interest set; EPOLLRDHUP is kept so a peer half-close still wakes the
    // echo path, whose recv then returns 0.
    auto want = [&](int fd, uint32_t what) {
        epoll_event e{};
        e.events = what | EPOLLRDHUP;
        e.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
    };

    while (!stopping.load()) {
        int n = epoll_wait(ep, events, 256, 200);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == lfd) {
                // Accepts until the backlog is empty (EAGAIN); any other accept error also ends
                // the loop, leaving the rest for the next wakeup.
                for (;;) {
                    int c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (c < 0)
                        break;
                    // operator[] default-constructs fresh state; a reused fd number starts clean
                    // because drop erased the old entry.
                    serve_conn &sc = conns[c];
                    if (echo)
                        sc.buf.resize(64 * 1024);
                    epoll_event e{};
                    // Only source connections watch EPOLLOUT from the start; echo and reply wait
                    // for the client to speak.
                    e.events = (source ? uint32_t(EPOLLOUT) : 0u) | EPOLLIN | EPOLLRDHUP;
                    e.data.fd = c;
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
                }
                continue;
            }
            auto it = conns.find(fd);
            // An fd dropped earlier in this batch has no entry, so its remaining event is skipped.
            if (it == conns.end())
                continue;
            serve_conn &sc = it->second;
            uint32_t what = events[i].events;
            if (what & EPOLLERR) {
                drop(fd);
                continue;
            }
            if (source) {
                // A source discards anything the client sends, so the client's writes never stall;
                // a 0 return means the client closed.
                if (what & EPOLLIN) {
                    char sink[4096];
                    ssize_t r = recv(fd, sink, sizeof sink, 0);
                    if (r == 0 || (r < 0 && errno != EAGAIN)) {
                        drop(fd);
                        continue;
                    }
                }
                if (what & EPOLLOUT) {
                    // Writes 256 KiB chunks until the socket buffer is full; level-triggered
                    // EPOLLOUT calls this again once space frees, so the stream never ends while
                    // the client reads.
                    for (;;) {
                        ssize_t w = send(fd, zeros, sizeof zeros, MSG_NOSIGNAL);
                        if (w < 0) {
                            if (errno != EAGAIN)
                                drop(fd);
                            break;
                        }
                    }
                }
                continue;
            }
            if (echo) {
                // At most one buffer of unsent bytes is kept; while pending is non-zero nothing
                // more is read, which pushes back on the client.
                if (sc.pending > 0 && (what & EPOLLOUT)) {
                    ssize_t w = send(fd, sc.buf.data() + sc.offset, sc.pending, MSG_NOSIGNAL);
                    if (w < 0 && errno != EAGAIN) {
                        drop(fd);
                        continue;
                    }
                    if (w > 0) {
                        sc.offset += w;
                        sc.pending -= w;
                    }
                    // Interest returns to EPOLLIN only after the backlog is flushed, so a writable
                    // socket does not keep waking the loop.
                    if (sc.pending == 0)
                        want(fd, EPOLLIN);
                }
                // Also runs right after a flush in the same event, so a connection that has just
                // drained reads again without waiting for another wakeup.
                if (sc.pending == 0 && (what & (EPOLLIN | EPOLLRDHUP))) {
                    ssize_t r = recv(fd, sc.buf.data(), sc.buf.size(), 0);
                    if (r == 0 || (r < 0 && errno != EAGAIN)) {
                        drop(fd);
                        continue;
                    }
                    if (r > 0) {
                        // Tries to echo at once; if r is 65536 and w is 40000, offset becomes
                        // 40000 and pending 25536, and the connection then waits only for
                        // EPOLLOUT.
                        ssize_t w = send(fd, sc.buf.data(), r, MSG_NOSIGNAL);
                        if (w < 0 && errno != EAGAIN) {
                            drop(fd);
                            continue;
                        }
                        // EAGAIN is treated as nothing written, so the whole read becomes pending.
                        if (w < 0)
                            w = 0;
                        if (w < r) {
                            sc.offset = w;
                            sc.pending = r - w;
                            want(fd, EPOLLOUT);
                        }
                    }
                }
                continue;
            }
            // reply:N
            char req[4096];
            // Reply mode reads whatever arrives; the first non-empty read triggers the reply.
            ssize_t r = recv(fd, req, sizeof req, 0);
            if (r == 0 || (r < 0 && errno != EAGAIN)) {
                drop(fd);
                continue;
            }
            if (r > 0 && !sc.replied) {
                sc.replied = true;
                long left = reply_size;
                while (left > 0) {
                    // Sends in chunks of at most 256 KiB: reply:600000 sends 262144, 262144, then
                    // 75712 bytes, stopping early if the non-blocking socket fills.
                    ssize_t w = send(fd, zeros, std::min<long>(left, sizeof zeros), MSG_NOSIGNAL);
                    if (w <= 0)
                        break; // replies fit in the socket buffer; a short one is the client's loss
                    left -= w;
                }
                // The FIN lets the churn client see end of file; the connection stays registered
                // until the client closes and recv returns 0.
                shutdown(fd, SHUT_WR);
            }
        }
    }
    for (auto &[fd, sc] : conns)
        close(fd);
    close(lfd);
    close(ep);
}

// A mode starting with reply: takes its size from atol, so non-numeric text gives 0 and the origin
// only shuts down its sending side; the threads are joined, so this returns only after a signal
// sets stopping.
int do_serve(const args &a)
{
    long reply_size = 0;
    if (a.mode.rfind("reply:", 0) == 0)
        reply_size = atol(a.mode.c_str() + 6);
    else if (a.mode != "source" && a.mode != "echo") {
        fprintf(stderr, "flowgen: unknown mode %s\n", a.mode.c_str());
        return 2;
    }
    std::vector<std::thread> ts;
    for (int i = 0; i < a.threads; ++i)
        ts.emplace_back(serve_thread, std::cref(a), reply_size);
    fprintf(stderr, "flowgen: serving %s on 127.0.0.1:%d\n", a.mode.c_str(), a.port);
    for (auto &t : ts)
        t.join();
    return 0;
}

// ---------------------------------------------------------------- clients

int connect_blocking(int port, int host)
{
    // The socket is blocking, so connect waits for the handshake; for host other than 1 it first
    // binds source 127.0.0.host with port 0 so the kernel picks the port, ignoring the bind
    // result.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (host != 1) {
        sockaddr_in src = loopback(0, host);
        bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src);
    }
    sockaddr_in sin = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int do_stream(const args &a)
{
    // One counter per thread, atomic so the main thread can sum while workers add; relaxed order
    // suffices because only totals are read.
    std::vector<std::atomic<uint64_t>> bytes(a.threads);
    std::vector<std::thread> ts;
    std::atomic<int> failed{0};
    for (int t = 0; t < a.threads; ++t) {
        ts.emplace_back([&, t] {
            int ep = epoll_create1(EPOLL_CLOEXEC);
            std::vector<int> fds;
            // Flows are dealt round-robin: 5 flows on 2 threads give flows 0, 2, 4 to thread 0 and
            // 1, 3 to thread 1; connects run one after another during the warm-up.
            for (int i = t; i < a.flows; i += a.threads) {
                int fd = connect_blocking(a.port, 1);
                if (fd < 0) {
                    failed++;
                    continue;
                }
                set_nonblock(fd);
                epoll_event e{};
                e.events = EPOLLIN;
                e.data.fd = fd;
                epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
                fds.push_back(fd);
            }
            std::vector<char> buf(1 << 20);
            epoll_event events[64];
            while (!stopping.load()) {
                int n = epoll_wait(ep, events, 64, 100);
                for (int i = 0; i < n; ++i) {
                    // Up to 16 reads of 1 MiB per ready flow per wakeup, so one fast flow cannot
                    // starve the others; level-triggered epoll reports what is left.
                    for (int k = 0; k < 16; ++k) {
                        ssize_t r = recv(events[i].data.fd, buf.data(), buf.size(), 0);
                        if (r <= 0) {
                            // A flow that ends or fails is removed from epoll and counted; its fd
                            // stays in fds and is closed at the end.
                            if (r == 0 || errno != EAGAIN) {
                                epoll_ctl(ep, EPOLL_CTL_DEL, events[i].data.fd, nullptr);
                                failed++;
                            }
                            break;
                        }
                        bytes[t].fetch_add(r, std::memory_order_relaxed);
                    }
                }
            }
            for (int fd : fds)
                close(fd);
            close(ep);
        });
    }
    auto total = [&] {
        uint64_t s = 0;
        for (auto &b : bytes)
            s += b.load();
        return s;
    };
    // Only bytes between the two snapshots count; e.g. 1.25e9 bytes over 1.0 s print 10.000
    // gbit_per_s (bytes times 8 over seconds over 1e9).
    std::this_thread::sleep_for(std::chrono::duration<double>(a.warmup));
    uint64_t b0 = total();
    auto t0 = clock_type::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(a.seconds));
    uint64_t b1 = total();
    double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    stopping = true;
    for (auto &t : ts)
        t.join();
    printf("{\"mode\":\"stream\",\"flows\":%d,\"seconds\":%.3f,\"bytes\":%llu,\"gbit_per_s\":%.3f,\"failed\":%d}\n",
           a.flows, secs, static_cast<unsigned long long>(b1 - b0), (b1 - b0) * 8 / secs / 1e9, failed.load());
    return 0;
}

// connected stays false until SO_ERROR is clear and the request has been sent; started is when the
// connect was issued and drives the five-second stale sweep.
struct churn_slot {
    int fd = -1;
    bool connected = false;
    clock_type::time_point started;
};

int do_churn(const args &a)
{
    std::vector<std::atomic<uint64_t>> done(a.threads), errors(a.threads);
    // Gates counting in finish so flows ending in warm-up or shutdown are not counted; errors from
    // a connect failing at once in open_one are counted at any time.
    std::atomic<bool> measuring{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < a.threads; ++t) {
        ts.emplace_back([&, t] {
            int ep = epoll_create1(EPOLL_CLOEXEC);
            // Spreads the concurrency with the remainder going to the first threads: C=10 on 3
            // threads gives 4, 3 and 3 slots.
            int slots = a.concurrency / a.threads + (t < a.concurrency % a.threads ? 1 : 0);
            std::unordered_map<int, churn_slot> live;
            std::string request(a.request, 'r');
            char buf[65536];
            // open_one advances host before using it: with --source-ips 4 thread 0 uses 2, 3, 4,
            // 1, 2, …; with 1 it stays 1 and no bind happens.
            unsigned host = 1 + t;
            auto open_one = [&] {
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                // Spread source addresses over 127.0.0.0/8 so that ports do not run out.
                host = host % std::max(1, a.source_ips) + 1;
                if (a.source_ips > 1) {
                    sockaddr_in src = loopback(0, static_cast<int>(host));
                    bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src);
                }
                sockaddr_in sin = loopback(a.port);
                int rc = connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
                // A non-blocking connect normally returns EINPROGRESS; completion is reported
                // later as EPOLLOUT or EPOLLERR.
                if (rc != 0 && errno != EINPROGRESS) {
                    close(fd);
                    errors[t]++;
                    return;
                }
                epoll_event e{};
                e.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
                e.data.fd = fd;
                epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
                // Overwrites any entry for a reused fd number with a fresh slot.
                live[fd] = churn_slot{fd, false, clock_type::now()};
            };
            auto finish = [&](int fd, bool ok) {
                epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
                live.erase(fd);
                if (measuring.load(std::memory_order_relaxed))
                    (ok ? done[t] : errors[t])++;
            };
            for (int i = 0; i < slots; ++i)
                open_one();
            epoll_event events[256];
            auto last_sweep = clock_type::now();
            while (!stopping.load()) {
                int n = epoll_wait(ep, events, 256, 50);
                for (int i = 0; i < n; ++i) {
                    int fd = events[i].data.fd;
                    auto it = live.find(fd);
                    if (it == live.end())
                        continue;
                    churn_slot &s = it->second;
                    // The first writable or error event ends the connect: SO_ERROR tells whether
                    // it succeeded, then the whole request is sent in one call; on failure the
                    // slot is replaced at once so the number of flows in progress stays at the
                    // thread's share.
                    if (!s.connected && (events[i].events & (EPOLLOUT | EPOLLERR))) {
                        int err = 0;
                        socklen_t len = sizeof err;
                        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                        if (err != 0 || send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
                            finish(fd, false);
                            open_one();
                            continue;
                        }
                        s.connected = true;
                        epoll_event e{};
                        e.events = EPOLLIN | EPOLLRDHUP;
                        e.data.fd = fd;
                        // After the request only reading matters; dropping EPOLLOUT stops repeated
                        // wakeups on a writable socket.
                        epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
                        continue;
                    }
                    if (s.connected && (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLERR))) {
                        // Drains the reply until EAGAIN; end of file (the origin's shutdown)
                        // counts the flow as done, an error counts it as failed, and either way a
                        // new flow takes its place.
                        for (;;) {
                            ssize_t r = recv(fd, buf, sizeof buf, 0);
                            if (r > 0)
                                continue;
                            if (r < 0 && errno == EAGAIN)
                                break;
                            finish(fd, r == 0);
                            open_one();
                            break;
                        }
                    }
                }
                auto now = clock_type::now();
                // Once a second, flows older than five seconds since their connect, such as those
                // whose origin never answers, are ended as errors and replaced.
                if (now - last_sweep > std::chrono::seconds(1)) {
                    last_sweep = now;
                    std::vector<int> stale;
                    for (auto &[fd, s] : live)
                        if (now - s.started > std::chrono::seconds(5))
                            stale.push_back(fd);
                    for (int fd : stale) {
                        finish(fd, false);
                        open_one();
                    }
                }
            }
            for (auto &[fd, s] : live)
                close(fd);
            close(ep);
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(a.warmup));
    measuring = true;
    auto t0 = clock_type::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(a.seconds));
    // Cleared before stopping so flows cut off by shutdown are not counted; per_second is flows
    // divided by the measured seconds.
    measuring = false;
    double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    stopping = true;
    for (auto &t : ts)
        t.join();
    uint64_t d = 0, e = 0;
    for (int t = 0; t < a.threads; ++t) {
        d += done[t].load();
        e += errors[t].load();
    }
    printf("{\"mode\":\"churn\",\"concurrency\":%d,\"seconds\":%.3f,\"flows\":%llu,\"per_second\":%.1f,\"errors\":%llu}\n",
           a.concurrency, secs, static_cast<unsigned long long>(d), d / secs, static_cast<unsigned long long>(e));
    return 0;
}

// Opens flows one at a time, each sending 'h' and waiting up to 10 s for one byte back; on the
// first failure it reports how many were held and returns 1, and process exit closes the open
// flows.
int do_hold(const args &a)
{
    std::vector<int> fds;
    fds.reserve(a.flows);
    for (int i = 0; i < a.flows; ++i) {
        int fd = connect_blocking(a.port, 1 + i % std::max(1, a.source_ips));
        char c = 'h';
        pollfd p{fd, POLLIN, 0};
        // fd < 0 short-circuits before the send and poll use it.
        if (fd < 0 || send(fd, &c, 1, MSG_NOSIGNAL) != 1 || poll(&p, 1, 10000) != 1 || recv(fd, &c, 1, 0) != 1) {
            fprintf(stderr, "flowgen: flow %d was not relayed: %s\n", i, strerror(errno));
            printf("{\"held\":%d,\"error\":\"flow %d not relayed\"}\n", i, i);
            fflush(stdout);
            return 1;
        }
        fds.push_back(fd);
    }
    printf("{\"held\":%d}\n", a.flows);
    fflush(stdout);
    char b;
    // Holds the flows until standard input reaches end of file or read fails, e.g. when a signal
    // interrupts it.
    while (read(0, &b, 1) > 0) {
    }
    for (int fd : fds)
        close(fd);
    return 0;
}

int parse(int argc, char **argv, args &a)
{
    if (argc < 2)
        return -1;
    a.cmd = argv[1];
    // Options come in key/value pairs; a trailing key without a value is ignored because the loop
    // needs i + 1 < argc.
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--port")
            a.port = atoi(v.c_str());
        else if (k == "--mode")
            a.mode = v;
        else if (k == "--threads")
            a.threads = std::max(1, atoi(v.c_str()));
        else if (k == "--flows")
            a.flows = std::max(1, atoi(v.c_str()));
        else if (k == "--concurrency")
            a.concurrency = std::max(1, atoi(v.c_str()));
        else if (k == "--seconds")
            a.seconds = atof(v.c_str());
        else if (k == "--warmup")
            a.warmup = atof(v.c_str());
        else if (k == "--request")
            a.request = std::max(1, atoi(v.c_str()));
        else if (k == "--source-ips")
            a.source_ips = std::max(1, atoi(v.c_str()));
        else if (k == "--addr") {
            if (inet_pton(AF_INET, v.c_str(), &g_addr) != 1)
                return -1;
        } else
            return -1;
    }
    // An unknown key or an unparsable --addr has already returned -1; a port is required for every
    // command.
    return a.port > 0 ? 0 : -1;
}

} // namespace

int main(int argc, char **argv)
{
    // Writing to a closed socket then fails with EPIPE instead of killing the process; the sends
    // also pass MSG_NOSIGNAL.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    // A captureless lambda converts to the plain function pointer sa_handler needs; sa_flags is
    // zero, so there is no SA_RESTART and a blocking read or poll returns EINTR.
    sa.sa_handler = [](int) { stopping = true; };
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    args a;
    if (parse(argc, argv, a) != 0) {
        fprintf(stderr, "usage: see the head of bench/relay/flowgen.cc\n");
        return 2;
    }
    // Each command returns its own exit status; an unknown command gives 2, like a usage error.
    if (a.cmd == "serve")
        return do_serve(a);
    if (a.cmd == "stream")
        return do_stream(a);
    if (a.cmd == "churn")
        return do_churn(a);
    if (a.cmd == "hold")
        return do_hold(a);
    fprintf(stderr, "flowgen: unknown command %s\n", a.cmd.c_str());
    return 2;
}
