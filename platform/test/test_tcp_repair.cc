// TCP repair against the kernel: a real loopback connection is opened, its
// client end is read out in repair mode and silently dropped, and a socket
// recreated from those numbers must carry the connection on, both ways.
// The whole binary moves into a network namespace of its own first, so the
// connections and addresses it uses touch nothing else on the machine.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>

#include "tcp_repair.h"

namespace {

// Empty when the namespace and TCP repair are usable, else why not.
std::string g_unavailable;

void bring_loopback_up()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr = {};
    strcpy(ifr.ifr_name, "lo");
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) {
        g_unavailable = std::string("cannot read lo flags: ") + strerror(errno);
    } else {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        if (ioctl(fd, SIOCSIFFLAGS, &ifr) < 0)
            g_unavailable = std::string("cannot bring lo up: ") + strerror(errno);
    }
    if (fd >= 0)
        close(fd);
}

class TcpRepair : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (unshare(CLONE_NEWNET) != 0) {
            g_unavailable = std::string("no network namespace (unshare: ") + strerror(errno) + ")";
            return;
        }
        bring_loopback_up();
        if (!g_unavailable.empty())
            return;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        if (setsockopt(fd, IPPROTO_TCP, TCP_REPAIR, &on, sizeof(on)) != 0)
            g_unavailable = std::string("TCP repair not permitted: ") + strerror(errno);
        close(fd);
    }

    void SetUp() override
    {
        if (!g_unavailable.empty())
            GTEST_SKIP() << g_unavailable;
    }
};

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// A connection on loopback: the client end (to be replaced) and the server end.
struct Connection {
    Fd client, server;
    sockaddr_storage client_addr = {}, server_addr = {};
};

void open_connection(int family, Connection *c)
{
    Fd listener(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(listener.fd, 0);
    sockaddr_storage addr = {};
    socklen_t len;
    if (family == AF_INET) {
        auto *in = reinterpret_cast<sockaddr_in *>(&addr);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(*in);
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&addr);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        len = sizeof(*in6);
    }
    ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr *>(&addr), len), 0) << strerror(errno);
    ASSERT_EQ(listen(listener.fd, 4), 0);
    ASSERT_EQ(getsockname(listener.fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    c->client.fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(c->client.fd, reinterpret_cast<sockaddr *>(&addr), len), 0) << strerror(errno);
    c->server.fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(c->server.fd, 0);
    socklen_t alen = sizeof(c->client_addr);
    ASSERT_EQ(getsockname(c->client.fd, reinterpret_cast<sockaddr *>(&c->client_addr), &alen), 0);
    alen = sizeof(c->server_addr);
    ASSERT_EQ(getpeername(c->client.fd, reinterpret_cast<sockaddr *>(&c->server_addr), &alen), 0);
}

// Sends `text` on one socket and reads it whole on the other, with a bound.
std::string relay(int from, int to, const std::string &text)
{
    if (send(from, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
        return std::string("send: ") + strerror(errno);
    std::string got;
    while (got.size() < text.size()) {
        pollfd p = {to, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            return "nothing arrived within 10 s";
        char buf[256];
        ssize_t n = recv(to, buf, sizeof(buf), 0);
        if (n <= 0)
            return std::string("recv: ") + (n == 0 ? "closed" : strerror(errno));
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

int get_int(int fd, int name)
{
    int v = -1;
    socklen_t len = sizeof(v);
    getsockopt(fd, IPPROTO_TCP, name, &v, &len);
    return v;
}

uint32_t queue_seq(int fd, int queue)
{
    setsockopt(fd, IPPROTO_TCP, TCP_REPAIR_QUEUE, &queue, sizeof(queue));
    return static_cast<uint32_t>(get_int(fd, TCP_QUEUE_SEQ));
}

// Reads the client end out in repair mode, then closes it: a socket closed
// in repair mode goes away without a FIN or RST, so the server end still
// sees an open connection.
void take_over_client(Connection *c, tcp_restore_endpoint *client, tcp_restore_endpoint *server)
{
    int on = 1;
    ASSERT_EQ(setsockopt(c->client.fd, IPPROTO_TCP, TCP_REPAIR, &on, sizeof(on)), 0) << strerror(errno);
    tcp_repair_window w = {};
    socklen_t len = sizeof(w);
    ASSERT_EQ(getsockopt(c->client.fd, IPPROTO_TCP, TCP_REPAIR_WINDOW, &w, &len), 0) << strerror(errno);
    tcp_info ti = {};
    len = sizeof(ti);
    ASSERT_EQ(getsockopt(c->client.fd, IPPROTO_TCP, TCP_INFO, &ti, &len), 0);

    *client = {};
    *server = {};
    client->addr = c->client_addr;
    server->addr = c->server_addr;
    client->seq = server->ack = queue_seq(c->client.fd, TCP_SEND_QUEUE);
    client->ack = server->seq = queue_seq(c->client.fd, TCP_RECV_QUEUE);
    client->window = static_cast<uint16_t>(std::min<uint32_t>(w.rcv_wnd, 0xffff));
    server->window = static_cast<uint16_t>(std::min<uint32_t>(w.snd_wnd, 0xffff));
    client->wscale = ti.tcpi_rcv_wscale;
    server->wscale = ti.tcpi_snd_wscale;
    client->wscale_perm = server->wscale_perm = (ti.tcpi_options & TCPI_OPT_WSCALE) ? 1 : 0;
    client->sack = server->sack = (ti.tcpi_options & TCPI_OPT_SACK) ? 1 : 0;
    close(c->client.fd);
    c->client.fd = -1;
}

struct OptionCase {
    const char *name;
    bool client_sack, server_sack;
    bool client_wscale, server_wscale;
};

class TcpRepairFlow : public TcpRepair,
                      public ::testing::WithParamInterface<std::tuple<int, OptionCase>> {};

TEST_P(TcpRepairFlow, RecreatedSocketCarriesTheConnectionBothWays)
{
    auto [family, oc] = GetParam();
    Connection c;
    ASSERT_NO_FATAL_FAILURE(open_connection(family, &c));
    // Some bytes first, so the sequence numbers are past the handshake.
    ASSERT_EQ(relay(c.client.fd, c.server.fd, "before"), "before");
    ASSERT_EQ(relay(c.server.fd, c.client.fd, "reply"), "reply");

    tcp_restore_endpoint client, server;
    ASSERT_NO_FATAL_FAILURE(take_over_client(&c, &client, &server));
    ASSERT_TRUE(client.sack && client.wscale_perm) << "loopback negotiates SACK and window scaling";
    client.mss = 1460;
    server.mss = 1400;
    client.sack = oc.client_sack;
    server.sack = oc.server_sack;
    client.wscale_perm = oc.client_wscale;
    server.wscale_perm = oc.server_wscale;

    Fd repaired(vrx_tcp_restore_fd_create(&client, &server, nullptr));
    ASSERT_GE(repaired.fd, 0) << strerror(errno);

    tcp_info ti = {};
    socklen_t len = sizeof(ti);
    ASSERT_EQ(getsockopt(repaired.fd, IPPROTO_TCP, TCP_INFO, &ti, &len), 0);
    EXPECT_EQ(ti.tcpi_state, TCP_ESTABLISHED);
    // Segments are sized by the agreed MSS from the start, not by the 536
    // bytes of a socket that never saw a handshake (12 bytes less when the
    // host turns timestamps on, as it keeps room for them).
    EXPECT_GE(ti.tcpi_snd_mss, 1400u - 12u);
    EXPECT_LE(ti.tcpi_snd_mss, 1400u);
    EXPECT_EQ((ti.tcpi_options & TCPI_OPT_SACK) != 0, oc.client_sack && oc.server_sack);
    bool wscale = oc.client_wscale && oc.server_wscale;
    EXPECT_EQ((ti.tcpi_options & TCPI_OPT_WSCALE) != 0, wscale);
    if (wscale) {
        EXPECT_EQ(ti.tcpi_rcv_wscale, client.wscale);
        EXPECT_EQ(ti.tcpi_snd_wscale, server.wscale);
    }

    // The server end never noticed: it takes the repaired socket's bytes as
    // the continuation of the stream, and the repaired socket takes its.
    EXPECT_EQ(relay(repaired.fd, c.server.fd, "ping from the repaired end"), "ping from the repaired end");
    EXPECT_EQ(relay(c.server.fd, repaired.fd, "pong from the server"), "pong from the server");
    tcp_info after = {};
    len = sizeof(after);
    ASSERT_EQ(getsockopt(repaired.fd, IPPROTO_TCP, TCP_INFO, &after, &len), 0);
    EXPECT_EQ(after.tcpi_state, TCP_ESTABLISHED);
    EXPECT_EQ(after.tcpi_retransmits, 0);

    // The segment size clamp is the smaller of both ends' MSS (in repair
    // mode the kernel reports the clamp itself rather than the current size,
    // which also depends on the window and the options in use).
    int on = 1;
    ASSERT_EQ(setsockopt(repaired.fd, IPPROTO_TCP, TCP_REPAIR, &on, sizeof(on)), 0);
    EXPECT_EQ(get_int(repaired.fd, TCP_MAXSEG), 1400);
}

const OptionCase OPTION_CASES[] = {
    {"both_sack_both_wscale", true, true, true, true},
    {"sack_client_only", true, false, true, true},
    {"wscale_server_only", true, true, false, true},
};

INSTANTIATE_TEST_SUITE_P(Families, TcpRepairFlow,
                         ::testing::Combine(::testing::Values(AF_INET, AF_INET6), ::testing::ValuesIn(OPTION_CASES)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param) == AF_INET ? "v4_" : "v6_") +
                                    std::get<1>(info.param).name;
                         });

TEST_F(TcpRepair, AddressFamiliesAreChecked)
{
    tcp_restore_endpoint local = {}, remote = {};
    local.addr.ss_family = AF_UNIX;
    remote.addr.ss_family = AF_INET;
    errno = 0;
    EXPECT_EQ(vrx_tcp_restore_fd_create(&local, &remote, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);

    local.addr.ss_family = AF_INET6; // an IPv6 end talking to an IPv4 one
    errno = 0;
    EXPECT_EQ(vrx_tcp_restore_fd_create(&local, &remote, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

// A step the kernel refuses closes the socket it made and reports the
// kernel's error: here a window whose peer sequence number lies far beyond
// what this end has received plus its window.
TEST_F(TcpRepair, KernelRefusalClosesTheSocket)
{
    Connection c;
    ASSERT_NO_FATAL_FAILURE(open_connection(AF_INET, &c));
    tcp_restore_endpoint client, server;
    ASSERT_NO_FATAL_FAILURE(take_over_client(&c, &client, &server));
    client.mss = server.mss = 1460;
    server.seq = client.ack + 1000000;
    client.window = 10;

    int before = dup(0);
    close(before);
    errno = 0;
    EXPECT_EQ(vrx_tcp_restore_fd_create(&client, &server, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    int next = dup(0);
    EXPECT_EQ(next, before) << "the failed socket's descriptor was not released";
    close(next);
}

} // namespace
