#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "handover.h"
#include "vrx_cmsg.h"

namespace {

std::string hex(const std::vector<unsigned char> &b)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s.push_back(d[c >> 4]);
        s.push_back(d[c & 15]);
    }
    return s;
}

TEST(CmsgBuild, BareMessageIsProtocolPolicyAndTraceId)
{
    dovsim::cmsg_template t;
    t.bare = true;
    t.policy_id = 7;
    std::vector<unsigned char> wire;
    ASSERT_EQ(dovsim::cmsg_build(t, 1, 12, wire), 0);
    // "MZ", 3 elements; protocol 1; policy 7 in host order; trace id "12".
    EXPECT_EQ(hex(wire), "4d5a0003"
                         "000a000501"
                         "0010000807000000"
                         "001100063132");
}

TEST(CmsgBuild, DefaultsExtrasAndOmissions)
{
    dovsim::cmsg_template t;
    std::vector<unsigned char> wire;
    ASSERT_EQ(dovsim::cmsg_build(t, 0, 1, wire), 0);
    vrx_cmsg *m = nullptr;
    ASSERT_EQ(vrx_cmsg_deserialize(wire.data(), static_cast<uint16_t>(wire.size()), &m), 0);
    // protocol, policy, trace, passthrough and 7 socket options per side.
    EXPECT_EQ(m->nr_tlvs, 3 + 1 + 14);
    int32_t v = -5;
    uint16_t n = 0;
    ASSERT_EQ(vrx_cmsg_get_value(m, VRX_CMSG_DOWNSTREAM_TCP_NODELAY, &v, sizeof v, &n), 0);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(vrx_cmsg_get_value(m, VRX_CMSG_UPSTREAM_TCP_USER_TIMEOUT, &v, sizeof v, &n), 0);
    EXPECT_EQ(v, 0);
    ASSERT_EQ(vrx_cmsg_get_value(m, VRX_CMSG_TCP_PASSTHROUGH, &v, sizeof v, &n), 0);
    EXPECT_EQ(v, 0);
    vrx_cmsg_destroy(m);

    // An extra element replaces a default one; omitted types go away even
    // when they were set explicitly.
    t.bare = true;
    t.extra.push_back({VRX_CMSG_PROTOCOL, {5}});
    t.extra.push_back({VRX_CMSG_SRC_ASN, {'A', 'S', '1'}});
    t.omit = {VRX_CMSG_POLICY_ID, VRX_CMSG_SRC_ASN};
    ASSERT_EQ(dovsim::cmsg_build(t, 0, 3, wire), 0);
    EXPECT_EQ(hex(wire), "4d5a0002"
                         "000a000505"
                         "0011000533");
}

// The engine reads the downstream descriptor first, then the upstream one;
// check that what arrives is exactly that pair and the payload.
TEST(HandoverSend, CarriesPayloadAndBothDescriptorsInOrder)
{
    int link[2], down[2], up[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, link), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, down), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, up), 0);
    const unsigned char payload[] = {'M', 'Z', 0, 0};
    int fds[2] = {down[0], up[0]};
    ASSERT_EQ(dovsim::handover_send(link[0], payload, sizeof payload, fds, 2), 0);

    unsigned char buf[4096];
    alignas(cmsghdr) unsigned char control[24];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(link[1], &msg, MSG_CMSG_CLOEXEC);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(memcmp(buf, payload, 4), 0);
    EXPECT_EQ(msg.msg_flags & MSG_CTRUNC, 0);
    cmsghdr *h = CMSG_FIRSTHDR(&msg);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->cmsg_len, 24u); // the engine checks this length for two descriptors
    int got[2];
    memcpy(got, CMSG_DATA(h), sizeof got);
    ASSERT_EQ(write(got[0], "d", 1), 1);
    ASSERT_EQ(write(got[1], "u", 1), 1);
    char c = 0;
    ASSERT_EQ(read(down[1], &c, 1), 1);
    EXPECT_EQ(c, 'd');
    ASSERT_EQ(read(up[1], &c, 1), 1);
    EXPECT_EQ(c, 'u');
    for (int fd : {link[0], link[1], down[0], down[1], up[0], up[1], got[0], got[1]})
        close(fd);
}

TEST(HandoverSend, ReportsMissingEngineSocket)
{
    EXPECT_EQ(dovsim::engine_socket_open("/nonexistent-dir/socket"), -ENOENT);
    EXPECT_EQ(dovsim::engine_socket_open(std::string(200, 'x')), -ENAMETOOLONG);
}

} // namespace

// The v1 record carries the record's own protocol numbers (1 plain, 2 TLS)
// and the policy id, host order.
TEST(RecordV1Build, MapsProtocolAndCarriesPolicyId)
{
    std::vector<unsigned char> wire;
    ASSERT_EQ(dovsim::record_v1_build(1, 0x01020304, wire), 0);
    EXPECT_EQ(hex(wire), "5a4d0200"
                         "0100040002000000"
                         "0200040004030201");
    ASSERT_EQ(dovsim::record_v1_build(0, 0, wire), 0);
    EXPECT_EQ(hex(wire).substr(16, 8), "01000000");
}
