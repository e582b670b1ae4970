// What the netfilter-queue intake reads from a queued packet: the block the
// option points at, both ends' addresses by the block's direction, and the
// packet that goes on once the block is cut off.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "dov_v3_packet.h"

namespace {

using Bytes = std::vector<unsigned char>;

void put16(Bytes &b, size_t at, uint16_t v)
{
    b[at] = static_cast<unsigned char>(v >> 8);
    b[at + 1] = static_cast<unsigned char>(v);
}

Bytes element(uint16_t type, const Bytes &value)
{
    Bytes e(4);
    put16(e, 0, type);
    put16(e, 2, static_cast<uint16_t>(4 + value.size()));
    e.insert(e.end(), value.begin(), value.end());
    return e;
}

// Sequence numbers 1000 (client) and 2000 (server), direction dir.
Bytes control_block(uint8_t dir)
{
    Bytes b = {'M', 'Z', 0, 4};
    for (const Bytes &e : {element(0, {0, 0, 0x03, 0xe8}), element(1, {0, 0, 0x07, 0xd0}), element(10, {1}),
                           element(13, {dir})})
        b.insert(b.end(), e.begin(), e.end());
    return b;
}

// 10.0.0.1:40000 -> 10.0.0.2:443, an ACK whose options are NOP, NOP,
// 88/4/offset, end; payload: prefix, then block. Checksums are left zero.
Bytes ipv4_packet(const Bytes &prefix, const Bytes &block, uint16_t offset)
{
    Bytes p(20 + 28);
    p[0] = 0x45;
    p[8] = 64;
    p[9] = 6;
    const unsigned char src[] = {10, 0, 0, 1}, dst[] = {10, 0, 0, 2};
    memcpy(&p[12], src, 4);
    memcpy(&p[16], dst, 4);
    put16(p, 20, 40000);
    put16(p, 22, 443);
    p[32] = 7 << 4; // 28-byte header
    p[33] = 0x10;   // ACK
    put16(p, 34, 500);
    const unsigned char opts[] = {1, 1, 88, 4};
    memcpy(&p[40], opts, 4);
    put16(p, 44, offset);
    p.insert(p.end(), prefix.begin(), prefix.end());
    p.insert(p.end(), block.begin(), block.end());
    put16(p, 2, static_cast<uint16_t>(p.size()));
    return p;
}

std::string addr_text(const sockaddr_storage &a)
{
    char text[INET6_ADDRSTRLEN];
    const auto *in = reinterpret_cast<const sockaddr_in *>(&a);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
}

} // namespace

// cur_dir below 2: the packet's source is the client; otherwise its
// destination.
TEST(DovV3Packet, DirectionPicksTheClient)
{
    for (uint8_t dir : {0, 1, 2, 3}) {
        Bytes p = ipv4_packet({}, control_block(dir), 0);
        dov_v3_packet out;
        ASSERT_EQ(DOV_V3_PKT_OK, dov_v3_packet_inspect(p.data(), p.size(), &out, nullptr)) << int(dir);
        bool forward = dir < 2;
        EXPECT_EQ(forward ? "10.0.0.1:40000" : "10.0.0.2:443", addr_text(out.restore.client.addr));
        EXPECT_EQ(forward ? "10.0.0.2:443" : "10.0.0.1:40000", addr_text(out.restore.server.addr));
        EXPECT_EQ(1000u, out.restore.client.seq);
        EXPECT_EQ(2000u, out.restore.server.seq);
    }
}

// The block starts where the option says; what comes before it in the
// payload stays in the packet, the block goes, and the packet that is left
// parses with valid checksums.
TEST(DovV3Packet, StrippingLeavesThePrefixAndValidChecksums)
{
    const Bytes prefix = {'d', 'a', 't', 'a'};
    const Bytes blk = control_block(0);
    Bytes p = ipv4_packet(prefix, blk, static_cast<uint16_t>(prefix.size()));
    dov_v3_packet out;
    ASSERT_EQ(DOV_V3_PKT_OK, dov_v3_packet_inspect(p.data(), p.size(), &out, nullptr));
    EXPECT_EQ(Bytes(out.block, out.block + out.block_len), blk);

    int len = dov_v3_packet_strip_block(&out);
    ASSERT_EQ(static_cast<int>(p.size() - blk.size()), len);
    pkt_info again;
    ASSERT_EQ(0, vrx_pkt_parse(p.data(), static_cast<size_t>(len), &again));
    EXPECT_EQ(Bytes(again.payload, again.payload + again.payload_len), prefix);
    EXPECT_EQ(0, vrx_pkt_checksum_ip(again.ip_hdr, again.ip_hdr_len));
    in_addr src, dst;
    memcpy(&src, p.data() + 12, 4);
    memcpy(&dst, p.data() + 16, 4);
    EXPECT_EQ(0, vrx_pkt_checksum_tcp_v4(again.tcp_hdr, static_cast<size_t>(len) - 20, &src, &dst));
}

// Each check names what the packet broke; none of them reads past it (the
// packets are exact-size vectors under the sanitizers).
TEST(DovV3Packet, BadPacketsFailWithTheirReason)
{
    const Bytes blk = control_block(0);
    struct Case {
        const char *name;
        Bytes packet;
        dov_v3_packet_result expect;
    };
    Bytes no_room = ipv4_packet({}, blk, 0);
    no_room.resize(40);
    Bytes udp = ipv4_packet({}, blk, 0);
    udp[9] = 17;
    Bytes short_totlen = ipv4_packet({}, blk, 0);
    put16(short_totlen, 2, static_cast<uint16_t>(short_totlen.size() + 1));
    Bytes bad_option = ipv4_packet({}, blk, 0);
    bad_option[43] = 3; // 88 with a one-byte value
    Bytes bad_element = blk;
    bad_element[7] = 6; // element 0 with a 2-byte value
    const Case cases[] = {
        {"40 bytes", no_room, DOV_V3_PKT_TOO_SHORT},
        {"udp", udp, DOV_V3_PKT_NOT_TCP},
        {"total length past the capture", short_totlen, DOV_V3_PKT_TOTLEN},
        {"option value of one byte", bad_option, DOV_V3_PKT_NO_OPTION},
        {"offset at the payload's end", ipv4_packet({}, blk, static_cast<uint16_t>(blk.size())),
         DOV_V3_PKT_BLOCK_OFFSET},
        {"element 0 of 2 bytes", ipv4_packet({}, bad_element, 0), DOV_V3_PKT_BLOCK},
    };
    for (const Case &c : cases) {
        Bytes p = c.packet;
        const Bytes before = p;
        dov_v3_packet out;
        EXPECT_EQ(c.expect, dov_v3_packet_inspect(p.data(), p.size(), &out, nullptr)) << c.name;
        EXPECT_EQ(before, p) << c.name << ": the packet must go on unchanged";
    }
}
