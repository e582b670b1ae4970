// The rate limiter against a real redis-server: options, granting, the
// producer's fetches and limits, a concurrent change of the key, a connection
// lost inside the transaction, redis outages, concurrent callers, statistics
// and the profile section.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ratelimiter.h"
#include "ratelimiter_internal.h"
#include "redis_unix_server.h"
#include "vrx_test_support.h"

using vrx_test_support::wait_until;

namespace {

// Upper bound, passed to wait_until, for each wait on the producer or the statistics thread.
constexpr int kWaitMs = 20000; // the machine is shared: generous bounds

// Each test builds its own server, so keys never leak between tests. TearDown stops limiter_,
// which also covers a failed assertion; stopping null is allowed.
class RatelimiterTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Ignored because a write to a socket that was shut down would otherwise end the test
        // process.
        signal(SIGPIPE, SIG_IGN); // a test cuts the limiter's connection under it
        ASSERT_TRUE(redis_.ok());
    }
    void TearDown() override { Ratelimiter_stop(limiter_); }

    // A limiter on the test's redis; started when asked.
    Ratelimiter *make(const char *key, int db = 0)
    {
        // The socket path begins with '/', so the limiter connects over the unix socket. The
        // length passed counts the terminator and must stay within 64 bytes.
        limiter_ = Ratelimiter_create(key, nullptr);
        const std::string &path = redis_.socket();
        EXPECT_EQ(Ratelimiter_set_opt(limiter_, RATELIMITER_OPT_REDIS_HOST, path.c_str(), path.size() + 1), 0);
        EXPECT_EQ(Ratelimiter_set_opt(limiter_, RATELIMITER_OPT_REDIS_DB, &db, sizeof db), 0);
        return limiter_;
    }
    void set_int(int option, int value) { ASSERT_EQ(Ratelimiter_set_opt(limiter_, option, &value, sizeof value), 0); }
    // Polls for an exact count, so extra tokens make it fail, not just missing ones.
    bool tokens_become(int64_t n)
    {
        return wait_until([&] { return Ratelimiter_tokens(limiter_) == n; }, kWaitMs);
    }

    RedisUnixServer redis_;
    Ratelimiter *limiter_ = nullptr;
};

} // namespace

// Each case checks one accept or refuse rule of Ratelimiter_set_opt; option 12 is expected to be
// unknown. The checks after the loop show that refused values left fields as they were: host64
// survives the refused host65, and port 5 survives 70000 and the 3-byte value.
TEST(RatelimiterOptions, AcceptedValuesAndLengths)
{
    Ratelimiter *r = Ratelimiter_create("tokens", nullptr);
    ASSERT_NE(r, nullptr);
    const int zero = 0, five = 5, negative = -1, big_port = 70000;
    const uint16_t port16 = 6380;
    const std::string host64(64, 'h'), host65(65, 'h'), long_name(100, 'n');
    struct Case {
        int option;
        const void *value;
        size_t length;
        int result;
    } cases[] = {
        {RATELIMITER_OPT_INTERVAL, &five, 4, 0},
        {RATELIMITER_OPT_INTERVAL, &negative, 4, -1},
        {RATELIMITER_OPT_INTERVAL, &five, 8, -1},
        {RATELIMITER_OPT_MIN_TOKEN, &zero, 4, 0},
        {RATELIMITER_OPT_MAX_GET, &negative, 4, -1},
        {RATELIMITER_OPT_REDIS_HOST, host64.c_str(), 64, 0},
        {RATELIMITER_OPT_REDIS_HOST, host65.c_str(), 65, -1},
        {RATELIMITER_OPT_REDIS_PORT, &port16, 2, 0},
        {RATELIMITER_OPT_REDIS_PORT, &five, 4, 0},
        {RATELIMITER_OPT_REDIS_PORT, &big_port, 4, -1},
        {RATELIMITER_OPT_REDIS_PORT, &five, 3, -1},
        {RATELIMITER_OPT_REDIS_DB, &five, 4, 0},
        {RATELIMITER_OPT_NAME, long_name.c_str(), long_name.size(), 0},
        {RATELIMITER_OPT_STAT_ENABLED, &zero, 4, 0},
        {RATELIMITER_OPT_STAT_DIR, host65.c_str(), 2048, -1},
        {RATELIMITER_OPT_STAT_SERVER, "127.0.0.1", 10, 0},
        {RATELIMITER_OPT_STAT_PORT, &port16, 2, 0},
        {12, &five, 4, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option);
        EXPECT_EQ(Ratelimiter_set_opt(r, c.option, c.value, c.length), c.result);
    }
    EXPECT_EQ(std::string(r->name), long_name.substr(0, 63));
    EXPECT_EQ(std::string(r->redis_host), host64);
    EXPECT_EQ(r->redis_port, 5);
    Ratelimiter_stop(r);
    // A 64-character key is one too many for the 64-byte field with its terminator.
    EXPECT_EQ(Ratelimiter_create(std::string(64, 'k').c_str(), nullptr), nullptr);
}

TEST_F(RatelimiterTest, GrantsExactlyWhatTheBucketHolds)
{
    // A ratelimit_max of 1 keeps the producer from fetching more once the bucket holds 1000, so
    // the counts below stay fixed.
    redis_.command(0, "SET tokens 1000");
    redis_.command(0, "SET ratelimit_max 1");
    make("tokens");
    ASSERT_EQ(Ratelimiter_start(limiter_), 1);
    ASSERT_TRUE(tokens_become(1000));
    EXPECT_EQ(redis_.command(0, "GET tokens"), "0");
    // 1001 is more than the 1000 held, so the request is refused whole and the bucket is
    // untouched.
    EXPECT_EQ(Ratelimiter_customer_factory(limiter_, 1001), 0u);
    EXPECT_EQ(Ratelimiter_tokens(limiter_), 1000);
    EXPECT_EQ(Ratelimiter_customer_factory(limiter_, 1000), 1000u);
    EXPECT_EQ(Ratelimiter_tokens(limiter_), 0);
    EXPECT_EQ(Ratelimiter_customer_factory(limiter_, 1), 0u);
}

TEST_F(RatelimiterTest, OneFetchEmptiesTheKeyButAddsAtMostMaxGet)
{
    redis_.command(0, "SET tokens 100000000");
    redis_.command(0, "SET ratelimit_max 1");
    make("tokens");
    ASSERT_EQ(Ratelimiter_start(limiter_), 1);
    // The default cap: 100000000 leave the key, and only 65011712 reach the bucket.
    ASSERT_TRUE(tokens_become(65011712));
    EXPECT_EQ(redis_.command(0, "GET tokens"), "0");
}

TEST_F(RatelimiterTest, WithoutALimitKeyFetchingGoesOnWhileTheBucketIsFull)
{
    // With no ratelimit_max the limit is -1, so every round fetches, however full the bucket, and
    // the later 20 are added to the 10.
    redis_.command(0, "SET tokens 10");
    make("tokens");
    ASSERT_EQ(Ratelimiter_start(limiter_), 1);
    ASSERT_TRUE(tokens_become(10));
    redis_.command(0, "SET tokens 20");
    EXPECT_TRUE(tokens_become(30));
}

TEST_F(RatelimiterTest, ALimitKeyHoldsFetchingUntilTheBucketDrains)
{
    redis_.command(0, "SET tokens 10");
    redis_.command(0, "SET ratelimit_max 5");
    make("tokens");
    ASSERT_EQ(Ratelimiter_start(limiter_), 1);
    ASSERT_TRUE(tokens_become(10));
    redis_.command(0, "SET tokens 20");
    // The bucket (10) is above the limit (5): the 20 stay in redis until
    // callers take the bucket down.
    ASSERT_EQ(Ratelimiter_customer_factory(limiter_, 6), 6u);
    // After taking 6 the bucket holds 4, which is at or below 5, so the producer fetches the 20: 4
    // + 20 = 24.
    EXPECT_TRUE(tokens_become(24));
    EXPECT_EQ(redis_.command(0, "GET tokens"), "0");
}

namespace {

// Shared between the test and the hook, which runs on the producer thread; calls is atomic because
// both threads touch it.
struct HookState {
    RedisUnixServer *redis;
    int db;
    std::atomic<int> calls{0};
};

} // namespace

// The hook runs after GET and before MULTI, so the SET changes the WATCHed key and EXEC returns
// nil; that round adds 0. The next round reads 777 and takes it.
TEST_F(RatelimiterTest, AKeyChangedBetweenReadAndTakeAddsNothingThatRound)
{
    redis_.command(0, "SET tokens 500");
    redis_.command(0, "SET ratelimit_max 1");
    make("tokens");
    HookState hook{&redis_, 0};
    limiter_->after_get_arg = &hook;
    limiter_->after_get = [](Ratelimiter *, void *arg) {
        auto *h = static_cast<HookState *>(arg);
        if (h->calls++ == 0)
            h->redis->command(h->db, "SET tokens 777"); // another process gets in first
    };
    ASSERT_EQ(Ratelimiter_start(limiter_), 1);
    // The first round's transaction is void; a later round takes the 777.
    ASSERT_TRUE(tokens_become(777));
    EXPECT_EQ(redis_.command(0, "GET tokens"), "0");
    EXPECT_GE(hook.calls.load(), 2);
}

// shutdown leaves the pipelined MULTI, DECRBY and EXEC without replies, so the transaction counts
// as lost. The redo connects again and must select database 3, which the untouched 99999 in
// database 0 shows.
TEST_F(RatelimiterTest, AConnectionLostInTheTransactionRedoesItOnTheSelectedDatabase)
{
    redis_.command(3, "SET tokens 400");
    redis_.command(3, "SET ratelimit_max 1");
    redis_.command(0, "SET tokens 99999"); // what a redo without SELECT would see
    make("tokens", 3);
    HookState hook{&redis_, 3};
    limiter_->after_get_arg = &hook;
    limiter_->after_get = [](Ratelimiter *r, void *arg) {
        if (static_cast<HookState *>(arg)->calls++ == 0)
            shutdown(r->redis->fd, SHUT_RDWR); // lost before MULTI reaches the server
    };
    ASSERT_EQ(Ratelimiter_start(limiter_), 1);
    ASSERT_TRUE(tokens_become(400));
    EXPECT_EQ(redis_.command(3, "GET tokens"), "0");
    EXPECT_EQ(redis_.command(0, "GET tokens"), "99999");
    EXPECT_GE(hook.calls.load(), 2);
}

// Begins with redis down, so Ratelimiter_start returns 0 and every failed round adds the 1000
// fallback. Each pass restarts the server, which comes back empty, then stops it again and checks
// that the fallback resumes.
TEST_F(RatelimiterTest, OutagesFeedTheMinimumAndRedisIsFoundAgain)
{
    redis_.stop();
    make("tokens");
    set_int(RATELIMITER_OPT_MIN_TOKEN, 1000);
    // Down at start: the producer runs anyway and meters at the minimum rate.
    ASSERT_EQ(Ratelimiter_start(limiter_), 0);
    ASSERT_TRUE(wait_until([&] { return Ratelimiter_tokens(limiter_) >= 1000; }, kWaitMs));

    for (int outage = 0; outage < 2; outage++) {
        SCOPED_TRACE(outage);
        ASSERT_TRUE(redis_.start());
        redis_.command(0, "SET ratelimit_max 1");
        redis_.command(0, "SET tokens 5000");
        // Callers drain the bucket so the producer fetches again; the 5000
        // must reach them.
        uint64_t granted = 0;
        ASSERT_TRUE(wait_until(
            [&] {
                // Asking for the whole bucket empties it, so the bucket falls to or below the
                // limit and the producer fetches again. granted also includes fallback tokens,
                // hence the check uses >=.
                granted += Ratelimiter_customer_factory(limiter_, Ratelimiter_tokens(limiter_));
                return redis_.command(0, "GET tokens") == "0" && granted >= 5000;
            },
            kWaitMs));
        redis_.stop();
        Ratelimiter_customer_factory(limiter_, Ratelimiter_tokens(limiter_));
        ASSERT_TRUE(wait_until([&] { return Ratelimiter_tokens(limiter_) >= 1000; }, kWaitMs));
    }
}

// Eight threads take 7 at a time until refused. From 100000, 14285 grants of 7 total 99995 and
// leave 5. The sum check shows no tokens were granted twice.
TEST_F(RatelimiterTest, ConcurrentCallersNeverTakeMoreThanWasAdded)
{
    redis_.command(0, "SET tokens 100000");
    redis_.command(0, "SET ratelimit_max 1");
    make("tokens");
    ASSERT_EQ(Ratelimiter_start(limiter_), 1);
    ASSERT_TRUE(tokens_become(100000));
    std::atomic<uint64_t> granted{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; t++)
        callers.emplace_back([&] {
            while (uint64_t got = Ratelimiter_customer_factory(limiter_, 7))
                granted += got;
        });
    for (auto &t : callers)
        t.join();
    EXPECT_GE(Ratelimiter_tokens(limiter_), 0);
    EXPECT_LT(Ratelimiter_tokens(limiter_), 7);
    EXPECT_EQ(granted.load() + static_cast<uint64_t>(Ratelimiter_tokens(limiter_)), 100000u);
}

TEST_F(RatelimiterTest, StatisticsCountFetchesAndGrants)
{
    vrx_test_support::TempDir stats("vrx-rl-stats");
    redis_.command(0, "SET tokens 300");
    redis_.command(0, "SET ratelimit_max 1");
    make("tokens");
    // Length 5 without the terminator is accepted: read_text copies the 5 bytes and adds the
    // terminator itself. The name makes the status file "fs2_RateLimiter_meter.status".
    Ratelimiter_set_opt(limiter_, RATELIMITER_OPT_NAME, "meter", 5);
    set_int(RATELIMITER_OPT_STAT_ENABLED, 1);
    ASSERT_EQ(Ratelimiter_set_opt(limiter_, RATELIMITER_OPT_STAT_DIR, stats.path().c_str(), stats.path().size() + 1),
              0);
    ASSERT_EQ(Ratelimiter_stat_init(limiter_), 0);
    ASSERT_EQ(Ratelimiter_start(limiter_), 1);
    ASSERT_TRUE(tokens_become(300));
    EXPECT_EQ(Ratelimiter_customer_factory(limiter_, 100), 100u);
    // Refused because only 200 remain; C_token_faild counts the full 500.
    EXPECT_EQ(Ratelimiter_customer_factory(limiter_, 500), 0u);
    const std::string file = stats.file("fs2_RateLimiter_meter.status");
    // True when the value appears after the field's name on that same line of the status file,
    // which the statistics thread rewrites over time, hence the polling.
    auto line_has = [&](const char *field, const char *value) {
        std::string text = vrx_test_support::read_file(file);
        size_t at = text.find(field);
        return at != std::string::npos && text.find(value, at) < text.find('\n', at);
    };
    EXPECT_TRUE(wait_until([&] { return line_has("R_token_sum", "300") && line_has("C_token_sum", "100") &&
                                        line_has("C_token_faild", "500"); },
                           kWaitMs, 100))
        << vrx_test_support::read_file(file);
}

TEST_F(RatelimiterTest, ProfileSectionSetsUpAndStartsTheLimiter)
{
    vrx_test_support::TempDir work("vrx-rl-profile");
    std::filesystem::create_directory(work.file("log"));
    const std::string on = work.file("on.conf"), off = work.file("off.conf");
    vrx_test_support::write_file(on, "[ratelimit]\nenable = 1\nredis_server = " + redis_.socket() +
                                         "\ntoken_name = inject\nredis_db_index = 2\nfield_stat = 1\n");
    vrx_test_support::write_file(off, "[ratelimit]\nenable = 0\nredis_server = " + redis_.socket() + "\n");
    redis_.command(2, "SET inject 4096");
    redis_.command(2, "SET ratelimit_max 1");

    // enable = 0 yields no limiter at all.
    EXPECT_EQ(Ratelimiter_create_from_profile(off.c_str(), "ratelimit", nullptr), nullptr);
    // The status file is written under the working folder's log/.
    const auto cwd = std::filesystem::current_path();
    // The working folder is changed because, with no stat_dir, the limiter writes to the relative
    // folder "log".
    std::filesystem::current_path(work.path());
    limiter_ = Ratelimiter_create_from_profile(on.c_str(), "ratelimit", nullptr);
    ASSERT_NE(limiter_, nullptr);
    EXPECT_TRUE(tokens_become(4096));
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(work.file("log/fs2_RateLimiter.status")); },
                           kWaitMs, 100));
    Ratelimiter_stop(limiter_); // its statistics thread writes relative to the folder
    // Cleared so TearDown does not stop the freed limiter a second time.
    limiter_ = nullptr;
    std::filesystem::current_path(cwd);
}

TEST(RatelimiterLifecycle, StopsWhetherStartedOrNot)
{
    // A null handle and a never-started limiter are both accepted.
    Ratelimiter_stop(nullptr);
    Ratelimiter_stop(Ratelimiter_create("never-started", nullptr));
    // A limiter whose redis is nowhere keeps its producer running until stop
    // ends it; the sanitizer tree sees any use after the free.
    for (int i = 0; i < 3; i++) {
        Ratelimiter *r = Ratelimiter_create("k", nullptr);
        const char host[] = "/nonexistent/redis.sock";
        // No server listens on this path, so connecting fails and Ratelimiter_start returns 0,
        // while the producer keeps running and retrying until stopped.
        ASSERT_EQ(Ratelimiter_set_opt(r, RATELIMITER_OPT_REDIS_HOST, host, sizeof host), 0);
        EXPECT_EQ(Ratelimiter_start(r), 0);
        EXPECT_EQ(Ratelimiter_start(r), -1); // once only
        Ratelimiter_stop(r);
    }
}
