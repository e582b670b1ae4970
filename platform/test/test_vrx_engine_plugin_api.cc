// The plugin registry and the stream API, exercised by two plugins that
// exist only here, over real loopback flows on a real worker thread.
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <event2/event.h>
#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "vrx_plugin.h"
#include "vrx_stream.h"

using namespace vrx_test;

namespace {

// What each test plugin does, set by a test before it hands a flow over and
// left alone until that flow has ended. Callbacks run on the worker thread.
struct Script {
    // Registers two plugins, test_a of protocol type and test_b of business type, through a
    // constructor that runs before main, and drives real loopback flows through an engine with one
    // worker thread. Each plugin's callbacks record events into g_seen[I] and leave the data
    // decision to g_script[I].on_data, which a test sets before hand_over. SetUp clears both
    // records and makes a fresh flow; TearDown closes the peers and waits until as many streams
    // were closed as were opened, so a late callback cannot land in the next test. Calls on a
    // stream made from the test thread go through on_worker, which runs them on the worker's event
    // base and waits. The tests cover preemption, drop, forward and defer counts, suspend and
    // resume, fragment writes, stream info, kill, the access log and the registry order.
    std::function<enum vrx_stream_action(struct vrx_stream *, enum vrx_conn_dir, const std::string &)> on_data;
};

// The worker adds events while the test thread reads them; get returns a copy taken under the
// lock.
struct Seen {
    std::mutex mu;
    std::vector<std::string> events; // "open:<dir>", "data:<dir>:<bytes>", "close:<reason>"
    void add(const std::string &e)
    {
        std::lock_guard<std::mutex> lk(mu);
        events.push_back(e);
    }
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> lk(mu);
        return events;
    }
    size_t count(const std::string &prefix)
    {
        // rfind(prefix, 0) == 0 is a starts-with test, so count("data:0:") counts only data from
        // the client side.
        size_t n = 0;
        for (const auto &e : get()) {
            n += e.rfind(prefix, 0) == 0;
        }
        return n;
    }
};

// Index 0 belongs to test_a and index 1 to test_b, matching the template argument I.
Script g_script[2];
Seen g_seen[2];
// Holds the stream of the latest data call so the test thread can hand it to on_worker.
std::atomic<struct vrx_stream *> g_last_stream{nullptr};
// Only the addresses are used, as each plugin's non-null private pointer.
int g_pme_token[2];

// The direction is recorded as its number: data from the client is recorded with 0 and data from
// the server with 1, as the tests' prefixes show.
template <int I> int test_open(struct vrx_stream *, unsigned, enum vrx_conn_dir dir, void **pme)
{
    *pme = &g_pme_token[I];
    g_seen[I].add("open:" + std::to_string(dir));
    return 0;
}

template <int I>
enum vrx_stream_action test_data(struct vrx_stream *stream, unsigned, enum vrx_conn_dir dir, const unsigned char *data,
                                 size_t len, void **)
{
    std::string bytes((const char *)data, len);
    g_seen[I].add("data:" + std::to_string(dir) + ":" + bytes);
    g_last_stream = stream;
    // With no script set, data is forwarded.
    return g_script[I].on_data ? g_script[I].on_data(stream, dir, bytes) : ACTION_FORWARD_DATA;
}

template <int I> void test_close(struct vrx_stream *, unsigned, enum vrx_stream_close_reason reason, void **pme)
{
    g_seen[I].add("close:" + std::to_string(reason));
    *pme = nullptr;
}

// Counts calls of the init hook, which only test_a has.
int g_init_calls = 0;
int test_init(struct vrx_proxy *)
{
    g_init_calls++;
    return 0;
}

// Positional fields: name, type, init hook, an unset hook, then open, data and close.
struct vrx_plugin g_plugin_a = {"test_a", VRX_PLUGIN_TYPE_PROTOCOL, test_init, nullptr, test_open<0>, test_data<0>,
                                test_close<0>};
struct vrx_plugin g_plugin_b = {"test_b", VRX_PLUGIN_TYPE_BUSINESS, nullptr, nullptr, test_open<1>, test_data<1>,
                                test_close<1>};

// Registered before main, as every plugin is.
__attribute__((constructor)) void register_test_plugins()
{
    vrx_plugin_register(&g_plugin_a);
    vrx_plugin_register(&g_plugin_b);
}

// Fails the running test if the option is refused.
void set_u64_opt(struct vrx_stream *s, enum vrx_stream_action_opt opt, uint64_t v)
{
    EXPECT_EQ(0, vrx_stream_action_set_opt(s, opt, &v, sizeof(v)));
}

class PluginApi : public ::testing::Test {
protected:
    static struct vrx_proxy *proxy_;
    // The engine is made once and kept for the whole program, shared by every PluginApi and
    // PluginKill test.
    static void SetUpTestSuite() {
        if (proxy_ == nullptr) {
            proxy_ = make_engine(1);
        }
    }

    Flow f;
    void SetUp() override
    {
        // Taken under the lock, as the worker is the writer of these events.
        for (int i = 0; i < 2; i++) {
            g_script[i] = Script{};
            std::lock_guard<std::mutex> lk(g_seen[i].mu);
            g_seen[i].events.clear();
        }
        g_last_stream = nullptr;
        f = make_flow();
    }
    // Every flow ends before the next test, so that no late call of its
    // stream lands in the next test's record.
    void TearDown() override
    {
        f.close_peers();
        EXPECT_TRUE(wait_for([] { return stat(VRX_STAT_STM_CLS) == stat(VRX_STAT_STM_OPEN); }));
    }

    // Each hand-over passes the flow's two descriptors with a fresh control message of protocol 0.
    void hand_over() { ASSERT_EQ(0, vrx_proxy_fds_accept(proxy_, f.down, f.up, make_cmsg(0))); }
    static int64_t stat(enum vrx_proxy_stat s) { return vrx_proxy_stat_get(proxy_, s); }

    // Runs fn on the worker thread, where every call on a stream belongs,
    // and waits for it.
    void on_worker(std::function<void()> fn)
    {
        // job and done live on this frame; event_base_once with fd -1 and a zero timeout runs the
        // callback on the worker's next loop pass, and the frame waits on done.
        std::atomic<bool> done{false};
        struct Job {
            std::function<void()> fn;
            std::atomic<bool> *done;
        } job{std::move(fn), &done};
        struct timeval now = {0, 0};
        event_base_once(
            proxy_->work_threads[0]->evbase, -1, EV_TIMEOUT,
            [](evutil_socket_t, short, void *arg) {
                auto *j = static_cast<Job *>(arg);
                j->fn();
                j->done->store(true);
            },
            &job, &now);
        ASSERT_TRUE(wait_for([&] { return done.load(); }));
    }

    void send(int fd, const std::string &s) { ASSERT_TRUE(send_all(fd, s.data(), s.size())); }

    // Ends the flow from both peers and waits until the plugins were closed.
    void end_flow_and_wait_close(int plugin = 0)
    {
        // Half-closing both peers ends the flow; the argument picks the plugin whose close is
        // awaited.
        shutdown(f.client, SHUT_WR);
        shutdown(f.server, SHUT_WR);
        EXPECT_TRUE(wait_for([&] { return g_seen[plugin].count("close:") == 1; }));
    }
};

struct vrx_proxy *PluginApi::proxy_ = nullptr;

TEST(PluginRegistry, IteratesInRegistrationOrder)
{
    unsigned cursor = 0;
    // The cursor starts at 0 and is advanced by each call; after the last plugin it yields null,
    // and a null registration returns -1 and leaves the count at 2.
    EXPECT_EQ(&g_plugin_a, vrx_plugin_iterate(&cursor));
    EXPECT_EQ(&g_plugin_b, vrx_plugin_iterate(&cursor));
    EXPECT_EQ(nullptr, vrx_plugin_iterate(&cursor));
    EXPECT_EQ(2u, vrx_plugin_total_counts());
    EXPECT_EQ(-1, vrx_plugin_register(nullptr));
}

TEST_F(PluginApi, WithoutPreemptionAllDataIsForwardedWhateverPluginsAnswer)
{
    for (auto &s : g_script) {
        // Neither plugin preempts, so the drop answers have no effect.
        s.on_data = [](struct vrx_stream *, enum vrx_conn_dir, const std::string &) { return ACTION_DROP_DATA; };
    }
    hand_over();
    send(f.server, "hello from server");
    EXPECT_EQ("hello from server", read_exact(f.client, 17));
    send(f.client, "and back");
    EXPECT_EQ("and back", read_exact(f.server, 8));
    end_flow_and_wait_close(1);

    // Each plugin is opened once, at the first data, on the side it came from.
    for (auto &seen : g_seen) {
        // The server speaks first, so each plugin opens with direction 1; the record has at least
        // open, server data, client data and close, and ends with reason 0.
        auto ev = seen.get();
        ASSERT_GE(ev.size(), 4u);
        EXPECT_EQ("open:1", ev[0]);
        EXPECT_EQ(1u, seen.count("open:"));
        EXPECT_EQ("close:0", ev.back());
    }
}

TEST_F(PluginApi, PreemptionIsRefusedWhileAnotherPluginHoldsTheStream)
{
    // 99 marks that test_b's call has not run; the test relies on test_a being offered the data
    // before test_b.
    std::atomic<int> second_preempt{99};
    g_script[0].on_data = [](struct vrx_stream *s, enum vrx_conn_dir, const std::string &) {
        EXPECT_EQ(0, vrx_stream_preempt(s));
        EXPECT_EQ(0, vrx_stream_preempt(s)); // holding it already
        return ACTION_DROP_DATA;
    };
    g_script[1].on_data = [&](struct vrx_stream *s, enum vrx_conn_dir, const std::string &) {
        second_preempt = vrx_stream_preempt(s);
        return ACTION_FORWARD_DATA;
    };
    hand_over();
    send(f.client, "secret");
    EXPECT_TRUE(wait_for([] { return g_seen[1].count("data:") == 1; }));
    // test_a already holds the stream, so test_b's preempt gets -1.
    EXPECT_EQ(-1, second_preempt.load());
    // The holder's drop decides: nothing reaches the server.
    shutdown(f.client, SHUT_WR);
    bool eof = false;
    // After the client half-closes, the server reaches end of file with no bytes.
    EXPECT_EQ("", read_until_eof(f.server, &eof));
    EXPECT_TRUE(eof);
}

TEST_F(PluginApi, DropAndForwardCountsOfferTheRestAgainAtOnce)
{
    int64_t bytes_before = stat(VRX_STAT_DSTM_INCPT_B);
    std::atomic<int> round{0};
    // Trace: "0123456789" drops 4 and "456789" is offered at once; forwarding 3 sends "456" and
    // "789" is offered at once; with no valid count "789" goes whole; later "abcde" with count 100
    // goes whole.
    g_script[0].on_data = [&](struct vrx_stream *s, enum vrx_conn_dir, const std::string &data) {
        vrx_stream_preempt(s);
        switch (round++) {
        case 0: // 10 bytes: drop 4
            EXPECT_EQ("0123456789", data);
            set_u64_opt(s, VRX_ACTION_OPT_DROP_BYTES, 4);
            return ACTION_DROP_DATA;
        case 1: // the 6 left, without waiting for more: forward 3
            EXPECT_EQ("456789", data);
            set_u64_opt(s, VRX_ACTION_OPT_FORWARD_BYTES, 3);
            return ACTION_FORWARD_DATA;
        case 2: // the 3 left: a wrong size is refused and everything goes
        {
            EXPECT_EQ("789", data);
            // A 4-byte value is refused with -EINVAL where set_u64_opt passes 8 bytes, while an
            // unknown option number is accepted with 0.
            uint32_t four = 2;
            EXPECT_EQ(-EINVAL, vrx_stream_action_set_opt(s, VRX_ACTION_OPT_FORWARD_BYTES, &four, sizeof(four)));
            EXPECT_EQ(0, vrx_stream_action_set_opt(s, (enum vrx_stream_action_opt)42, &four, sizeof(four)));
            return ACTION_FORWARD_DATA;
        }
        default: // new bytes: a count larger than the input takes all of it
            EXPECT_EQ("abcde", data);
            set_u64_opt(s, VRX_ACTION_OPT_FORWARD_BYTES, 100);
            return ACTION_FORWARD_DATA;
        }
    };
    hand_over();
    send(f.client, "0123456789");
    EXPECT_EQ("456789", read_exact(f.server, 6));
    // The three rounds ran on the first 10 bytes without any more input.
    EXPECT_EQ(3, round.load());
    send(f.client, "abcde");
    EXPECT_EQ("abcde", read_exact(f.server, 5));
    EXPECT_EQ(4, round.load());
    // Counted on the worker once the bytes went out; a count is counted as
    // it is, even beyond the input.
    EXPECT_TRUE(wait_for([&] { return stat(VRX_STAT_DSTM_INCPT_B) == bytes_before + 4 + 3 + 3 + 100; }))
        << stat(VRX_STAT_DSTM_INCPT_B) - bytes_before;
}

TEST_F(PluginApi, DeferCountHoldsDataUntilThatManyBytesAreBufferedForOneRound)
{
    g_script[0].on_data = [](struct vrx_stream *s, enum vrx_conn_dir, const std::string &data) {
        vrx_stream_preempt(s);
        // "PRI * " is 6 bytes; the three pieces bring it to 6 + 9 + 3 + 3 = 21, still short of 24,
        // and the last "\n\r\n" makes 24, when the data is offered a second time.
        if (data.size() < 24) {
            set_u64_opt(s, VRX_ACTION_OPT_DEFER_BYTES, 24);
            return ACTION_DEFER_DATA;
        }
        return ACTION_FORWARD_DATA;
    };
    hand_over();
    send(f.client, "PRI * ");
    ASSERT_TRUE(wait_for([] { return g_seen[0].count("data:0:") == 1; }));
    for (const char *part : {"HTTP/2.0\r", "\n\r\n", "SM\r"}) {
        send(f.client, part);
        // 20 ms between pieces lets each arrive on its own rather than joined to the next.
        usleep(20000);
    }
    EXPECT_EQ(1u, g_seen[0].count("data:0:")) << "offered again before 24 bytes were there";
    send(f.client, "\n\r\n");
    EXPECT_EQ("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", read_exact(f.server, 24));
    EXPECT_EQ(2u, g_seen[0].count("data:0:"));
    // The count lasted one round: a short piece is offered at once again.
    send(f.client, "ab");
    EXPECT_TRUE(wait_for([] { return g_seen[0].count("data:0:") == 3; }));
}

TEST_F(PluginApi, DetachedPluginGetsNoDataButStillItsClose)
{
    g_script[0].on_data = [](struct vrx_stream *s, enum vrx_conn_dir, const std::string &) {
        EXPECT_EQ(0, vrx_stream_preempt(s));
        // After detaching, test_a is offered nothing more, while test_b still sees both client
        // pieces.
        vrx_stream_detach(s);
        // No longer holding the stream: this drop is ignored.
        return ACTION_DROP_DATA;
    };
    hand_over();
    send(f.client, "one");
    EXPECT_EQ("one", read_exact(f.server, 3));
    send(f.client, "two");
    EXPECT_EQ("two", read_exact(f.server, 3));
    end_flow_and_wait_close();
    EXPECT_EQ(1u, g_seen[0].count("data:"));
    EXPECT_EQ(2u, g_seen[1].count("data:0:"));
}

TEST_F(PluginApi, SuspendedStreamIsOfferedItsDataAgainOnResume)
{
    std::atomic<int> calls{0};
    g_script[0].on_data = [&](struct vrx_stream *s, enum vrx_conn_dir dir, const std::string &) {
        vrx_stream_preempt(s);
        if (calls++ == 0) {
            // Suspends the direction the data came from and defers, so "wait for it" stays
            // buffered.
            vrx_stream_suspend(s, dir);
            return ACTION_DEFER_DATA;
        }
        return ACTION_FORWARD_DATA;
    };
    hand_over();
    send(f.client, "wait for it");
    ASSERT_TRUE(wait_for([&] { return calls.load() == 1; }));
    // Nothing moves while suspended, in either direction.
    send(f.server, "srv");
    send(f.client, "!");
    // 50 ms without a second call shows that neither direction moved.
    usleep(50000);
    EXPECT_EQ(1, calls.load());
    struct vrx_stream *s = g_last_stream.load();
    on_worker([s] { vrx_stream_resume(s); });
    // On resume the buffered bytes are offered again together with "!", so 11 + 1 = 12 bytes reach
    // the server.
    EXPECT_EQ("wait for it!", read_exact(f.server, 12));
    EXPECT_EQ("srv", read_exact(f.client, 3));
}

TEST_F(PluginApi, FragmentWritesAreExclusivePerSideAndHoldTheOtherSide)
{
    std::atomic<struct vrx_stream_write_ctx *> open_ctx{nullptr};
    g_script[0].on_data = [&](struct vrx_stream *s, enum vrx_conn_dir dir, const std::string &data) {
        vrx_stream_preempt(s);
        if (dir == CONN_DIR_DOWNSTREAM && open_ctx.load() == nullptr) {
            // Rewrite the request toward the server in two fragments, and
            // keep a write toward the client open.
            struct vrx_stream_write_ctx *up = vrx_stream_write_frag_start(s, CONN_DIR_UPSTREAM);
            EXPECT_NE(nullptr, up);
            // While the upstream fragment write is open, a second start on that side yields null
            // and a plain write to it returns -1.
            EXPECT_EQ(nullptr, vrx_stream_write_frag_start(s, CONN_DIR_UPSTREAM));
            EXPECT_EQ(-1, vrx_stream_write(s, CONN_DIR_UPSTREAM, (const unsigned char *)"x", 1));
            EXPECT_EQ(0, vrx_stream_write_frag(up, (const unsigned char *)"HEAD|", 5));
            EXPECT_EQ(0, vrx_stream_write_frag(up, (const unsigned char *)data.data(), data.size()));
            vrx_stream_write_frag_end(up);
            struct vrx_stream_write_ctx *down = vrx_stream_write_frag_start(s, CONN_DIR_DOWNSTREAM);
            EXPECT_EQ(0, vrx_stream_write_frag(down, (const unsigned char *)"FRAG|", 5));
            open_ctx = down;
            return ACTION_DROP_DATA;
        }
        return ACTION_FORWARD_DATA;
    };
    hand_over();
    send(f.client, "request");
    // "HEAD|" plus the 7-byte request makes 12 bytes.
    EXPECT_EQ("HEAD|request", read_exact(f.server, 12));
    EXPECT_EQ("FRAG|", read_exact(f.client, 5));
    // While the write toward the client is open, the server's bytes wait.
    send(f.server, "response");
    usleep(50000);
    // With the write toward the client open, the server's data is not offered to the plugin at
    // all.
    EXPECT_EQ(0u, g_seen[0].count("data:1:"));
    struct vrx_stream_write_ctx *down = open_ctx.load();
    on_worker([down] {
        EXPECT_EQ(0, vrx_stream_write_frag(down, (const unsigned char *)"END|", 4));
        vrx_stream_write_frag_end(down);
    });
    // Ending the fragment write releases the held "response" after "END|": 4 + 8 = 12 bytes.
    EXPECT_EQ("END|response", read_exact(f.client, 12));
}

TEST_F(PluginApi, FragmentWriteTowardAClosedSideFails)
{
    std::atomic<struct vrx_stream_write_ctx *> ctx{nullptr};
    g_script[0].on_data = [&](struct vrx_stream *s, enum vrx_conn_dir, const std::string &) {
        vrx_stream_preempt(s);
        if (ctx.load() == nullptr) {
            ctx = vrx_stream_write_frag_start(s, CONN_DIR_UPSTREAM);
        }
        return ACTION_FORWARD_DATA;
    };
    hand_over();
    send(f.client, "a");
    EXPECT_EQ("a", read_exact(f.server, 1));
    // The server goes away with a reset: its side is closed at once.
    struct linger lg = {1, 0};
    setsockopt(f.server, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(f.server);
    f.server = -1;
    bool eof = false;
    // The client reaching end of file shows the engine has acted on the reset.
    read_until_eof(f.client, &eof);
    EXPECT_TRUE(eof);
    struct vrx_stream_write_ctx *c = ctx.load();
    // The context opened at the first data now points at a closed side, so writing returns -EPIPE.
    EXPECT_EQ(-EPIPE, vrx_stream_write_frag(c, (const unsigned char *)"late", 4));
    vrx_stream_write_frag_end(c);
}

TEST_F(PluginApi, InfoReportsConsumedBytesAndClosedSides)
{
    std::atomic<int> info_down{0}, info_up{0}, bad_size{0};
    std::atomic<uint64_t> consumed{0};
    g_script[0].on_data = [&](struct vrx_stream *s, enum vrx_conn_dir dir, const std::string &) {
        if (dir == CONN_DIR_DOWNSTREAM) {
            uint64_t v = 0;
            info_down = vrx_stream_info_get(s, VRX_STREAM_INFO_DOWNSTREAM_BYTES, &v, sizeof(v));
            // Stored on every client-side call, so the values checked are those of the last call,
            // on "6", when 5 bytes had been consumed.
            consumed = v;
            info_up = vrx_stream_info_get(s, VRX_STREAM_INFO_UPSTREAM_BYTES, &v, sizeof(v));
            uint32_t small = 0;
            bad_size = vrx_stream_info_get(s, VRX_STREAM_INFO_DOWNSTREAM_BYTES, &small, sizeof(small));
        }
        return ACTION_FORWARD_DATA;
    };
    hand_over();
    send(f.client, "12345");
    EXPECT_EQ("12345", read_exact(f.server, 5));
    // The server half-closes before "6" is sent, so at that call the upstream side reports
    // -ENOTCONN.
    shutdown(f.server, SHUT_WR);
    bool eof = false;
    read_until_eof(f.client, &eof);
    ASSERT_TRUE(eof);
    send(f.client, "6");
    EXPECT_EQ("6", read_exact(f.server, 1));
    // The call returns 8, which equals sizeof(v); a 4-byte buffer gets -EINVAL.
    EXPECT_EQ(8, info_down.load());
    EXPECT_EQ(5u, consumed.load());
    EXPECT_EQ(-ENOTCONN, info_up.load());
    EXPECT_EQ(-EINVAL, bad_size.load());
}

struct KillCase {
    const char *name;
    bool from_round; // inside on_data, or later from elsewhere on the worker
};

class PluginKill : public PluginApi, public ::testing::WithParamInterface<KillCase> {};

TEST_P(PluginKill, KilledStreamResetsBothPeers)
{
    int64_t kills_before = stat(VRX_STAT_STM_KILL);
    bool from_round = GetParam().from_round;
    // in_round kills inside the data call; outside_round lets "boom" through and then kills from
    // the worker.
    g_script[0].on_data = [from_round](struct vrx_stream *s, enum vrx_conn_dir, const std::string &) {
        if (from_round) {
            vrx_stream_kill(s);
        }
        return ACTION_FORWARD_DATA;
    };
    hand_over();
    send(f.client, "boom");
    if (!from_round) {
        EXPECT_EQ("boom", read_exact(f.server, 4));
        struct vrx_stream *s = g_last_stream.load();
        on_worker([s] { vrx_stream_kill(s); });
    }
    char c;
    // Both peers must see a reset, test_a its close with reason 0, the kill counter one more and a
    // KILL log line.
    EXPECT_TRUE(wait_for([&] { return recv(f.client, &c, 1, MSG_DONTWAIT) < 0 && errno == ECONNRESET; }));
    EXPECT_TRUE(wait_for([&] { return recv(f.server, &c, 1, MSG_DONTWAIT) < 0 && errno == ECONNRESET; }));
    EXPECT_TRUE(wait_for([] { return g_seen[0].count("close:0") == 1; }));
    EXPECT_EQ(kills_before + 1, stat(VRX_STAT_STM_KILL));
    EXPECT_TRUE(wait_for([] { return read_engine_log().find(" - KILL ") != std::string::npos; }));
}

INSTANTIATE_TEST_SUITE_P(Where, PluginKill,
                         ::testing::Values(KillCase{"in_round", true}, KillCase{"outside_round", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PluginApi, AccessLogLinesCarryTheFlowAddress)
{
    g_script[0].on_data = [](struct vrx_stream *s, enum vrx_conn_dir, const std::string &) {
        // The log line must hold the flow's client address and the formatted text.
        vrx_stream_write_access_log(s, 20, "policy %d hit", 42);
        EXPECT_NE(nullptr, vrx_stream_get0_cmsg(s));
        return ACTION_FORWARD_DATA;
    };
    hand_over();
    send(f.client, "x");
    EXPECT_EQ("x", read_exact(f.server, 1));
    EXPECT_TRUE(wait_for([] {
        std::string log = read_engine_log();
        return log.find("access: 127.0.0.1 ") != std::string::npos && log.find(" policy 42 hit") != std::string::npos;
    }));
}

// Plugins open only at the first data, so a flow closed before any byte is counted as closed
// without calling either plugin.
TEST_F(PluginApi, FlowEndingBeforeAnyDataCallsNoPlugin)
{
    int64_t cls_before = stat(VRX_STAT_STM_CLS);
    hand_over();
    f.close_peers();
    EXPECT_TRUE(wait_for([&] { return stat(VRX_STAT_STM_CLS) == cls_before + 1; }));
    EXPECT_TRUE(g_seen[0].get().empty());
    EXPECT_TRUE(g_seen[1].get().empty());
}

} // namespace
