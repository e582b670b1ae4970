// Helpers shared by the engine's unit tests: a real engine object with real
// worker threads, loopback TCP flows, control messages, a runtime log in a
// temporary directory, and bounded waits.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "vrx_cmsg.h"
#include "vrx_proxy.h"
#include "vrx_test_support.h"

namespace vrx_test {

using TempDir = vrx_test_support::TempDir;

// The runtime log of the test process goes to one directory; the engine's
// handle is "vrx". Created once per process.
void *test_logger();
// Everything the "vrx" handle wrote so far.
std::string read_engine_log();

// What the "vrx" handle wrote after mark_log(): the log file is shared by the
// whole process, so a test reads only its own lines. A fixture derives
// from it and marks in its SetUp.
class EngineLogSince {
protected:
    void mark_log() { log_start_ = read_engine_log().size(); }
    std::string log() const { return read_engine_log().substr(log_start_); }
    bool log_has(const std::string &text) const { return log().find(text) != std::string::npos; }

private:
    size_t log_start_ = 0;
};

// An engine object with running workers (never stopped: threads live until
// the process ends, as in the engine).
struct vrx_proxy *make_engine(unsigned nr_workers, const std::function<void(struct vrx_proxy *)> &tune = {});

// Two TCP connections over loopback as DOV hands them over: client <-> down
// (the engine's downstream socket) and up <-> server (its upstream socket).
struct Flow {
    int client = -1;
    int down = -1;
    int up = -1;
    int server = -1;
    void close_peers();
};
Flow make_flow();

struct vrx_cmsg *make_cmsg(int protocol, int32_t passthrough = -2);

// A TCP socket listening on a loopback port of the system's choosing, which
// goes to *port; -1 on failure.
int listen_loopback(uint16_t *port, int backlog = 64);
// A TCP socket connected to the loopback port; -1 on failure.
int connect_loopback(uint16_t port);

// Waits until pred() holds; false after timeout_ms.
bool wait_for(const std::function<bool()> &pred, int timeout_ms = 5000);

// Number of open descriptors of this process.
int count_open_fds();

// Blocking helpers with a bounded wait (poll) on each step.
bool send_all(int fd, const void *data, size_t len, int timeout_ms = 5000);
// Reads until end of file or error; returns what arrived. *eof tells how it ended.
std::string read_until_eof(int fd, bool *eof = nullptr, int timeout_ms = 5000);
std::string read_exact(int fd, size_t n, int timeout_ms = 5000);

// One sendmsg of `bytes` on the unix socket `s`, to the socket file `to`
// (on its connection when empty), with `fds` split into SCM_RIGHTS headers of
// the sizes in `headers` (no header when empty). True when every byte went.
bool send_with_rights(int s, const std::string &to, const std::string &bytes, const std::vector<int> &fds,
                      const std::vector<size_t> &headers);

} // namespace vrx_test
