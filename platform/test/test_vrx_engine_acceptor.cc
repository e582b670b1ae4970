// The DOV v2 intake with real SCM_RIGHTS datagrams: a good hand-over is
// relayed; every bad one is refused with its descriptors closed and counted,
// and the intake keeps serving.
#include <errno.h>
#include <string.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acceptor_dov_v2.h"
#include "engine_test_util.h"
#include "intake_test_fixture.h"

using namespace vrx_test;

namespace {

std::string wire(struct vrx_cmsg *m)
{
    std::string out(vrx_cmsg_serialize_size_get(m), '\0');
    uint16_t n = 0;
    vrx_cmsg_serialize(m, (unsigned char *)out.data(), (uint16_t)out.size(), &n);
    vrx_cmsg_destroy(m);
    out.resize(n);
    return out;
}

// One datagram to the intake: the payload, and the descriptors split into
// SCM_RIGHTS headers of the given sizes. With `sender` the sending socket is
// kept open and handed back: what it sent counts in its output queue until
// the intake has received it.
bool send_dgram(const std::string &path, const std::string &payload, const std::vector<int> &fds,
                const std::vector<size_t> &headers, int *sender = nullptr)
{
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool ok = send_with_rights(s, path, payload, fds, headers);
    if (sender != nullptr) {
        *sender = s;
    } else {
        close(s);
    }
    return ok;
}

class AcceptorV2 : public IntakeTest<struct acceptor_dov_v2, acceptor_dov_v2_create, acceptor_dov_v2_start,
                                     &vrx_proxy::dov_v2_acceptor> {
protected:
    static void SetUpTestSuite() { start_intake("scm.sock", "scm_socket_file"); }
};

TEST_F(AcceptorV2, SocketIsOwnerOnly)
{
    ASSERT_NE(nullptr, proxy_->dov_v2_acceptor);
    struct stat st;
    ASSERT_EQ(0, ::stat(path_.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(AcceptorV2, GoodHandOverIsRelayed)
{
    int64_t rx_before = stat(VRX_STAT_FD_RX);
    Flow f = make_flow();
    ASSERT_TRUE(send_dgram(path_, wire(make_cmsg(0)), {f.down, f.up}, {2}));
    close(f.down);
    close(f.up);
    ASSERT_TRUE(send_all(f.client, "over the engine", 15));
    EXPECT_EQ("over the engine", read_exact(f.server, 15));
    EXPECT_EQ(rx_before + 2, stat(VRX_STAT_FD_RX));
    f.close_peers();
}

// Start-up creates the intake early but lets it receive only once every
// part a flow meets is in place: a hand-over made in between waits in the
// socket, untouched, and is served once the intake starts.
TEST_F(AcceptorV2, HandOverWaitsInTheSocketUntilTheIntakeStarts)
{
    TempDir dir;
    std::string path = dir.file("late.sock");
    dir.write("vrx.conf", "[dov]\nscm_socket_file = " + path + "\n");
    struct acceptor_dov_v2 *late = acceptor_dov_v2_create(proxy_, dir.file("vrx.conf").c_str(), proxy_->logger);
    ASSERT_NE(nullptr, late);

    int64_t rx_before = stat(VRX_STAT_FD_RX);
    Flow f = make_flow();
    int sender = -1;
    ASSERT_TRUE(send_dgram(path, wire(make_cmsg(0)), {f.down, f.up}, {2}, &sender));
    close(f.down);
    close(f.up);
    int queued = 0;
    ASSERT_EQ(0, ioctl(sender, SIOCOUTQ, &queued));
    EXPECT_GT(queued, 0) << "the hand-over was received before the intake started";
    EXPECT_EQ(rx_before, stat(VRX_STAT_FD_RX));

    ASSERT_EQ(0, acceptor_dov_v2_start(late));
    ASSERT_TRUE(send_all(f.client, "after the start", 15));
    EXPECT_EQ("after the start", read_exact(f.server, 15));
    EXPECT_EQ(rx_before + 2, stat(VRX_STAT_FD_RX));
    close(sender);
    f.close_peers();
}

struct BadCase {
    const char *name;
    std::string payload;
    size_t nr_fds;
    std::vector<size_t> headers;
    int64_t rx;  // added to fd_rx
    int64_t err; // added to fd_rx_err
};

class AcceptorV2Bad : public AcceptorV2, public ::testing::WithParamInterface<BadCase> {};

TEST_P(AcceptorV2Bad, RefusedWithEveryDescriptorClosed)
{
    const BadCase &c = GetParam();
    int64_t rx_before = stat(VRX_STAT_FD_RX);
    int64_t err_before = stat(VRX_STAT_FD_RX_ERR);
    int fds_before = count_open_fds();

    std::vector<int> fds;
    for (size_t i = 0; i < c.nr_fds; i += 2) {
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        fds.push_back(sv[0]);
        fds.push_back(sv[1]);
    }
    fds.resize(c.nr_fds == 0 ? 0 : fds.size());
    ASSERT_TRUE(send_dgram(path_, c.payload, std::vector<int>(fds.begin(), fds.begin() + c.nr_fds), c.headers));
    for (int fd : fds) {
        close(fd);
    }
    EXPECT_TRUE(wait_for([&] { return stat(VRX_STAT_FD_RX_ERR) == err_before + c.err; }));
    EXPECT_TRUE(wait_for([&] { return count_open_fds() == fds_before; }))
        << count_open_fds() << " descriptors open, " << fds_before << " before";
    EXPECT_EQ(rx_before + c.rx, stat(VRX_STAT_FD_RX));

    // The intake goes on serving.
    Flow f = make_flow();
    ASSERT_TRUE(send_dgram(path_, wire(make_cmsg(0)), {f.down, f.up}, {2}));
    close(f.down);
    close(f.up);
    ASSERT_TRUE(send_all(f.client, "alive", 5));
    EXPECT_EQ("alive", read_exact(f.server, 5));
    f.close_peers();
}

std::string cmsg_without_protocol()
{
    struct vrx_cmsg *m = vrx_cmsg_init();
    uint32_t policy = 1;
    vrx_cmsg_set(m, VRX_CMSG_POLICY_ID, &policy, sizeof(policy));
    return wire(m);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, AcceptorV2Bad,
    ::testing::Values(BadCase{"not_a_control_message", "hello", 2, {2}, 0, 2},
                      BadCase{"no_protocol", cmsg_without_protocol(), 2, {2}, 2, 2},
                      BadCase{"unknown_protocol", wire(make_cmsg(7)), 2, {2}, 2, 2},
                      BadCase{"one_descriptor", wire(make_cmsg(0)), 1, {1}, 0, 1},
                      BadCase{"three_descriptors", wire(make_cmsg(0)), 3, {3}, 0, 3},
                      BadCase{"empty_datagram", "", 0, {}, 0, 0},
                      BadCase{"empty_datagram_with_descriptors", "", 2, {2}, 0, 2},
                      BadCase{"payload_above_4096_bytes", std::string("MZ\0\0", 4) + std::string(5000, 'x'), 2, {2}, 0, 2},
                      BadCase{"no_descriptor", wire(make_cmsg(0)), 0, {}, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
