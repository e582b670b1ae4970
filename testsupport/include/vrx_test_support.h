// Helpers any test may use: a temporary directory, whole-file reads and
// writes, a bounded wait for a condition, and a reserved loopback port.
#pragma once

#include <functional>
#include <string>

namespace vrx_test_support {

// A directory made under /tmp for one test (named after `prefix`), removed
// with everything in it at the end. Aborts when it cannot be made, so that
// a test never writes to, or removes, a directory it did not make.
class TempDir {
  public:
    explicit TempDir(const char *prefix = "vrx-test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Replaces the content of file(name), making its parent directories.
    void write(const std::string &name, const std::string &content) const;

  private:
    std::string path_;
};

// A loopback port for a listener that must be given its port before it
// starts and cannot bind port 0 and report the port it got (a profile key,
// redis-server). It comes from a band outside the kernel's ephemeral range,
// so no socket that binds port 0 or connects unbound can be given it, and is
// owned under a lock file shared with every other test process on the host
// (scripts/port_pool.py: the same scheme) until this object goes. Aborts
// when none can be had.
class ReservedPort {
  public:
    ReservedPort();
    ~ReservedPort();
    ReservedPort(const ReservedPort &) = delete;
    ReservedPort &operator=(const ReservedPort &) = delete;
    int port() const { return port_; }

  private:
    int port_ = 0;
    int lock_fd_ = -1;
};

// Replaces the file's content, making its parent directories as needed.
void write_file(const std::string &path, const std::string &content);
// The whole file; empty when it cannot be read.
std::string read_file(const std::string &path);

// Looks at pred() every step_ms until it holds or timeout_ms passed, then a
// last time. False when it never held.
bool wait_until(const std::function<bool()> &pred, int timeout_ms = 5000, int step_ms = 10);

} // namespace vrx_test_support
