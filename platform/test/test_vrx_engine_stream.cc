// The relay over real loopback TCP connections and real worker threads:
// bytes both ways, each direction's end passed on without losing what
// follows it, errors, backpressure, passthrough, and the close records,
// counters and access-log line of every ended flow.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "vrx_stream.h"

using namespace vrx_test;

namespace {

// Every byte is the low eight bits of one draw from a Mersenne Twister seeded with the given
// value, so the same seed gives the same bytes and a failed comparison can be repeated exactly.
std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s) {
        c = (char)(rng() & 0xff);
    }
    return s;
}

// Builds "local-ip local-port peer-ip peer-port" as the client socket sees it: getsockname gives
// the client's own end and getpeername the end it connected to, so the text names this flow alone.
std::string addr_text(int client)
{
    struct sockaddr_in local = {}, peer = {};
    socklen_t len = sizeof(local);
    getsockname(client, (struct sockaddr *)&local, &len);
    len = sizeof(peer);
    getpeername(client, (struct sockaddr *)&peer, &len);
    char a[32], b[32];
    inet_ntop(AF_INET, &local.sin_addr, a, sizeof(a));
    inet_ntop(AF_INET, &peer.sin_addr, b, sizeof(b));
    return std::string(a) + " " + std::to_string(ntohs(local.sin_port)) + " " + b + " " +
           std::to_string(ntohs(peer.sin_port));
}

// The access-log line of the flow whose client socket is given, from its
// address text on; empty while it is not written.
std::string access_line(const std::string &addr)
{
    // The whole engine log is read again on each call, so a caller can poll until the line shows
    // up.
    std::string log = read_engine_log();
    size_t at = log.find("access: ");
    while (at != std::string::npos) {
        // On the last line without a newline, end is npos: substr takes the rest and the next find
        // from npos also gives npos, which ends the loop.
        size_t end = log.find('\n', at);
        std::string line = log.substr(at, end - at);
        // The address text must be bounded by spaces on both sides, so a port such as 80 does not
        // match inside 8080.
        size_t a = line.find(" " + addr + " ");
        if (a != std::string::npos) {
            return line.substr(a + 1);
        }
        at = log.find("access: ", end);
    }
    return "";
}

// All tests of this fixture, and of the fixtures derived from it, share one engine with two
// workers. Its counters therefore keep counting across tests, and each test compares against
// values it read before starting its own flow.
class StreamRelay : public ::testing::Test {
protected:
    static struct vrx_proxy *proxy_;
    static void SetUpTestSuite() {
        // SetUpTestSuite runs once for each suite that uses this fixture, including the derived
        // ones. The null check makes every suite reuse the first engine instead of building a new
        // one.
        if (proxy_ == nullptr) {
            proxy_ = make_engine(2);
        }
    }

    int64_t stat(enum vrx_proxy_stat s) { return vrx_proxy_stat_get(proxy_, s); }
    // Counters move on the worker, after the bytes and the log line went out.
    bool stat_reaches(enum vrx_proxy_stat s, int64_t v)
    {
        // When the wait times out, ADD_FAILURE records the counter's last value, and the comma
        // expression then yields false, so the caller's EXPECT fails as well.
        return wait_for([&] { return stat(s) == v; }) || (ADD_FAILURE() << "counter at " << stat(s), false);
    }

    // Hands the flow over as the intake does and waits for nothing.
    void hand_over(Flow &f, int protocol = 0, int32_t passthrough = -2)
    {
        // A failing ASSERT here returns only from this helper, not from the calling test.
        ASSERT_EQ(0, vrx_proxy_fds_accept(proxy_, f.down, f.up, make_cmsg(protocol, passthrough)));
    }

    // Waits for the flow's stream to end and returns its access-log line.
    std::string finished(const std::string &addr)
    {
        std::string line;
        // The lambda stores every line it reads, so the last value read is returned; after a
        // timeout that value is empty.
        EXPECT_TRUE(wait_for([&] { return !(line = access_line(addr)).empty(); }));
        return line;
    }
};

struct vrx_proxy *StreamRelay::proxy_ = nullptr;

// Only the two counters this flow should raise are read beforehand; the test checks that each
// rises by exactly one.
TEST_F(StreamRelay, BytesArriveEqualBothWaysAndReplyAfterClientHalfCloseIsKept)
{
    int64_t eof_before = stat(VRX_STAT_DSTM_EOF);
    int64_t cls_before = stat(VRX_STAT_STM_CLS);
    Flow f = make_flow();
    std::string addr = addr_text(f.client);
    hand_over(f);

    // Each payload is several megabytes, far more than the socket buffers hold, so both directions
    // must move at the same time or the writers would block.
    std::string up_data = random_bytes(6 << 20, 1);
    std::string down_data = random_bytes(5 << 20, 2);
    std::string reply_after_eof = random_bytes(3 << 20, 3);
    std::string got_by_server, got_by_client;
    bool server_eof = false, client_eof = false;

    // The server sends in a thread of its own while it reads. If it read first and wrote
    // afterwards, the client's writes and the server's writes could both stall on full buffers.
    std::thread server([&] {
        std::thread w([&] { send_all(f.server, down_data.data(), down_data.size()); });
        got_by_server = read_until_eof(f.server, &server_eof);
        w.join();
        // The client has ended its direction; the server still answers.
        send_all(f.server, reply_after_eof.data(), reply_after_eof.size());
        // This end of file is what lets the client's reader return.
        shutdown(f.server, SHUT_WR);
    });
    std::thread reader([&] { got_by_client = read_until_eof(f.client, &client_eof); });
    ASSERT_TRUE(send_all(f.client, up_data.data(), up_data.size()));
    // The client ends only its sending direction; it keeps reading, which is what lets the reply
    // sent after this end of file be checked.
    shutdown(f.client, SHUT_WR);
    server.join();
    reader.join();

    EXPECT_TRUE(server_eof);
    EXPECT_TRUE(client_eof);
    // EXPECT_TRUE with == is used so a mismatch prints only the two sizes, not megabytes of data.
    EXPECT_TRUE(got_by_server == up_data) << got_by_server.size() << " of " << up_data.size();
    EXPECT_TRUE(got_by_client == down_data + reply_after_eof)
        << got_by_client.size() << " of " << down_data.size() + reply_after_eof.size();

    std::string line = finished(addr);
    // These are the close records expected when the client ends its direction first.
    EXPECT_NE(std::string::npos, line.find(" - - FD/EOF/DOWN FD/PEER/UP ")) << line;
    // stat_reaches is used because the counters can still be moving after the log line is already
    // written.
    EXPECT_TRUE(stat_reaches(VRX_STAT_DSTM_EOF, eof_before + 1));
    EXPECT_TRUE(stat_reaches(VRX_STAT_STM_CLS, cls_before + 1));
    f.close_peers();
}

TEST_F(StreamRelay, ServerHalfCloseFirstKeepsClientDirectionOpen)
{
    int64_t eof_before = stat(VRX_STAT_USTM_EOF);
    Flow f = make_flow();
    std::string addr = addr_text(f.client);
    hand_over(f);

    // 7 is the length of "banner\n".
    ASSERT_TRUE(send_all(f.server, "banner\n", 7));
    shutdown(f.server, SHUT_WR);
    bool client_eof = false;
    EXPECT_EQ("banner\n", read_until_eof(f.client, &client_eof));
    EXPECT_TRUE(client_eof);

    // The client's direction is still open after the server's end of file.
    std::string late = random_bytes(1 << 20, 4);
    ASSERT_TRUE(send_all(f.client, late.data(), late.size()));
    EXPECT_TRUE(read_exact(f.server, late.size()) == late);
    // A full close, not a half close, so the server reads an empty end of file next. The
    // descriptor is set to -1 because it is already closed.
    close(f.client);
    f.client = -1;
    bool server_eof = false;
    EXPECT_EQ("", read_until_eof(f.server, &server_eof));
    EXPECT_TRUE(server_eof);

    std::string line = finished(addr);
    EXPECT_NE(std::string::npos, line.find(" - - FD/EOF/UP FD/PEER/DOWN ")) << line;
    EXPECT_TRUE(stat_reaches(VRX_STAT_USTM_EOF, eof_before + 1));
    f.close_peers();
}

TEST_F(StreamRelay, ServerResetClosesClientAfterDrainAndCountsError)
{
    int64_t err_before = stat(VRX_STAT_USTM_ERR);
    int64_t fd_cls_before = stat(VRX_STAT_FD_INST_CLS);
    Flow f = make_flow();
    std::string addr = addr_text(f.client);
    hand_over(f);

    ASSERT_TRUE(send_all(f.client, "ping", 4));
    EXPECT_EQ("ping", read_exact(f.server, 4));
    // SO_LINGER on with a zero timeout makes close send a reset instead of a normal end of file.
    struct linger lg = {1, 0};
    setsockopt(f.server, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(f.server);
    f.server = -1;

    bool client_eof = false;
    // Even after the reset, the client still gets a plain end of file once the relay has passed on
    // what it already holds.
    read_until_eof(f.client, &client_eof);
    EXPECT_TRUE(client_eof);
    std::string line = finished(addr);
    EXPECT_NE(std::string::npos, line.find(" - - FD/ERR/UP FD/PEER/DOWN ")) << line;
    EXPECT_TRUE(stat_reaches(VRX_STAT_USTM_ERR, err_before + 1));
    // The counter rises by two for this flow, which owns two sockets.
    EXPECT_TRUE(stat_reaches(VRX_STAT_FD_INST_CLS, fd_cls_before + 2));
    f.close_peers();
}

TEST_F(StreamRelay, SlowReceiverPausesReadingWithoutLosingBytes)
{
    Flow f = make_flow();
    std::string addr = addr_text(f.client);
    hand_over(f);

    // Kernel buffers on the path hold some megabytes; far more than that
    // must not be taken from the client while the server reads nothing.
    std::string data = random_bytes(96 << 20, 5);
    size_t sent = 0;
    for (;;) {
        struct pollfd p = {f.client, POLLOUT, 0};
        // Sending stops once the client socket stays unwritable for 500 ms, or once everything has
        // been sent.
        if (poll(&p, 1, 500) <= 0) {
            break;
        }
        // MSG_DONTWAIT keeps a partial write from blocking, and MSG_NOSIGNAL keeps a closed
        // connection from raising SIGPIPE.
        ssize_t n = send(f.client, data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += (size_t)n;
        }
        if (sent == data.size()) {
            break;
        }
    }
    // If every byte was taken while the server read nothing, the relay did not stop reading when
    // the receiver stopped.
    EXPECT_LT(sent, data.size()) << "the engine buffered everything the client sent";

    std::string got;
    // The reader starts before the rest is sent, so the paused direction can drain and resume.
    std::thread reader([&] { got = read_exact(f.server, data.size(), 10000); });
    ASSERT_TRUE(send_all(f.client, data.data() + sent, data.size() - sent, 10000));
    reader.join();
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size();
    // Both directions are ended so the relay closes the stream, and finished waits for its access
    // line.
    shutdown(f.client, SHUT_WR);
    shutdown(f.server, SHUT_WR);
    finished(addr);
    f.close_peers();
}

// name becomes the test's suffix, protocol and cmsg_passthrough go into the control message, and
// started_as is the counter expected to rise by one for the flow.
struct PassthroughCase {
    const char *name;
    int protocol;
    int32_t cmsg_passthrough;
    enum vrx_proxy_stat started_as;
};

class StreamPassthrough : public StreamRelay, public ::testing::WithParamInterface<PassthroughCase> {};

TEST_P(StreamPassthrough, RelaysUntouchedWithoutCloseRecords)
{
    const PassthroughCase &c = GetParam();
    int64_t byp_before = stat(VRX_STAT_STM_BYP);
    int64_t incpt_before = stat(VRX_STAT_STM_INCPT);
    int64_t started_before = stat(c.started_as);
    Flow f = make_flow();
    std::string addr = addr_text(f.client);
    hand_over(f, c.protocol, c.cmsg_passthrough);

    std::string hello = random_bytes(300000, 6);
    hello[0] = 0x16; // looks like a TLS record: nothing reads it
    std::string answer = random_bytes(500000, 7);
    std::string got_server, got_client;
    // The server takes all of hello, answers, then closes fully, so the client's read returns at
    // end of file.
    std::thread s([&] {
        got_server = read_exact(f.server, hello.size());
        send_all(f.server, answer.data(), answer.size());
        close(f.server);
        f.server = -1;
    });
    ASSERT_TRUE(send_all(f.client, hello.data(), hello.size()));
    bool eof = false;
    got_client = read_until_eof(f.client, &eof);
    s.join();
    EXPECT_TRUE(got_server == hello);
    EXPECT_TRUE(got_client == answer);
    EXPECT_TRUE(eof);
    close(f.client);
    f.client = -1;

    std::string line = finished(addr);
    // A passthrough flow logs PASSTHROUGH after its address and writes no FD/ close records.
    EXPECT_NE(std::string::npos, line.find(addr + " PASSTHROUGH - ")) << line;
    EXPECT_EQ(std::string::npos, line.find("FD/")) << line;
    // The bypass counter rises by one and the intercept counter stays where it was.
    EXPECT_EQ(byp_before + 1, stat(VRX_STAT_STM_BYP));
    EXPECT_EQ(incpt_before, stat(VRX_STAT_STM_INCPT));
    EXPECT_EQ(started_before + 1, stat(c.started_as));
}

// One case asks for passthrough in the control message with protocol 0. The other sends protocol 1
// with passthrough 0 and expects the SSL counter to rise instead of the plain one.
INSTANTIATE_TEST_SUITE_P(Modes, StreamPassthrough,
                         ::testing::Values(PassthroughCase{"cmsg_asks", 0, 1, VRX_STAT_PLAIN},
                                           PassthroughCase{"tls_until_intercepted", 1, 0, VRX_STAT_SSL}),
                         [](const auto &info) { return std::string(info.param.name); });

// Eight short flows are spread over both workers. Afterwards each worker's load must drop back to
// 0 and the process's descriptor count must return to its earlier value, which shows the engine
// closed both sockets it was handed for each flow.
TEST_F(StreamRelay, EndedStreamsReturnWorkerLoadAndDescriptors)
{
    int fds_before = count_open_fds();
    for (int i = 0; i < 8; i++) {
        Flow f = make_flow();
        hand_over(f);
        ASSERT_TRUE(send_all(f.client, "x", 1));
        EXPECT_EQ("x", read_exact(f.server, 1));
        f.close_peers();
    }
    EXPECT_TRUE(wait_for([&] {
        // The load is read atomically because the workers change it from their own threads.
        return __atomic_load_n(&proxy_->work_threads[0]->load, __ATOMIC_RELAXED) == 0 &&
               __atomic_load_n(&proxy_->work_threads[1]->load, __ATOMIC_RELAXED) == 0;
    }));
    EXPECT_TRUE(wait_for([&] { return count_open_fds() == fds_before; })) << count_open_fds() << " vs " << fds_before;
}

TEST_F(StreamRelay, FlowWithoutProtocolOrWithUnknownProtocolIsRefused)
{
    // -1, 2 and 255 are each refused.
    for (int protocol : {-1, 2, 255}) {
        Flow f = make_flow();
        int64_t open_before = stat(VRX_STAT_STM_OPEN);
        int64_t cls_before = stat(VRX_STAT_STM_CLS);
        EXPECT_EQ(-1, vrx_proxy_fds_accept(proxy_, f.down, f.up, make_cmsg(protocol))) << protocol;
        // The descriptors are still the caller's, and the stream is gone.
        EXPECT_GE(fcntl(f.down, F_GETFD), 0);
        EXPECT_GE(fcntl(f.up, F_GETFD), 0);
        // A refused flow is still counted as one stream opened and one closed.
        EXPECT_EQ(open_before + 1, stat(VRX_STAT_STM_OPEN));
        EXPECT_EQ(cls_before + 1, stat(VRX_STAT_STM_CLS));
        close(f.down);
        close(f.up);
        f.close_peers();
    }
}

} // namespace

namespace {

// v starts at -1 and keeps that value if getsockopt does not write it.
int sockopt(int fd, int level, int name)
{
    int v = -1;
    socklen_t len = sizeof(v);
    getsockopt(fd, level, name, &v, &len);
    return v;
}

// The engine is shared, so after each test every tcp_options entry is reset to -1 to keep this
// test's settings off later flows.
class StreamSockopt : public StreamRelay {
protected:
    void TearDown() override
    {
        for (int &o : proxy_->tcp_options) {
            o = -1;
        }
    }
};

TEST_F(StreamSockopt, ProfileValuesWhenOverwriteIsOn)
{
    proxy_->tcp_options[VRX_TCP_ENABLE_OVERWRITE] = 1;
    Flow f = make_flow();
    int off = 0;
    // NODELAY is switched off before the hand-over, so a non-zero value afterwards shows the
    // engine set it.
    setsockopt(f.down, IPPROTO_TCP, TCP_NODELAY, &off, sizeof(off));
    hand_over(f);
    // The stream owns both sockets now; they keep their numbers in this process.
    EXPECT_NE(0, sockopt(f.down, IPPROTO_TCP, TCP_NODELAY)); // -1 is non-zero
    EXPECT_EQ(0, sockopt(f.down, SOL_SOCKET, SO_KEEPALIVE));
    EXPECT_NE(0, sockopt(f.up, IPPROTO_TCP, TCP_NODELAY));
    f.close_peers();
}

TEST_F(StreamSockopt, ControlMessageValuesPerSide)
{
    Flow f = make_flow();
    struct vrx_cmsg *m = make_cmsg(0);
    const struct {
        uint16_t type;
        int32_t value;
    } elems[] = {{VRX_CMSG_DOWNSTREAM_TCP_NODELAY, 1}, {VRX_CMSG_DOWNSTREAM_TCP_KEEPALIVE, 1},
                 {VRX_CMSG_DOWNSTREAM_TCP_KEEPIDLE, 30}, {VRX_CMSG_DOWNSTREAM_TCP_TTL, 33},
                 {VRX_CMSG_UPSTREAM_TCP_USER_TIMEOUT, 4000}};
    // Each value is sent as a 4-byte int32 element.
    for (const auto &e : elems) {
        vrx_cmsg_set(m, e.type, &e.value, sizeof(e.value));
    }
    ASSERT_EQ(0, vrx_proxy_fds_accept(proxy_, f.down, f.up, m));
    EXPECT_EQ(1, sockopt(f.down, IPPROTO_TCP, TCP_NODELAY));
    EXPECT_EQ(1, sockopt(f.down, SOL_SOCKET, SO_KEEPALIVE));
    EXPECT_EQ(30, sockopt(f.down, IPPROTO_TCP, TCP_KEEPIDLE));
    EXPECT_EQ(33, sockopt(f.down, IPPROTO_IP, IP_TTL));
    // Absent elements count as 0: the server side gets only its timeout.
    EXPECT_EQ(0, sockopt(f.up, IPPROTO_TCP, TCP_NODELAY));
    EXPECT_EQ(0, sockopt(f.up, SOL_SOCKET, SO_KEEPALIVE));
    EXPECT_EQ(4000, sockopt(f.up, IPPROTO_TCP, TCP_USER_TIMEOUT));
    f.close_peers();
}

TEST_F(StreamSockopt, RateLimitedFlowIsMeteredAndArrivesWhole)
{
    // 300000 bytes per second each way: 500000 bytes need a second tick.
    proxy_->rate_limit_options = {1, 300000, 300000, 300000, 300000};
    Flow f = make_flow();
    hand_over(f);
    proxy_->rate_limit_options = {};
    std::string data = random_bytes(500000, 9);
    std::string got;
    auto start = std::chrono::steady_clock::now();
    std::thread r([&] { got = read_exact(f.server, data.size(), 10000); });
    ASSERT_TRUE(send_all(f.client, data.data(), data.size(), 10000));
    r.join();
    EXPECT_TRUE(got == data) << got.size();
    // At 300000 bytes per second, 500000 bytes cannot all pass within the first second's
    // allowance, so a run faster than 500 ms means nothing was metered.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << "not metered";
    f.close_peers();
}

} // namespace
