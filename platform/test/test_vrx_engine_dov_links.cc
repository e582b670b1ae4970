// The two links back to DOV: returned control messages over UDP and the
// watchdog's TCP connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "sender_scm.h"
#include "vrx_stream.h"
#include "watchdog_dov.h"

using namespace vrx_test;

namespace {

// Tests the two links the engine keeps toward DOV: sender_scm, which sends serialized control
// messages as UDP datagrams to a configured port, and watchdog_dov, which holds a TCP connection
// to DOV and reconnects when it breaks. Each test binds a loopback socket to port 0 so the kernel
// picks a free port, reads that port back with getsockname, writes it into a profile in a
// temporary directory and builds the component from that profile. recv_dgram and wire_of give the
// bytes that did arrive and the bytes that were expected, for comparison.
int bound_socket(int type, uint16_t *port)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (struct sockaddr *)&sin, sizeof(sin));
    socklen_t len = sizeof(sin);
    getsockname(fd, (struct sockaddr *)&sin, &len);
    *port = ntohs(sin.sin_port);
    return fd;
}

// Returns an empty string both on timeout and on error, so "" means nothing arrived within
// timeout_ms.
std::string recv_dgram(int fd, int timeout_ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) {
        return "";
    }
    // 65536 bytes holds any UDP payload, so a datagram is never cut short.
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, (size_t)n) : "";
}

// Leaves m alive, so the same message can be sent after its expected form is taken; the result is
// trimmed to the n bytes actually written.
std::string wire_of(struct vrx_cmsg *m)
{
    std::string out(vrx_cmsg_serialize_size_get(m), '\0');
    uint16_t n = 0;
    vrx_cmsg_serialize(m, (unsigned char *)out.data(), (uint16_t)out.size(), &n);
    return out.substr(0, n);
}

TEST(SenderScm, SendsTheWireFormOrNothingWhenSwitchedOff)
{
    uint16_t port = 0;
    int udp = bound_socket(SOCK_DGRAM, &port);
    TempDir dir;
    // on.conf names the loopback address; off.conf sets send_switch = 0 with the same port.
    dir.write("on.conf", "[dov]\nip = 127.0.0.1\ncmsg_port = " + std::to_string(port) + "\n");
    dir.write("off.conf", "[dov]\nsend_switch = 0\ncmsg_port = " + std::to_string(port) + "\n");

    struct vrx_cmsg *m = make_cmsg(1);
    const char ok[] = "server-side closed";
    vrx_cmsg_set(m, VRX_CMSG_SSL_ERROR, ok, sizeof(ok) - 1);
    struct sender_scm *on = sender_scm_init(dir.file("on.conf").c_str(), "dov", test_logger());
    ASSERT_NE(nullptr, on);
    EXPECT_EQ(0, sender_scm_cmsg_send(on, m));
    EXPECT_EQ(wire_of(m), recv_dgram(udp, 2000));

    struct sender_scm *off = sender_scm_init(dir.file("off.conf").c_str(), "dov", test_logger());
    ASSERT_NE(nullptr, off);
    // Switched off, the send still returns 0; only the 100 ms wait shows that no datagram went
    // out.
    EXPECT_EQ(0, sender_scm_cmsg_send(off, m));
    EXPECT_EQ("", recv_dgram(udp, 100));

    send_scm_destroy(on);
    send_scm_destroy(off);
    vrx_cmsg_destroy(m);
    close(udp);
}

TEST(SenderScm, EndedStreamReturnsItsControlMessage)
{
    uint16_t port = 0;
    int udp = bound_socket(SOCK_DGRAM, &port);
    TempDir dir;
    dir.write("vrx.conf", "[dov]\ncmsg_port = " + std::to_string(port) + "\n");
    struct vrx_proxy *proxy = make_engine(1);
    // The engine's sender is replaced so that a stream ending sends its control message to this
    // test's UDP port.
    proxy->scm_sender = sender_scm_init(dir.file("vrx.conf").c_str(), "dov", proxy->logger);

    struct vrx_cmsg *m = make_cmsg(0, 0);
    const char trace[] = "1234567890";
    vrx_cmsg_set(m, VRX_CMSG_STREAM_TRACE_ID, trace, sizeof(trace) - 1);
    // The expected bytes are taken before the hand-over, after which the test no longer uses m.
    std::string expect = wire_of(m);
    Flow f = make_flow();
    ASSERT_EQ(0, vrx_proxy_fds_accept(proxy, f.down, f.up, m));
    ASSERT_TRUE(send_all(f.client, "q", 1));
    EXPECT_EQ("q", read_exact(f.server, 1));
    f.close_peers();
    // The datagram is awaited only after both peers have closed, since it is sent when the stream
    // ends.
    EXPECT_EQ(expect, recv_dgram(udp, 5000));
    close(udp);
}

TEST(WatchdogDov, ReconnectsEveryTwoSecondsWhileDovIsAway)
{
    uint16_t port = 0;
    int lfd = bound_socket(SOCK_STREAM, &port);
    ASSERT_EQ(0, listen(lfd, 4));
    TempDir dir;
    dir.write("vrx.conf", "[dov]\nwatchdog_switch = 1\nwatchdog_port = " + std::to_string(port) + "\n");
    struct watchdog_dov *w = watchdog_dov_create(nullptr, dir.file("vrx.conf").c_str(), test_logger());
    ASSERT_NE(nullptr, w);

    struct pollfd p = {lfd, POLLIN, 0};
    // The watchdog connects on its own after create; the first connection must arrive within 5 s.
    ASSERT_EQ(1, poll(&p, 1, 5000));
    int conn = accept(lfd, nullptr, nullptr);
    EXPECT_TRUE(wait_for([&] { return watchdog_dov_connected(w) == 1; }));

    // DOV goes away: the watchdog notices and tries again.
    close(conn);
    // Closing the accepted end breaks the link: the retry counter rises and connected drops to 0.
    EXPECT_TRUE(wait_for([&] { return watchdog_dov_retry_times(w) >= 1; }));
    EXPECT_EQ(0, watchdog_dov_connected(w));
    ASSERT_EQ(1, poll(&p, 1, 5000));
    conn = accept(lfd, nullptr, nullptr);
    // After the second accept the retry counter is back at 0.
    EXPECT_TRUE(wait_for([&] { return watchdog_dov_connected(w) == 1 && watchdog_dov_retry_times(w) == 0; }));

    std::string log = read_engine_log();
    EXPECT_NE(std::string::npos, log.find("DOV watchdog connection broken, DOV is shutdown."));
    EXPECT_NE(std::string::npos, log.find("DOV watchdog connection is established."));
    EXPECT_NE(std::string::npos, log.find("watchdog connecting(retry times: 1) to 127.0.0.1:" + std::to_string(port)));
    close(conn);
    close(lfd);
}

// A watchdog lives as long as the process, as in the engine.
struct watchdog_dov *g_watchdog_off = nullptr;

TEST(WatchdogDov, SwitchedOffOrBadAddress)
{
    TempDir dir;
    dir.write("off.conf", "[dov]\nwatchdog_switch = 0\n");
    dir.write("bad.conf", "[dov]\nwatchdog_switch = 1\nip = dov.example\n");
    // Kept in a global and never destroyed.
    g_watchdog_off = watchdog_dov_create(nullptr, dir.file("off.conf").c_str(), test_logger());
    EXPECT_NE(nullptr, g_watchdog_off);
    EXPECT_EQ(0, watchdog_dov_connected(g_watchdog_off));
    // A host name instead of a numeric address makes create return null.
    EXPECT_EQ(nullptr, watchdog_dov_create(nullptr, dir.file("bad.conf").c_str(), test_logger()));
}

} // namespace
