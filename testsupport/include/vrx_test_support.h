// Helpers any test may use: a temporary directory, whole-file reads and
// writes, and a bounded wait for a condition.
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

// Replaces the file's content, making its parent directories as needed.
void write_file(const std::string &path, const std::string &content);
// The whole file; empty when it cannot be read.
std::string read_file(const std::string &path);

// Looks at pred() every step_ms until it holds or timeout_ms passed, then a
// last time. False when it never held.
bool wait_until(const std::function<bool()> &pred, int timeout_ms = 5000, int step_ms = 10);

} // namespace vrx_test_support
