/*
 * Accepts TCP clients on each listener, connects each one to its origin and, once both the origin
 * connect has finished and the protocol is known, sends both descriptors with a control message
 * over the engine's socket (datagram, or stream for DOV v1). Each client is a heap flow kept in
 * flows_ until it is handed over or fails. Three libevent callbacks drive it (client peek, origin
 * connect, deadline), and whichever of the first two completes last calls flow_ready. While the
 * engine's queue is full, ready flows wait in pending_ in accept order and drain on a write event.
 * A UDP socket takes the messages the engine returns, and signals stop the loop, toggle the
 * watchdog or print the counts.
 */
#include "simulator.h"

#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "cmsg_json.h"

namespace dovsim {

// One client connection between accept and hand-over. It needs two things
// before it can go: the origin connection established and the protocol known.
struct flow {
    // Points to the listener's origin endpoint. The flow does not own it.
    simulator *sim = nullptr;
    const endpoint *origin = nullptr;
    std::string listen_text;
    std::string client_text;
    // cfd and ofd are -1 when not open or once closed, so the cleanup paths close only real
    // descriptors.
    int cfd = -1;
    int ofd = -1;
    // Each event is null until created and after free_event. client_ev exists only in auto mode,
    // and origin_ev only while a connect is in progress.
    event *client_ev = nullptr;
    event *origin_ev = nullptr;
    event *deadline_ev = nullptr;
    int protocol = PROTOCOL_AUTO;
    // "given" when --protocol fixed the protocol. on_client sets "byte", "eof" or "timeout". The
    // value goes into the handover record.
    const char *detected = "given";
    bool origin_ok = false;
    // True only while the flow sits in simulator's pending_ queue, so flow_free knows it must
    // remove the flow from there too.
    bool pending = false;
    // Taken from next_trace_id_ at accept. Failed flows use up an id as well, so ids in handover
    // records can have gaps.
    uint64_t trace_id = 0;
    // The control message is built once in flow_ready and kept, so a queued flow sends the same
    // bytes when it is retried.
    std::vector<unsigned char> wire;

    static void on_client(int fd, short what, void *arg);
    static void on_origin(int fd, short what, void *arg);
    static void on_deadline(int fd, short what, void *arg);
};

namespace {

timeval ms_to_tv(int ms)
{
    // For example, 1500 ms gives {1 s, 500000 us}.
    return timeval{ms / 1000, (ms % 1000) * 1000};
}

// Closing with a zero linger sends a reset: what a client sees when the
// gateway gives up on a diverted connection.
void close_with_reset(int fd)
{
    // A negative fd is skipped, so flow_fail can be called before the origin socket exists. linger
    // {1, 0} means linger is on with a zero timeout.
    if (fd < 0)
        return;
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
}

// The pointer is nulled so a second call does nothing. flow_ready and flow_free both free the same
// client and origin events.
void free_event(event *&ev)
{
    if (ev)
        event_free(ev);
    ev = nullptr;
}

} // namespace

// template_ holds the message fields shared by every flow. The protocol and trace id of each flow
// are added when cmsg_build runs.
simulator::simulator(const options &opts, FILE *out)
    : opts_(opts), sink_(out), next_trace_id_(opts.trace_id_start)
{
    template_.policy_id = opts.policy_id;
    template_.bare = opts.bare;
    template_.extra = opts.tlvs;
    template_.omit = opts.omit;
}

// Flows go first, and base_ is freed last, because every event must be freed while its event_base
// still exists. flow_free erases each flow from flows_, which is what ends the loop. These flows
// are closed normally, not with a reset.
simulator::~simulator()
{
    while (!flows_.empty())
        flow_free(*flows_.begin());
    watchdog_.reset();
    for (auto &l : listeners_) {
        free_event(l->ev);
        free_event(l->resume);
        close(l->fd);
    }
    for (event *ev : signals_)
        event_free(ev);
    free_event(cmsg_ev_);
    free_event(engine_wev_);
    if (cmsg_fd_ >= 0)
        close(cmsg_fd_);
    if (engine_fd_ >= 0)
        close(engine_fd_);
    for (int &fd : stop_pipe_) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    if (base_)
        event_base_free(base_);
}

void simulator::note(const char *fmt, ...)
{
    if (opts_.quiet)
        return;
    // A message longer than 1023 bytes is cut short by vsnprintf instead of overflowing buf.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fprintf(stderr, "dovsim: %s\n", buf);
}

void simulator::report(const std::string &line)
{
    sink_.write(line);
}

int simulator::open_listener(const listen_spec &spec, std::string &error)
{
    // SO_REUSEADDR lets a restarted dovsim bind the port again while old connections are still
    // closing.
    int fd = socket(spec.bind.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + strerror(errno);
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&spec.bind.addr), spec.bind.addr_len) != 0 ||
        listen(fd, opts_.backlog) != 0) {
        error = "listen on " + spec.bind.text + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // getsockname gives the port actually bound, so with port 0 the note and listen_texts_ show
    // the real port.
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    auto l = std::make_unique<listener>();
    l->sim = this;
    l->fd = fd;
    // The listener points at its own origin when it has one, otherwise at the global --origin.
    l->origin = spec.has_origin ? &spec.origin : &opts_.origin;
    l->text = sockaddr_text(reinterpret_cast<sockaddr *>(&ss));
    // EV_PERSIST keeps the accept event armed after each callback. resume is a timer that
    // on_accept uses to re-arm it after running out of descriptors.
    l->ev = event_new(base_, fd, EV_READ | EV_PERSIST, on_accept, l.get());
    l->resume = evtimer_new(base_, on_resume_accept, l.get());
    if (!l->ev || !l->resume || event_add(l->ev, nullptr) != 0) {
        error = "cannot register listener";
        free_event(l->ev);
        free_event(l->resume);
        close(fd);
        return -1;
    }
    listen_texts_.push_back(l->text);
    note("listening on %s, origin %s", l->text.c_str(), l->origin->text.c_str());
    // Listeners are held through unique_ptr, so the listener pointer given to the callbacks stays
    // valid as the vector grows.
    listeners_.push_back(std::move(l));
    return 0;
}

int simulator::start(std::string &error)
{
    // Steps run in a fixed order: loop, stop pipe, listeners, return port, watchdog. A failure
    // returns at once and leaves the partial state for the destructor to free.
    base_ = event_base_new();
    if (!base_) {
        error = "cannot create the event loop";
        return -1;
    }
    // stop() writes one byte into this pipe. Reading it breaks the loop, so stop() only needs a
    // write, not access to the loop. The event is not persistent and fires once.
    if (pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("pipe: ") + strerror(errno);
        return -1;
    }
    // The lambda captures nothing, so it converts to the plain function pointer that libevent
    // expects.
    event *stop_ev = event_new(
        base_, stop_pipe_[0], EV_READ, [](int, short, void *b) { event_base_loopbreak(static_cast<event_base *>(b)); },
        base_);
    if (!stop_ev || event_add(stop_ev, nullptr) != 0) {
        error = "cannot register the stop event";
        return -1;
    }
    // Kept with the signal events so the destructor frees it.
    signals_.push_back(stop_ev);

    for (const listen_spec &spec : opts_.listens)
        if (open_listener(spec, error) != 0)
            return -1;

    if (opts_.cmsg_enabled) {
        // The socket family follows the bind address. rcvbuf asks for 8 MiB (8 << 20), which the
        // kernel may cap. Failures of setsockopt are ignored.
        cmsg_fd_ = socket(opts_.cmsg_bind.addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1, rcvbuf = 8 << 20;
        if (cmsg_fd_ >= 0) {
            setsockopt(cmsg_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            // Stream ends come in bursts when many flows close at once.
            setsockopt(cmsg_fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        }
        if (cmsg_fd_ < 0 ||
            bind(cmsg_fd_, reinterpret_cast<const sockaddr *>(&opts_.cmsg_bind.addr), opts_.cmsg_bind.addr_len) != 0) {
            error = "cannot bind the control-message port " + opts_.cmsg_bind.text + ": " + strerror(errno);
            return -1;
        }
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        // Gives the real port when port 0 was asked for.
        getsockname(cmsg_fd_, reinterpret_cast<sockaddr *>(&ss), &len);
        cmsg_text_ = sockaddr_text(reinterpret_cast<sockaddr *>(&ss));
        cmsg_ev_ = event_new(base_, cmsg_fd_, EV_READ | EV_PERSIST, on_cmsg, this);
        if (!cmsg_ev_ || event_add(cmsg_ev_, nullptr) != 0) {
            error = "cannot register the control-message port";
            return -1;
        }
        note("returned control messages on udp %s", cmsg_text_.c_str());
    }

    if (opts_.watchdog_enabled) {
        // Every watchdog connection change is noted, and it becomes a JSON record only with
        // --events.
        watchdog_ = std::make_unique<watchdog_server>(base_, opts_.watchdog_bind,
                                                      [this](const char *what, const std::string &peer) {
                                                          note("%s %s", what, peer.c_str());
                                                          if (opts_.events)
                                                              report(json_object()
                                                                         .str("event", what)
                                                                         .real("time", now_seconds())
                                                                         .str("peer", peer)
                                                                         .done());
                                                      });
        int rc = watchdog_->start();
        if (rc != 0) {
            // start returns a negative errno, so -rc is the code to print.
            error = "cannot listen on the watchdog port " + opts_.watchdog_bind.text + ": " + strerror(-rc);
            return -1;
        }
        note("watchdog port %s", watchdog_->address().c_str());
    }
    note("engine socket %s%s", engine_path().c_str(), v1() ? " (DOV v1)" : "");
    return 0;
}

int simulator::install_signals()
{
    // With SIGPIPE ignored, writing to a closed socket returns EPIPE instead of ending the
    // process. The other signals go through libevent, so on_signal runs inside the loop rather
    // than in a signal handler.
    signal(SIGPIPE, SIG_IGN);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) {
        event *ev = evsignal_new(base_, sig, on_signal, this);
        if (!ev || event_add(ev, nullptr) != 0)
            return -1;
        signals_.push_back(ev);
    }
    return 0;
}

void simulator::on_signal(int sig, short, void *arg)
{
    auto *self = static_cast<simulator *>(arg);
    if (sig == SIGUSR2) {
        // Asked for even with --quiet: it is how a benchmark reads the counts.
        fprintf(stderr, "dovsim: %s\n", self->summary().c_str());
        return;
    }
    // SIGINT and SIGTERM break the loop. SIGUSR1 toggles the watchdog, and does nothing when no
    // watchdog was set up.
    if (sig != SIGUSR1) {
        event_base_loopbreak(self->base_);
        return;
    }
    if (!self->watchdog_)
        return;
    if (self->watchdog_->serving()) {
        self->watchdog_->stop();
        self->note("watchdog port closed");
    } else if (self->watchdog_->start() == 0) {
        self->note("watchdog port open again");
    } else {
        self->note("watchdog port cannot be opened again: %s", strerror(errno));
    }
}

int simulator::run()
{
    note("ready");
    // dispatch returns after loopbreak or once no events remain. A negative result is a loop
    // error.
    return event_base_dispatch(base_) < 0 ? -1 : 0;
}

void simulator::stop()
{
    // The pipe is non-blocking. If a byte is already waiting, the write can fail without loss,
    // since one byte is enough to break the loop.
    if (stop_pipe_[1] >= 0) {
        char c = 0;
        ssize_t n = write(stop_pipe_[1], &c, 1);
        (void)n;
    }
}

// All counts are 64-bit and come out together as one JSON line.
std::string simulator::summary() const
{
    return json_object()
        .str("event", "summary")
        .unum("accepted", counters_.accepted)
        .unum("handed_over", counters_.handed_over)
        .unum("origin_failed", counters_.origin_failed)
        .unum("handover_failed", counters_.handover_failed)
        .unum("client_failed", counters_.client_failed)
        .unum("cmsg_received", counters_.cmsg_received)
        .unum("cmsg_invalid", counters_.cmsg_invalid)
        .unum("queue_full", counters_.queue_full)
        .done();
}

void simulator::on_resume_accept(int, short, void *arg)
{
    auto *l = static_cast<listener *>(arg);
    // Re-arms the accept event that on_accept removed when descriptors ran out.
    event_add(l->ev, nullptr);
}

void simulator::on_accept(int fd, short, void *arg)
{
    auto *l = static_cast<listener *>(arg);
    simulator *self = l->sim;
    // At most 256 accepts per wake-up keeps one callback from holding the loop. Any connections
    // left still make the level-triggered read event fire again.
    for (int i = 0; i < 256; ++i) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int cfd = accept4(fd, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (cfd < 0) {
            // EAGAIN simply ends this round. Resource errors pause accepting for 100 ms, while
            // other errors wait for the next readiness.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: stop accepting for a moment rather than spin.
                self->note("accept: %s, pausing", strerror(errno));
                event_del(l->ev);
                timeval tv = ms_to_tv(100);
                evtimer_add(l->resume, &tv);
            }
            return;
        }
        self->counters_.accepted++;
        auto *f = new flow;
        f->sim = self;
        f->origin = l->origin;
        f->listen_text = l->text;
        f->client_text = sockaddr_text(reinterpret_cast<sockaddr *>(&ss));
        f->cfd = cfd;
        f->trace_id = self->next_trace_id_++;
        f->protocol = self->opts_.protocol;
        // The flow goes into flows_ before any failure path, because flow_fail ends in flow_free,
        // which erases it.
        self->flows_.insert(f);

        // The deadline runs from accept until the flow is freed, so time spent queued in pending_
        // counts against it too.
        timeval deadline = ms_to_tv(self->opts_.handover_timeout_ms);
        f->deadline_ev = evtimer_new(self->base_, flow::on_deadline, f);
        if (!f->deadline_ev || evtimer_add(f->deadline_ev, &deadline) != 0) {
            self->flow_fail(f, "cannot register timer", &sim_counters::client_failed);
            continue;
        }

        // Only auto mode waits on the client. The read event is one-shot and carries the detection
        // timeout.
        if (f->protocol == PROTOCOL_AUTO) {
            timeval tv = ms_to_tv(self->opts_.detect_timeout_ms);
            f->client_ev = event_new(self->base_, cfd, EV_READ, flow::on_client, f);
            if (!f->client_ev || event_add(f->client_ev, &tv) != 0) {
                self->flow_fail(f, "cannot register client event", &sim_counters::client_failed);
                continue;
            }
        }

        const endpoint *o = f->origin;
        // The origin socket takes the family of the origin address.
        f->ofd = socket(o->addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (f->ofd < 0) {
            self->flow_fail(f, std::string("origin socket: ") + strerror(errno), &sim_counters::origin_failed);
            continue;
        }
        if (self->opts_.sndbuf > 0) {
            // Small buffers make the engine meet sockets that are full.
            setsockopt(cfd, SOL_SOCKET, SO_SNDBUF, &self->opts_.sndbuf, sizeof self->opts_.sndbuf);
            setsockopt(f->ofd, SOL_SOCKET, SO_SNDBUF, &self->opts_.sndbuf, sizeof self->opts_.sndbuf);
        }
        // A non-blocking connect can finish at once, in which case no origin event is needed.
        if (connect(f->ofd, reinterpret_cast<const sockaddr *>(&o->addr), o->addr_len) == 0) {
            f->origin_ok = true;
        } else if (errno == EINPROGRESS) {
            timeval tv = ms_to_tv(self->opts_.connect_timeout_ms);
            // Writability marks the end of the connect. on_origin reads SO_ERROR to tell success
            // from failure.
            f->origin_ev = event_new(self->base_, f->ofd, EV_WRITE, flow::on_origin, f);
            if (!f->origin_ev || event_add(f->origin_ev, &tv) != 0) {
                self->flow_fail(f, "cannot register origin event", &sim_counters::origin_failed);
                continue;
            }
        } else {
            self->flow_fail(f, std::string("origin connect: ") + strerror(errno), &sim_counters::origin_failed);
            continue;
        }
        // If both conditions already hold, the flow is ready now. Otherwise the callback still
        // pending calls flow_ready when its condition is met.
        if (f->origin_ok && f->protocol != PROTOCOL_AUTO)
            self->flow_ready(f);
    }
}

void flow::on_client(int fd, short what, void *arg)
{
    auto *f = static_cast<flow *>(arg);
    if (what & EV_TIMEOUT) {
        // Server-first protocols never send first: call it plain.
        f->protocol = PROTOCOL_PLAIN;
        f->detected = "timeout";
    } else {
        unsigned char b = 0;
        // MSG_PEEK leaves the byte in the socket, so the engine still reads the client's first
        // byte after hand-over.
        ssize_t n = recv(fd, &b, 1, MSG_PEEK);
        // A wake-up with nothing to read re-arms the event with a fresh full detection timeout.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            timeval tv = ms_to_tv(f->sim->opts_.detect_timeout_ms);
            event_add(f->client_ev, &tv);
            return;
        }
        if (n < 0) {
            f->sim->flow_fail(f, std::string("client: ") + strerror(errno), &sim_counters::client_failed);
            return;
        }
        // A client that closes before sending is still a flow DOV hands over.
        f->protocol = (n == 1 && b == 0x16) ? PROTOCOL_TLS : PROTOCOL_PLAIN;
        // n == 0 is end of file: the flow is plain with detected "eof". If the origin is not
        // connected yet, on_origin calls flow_ready instead.
        f->detected = n == 1 ? "byte" : "eof";
    }
    if (f->origin_ok)
        f->sim->flow_ready(f);
}

void flow::on_origin(int fd, short what, void *arg)
{
    auto *f = static_cast<flow *>(arg);
    if (what & EV_TIMEOUT) {
        f->sim->flow_fail(f, "origin connect: timed out", &sim_counters::origin_failed);
        return;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR holds the result of the non-blocking connect. If the query itself fails, its errno
    // is used.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    if (err != 0) {
        f->sim->flow_fail(f, std::string("origin connect: ") + strerror(err), &sim_counters::origin_failed);
        return;
    }
    f->origin_ok = true;
    if (f->protocol != PROTOCOL_AUTO)
        f->sim->flow_ready(f);
}

void flow::on_deadline(int, short, void *arg)
{
    auto *f = static_cast<flow *>(arg);
    // The deadline fails the flow whatever stage it reached. It counts as handover_failed even
    // when the origin or the client was the slow side.
    f->sim->flow_fail(f, "hand-over timed out", &sim_counters::handover_failed);
}

void simulator::flow_free(flow *f)
{
    // Freeing the events first stops any callback from running with the deleted flow. Unlike
    // flow_fail, the sockets are closed normally here.
    free_event(f->client_ev);
    free_event(f->origin_ev);
    free_event(f->deadline_ev);
    if (f->pending) {
        // A linear search, done only when the pending flag says the flow is queued.
        auto it = std::find(pending_.begin(), pending_.end(), f);
        if (it != pending_.end())
            pending_.erase(it);
    }
    if (f->cfd >= 0)
        close(f->cfd);
    if (f->ofd >= 0)
        close(f->ofd);
    flows_.erase(f);
    delete f;
}

void simulator::flow_fail(flow *f, const std::string &why, uint64_t sim_counters::*counter)
{
    // The member pointer picks the counter: &sim_counters::origin_failed increments
    // counters_.origin_failed.
    counters_.*counter += 1;
    note("flow %s (trace id %llu): %s", f->client_text.c_str(), static_cast<unsigned long long>(f->trace_id),
         why.c_str());
    if (opts_.events)
        report(json_object()
                   .str("event", "flow_error")
                   .real("time", now_seconds())
                   .str("trace_id", std::to_string(f->trace_id))
                   .str("client", f->client_text)
                   .str("error", why)
                   .done());
    close_with_reset(f->cfd);
    close_with_reset(f->ofd);
    // The descriptors are already closed with a reset, so they are set to -1 to keep flow_free
    // from closing them again.
    f->cfd = f->ofd = -1;
    flow_free(f);
}

void simulator::flow_ready(flow *f)
{
    // No more client or origin callbacks are wanted. The deadline stays until the flow is freed.
    free_event(f->client_ev);
    free_event(f->origin_ev);
    // In v1 mode the record carries only the protocol and the policy id. Otherwise the template
    // gets the protocol and the trace id. By now protocol is 0 or 1, so the cast to uint8_t keeps
    // it.
    int built = v1() ? record_v1_build(static_cast<uint8_t>(f->protocol), opts_.policy_id, f->wire)
                     : cmsg_build(template_, static_cast<uint8_t>(f->protocol), f->trace_id, f->wire);
    if (built != 0) {
        flow_fail(f, "cannot build the control message", &sim_counters::handover_failed);
        return;
    }
    // The warning is given once per run, however many messages are too large.
    if (f->wire.size() > 4096 && !warned_big_) {
        warned_big_ = true;
        note("control message of %zu bytes is larger than the engine's 4096-byte buffer", f->wire.size());
    }
    if (!pending_.empty()) {
        // Keep hand-overs in accept order while the engine's queue is full.
        f->pending = true;
        pending_.push_back(f);
        return;
    }
    int rc = send_flow(f);
    // The engine write event is created on first need and is one-shot, so it is re-added each time
    // a flow waits.
    if (rc == -EAGAIN) {
        f->pending = true;
        pending_.push_back(f);
        if (!engine_wev_)
            engine_wev_ = event_new(base_, engine_fd_, EV_WRITE, on_engine_writable, this);
        if (engine_wev_)
            event_add(engine_wev_, nullptr);
    }
}

// Returns 0 when the flow is gone (handed over or failed), -EAGAIN when it
// has to wait for room in the engine's queue.
int simulator::send_flow(flow *f)
{
    int rc = -ENOTCONN;
    // A first attempt uses the current engine socket. On an error other than EAGAIN, the socket is
    // closed and opened once more. engine_socket_open returns a negative errno on failure, which
    // becomes rc.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (engine_fd_ < 0) {
            engine_fd_ = engine_socket_open(engine_path(), v1() ? SOCK_STREAM : SOCK_DGRAM);
            if (engine_fd_ < 0) {
                rc = engine_fd_;
                engine_fd_ = -1;
                break;
            }
        }
        int fds[2] = {f->cfd, f->ofd};
        rc = handover_send(engine_fd_, f->wire.data(), f->wire.size(), fds, 2);
        if (rc == 0 || rc == -EAGAIN)
            break;
        // The engine restarted (its socket file was bound anew) or dropped our
        // v1 connection: reconnect once.
        free_event(engine_wev_);
        close(engine_fd_);
        engine_fd_ = -1;
    }
    if (rc == -EAGAIN) {
        // Counted on every EAGAIN, including retries from drain_pending, so it counts attempts,
        // not flows.
        counters_.queue_full++;
        return rc;
    }
    if (rc != 0) {
        flow_fail(f, "hand-over to " + engine_path() + ": " + strerror(-rc), &sim_counters::handover_failed);
        // Returns 0 because flow_fail has already freed the flow.
        return 0;
    }
    counters_.handed_over++;
    if (opts_.events)
        report(json_object()
                   .str("event", "handover")
                   .real("time", now_seconds())
                   .str("trace_id", std::to_string(f->trace_id))
                   .str("client", f->client_text)
                   .str("listen", f->listen_text)
                   .str("origin", f->origin->text)
                   .num("protocol", f->protocol)
                   .str("detected", f->detected)
                   .unum("size", f->wire.size())
                   .str("wire", hex_encode(f->wire.data(), f->wire.size()))
                   .done());
    // The engine holds its own references now.
    flow_free(f);
    return 0;
}

void simulator::drain_pending()
{
    while (!pending_.empty()) {
        // pending is cleared before sending, because send_flow frees the flow on success or
        // failure, and flow_free must not search pending_ for a flow already taken out.
        flow *f = pending_.front();
        pending_.pop_front();
        f->pending = false;
        if (send_flow(f) == -EAGAIN) {
            f->pending = true;
            // Putting the flow back at the front keeps accept order. The write event is re-armed
            // for engine_fd_, which send_flow may have reopened.
            pending_.push_front(f);
            if (!engine_wev_)
                engine_wev_ = event_new(base_, engine_fd_, EV_WRITE, on_engine_writable, this);
            if (engine_wev_)
                event_add(engine_wev_, nullptr);
            return;
        }
    }
}

void simulator::on_engine_writable(int, short, void *arg)
{
    // The write event is one-shot; drain_pending arms it again if the queue is still full.
    static_cast<simulator *>(arg)->drain_pending();
}

void simulator::on_cmsg(int fd, short, void *arg)
{
    auto *self = static_cast<simulator *>(arg);
    // A single 64 KiB static buffer holds any UDP payload. It is shared by every call on the one
    // loop thread.
    static unsigned char buf[65536];
    // At most 256 datagrams per wake-up. A negative return (nothing left, or an error) ends the
    // round.
    for (int i = 0; i < 256; ++i) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&ss), &len);
        if (n < 0)
            return;
        bool valid = false;
        if (self->opts_.count_only) {
            // Under load the decoding into a record costs dovsim more than
            // the hand-over itself; a parse still tells valid from invalid.
            valid = cmsg_datagram_valid(buf, static_cast<size_t>(n));
        } else {
            // cmsg_datagram_json builds the record for invalid datagrams too, and sets valid for
            // the count below.
            self->report(cmsg_datagram_json(buf, static_cast<size_t>(n),
                                            sockaddr_text(reinterpret_cast<sockaddr *>(&ss)), &valid));
        }
        (valid ? self->counters_.cmsg_received : self->counters_.cmsg_invalid)++;
    }
}

} // namespace dovsim
