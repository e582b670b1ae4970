// Futures with statistics switched off in the profile: they work as usual
// and nothing is ever written to the statistics outputs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "future.h"
#include "vrx_test_support.h"

namespace {

// File-level counters, since the callbacks below do not count into their user data.
int g_successes = 0;
int g_ctx_freed = 0;

// Lets the success callback reach the future it must destroy; f is set after future_create returns
// and before completion.
struct Box {
    struct future *f = nullptr;
};

void count_success(void *, void *user)
{
    g_successes++;
    future_destroy(static_cast<Box *>(user)->f);
}

void count_ctx_free(void *)
{
    g_ctx_freed++;
}

TEST(FuturesNoStats, WorkWithoutAnyStatistics)
{
    vrx_test_support::TempDir dir("vrx_future_nostats");
    std::filesystem::path old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    std::filesystem::create_directory("log");

    // A bound socket receives any datagram sent to the statsd address in the profile, so silence
    // can be checked.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sin), len), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len), 0);
    // no_stats = 1 switches statistics off while the rest of the profile stays as in the other
    // test.
    std::ofstream("future.conf") << "[STAT]\nno_stats = 1\nstatsd_server = 127.0.0.1\nstatsd_port = "
                                 << ntohs(sin.sin_port) << "\nstatsd_cycle = 1\n";
    future_promise_library_init("future.conf");

    for (int i = 0; i < 10; i++) {
        Box box;
        box.f = future_create("quiet_op", count_success, nullptr, &box);
        ASSERT_NE(box.f, nullptr);
        promise_success(future_to_promise(box.f), nullptr);
    }
    EXPECT_EQ(g_successes, 10);

    // No callbacks; the future is gone before the success, which still frees the context once, as
    // this promise does not allow many successes.
    struct future *g = future_create("quiet_op", nullptr, nullptr, nullptr);
    struct promise *p = future_to_promise(g);
    promise_set_ctx(p, &g_ctx_freed, count_ctx_free);
    future_destroy(g);
    promise_success(p, nullptr);
    EXPECT_EQ(g_ctx_freed, 1);

    // Two output intervals' worth of silence.
    pollfd pfd{fd, POLLIN, 0};
    // poll returns 0 on timeout, meaning no datagram arrived in 2.5 seconds.
    EXPECT_EQ(poll(&pfd, 1, 2500), 0) << "no statsd datagram expected";
    EXPECT_FALSE(std::filesystem::exists("log/future.fs2"));

    close(fd);
    std::filesystem::current_path(old_cwd);
}

} // namespace
