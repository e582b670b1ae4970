// The simulator proper: listeners, per-flow set-up (origin connect and
// protocol detection), hand-over to the engine, the return port and the
// watchdog port, all on one libevent loop.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "handover.h"
#include "json_out.h"
#include "options.h"
#include "watchdog_server.h"

struct event_base;
struct event;

namespace dovsim {

struct flow;

struct sim_counters {
    uint64_t accepted = 0;
    uint64_t handed_over = 0;
    uint64_t origin_failed = 0;
    uint64_t handover_failed = 0;
    uint64_t client_failed = 0;
    uint64_t cmsg_received = 0;
    uint64_t cmsg_invalid = 0;
    uint64_t queue_full = 0; // sends that found the engine's queue full
};

class simulator {
public:
    // `out` receives the JSON records; it is not closed by the simulator.
    simulator(const options &opts, FILE *out);
    ~simulator();
    simulator(const simulator &) = delete;
    simulator &operator=(const simulator &) = delete;

    // Binds every port. Returns 0, or -1 with the reason in `error`.
    int start(std::string &error);
    // Runs until stop() or a terminating signal (when signals are installed).
    int run();
    // Safe from another thread.
    void stop();
    // SIGINT/SIGTERM end run(); SIGUSR1 toggles the watchdog port; SIGUSR2
    // prints the summary to standard error.
    int install_signals();

    // Actual addresses after start() (ports given as 0 resolved).
    const std::vector<std::string> &listen_texts() const { return listen_texts_; }
    std::string cmsg_text() const { return cmsg_text_; }
    const sim_counters &counters() const { return counters_; }
    std::string summary() const;

private:
    friend struct flow;
    struct listener {
        simulator *sim;
        int fd;
        event *ev;
        event *resume;
        const endpoint *origin;
        std::string text;
    };

    int open_listener(const listen_spec &spec, std::string &error);
    static void on_accept(int fd, short what, void *arg);
    static void on_resume_accept(int fd, short what, void *arg);
    static void on_cmsg(int fd, short what, void *arg);
    static void on_engine_writable(int fd, short what, void *arg);
    static void on_signal(int sig, short what, void *arg);

    void flow_ready(flow *f);
    void flow_fail(flow *f, const std::string &why, uint64_t sim_counters::*counter);
    void flow_free(flow *f);
    int send_flow(flow *f);
    void drain_pending();
    void report(const std::string &line);
    void note(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // Flows go over the DOV v1 stream socket rather than the datagram socket.
    bool v1() const { return !opts_.dov_v1_socket.empty(); }
    const std::string &engine_path() const { return v1() ? opts_.dov_v1_socket : opts_.scm_socket; }

    options opts_;
    cmsg_template template_;
    json_sink sink_;
    event_base *base_ = nullptr;
    std::vector<std::unique_ptr<listener>> listeners_;
    std::vector<std::string> listen_texts_;
    int cmsg_fd_ = -1;
    event *cmsg_ev_ = nullptr;
    std::string cmsg_text_;
    int engine_fd_ = -1;
    event *engine_wev_ = nullptr;
    std::deque<flow *> pending_;
    std::unordered_set<flow *> flows_;
    std::unique_ptr<watchdog_server> watchdog_;
    std::vector<event *> signals_;
    uint64_t next_trace_id_;
    sim_counters counters_;
    bool warned_big_ = false;
    int stop_pipe_[2] = {-1, -1};
};

} // namespace dovsim
