// What the object cache tests share: a real s3rver, profiles, an event loop
// to drive an instance, and futures that record what they were told.
#pragma once

#include <event2/event.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "velka_cache.h"
#include "vrx_test_support.h"

namespace cache_test {

// s3rver from the project's tools folder, on a port it chose itself, with
// one bucket. Stopped by its pid.
class S3rver {
  public:
    S3rver(const std::string &dir, const std::string &bucket);
    ~S3rver();
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    bool running() const { return pid_ > 0; }
    void stop();
    // Where the object of a stored path lives on disk, to look behind the client.
    std::string data_dir() const { return dir_; }

  private:
    std::string dir_;
    int pid_ = -1;
    int port_ = 0;
};

// Writes a profile of one section "VELKA_CACHE" from keys, into dir.
std::string write_profile(const std::string &dir, const std::map<std::string, std::string> &keys);

// A runtime log writing into dir/log, for tests that read messages.
void *test_log(const std::string &dir);
// Everything logged so far.
std::string log_text();

struct Piece {
    int type;
    std::string data;
    int location;
    size_t tlength;
};

// A future that records every success and failure.
class Recorder {
  public:
    explicit Recorder(const char *name = "cache_test");
    ~Recorder();
    struct future *future() { return f_; }
    std::vector<Piece> pieces;
    int successes = 0;
    int failures = 0;
    std::string fail_text;
    // Reads end with END or MISS (or a failure); the rest with one report.
    bool read_done() const;
    bool done() const { return successes + failures > 0; }
    std::string body() const;
    bool has(int type) const;

  private:
    struct future *f_;
};

class Loop {
  public:
    Loop() : base_(event_base_new()) {}
    ~Loop() { event_base_free(base_); }
    struct event_base *base() { return base_; }
    bool run_until(const std::function<bool()> &pred, int timeout_ms = 30000);

  private:
    struct event_base *base_;
};

// n reproducible bytes, different per seed.
std::string pattern(size_t n, unsigned seed);

} // namespace cache_test
