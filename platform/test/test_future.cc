/*
 * Tests the future/promise library: a consumer makes a future with success and failure callbacks,
 * the producer gets the matching promise through future_to_promise and completes it with
 * promise_success or promise_failed, or with promise_finish once it allows many successes. A
 * context attached with promise_set_ctx is freed through its free function only when both sides
 * are done with the object. Observed serves as callback data and as context, so its counters show
 * which callbacks ran and when the context went. The fixture initialises the library once per
 * process, sending statistics to log/future.fs2 and to a UDP socket the test reads as the statsd
 * server, and the statistics test counts on every earlier future being destroyed.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "future.h"
#include "vrx_test_support.h"

namespace {

// What a consumer saw, and what became of the producer's context.
struct Observed {
    int successes = 0;
    int failures = 0;
    void *last_result = nullptr;
    e_future_error last_error = FUTURE_ERR_CANCELLED;
    std::string last_what;
    int ctx_freed = 0;
    // When set, each callback destroys its own future, the usual consumer pattern.
    bool destroy_in_callback = false;
    struct future *f = nullptr;
    // Stays -1 unless a callback destroyed the future; otherwise ctx_freed as read right after
    // that destroy, where 0 shows the context outlived the destroy.
    int ctx_freed_seen_in_callback = -1;
};

void on_success(void *result, void *user)
{
    auto *o = static_cast<Observed *>(user);
    o->successes++;
    o->last_result = result;
    if (o->destroy_in_callback) {
        // The completing promise call is still running here, so the destroy must not free the
        // context yet.
        future_destroy(o->f);
        // The object must outlive this call: its context is still there.
        o->ctx_freed_seen_in_callback = o->ctx_freed;
    }
}

void on_fail(e_future_error err, const char *what, void *user)
{
    auto *o = static_cast<Observed *>(user);
    o->failures++;
    o->last_error = err;
    // A null message is kept as "".
    o->last_what = what != nullptr ? what : "";
    if (o->destroy_in_callback) {
        future_destroy(o->f);
        o->ctx_freed_seen_in_callback = o->ctx_freed;
    }
}

// The context is the Observed record itself, so freeing it only counts.
void ctx_free(void *ctx)
{
    static_cast<Observed *>(ctx)->ctx_freed++;
}

// Binding to port 0 lets the kernel pick a free loopback port, which getsockname then reads; -1 on
// any failure.
int bind_udp(unsigned short *port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sin), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) != 0)
        return -1;
    *port = ntohs(sin.sin_port);
    return fd;
}

// The library is set up once per process, with statistics going to a file
// and to a statsd listener on loopback, from a scratch working directory.
class Futures : public ::testing::Test {
protected:
    // The working directory changes before init so the relative log/future.fs2 path lands in the
    // scratch directory, and "log" must exist first.
    static void SetUpTestSuite()
    {
        dir_ = new vrx_test_support::TempDir("vrx_future");
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_->path());
        std::filesystem::create_directory("log");
        unsigned short port = 0;
        statsd_fd_ = bind_udp(&port);
        ASSERT_GE(statsd_fd_, 0);
        std::ofstream("future.conf") << "[STAT]\nno_stats = 0\nstatsd_server = 127.0.0.1\nstatsd_port = " << port
                                     << "\nstatsd_cycle = 1\nstatsd_format = 1\n";
        // Reads the [STAT] section just written; it has to run before any future is created.
        future_promise_library_init("future.conf");
        // A second call changes nothing.
        future_promise_library_init(nullptr);
    }
    // The old directory is restored before the scratch one is removed, so the process never sits
    // in a deleted directory.
    static void TearDownTestSuite()
    {
        close(statsd_fd_);
        std::filesystem::current_path(old_cwd_);
        delete dir_;
    }

    // Statsd datagrams received until every needle was seen or time ran out.
    static std::string wait_statsd(const std::vector<std::string> &needles)
    {
        // Every datagram is appended with a newline; the 200 ms poll lets the deadline be checked
        // often, and whatever was seen is returned even if a needle is missing so the caller can
        // report it.
        std::string seen;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            bool all = true;
            for (const auto &n : needles)
                all = all && seen.find(n) != std::string::npos;
            if (all)
                break;
            pollfd pfd{statsd_fd_, POLLIN, 0};
            if (poll(&pfd, 1, 200) <= 0)
                continue;
            char buf[65536];
            ssize_t n = recv(statsd_fd_, buf, sizeof(buf), 0);
            if (n > 0)
                seen.append(buf, static_cast<size_t>(n)).append("\n");
        }
        return seen;
    }

    static std::string read_output_file()
    {
        // Yields "" while the file does not exist yet.
        std::ifstream in("log/future.fs2");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    static inline vrx_test_support::TempDir *dir_ = nullptr;
    static inline std::filesystem::path old_cwd_;
    static inline int statsd_fd_ = -1;
};

TEST_F(Futures, NullPromiseIsNull)
{
    EXPECT_EQ(future_to_promise(nullptr), nullptr);
}

struct CompletionCase {
    const char *name;
    bool fail;
    bool consumer_gone_first;
};

class FutureCompletion : public Futures, public ::testing::WithParamInterface<CompletionCase> {};

// The usual life: the consumer destroys its future inside the callback, or
// gives up before the producer completes; either way the context is freed
// exactly once, and only after the completing call is done with the object.
TEST_P(FutureCompletion, CallbacksAndContextLifetime)
{
    const CompletionCase &c = GetParam();
    Observed o;
    // A consumer that already let go has no future left to destroy in a callback.
    o.destroy_in_callback = !c.consumer_gone_first;
    o.f = future_create("test_op", on_success, on_fail, &o);
    ASSERT_NE(o.f, nullptr);
    struct promise *p = future_to_promise(o.f);
    ASSERT_NE(p, nullptr);
    // The context is o itself, so ctx_free only counts.
    promise_set_ctx(p, &o, ctx_free);
    EXPECT_EQ(promise_get_ctx(p), &o);

    // Destroying first cancels the consumer's side; the context must survive because the producer
    // still holds the promise.
    if (c.consumer_gone_first) {
        future_destroy(o.f);
        EXPECT_EQ(o.ctx_freed, 0) << "the producer still holds the object";
    }
    int result = 42;
    if (c.fail)
        promise_failed(p, FUTURE_ERR_TIMED_OUT, "took too long");
    else
        promise_success(p, &result);

    if (c.consumer_gone_first) {
        EXPECT_EQ(o.successes + o.failures, 0) << "no callback after the consumer let go";
    } else if (c.fail) {
        EXPECT_EQ(o.failures, 1);
        EXPECT_EQ(o.last_error, FUTURE_ERR_TIMED_OUT);
        EXPECT_EQ(o.last_what, "took too long");
        EXPECT_EQ(o.ctx_freed_seen_in_callback, 0);
    } else {
        EXPECT_EQ(o.successes, 1);
        EXPECT_EQ(o.last_result, &result);
        EXPECT_EQ(o.ctx_freed_seen_in_callback, 0);
    }
    // In all four cases the context is freed exactly once, after completion.
    EXPECT_EQ(o.ctx_freed, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, FutureCompletion,
                         ::testing::Values(CompletionCase{"success", false, false},
                                           CompletionCase{"failure", true, false},
                                           CompletionCase{"success_after_destroy", false, true},
                                           CompletionCase{"failure_after_destroy", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Futures, ManySuccessesLiveUntilFinish)
{
    Observed o;
    o.f = future_create("stream_op", on_success, on_fail, &o);
    struct promise *p = future_to_promise(o.f);
    // The promise stays open after each success; only promise_finish ends it.
    promise_allow_many_successes(p);
    promise_set_ctx(p, &o, ctx_free);
    int results[3];
    for (int &r : results)
        promise_success(p, &r);
    EXPECT_EQ(o.successes, 3);
    EXPECT_EQ(o.last_result, &results[2]);
    // A failure does not finish a streaming promise either.
    promise_failed(p, FUTURE_ERR_FAILED, "broken");
    EXPECT_EQ(o.failures, 1);
    EXPECT_EQ(o.ctx_freed, 0);

    // Destroying the future stops the callbacks, but the context lives until the producer calls
    // promise_finish.
    future_destroy(o.f);
    EXPECT_EQ(o.ctx_freed, 0);
    promise_success(p, &results[0]);
    EXPECT_EQ(o.successes, 3) << "cancelled: no more callbacks";
    promise_finish(p);
    EXPECT_EQ(o.ctx_freed, 1);
}

TEST_F(Futures, ContextReplaceAndDetach)
{
    Observed first, second, o;
    o.f = future_create("ctx_op", on_success, on_fail, &o);
    struct promise *p = future_to_promise(o.f);
    promise_set_ctx(p, &first, ctx_free);
    // The later context replaces the earlier one without freeing it; detaching hands the current
    // one back and leaves none, so nothing is freed at completion.
    promise_set_ctx(p, &second, ctx_free);
    EXPECT_EQ(first.ctx_freed, 0) << "replacing does not free the earlier context";
    EXPECT_EQ(promise_dettach_ctx(p), &second);
    EXPECT_EQ(promise_get_ctx(p), nullptr);
    future_destroy(o.f);
    promise_failed(p, FUTURE_ERR_CANCELLED, "gone");
    EXPECT_EQ(first.ctx_freed + second.ctx_freed, 0);
}

TEST_F(Futures, Timeout)
{
    struct future *f = future_create("timeout_op", nullptr, nullptr, nullptr);
    struct promise *p = future_to_promise(f);
    // Preset values show that promise_get_timeout returns 0 and leaves tv alone when no timeout
    // was set.
    struct timeval tv = {77, 88};
    EXPECT_EQ(promise_get_timeout(p, &tv), 0);
    EXPECT_EQ(tv.tv_sec, 77);
    EXPECT_EQ(tv.tv_usec, 88);

    // Once set, it returns 1 and copies the timeout.
    future_set_timeout(f, timeval{3, 500000});
    EXPECT_EQ(promise_get_timeout(p, &tv), 1);
    EXPECT_EQ(tv.tv_sec, 3);
    EXPECT_EQ(tv.tv_usec, 500000);
    future_destroy(f);
    promise_finish(p);
}

TEST_F(Futures, LongNameIsCutAndTerminated)
{
    // A 200-character name keeps its first 63 characters.
    std::string name(200, 'n');
    struct future *f = future_create(name.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::string(future_get_name(f)), name.substr(0, 63));
    future_destroy(f);

    f = future_create("short", nullptr, nullptr, nullptr);
    EXPECT_STREQ(future_get_name(f), "short");
    future_destroy(f);
}

// First column of each row of the output table, mapped to the row's other
// columns: value and change for fields, count and quantiles for histograms.
std::map<std::string, std::vector<std::string>> table_rows(const std::string &text)
{
    // Each line is split on whitespace; the first word keys the row and the rest are appended, so
    // a blank line adds nothing.
    std::map<std::string, std::vector<std::string>> rows;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string name, word;
        words >> name;
        while (words >> word)
            rows[name].push_back(word);
    }
    return rows;
}

TEST_F(Futures, StatisticsReachFileAndStatsd)
{
    // Names first used from several threads at once: each name sees 100
    // completions, 20 of them failures.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([] {
            for (int i = 0; i < 100; i++) {
                Observed o;
                std::string name = "stat_op_" + std::to_string(i % 4);
                o.f = future_create(name.c_str(), on_success, on_fail, &o);
                struct promise *p = future_to_promise(o.f);
                // Set after creation but before completion, so the callback destroys the future
                // and the stack record is not used again.
                o.destroy_in_callback = true;
                if ((i / 4) % 5 == 0)
                    promise_failed(p, FUTURE_ERR_FAILED, "x");
                else
                    promise_success(p, nullptr);
            }
        });
    for (auto &th : threads)
        th.join();

    // A streaming producer is timed once, however many results it yields.
    Observed o;
    // Five successes and a failure, then destroy and finish: the expectations below count one
    // timing and one failure.
    o.f = future_create("stream_stat_op", on_success, on_fail, &o);
    struct promise *p = future_to_promise(o.f);
    promise_allow_many_successes(p);
    for (int i = 0; i < 5; i++)
        promise_success(p, nullptr);
    promise_failed(p, FUTURE_ERR_FAILED, "late");
    future_destroy(o.f);
    promise_finish(p);

    std::vector<std::string> names = {"futures", "stat_op_0(ms)", "stat_op_3(ms)", "stat_op_0_fail",
                                      "stat_op_3_fail", "stream_stat_op_fail"};
    std::string statsd = wait_statsd(names);
    for (const auto &n : names)
        EXPECT_NE(statsd.find(n), std::string::npos) << n << " not seen in statsd output:\n" << statsd;

    // The file is rewritten every interval: wait for a table with the counts.
    auto complete = [](std::map<std::string, std::vector<std::string>> &rows) {
        return rows.count("stream_stat_op(ms)") != 0 && rows.count("stat_op_3_fail") != 0;
    };
    std::string file;
    // Starts from empty text so the loop reads the file at least once.
    auto rows = table_rows(file);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!complete(rows) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        file = read_output_file();
        rows = table_rows(file);
    }
    ASSERT_TRUE(complete(rows)) << file;
    // Every future of the whole suite has been destroyed by now.
    EXPECT_EQ(rows["futures"].at(0), "0") << file;
    for (int k = 0; k < 4; k++) {
        std::string name = "stat_op_" + std::to_string(k);
        // A histogram row starts with its count, so 100 completions per name.
        EXPECT_EQ(rows[name + "_fail"].at(0), "20") << file;
        EXPECT_EQ(rows[name + "(ms)"].at(0), "100") << file;
    }
    EXPECT_EQ(rows["stream_stat_op_fail"].at(0), "1") << file;
    EXPECT_EQ(rows["stream_stat_op(ms)"].at(0), "1") << file;
}

} // namespace
