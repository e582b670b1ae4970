// The DOV v1 intake with a real stream connection carrying records and
// SCM_RIGHTS descriptors: good hand-overs are relayed, even when a record
// arrives in pieces; a second DOV and a peer of another user are turned
// away; every bad record closes the DOV connection with its descriptors
// closed and counted, and the intake takes the next DOV.
#include <errno.h>
#include <poll.h>
#include <pwd.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acceptor_dov_v1.h"
#include "dov_v1_record.h"
#include "engine_test_util.h"
#include "intake_test_fixture.h"

using namespace vrx_test;

namespace {

std::string u16(uint16_t v) { return std::string((const char *)&v, 2); }
std::string u32(uint32_t v) { return std::string((const char *)&v, 4); }
std::string tlv(uint16_t type, const std::string &value) { return u16(type) + u16((uint16_t)value.size()) + value; }

std::string record(uint32_t protocol, uint32_t policy_id)
{
    unsigned char buf[64];
    size_t n = dov_v1_record_write(buf, sizeof(buf), protocol, policy_id);
    return std::string((const char *)buf, n);
}

int dov_connect(const std::string &path)
{
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
    if (connect(s, (struct sockaddr *)&sun, sizeof(sun)) < 0) {
        close(s);
        return -1;
    }
    return s;
}

// One sendmsg of `bytes` with `fds` in one SCM_RIGHTS header (none when empty).
bool dov_send(int s, const std::string &bytes, const std::vector<int> &fds = {})
{
    return send_with_rights(s, "", bytes, fds, fds.empty() ? std::vector<size_t>{} : std::vector<size_t>{fds.size()});
}

// True once the engine has closed the connection, within a bound: end of
// file, or a reset when it closed with bytes of ours unread.
bool closed_by_engine(int s, int timeout_ms = 5000)
{
    struct pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) {
        return false;
    }
    char c;
    ssize_t n = recv(s, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

class AcceptorV1 : public IntakeTest<struct acceptor_dov_v1, acceptor_dov_v1_create, acceptor_dov_v1_start,
                                     &vrx_proxy::dov_v1_acceptor> {
protected:
    static void SetUpTestSuite() { start_intake("dov.sock", "uxdomain"); }

    // Ends a served DOV connection and waits until the intake has let it go
    // (a disconnect counts a flow's two descriptors), so that the next DOV is
    // served and later counts start from a settled figure.
    void dov_close(int s)
    {
        int64_t err = stat(VRX_STAT_FD_RX_ERR);
        close(s);
        EXPECT_TRUE(wait_for([&] { return stat(VRX_STAT_FD_RX_ERR) == err + 2; }));
    }

    void SetUp() override
    {
        ASSERT_NE(nullptr, intake());
        IntakeTest::SetUp();
    }

    // Hands one plain flow over `s` (the record split at `split` when given)
    // and checks it is relayed.
    void relay_one(int s, const std::string &text, size_t split = 0)
    {
        Flow f = make_flow();
        std::string r = record(DOV_V1_PROTOCOL_TCP, 3);
        if (split == 0) {
            ASSERT_TRUE(dov_send(s, r, {f.down, f.up}));
        } else {
            ASSERT_TRUE(dov_send(s, r.substr(0, split), {f.down, f.up}));
            ASSERT_TRUE(dov_send(s, r.substr(split)));
        }
        close(f.down);
        close(f.up);
        ASSERT_TRUE(send_all(f.client, text.data(), text.size()));
        EXPECT_EQ(text, read_exact(f.server, text.size()));
        f.close_peers();
    }
};


TEST_F(AcceptorV1, SocketIsOwnerOnly)
{
    struct stat st;
    ASSERT_EQ(0, ::stat(path_.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

// Records arrive whole, cut inside the header, inside a value, and several
// on one connection; a clean disconnect still counts a flow's two.
TEST_F(AcceptorV1, RecordsAreAssembledAndRelayed)
{
    int64_t rx = stat(VRX_STAT_FD_RX);
    int64_t err = stat(VRX_STAT_FD_RX_ERR);
    int s = dov_connect(path_);
    ASSERT_GE(s, 0);
    relay_one(s, "whole");
    relay_one(s, "in the header", 3);
    relay_one(s, "in a value", 14);
    EXPECT_EQ(rx + 6, stat(VRX_STAT_FD_RX));
    EXPECT_EQ(err, stat(VRX_STAT_FD_RX_ERR));
    dov_close(s);
}

TEST_F(AcceptorV1, SecondDovIsRefusedWhileTheFirstIsServed)
{
    int first = dov_connect(path_);
    ASSERT_GE(first, 0);
    relay_one(first, "first");
    int second = dov_connect(path_);
    ASSERT_GE(second, 0);
    EXPECT_TRUE(closed_by_engine(second));
    close(second);
    relay_one(first, "still first");
    dov_close(first);
    // Once the first is gone, the next DOV is served.
    int third = dov_connect(path_);
    ASSERT_GE(third, 0);
    relay_one(third, "third");
    dov_close(third);
}

struct BadCase {
    const char *name;
    std::string bytes;
    size_t nr_fds;
    bool hang_up; // the peer closes its end after sending
    int64_t err;  // added to fd_rx_err
};

class AcceptorV1Bad : public AcceptorV1, public ::testing::WithParamInterface<BadCase> {};

TEST_P(AcceptorV1Bad, ConnectionClosedWithEveryDescriptor)
{
    const BadCase &c = GetParam();
    int64_t rx = stat(VRX_STAT_FD_RX);
    int64_t err = stat(VRX_STAT_FD_RX_ERR);
    int fds_before = count_open_fds();

    int s = dov_connect(path_);
    ASSERT_GE(s, 0);
    // Each handed descriptor is one end of a pair whose other end is kept:
    // the kept end sees end of file once the engine closed its copy.
    std::vector<int> handed, kept;
    for (size_t i = 0; i < c.nr_fds; i++) {
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        handed.push_back(sv[0]);
        kept.push_back(sv[1]);
    }
    ASSERT_TRUE(dov_send(s, c.bytes, handed));
    for (int fd : handed) {
        close(fd);
    }
    if (c.hang_up) {
        close(s);
    } else {
        EXPECT_TRUE(closed_by_engine(s));
        close(s);
    }
    for (int fd : kept) {
        EXPECT_TRUE(closed_by_engine(fd));
        close(fd);
    }
    EXPECT_TRUE(wait_for([&] { return stat(VRX_STAT_FD_RX_ERR) == err + c.err; }))
        << stat(VRX_STAT_FD_RX_ERR) - err << " counted";
    EXPECT_TRUE(wait_for([&] { return count_open_fds() == fds_before; }))
        << count_open_fds() << " descriptors open, " << fds_before << " before";
    EXPECT_EQ(rx, stat(VRX_STAT_FD_RX));

    // The intake takes the next DOV.
    int next = dov_connect(path_);
    ASSERT_GE(next, 0);
    relay_one(next, "next");
    dov_close(next);
}

const std::string kGood = record(DOV_V1_PROTOCOL_TLS, 9);

INSTANTIATE_TEST_SUITE_P(
    Inputs, AcceptorV1Bad,
    ::testing::Values(
        BadCase{"wrong_magic", u16(0x1234) + kGood.substr(2), 2, false, 2},
        BadCase{"protocol_value_too_short", u16(DOV_V1_MAGIC) + u16(1) + tlv(1, "\x02"), 2, false, 2},
        BadCase{"policy_id_value_too_long", u16(DOV_V1_MAGIC) + u16(1) + tlv(2, u32(1) + "xy"), 2, false, 2},
        BadCase{"record_longer_than_the_buffer", u16(DOV_V1_MAGIC) + u16(1) + tlv(9, std::string(600, 'v')), 2, false,
                2},
        BadCase{"one_descriptor", kGood, 1, false, 1},
        BadCase{"three_descriptors", kGood, 3, false, 3},
        BadCase{"record_without_descriptors", kGood, 0, false, 2},
        BadCase{"hang_up_inside_the_header", kGood.substr(0, 3), 2, true, 2},
        BadCase{"hang_up_inside_a_value", kGood.substr(0, 10), 2, true, 2}),
    [](const auto &info) { return std::string(info.param.name); });

// Only root and the engine's own user may be DOV. Were the socket file ever
// opened to others, a process of another user is still turned away: it
// cannot have flows relayed and intercepted.
TEST_F(AcceptorV1, PeerOfAnotherUserIsRefused)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a peer as another user";
    }
    struct passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nullptr, nobody);
    ASSERT_EQ(0, chmod(path_.c_str(), 0666));
    ASSERT_EQ(0, chmod(dir_->path().c_str(), 0711));
    int64_t rx = stat(VRX_STAT_FD_RX);

    // Everything the child needs is made before the fork: other threads may
    // hold allocator locks at that instant.
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    union {
        struct cmsghdr align;
        unsigned char buf[CMSG_SPACE(2 * sizeof(int))];
    } control;
    struct iovec iov = {(void *)kGood.data(), kGood.size()};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof(control.buf);
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(2 * sizeof(int));
    memcpy(CMSG_DATA(c), sv, sizeof(sv));
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path_.c_str());

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) {
            _exit(2);
        }
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        if (s < 0 || connect(s, (struct sockaddr *)&sun, sizeof(sun)) < 0) {
            _exit(3);
        }
        sendmsg(s, &msg, MSG_NOSIGNAL);
        _exit(closed_by_engine(s) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    chmod(path_.c_str(), 0600);
    chmod(dir_->path().c_str(), 0700);
    close(sv[0]);
    close(sv[1]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the peer was not turned away";
    EXPECT_EQ(rx, stat(VRX_STAT_FD_RX));
    EXPECT_NE(std::string::npos, read_engine_log().find("is neither root nor the engine's user"));

    int s = dov_connect(path_);
    ASSERT_GE(s, 0);
    relay_one(s, "root is served");
    dov_close(s);
}

} // namespace
