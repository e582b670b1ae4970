// The simulator against a fake engine (a datagram socket that receives the
// hand-overs) and a real TCP origin, all on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <event2/event.h>

#include "simulator.h"
#include "vrx_cmsg.h"
#include "vrx_test_support.h"

namespace {

// Holds one hand-over as the fake engine received it: the datagram's bytes and every descriptor
// taken from its control messages. The destructor closes those descriptors, so a test that stops
// on a failed assertion does not leave them open.
struct received {
    std::vector<unsigned char> payload;
    std::vector<int> fds;
    ~received()
    {
        for (int fd : fds)
            close(fd);
    }
};

// IPv4 loopback address in network byte order; port 0 lets bind() pick a free port.
sockaddr_in loopback(uint16_t port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    return sin;
}

uint16_t port_of(const std::string &hostport)
{
    return static_cast<uint16_t>(atoi(hostport.c_str() + hostport.rfind(':') + 1));
}

// A TCP socket bound to a loopback port of the system's choosing, listening
// or not; -1 on failure.
int bound_socket(uint16_t &port, bool listening)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = loopback(0);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 || (listening && listen(fd, 128) != 0))
        return -1;
    socklen_t len = sizeof sin;
    // Binding to port 0 leaves the chosen port unknown until getsockname() reports it.
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    port = ntohs(sin.sin_port);
    return fd;
}

int tcp_listener(uint16_t &port) { return bound_socket(port, true); }

// A port on which nothing listens and that nothing else can take while the
// returned socket (bound, never listening) is open: connections are refused.
int dead_port(uint16_t &port) { return bound_socket(port, false); }

// The simulator's options_parse over a command line.
int parse(std::vector<std::string> args, dovsim::options &opts, std::string &error)
{
    // The arguments are taken by value, so data() gives writable buffers that stay alive until
    // options_parse() returns.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    return dovsim::options_parse(static_cast<int>(argv.size()), argv.data(), opts, error);
}

int tcp_connect(const std::string &hostport)
{
    size_t colon = hostport.rfind(':');
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    // Only the text before the last colon reaches inet_pton() as an IPv4 literal, so a bracketed
    // IPv6 address would leave the address zeroed.
    inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &sin.sin_addr);
    sin.sin_port = htons(port_of(hostport));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
        close(fd);
        return -1;
    }
    // The 3-second receive timeout makes a read that never gets data fail instead of hanging the
    // test.
    timeval tv{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Sets up a fake engine (a datagram socket bound at a path in a temporary directory), a listening
// TCP origin and a temporary output file. start() then runs the simulator on its own thread, so
// the test body can act as both the client and the engine.
class SimulatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        engine_path_ = dir_.file("scm.sock");
        engine_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        strcpy(sun.sun_path, engine_path_.c_str());
        ASSERT_EQ(bind(engine_, reinterpret_cast<sockaddr *>(&sun), sizeof sun), 0);
        // With this timeout, receive() returns an empty result after 3 s instead of blocking when
        // no hand-over comes.
        timeval tv{3, 0};
        setsockopt(engine_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        origin_ = tcp_listener(origin_port_);
        ASSERT_GE(origin_, 0);
        // An unnamed temporary file, so output_lines() can reread everything the simulator has
        // written from offset 0.
        out_ = tmpfile();
        ASSERT_NE(out_, nullptr);
    }

    void TearDown() override
    {
        // Runs only if start() created a simulator. stop() must come before join() because run()
        // does not return until it is stopped, and reset() waits until the thread no longer uses
        // the object.
        if (sim_) {
            sim_->stop();
            thread_.join();
            sim_.reset();
        }
        close(engine_);
        close(origin_);
        fclose(out_);
    }

    void start(std::vector<std::string> extra = {})
    {
        // Listens on port 0, sends flows to the fixture's origin and hands them to the fake
        // engine's socket. The detection timeout of 200 is what the silent-client test waits out.
        // Arguments added by a test come after these, so a further --listen adds a second
        // listener.
        std::vector<std::string> args = {"dovsim",
                                         "--listen",
                                         "0",
                                         "--origin",
                                         "127.0.0.1:" + std::to_string(origin_port_),
                                         "--scm-socket",
                                         engine_path_,
                                         "--cmsg-port",
                                         "127.0.0.1:0",
                                         "--detect-timeout",
                                         "200",
                                         "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        dovsim::options opts;
        std::string error;
        ASSERT_EQ(parse(args, opts, error), 0) << error;
        sim_ = std::make_unique<dovsim::simulator>(opts, out_);
        ASSERT_EQ(sim_->start(error), 0) << error;
        // The first listener's resolved address text, which carries the port the system chose.
        listen_ = sim_->listen_texts().at(0);
        thread_ = std::thread([this] { sim_->run(); });
    }

    // One hand-over from the fake engine's socket, or an empty payload after 3 s.
    std::unique_ptr<received> receive()
    {
        auto r = std::make_unique<received>();
        unsigned char buf[4096];
        // Room for up to four descriptors. A receive that times out returns an empty payload and
        // no descriptors, so the callers' size assertions fail instead of hanging.
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(4 * sizeof(int))];
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(engine_, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0)
            return r;
        r->payload.assign(buf, buf + n);
        for (cmsghdr *h = CMSG_FIRSTHDR(&msg); h; h = CMSG_NXTHDR(&msg, h)) {
            // The descriptor count comes from the header length. For two 4-byte ints with 8-byte
            // alignment, cmsg_len is 24 and CMSG_LEN(0) is 16, so count is (24 - 16) / 4 = 2.
            size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            int fds[4];
            memcpy(fds, CMSG_DATA(h), count * sizeof(int));
            r->fds.insert(r->fds.end(), fds, fds + count);
        }
        return r;
    }

    // Returns the protocol byte, -100 when the payload does not decode, or -101 when it has no
    // protocol element. When a trace string is passed, the trace id is copied into it, up to 31
    // bytes, leaving room for the terminator.
    static int protocol_of(const received &r, std::string *trace = nullptr)
    {
        vrx_cmsg *m = nullptr;
        if (vrx_cmsg_deserialize(r.payload.data(), static_cast<uint16_t>(r.payload.size()), &m) != 0)
            return -100;
        uint8_t p = 0;
        uint16_t n = 0;
        int rc = vrx_cmsg_get_value(m, VRX_CMSG_PROTOCOL, &p, 1, &n);
        char text[32] = {0};
        if (trace && vrx_cmsg_get_value(m, VRX_CMSG_STREAM_TRACE_ID, text, sizeof text - 1, &n) == 0)
            *trace = std::string(text, n);
        vrx_cmsg_destroy(m);
        return rc == 0 ? p : -101;
    }

    // Output lines written so far, waiting up to 3 s for at least `want`.
    std::vector<std::string> output_lines(size_t want)
    {
        std::vector<std::string> lines;
        // Polls up to 300 times at 10 ms, about 3 s. Each pass rereads the whole file with
        // pread(), which does not move the stream's position, and counts only lines ended by a
        // newline, so a half-written last line is ignored.
        for (int i = 0; i < 300; ++i) {
            std::string all;
            char buf[4096];
            ssize_t n;
            off_t off = 0;
            while ((n = pread(fileno(out_), buf, sizeof buf, off)) > 0) {
                all.append(buf, n);
                off += n;
            }
            lines.clear();
            size_t start = 0, nl;
            while ((nl = all.find('\n', start)) != std::string::npos) {
                lines.push_back(all.substr(start, nl - start));
                start = nl + 1;
            }
            if (lines.size() >= want)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return lines;
    }

    // Declared first so the directory exists before SetUp() builds the socket path in it, and is
    // removed only after every other member is destroyed.
    vrx_test_support::TempDir dir_{"dovsim-test"};
    std::string engine_path_, listen_;
    int engine_ = -1, origin_ = -1;
    uint16_t origin_port_ = 0;
    FILE *out_ = nullptr;
    std::unique_ptr<dovsim::simulator> sim_;
    std::thread thread_;
};

TEST_F(SimulatorTest, TlsClientIsHandedOverWithBothSocketsConnected)
{
    start({"--policy-id", "9", "--events"});
    int client = tcp_connect(listen_);
    ASSERT_GE(client, 0);
    // These three bytes start a TLS record, so detection by byte reports protocol 1; with default
    // settings the first trace id is "1".
    ASSERT_EQ(write(client, "\x16\x03\x01", 3), 3);
    auto r = receive();
    ASSERT_EQ(r->fds.size(), 2u);
    std::string trace;
    EXPECT_EQ(protocol_of(*r, &trace), 1);
    EXPECT_EQ(trace, "1");

    // Downstream: the engine reads what the client sent (the peek consumed nothing).
    char buf[8];
    // Index 0 is the downstream (client) side and index 1 the upstream (origin) side, the order
    // the engine reads them in.
    ASSERT_EQ(read(r->fds[0], buf, sizeof buf), 3);
    EXPECT_EQ(memcmp(buf, "\x16\x03\x01", 3), 0);
    ASSERT_EQ(write(r->fds[0], "down", 4), 4);
    ASSERT_EQ(read(client, buf, 4), 4);
    EXPECT_EQ(memcmp(buf, "down", 4), 0);

    // Upstream: connected to the origin.
    int o = accept(origin_, nullptr, nullptr);
    ASSERT_GE(o, 0);
    ASSERT_EQ(write(r->fds[1], "up", 2), 2);
    ASSERT_EQ(read(o, buf, 2), 2);
    EXPECT_EQ(memcmp(buf, "up", 2), 0);

    auto lines = output_lines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"event\":\"handover\""), std::string::npos) << lines[0];
    // "byte" because the client's bytes, not the timeout, decided the protocol.
    EXPECT_NE(lines[0].find("\"detected\":\"byte\""), std::string::npos) << lines[0];
    close(o);
    close(client);
}

TEST_F(SimulatorTest, SilentClientBecomesPlainAfterTheDetectionTimeout)
{
    // Neither client sends anything, so each is handed over as plain (protocol 0) only when the
    // detection timeout runs out; the 150 ms bound leaves slack below the 200 configured. Trace
    // ids start at 100 and follow connection order.
    start({"--trace-id-start", "100"});
    int a = tcp_connect(listen_);
    int b = tcp_connect(listen_);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    auto start = std::chrono::steady_clock::now();
    auto r1 = receive();
    auto r2 = receive();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    std::string t1, t2;
    EXPECT_EQ(protocol_of(*r1, &t1), 0);
    EXPECT_EQ(protocol_of(*r2, &t2), 0);
    EXPECT_EQ(t1, "100");
    EXPECT_EQ(t2, "101");
    close(a);
    close(b);
}

TEST_F(SimulatorTest, GivenProtocolAndExtraElementsNeedNoClientByte)
{
    // A given protocol skips waiting for a client byte. --bare keeps only protocol, policy id and
    // trace id, --tlv adds type 45, and --omit 16 drops the policy id, leaving three elements.
    start({"--protocol", "tls", "--bare", "--tlv", "45=text:AS123", "--omit", "16"});
    int a = tcp_connect(listen_);
    ASSERT_GE(a, 0);
    auto r = receive();
    ASSERT_EQ(r->fds.size(), 2u);
    // "MZ", 3 elements: protocol 1, trace id "1", source ASN "AS123".
    const unsigned char want[] = {'M', 'Z', 0, 3, 0, 10, 0, 5, 1, 0, 17, 0, 5, '1', 0, 45, 0, 9, 'A', 'S', '1', '2', '3'};
    EXPECT_EQ(r->payload, std::vector<unsigned char>(want, want + sizeof want));
    close(a);
}

TEST_F(SimulatorTest, RefusedOriginResetsTheClient)
{
    uint16_t port = 0;
    // The bound but never-listening socket makes the origin refuse connections while no other
    // socket can take the port.
    int dead = dead_port(port);
    ASSERT_GE(dead, 0);
    start({"--listen", "0=127.0.0.1:" + std::to_string(port), "--events"});
    // Listener 1 is the one added by this test; listener 0 keeps the default origin.
    int c = tcp_connect(sim_->listen_texts().at(1));
    ASSERT_GE(c, 0);
    char buf[4];
    ssize_t n = read(c, buf, sizeof buf);
    // The simulator resets the client instead of closing it, so the read fails with ECONNRESET
    // within the 3-second receive timeout.
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, ECONNRESET);
    auto lines = output_lines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"event\":\"flow_error\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("Connection refused"), std::string::npos) << lines[0];
    close(c);
    close(dead);
}

// The kernel queues only a few datagrams for a receiver that is not reading;
// flows then wait in order and go as soon as the engine reads again.
TEST_F(SimulatorTest, FullEngineQueueDelaysButKeepsEveryFlowInOrder)
{
    // With the protocol given, each of the 40 flows is handed over at once. The 300 ms sleep lets
    // them pile up against the engine's full queue before receive() drains them; trace ids 1 to 40
    // prove the order was kept.
    start({"--protocol", "plain"});
    const int n = 40;
    std::vector<int> clients;
    for (int i = 0; i < n; ++i) {
        int c = tcp_connect(listen_);
        ASSERT_GE(c, 0);
        clients.push_back(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < n; ++i) {
        auto r = receive();
        ASSERT_EQ(r->fds.size(), 2u) << "flow " << i;
        std::string trace;
        EXPECT_EQ(protocol_of(*r, &trace), 0);
        EXPECT_EQ(trace, std::to_string(i + 1));
    }
    for (int c : clients)
        close(c);
}

TEST_F(SimulatorTest, ReturnedMessagesArePrintedDecoded)
{
    start();
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = loopback(port_of(sim_->cmsg_text()));
    // "MZ", one element: type 25 with length 6 (4-byte header + "OK"). The second datagram has a
    // wrong magic and must produce a cmsg_error line.
    const unsigned char good[] = {'M', 'Z', 0, 1, 0, 25, 0, 6, 'O', 'K'};
    const unsigned char bad[] = {'X', 'Y', 0, 0};
    ASSERT_EQ(sendto(u, good, sizeof good, 0, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 10);
    ASSERT_EQ(sendto(u, bad, sizeof bad, 0, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 4);
    auto lines = output_lines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"event\":\"cmsg\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"wire\":\"4d5a0001001900064f4b\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("{\"type\":25,\"name\":\"VRX_CMSG_SSL_ERROR\",\"value\":\"OK\",\"hex\":\"4f4b\"}"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("\"event\":\"cmsg_error\""), std::string::npos) << lines[1];
    close(u);
}

// Port 0 gets a port from the system; closing the watchdog port (DOV going
// away) keeps it reserved, so the engine finds DOV again on the same port.
TEST(WatchdogServer, PortZeroIsKeptWhileClosed)
{
    // The event base is never run: the watchdog only needs it to exist, and connects complete in
    // the backlog. The inner scope destroys the watchdog before event_base_free().
    event_base *base = event_base_new();
    ASSERT_NE(base, nullptr);
    dovsim::endpoint bind;
    std::string error;
    ASSERT_EQ(dovsim::endpoint_parse("0", "127.0.0.1", bind, error), 0) << error;
    {
        dovsim::watchdog_server wd(base, bind, [](const char *, const std::string &) {});
        ASSERT_EQ(wd.start(), 0);
        std::string addr = wd.address();
        ASSERT_NE(addr, "127.0.0.1:0");
        int c = tcp_connect(addr); // completes in the backlog; no loop needed
        EXPECT_GE(c, 0);
        close(c);

        wd.stop();
        // While stopped, connects are refused, yet the port stays reserved, so a later start()
        // gets the same address.
        EXPECT_LT(tcp_connect(addr), 0) << "refused while closed";
        int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin = loopback(port_of(addr));
        EXPECT_NE(::bind(other, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0) << "nobody else may take it";
        close(other);

        ASSERT_EQ(wd.start(), 0);
        EXPECT_EQ(wd.address(), addr);
        c = tcp_connect(addr);
        EXPECT_GE(c, 0);
        close(c);
    }
    event_base_free(base);
}

TEST(Options, RejectsIncompleteCommandLines)
{
    // Each incomplete command line must give OPTIONS_ERROR, with an error text containing the
    // given part. For example, port 70000 exceeds 65535, and type 99 lies outside the 0–58 range
    // the TLV tests accept.
    struct {
        std::vector<std::string> args;
        const char *error_part;
    } cases[] = {
        {{"dovsim"}, "no --listen"},
        {{"dovsim", "--listen", "8080"}, "no origin"},
        {{"dovsim", "--listen", "8080", "--origin", "127.0.0.1"}, "HOST:PORT"},
        {{"dovsim", "--listen", "70000", "--origin", "127.0.0.1:1"}, "bad address"},
        {{"dovsim", "--listen", "1", "--origin", "127.0.0.1:1", "--protocol", "udp"}, "--protocol"},
        {{"dovsim", "--listen", "1", "--origin", "127.0.0.1:1", "--tlv", "99=u8:1"}, "--tlv"},
        {{"dovsim", "--listen", "1", "--origin", "127.0.0.1:1", "--detect-timeout", "0"}, "--detect-timeout"},
        {{"dovsim", "--listen", "1", "--origin", "127.0.0.1:1", "extra"}, "unexpected"},
        {{"dovsim", "--listen", "1", "--origin", "127.0.0.1:1", "--bogus"}, "unknown option"},
        {{"dovsim", "--listen"}, "needs a value"},
    };
    for (auto &c : cases) {
        dovsim::options opts;
        std::string error;
        EXPECT_EQ(parse(c.args, opts, error), dovsim::OPTIONS_ERROR) << c.error_part;
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    }
}

TEST(Options, ListenAddressesAndPerListenerOrigins)
{
    std::vector<std::string> args = {"dovsim", "-l", "[::1]:8443=127.0.0.1:443", "-l", "127.0.0.2:80",
                                     "-o", "127.0.0.1:8080", "-w", "2476", "--no-cmsg"};
    dovsim::options opts;
    std::string error;
    ASSERT_EQ(parse(args, opts, error), 0) << error;
    ASSERT_EQ(opts.listens.size(), 2u);
    EXPECT_EQ(opts.listens[0].bind.text, "[::1]:8443");
    EXPECT_TRUE(opts.listens[0].has_origin);
    EXPECT_EQ(opts.listens[0].origin.text, "127.0.0.1:443");
    EXPECT_EQ(opts.listens[1].bind.text, "127.0.0.2:80");
    EXPECT_FALSE(opts.listens[1].has_origin);
    EXPECT_TRUE(opts.watchdog_enabled);
    EXPECT_EQ(opts.watchdog_bind.text, "127.0.0.1:2476");
    EXPECT_FALSE(opts.cmsg_enabled);
}

} // namespace
