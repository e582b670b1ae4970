/*
 * Test fixtures for the object cache: an s3rver child process that is found through the port it
 * prints, a profile writer, one runtime log for the whole process, futures that record each
 * callback, and an event loop that is stepped while a condition is polled. Recorder passes itself
 * as the user pointer to future_create, so __on_success and __on_fail fill its public fields,
 * which read_done, body and has then inspect. Loop::run_until steps the event base between checks,
 * so cache callbacks run on the test's own thread.
 */
#include "cache_test_env.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>

#include "vexo_log.h"

namespace cache_test {

namespace {

// Copies each result into a Piece as it arrives, so the data can be read after the callback
// returns; a null result still counts as a success but adds no piece.
void __on_success(void *result, void *user)
{
    auto *r = static_cast<Recorder *>(user);
    r->successes++;
    const velka_cache_result *res = velka_cache_read_result(result);
    if (res != nullptr)
        r->pieces.push_back({res->type, std::string(res->data_frag != nullptr ? res->data_frag : "", res->size),
                             res->location, res->tlength});
}

// Counts every failure; fail_text keeps only the last message, and a null message is stored as
// empty.
void __on_fail(enum e_future_error, const char *what, void *user)
{
    auto *r = static_cast<Recorder *>(user);
    r->failures++;
    r->fail_text = what != nullptr ? what : "";
}

} // namespace

S3rver::S3rver(const std::string &dir, const std::string &bucket) : dir_(dir + "/s3")
{
    mkdir(dir_.c_str(), 0700);
    // VRX_SOURCE_DIR locates the tools folder; without it, the path is relative to the working
    // directory.
    const char *src = getenv("VRX_SOURCE_DIR");
    std::string script = std::string(src != nullptr ? src : "../../../..") +
                         "/tools/s3rver/node_modules/s3rver/bin/s3rver.js";
    std::string out = dir + "/s3rver.out";
    pid_t pid = fork();
    // In the child, stdout and stderr both go to s3rver.out, which the parent scans; _exit keeps a
    // child whose exec failed from running the parent's cleanup.
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        execlp("node", "node", script.c_str(), "-d", dir_.c_str(), "-a", "127.0.0.1", "-p", "0", "--configure-bucket",
               bucket.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    pid_ = pid;
    std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
    vrx_test_support::wait_until(
        [&] {
            std::smatch m;
            std::string text = vrx_test_support::read_file(out);
            if (std::regex_search(text, m, listening))
                port_ = atoi(m[1].str().c_str());
            return port_ > 0;
        },
        30000, 20);
    // If the port never appears, port_ stays 0 but pid_ stays set, so stop still ends the child.
    if (port_ == 0)
        fprintf(stderr, "s3rver did not start: %s\n", vrx_test_support::read_file(out).c_str());
}

S3rver::~S3rver()
{
    stop();
}

void S3rver::stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    // SIGTERM gets up to 10000 ms to end the child, which WNOHANG reaps; after that comes a
    // SIGKILL and a blocking wait. Setting pid_ to -1 makes a later call do nothing.
    if (!vrx_test_support::wait_until([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10000, 10)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

std::string write_profile(const std::string &dir, const std::map<std::string, std::string> &keys)
{
    // Keys come out in the map's sorted order: {store_way:1, bucket:b} gives
    // "[VELKA_CACHE]\nbucket=b\nstore_way=1\n".
    std::string text = "[VELKA_CACHE]\n";
    for (const auto &[k, v] : keys)
        text += k + "=" + v + "\n";
    std::string path = dir + "/cache.conf";
    vrx_test_support::write_file(path, text);
    return path;
}

// One log for the whole process, in a folder that outlives every test's own.
static vrx_test_support::TempDir *g_log_dir;

void *test_log(const std::string &)
{
    // Made on the first call and shared afterwards; the argument is unused, and the folder made
    // here is never deleted.
    static void *log = nullptr;
    if (log == nullptr) {
        g_log_dir = new vrx_test_support::TempDir("vcache-log");
        std::string d = g_log_dir->path();
        vrx_test_support::write_file(d + "/zlog.conf", "min_level = 10\ndir = " + d + "/log\n");
        Vexo_handle_runtime_log_creation((d + "/zlog.conf").c_str());
        log = Vexo_create_runtime_log_handle("velka_cache_test", VEXO_LOG_DEBUG);
    }
    return log;
}

std::string log_text()
{
    // Flushing puts buffered messages into the file; before test_log has run, the text is empty.
    Vexo_runtime_log_flush();
    return g_log_dir != nullptr ? vrx_test_support::read_file(g_log_dir->path() + "/log/velka_cache_test.log") : "";
}

Recorder::Recorder(const char *name) : f_(future_create(name, __on_success, __on_fail, this)) {}

Recorder::~Recorder()
{
    future_destroy(f_);
}

bool Recorder::read_done() const
{
    // A failure ends a read just as END or MISS do, wherever that piece sits in the list.
    if (failures > 0)
        return true;
    for (const auto &p : pieces)
        if (p.type == RESULT_TYPE_END || p.type == RESULT_TYPE_MISS)
            return true;
    return false;
}

std::string Recorder::body() const
{
    std::string b;
    // BODY pieces are joined in arrival order, so a body split over several callbacks comes back
    // whole.
    for (const auto &p : pieces)
        if (p.type == RESULT_TYPE_BODY)
            b += p.data;
    return b;
}

bool Recorder::has(int type) const
{
    for (const auto &p : pieces)
        if (p.type == type)
            return true;
    return false;
}

bool Loop::run_until(const std::function<bool()> &pred, int timeout_ms)
{
    return vrx_test_support::wait_until(
        [&] {
            // One non-blocking pass runs the callbacks that are ready before pred is tested.
            event_base_loop(base_, EVLOOP_NONBLOCK);
            return pred();
        },
        timeout_ms, 1);
}

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    // The seed is spread by a multiplication; then each byte is the low byte of a 32-bit xorshift
    // step, so the same n and seed always give the same bytes.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

} // namespace cache_test
