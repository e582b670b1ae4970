// Packet helpers of the netfilter-queue intake against packets captured on a
// loopback (checksums filled in, as a NIC without offload would send them).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "packet_parse.h"
#include "tcp_repair.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Turns a hex string into bytes, two characters per byte; a trailing odd character is dropped
// because the loop needs both digits of a pair.
Bytes hex(const std::string &s)
{
    Bytes out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

// SYN with MSS 65495, SACK permitted, timestamps and window scale 10.
const char *V4_SYN = "4500003c6e0d40004006ceac7f0000017f000001d2a6c6e726d66fbf00000000a002ffd7efae00000204ffd70402080a"
                     "9bb1947a000000000103030a";
// "hello" behind NOP, NOP, timestamps.
const char *V4_DATA = "450000396e0f40004006cead7f0000017f000001d2a6c6e726d66fc0bde7ff8580180040174400000101080a9bb1947a"
                      "52b7ace168656c6c6f";
// The same with the last two payload bytes cut off.
const char *V4_DATA_CUT = "450000376e0f40004006ceaf7f0000017f000001d2a6c6e726d66fc0bde7ff858018004086b200000101080a9bb1"
                          "947a52b7ace168656c";
// The IPv6 captures carry no comments of their own; the good cases below expect a 40-byte fixed
// header, a 40-byte TCP header for the SYN and 32 bytes plus "hello" for the data packet.
const char *V6_SYN = "6004f193002806400000000000000000000000000000000100000000000000000000000000000001880cce0318647f2b"
                     "00000000a002ffc4452600000204ffc40402080a743da722000000000103030a";
const char *V6_DATA = "6004f193002506400000000000000000000000000000000100000000000000000000000000000001880cce0318647f2c"
                      "4b9deb2180180040578a00000101080a743da722c147da0a68656c6c6f";
const char *V6_DATA_CUT = "6004f193002306400000000000000000000000000000000100000000000000000000000000000001880cce0318647f"
                          "2c4b9deb2180180040c6f800000101080a743da722c147da0a68656c";

// V6_DATA with hop-by-hop (8), destination options (8) and an authentication
// header (24 bytes: length field 4) between the fixed header and TCP. The
// TCP checksum does not cover them, so it stays valid.
Bytes v6_with_extension_headers()
{
    // Splices 40 bytes of extension headers in at offset 40, right after the fixed header, so
    // ip_hdr_len becomes 40 + 8 + 8 + 24 = 80.
    Bytes p = hex(V6_DATA);
    // Each 8-byte header is next-header, length 0 (meaning 8 bytes), then one PadN option of type
    // 1 and length 4, whose 2 + 4 bytes fill the rest.
    Bytes ext = {60, 0, 1, 4, 0, 0, 0, 0,  // hop-by-hop -> destination options, PadN
                 51, 0, 1, 4, 0, 0, 0, 0}; // destination options -> AH, PadN
    Bytes ah(24, 0);
    ah[0] = 6; // -> TCP
    ah[1] = 4; // (4 + 2) * 4 bytes
    ext.insert(ext.end(), ah.begin(), ah.end());
    p.insert(p.begin() + 40, ext.begin(), ext.end());
    // Byte 6 is the fixed header's next-header field; 0 makes hop-by-hop the first header of the
    // chain.
    p[6] = 0;
    // Bytes 4 and 5 hold the payload length, which must grow by the 40 inserted bytes: 37 (32 TCP
    // + 5 payload) becomes 77.
    uint16_t plen = static_cast<uint16_t>((p[4] << 8 | p[5]) + ext.size());
    p[4] = static_cast<unsigned char>(plen >> 8);
    p[5] = static_cast<unsigned char>(plen);
    return p;
}

uint16_t load16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Recomputes both checksums from the parsed packet and compares them with
// the ones it carries.
void expect_checksums_valid(const pkt_info &info)
{
    // The segment runs from the TCP header to the IP total length, so capture padding past the
    // total is left out of the sum.
    Bytes tcp(info.tcp_hdr, info.ip_hdr + info.ip_totlen);
    uint16_t carried = load16(tcp.data() + 16);
    // Checksum fields are zeroed before recomputing, as the algorithm requires; the TCP one is at
    // segment offset 16 and the IPv4 header one at offset 10.
    tcp[16] = tcp[17] = 0;
    if (info.ip_version == VRX_PKT_IPV4) {
        Bytes ip(info.ip_hdr, info.ip_hdr + info.ip_hdr_len);
        uint16_t ip_carried = load16(ip.data() + 10);
        ip[10] = ip[11] = 0;
        EXPECT_EQ(vrx_pkt_checksum_ip(ip.data(), ip.size()), ip_carried);
        in_addr src, dst;
        // IPv4 source and destination sit at header offsets 12 and 16, and IPv6 ones at 8 and 24;
        // the TCP pseudo-header needs them.
        memcpy(&src, info.ip_hdr + 12, 4);
        memcpy(&dst, info.ip_hdr + 16, 4);
        EXPECT_EQ(vrx_pkt_checksum_tcp_v4(tcp.data(), tcp.size(), &src, &dst), carried);
    } else {
        in6_addr src, dst;
        memcpy(&src, info.ip_hdr + 8, 16);
        memcpy(&dst, info.ip_hdr + 24, 16);
        EXPECT_EQ(vrx_pkt_checksum_tcp_v6(tcp.data(), tcp.size(), &src, &dst), carried);
    }
}

// Expected layout of a packet that must parse: lengths in bytes, and the payload of every data
// case is "hello".
struct GoodCase {
    const char *name;
    Bytes packet;
    uint8_t version;
    uint16_t ip_hdr_len, tcp_hdr_len, payload_len;
};

std::vector<GoodCase> good_cases()
{
    return {
        {"v4_syn", hex(V4_SYN), VRX_PKT_IPV4, 20, 40, 0},
        {"v4_data", hex(V4_DATA), VRX_PKT_IPV4, 20, 32, 5},
        {"v6_syn", hex(V6_SYN), VRX_PKT_IPV6, 40, 40, 0},
        {"v6_data", hex(V6_DATA), VRX_PKT_IPV6, 40, 32, 5},
        {"v6_ext_headers", v6_with_extension_headers(), VRX_PKT_IPV6, 80, 32, 5},
    };
}

TEST(PacketParse, RealPacketsParseWithValidChecksums)
{
    for (GoodCase &c : good_cases()) {
        SCOPED_TRACE(c.name);
        pkt_info info;
        ASSERT_EQ(vrx_pkt_parse(c.packet.data(), c.packet.size(), &info), 0);
        EXPECT_EQ(info.parse_error, 0);
        EXPECT_EQ(info.ip_version, c.version);
        EXPECT_EQ(info.ip_hdr_len, c.ip_hdr_len);
        EXPECT_EQ(info.ip_totlen, c.packet.size());
        // The TCP header must start right after all IP headers, extension headers included, and
        // point into the caller's buffer.
        EXPECT_EQ(info.tcp_hdr, c.packet.data() + c.ip_hdr_len);
        EXPECT_EQ(info.tcp_hdr_len, c.tcp_hdr_len);
        EXPECT_EQ(info.payload_len, c.payload_len);
        if (c.payload_len > 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(info.payload), info.payload_len), "hello");
        }
        expect_checksums_valid(info);
    }
}

// Every prefix of a packet is a packet cut by the capture: it must be
// refused without reading past its end (each prefix is its own allocation,
// so the sanitizer tree sees any overread).
TEST(PacketParse, EveryTruncationIsRefused)
{
    // Lengths 0 up to size - 1 are tried; only the full length may succeed.
    for (GoodCase &c : good_cases()) {
        for (size_t n = 0; n < c.packet.size(); n++) {
            SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(n));
            // A fresh vector of exactly n bytes, so any read at offset n or later lands outside
            // the allocation.
            Bytes cut(c.packet.begin(), c.packet.begin() + static_cast<long>(n));
            pkt_info info;
            EXPECT_EQ(vrx_pkt_parse(cut.data(), cut.size(), &info), -1);
            EXPECT_NE(info.parse_error, 0);
        }
    }
}

// Extra captured bytes beyond the IP total length (Ethernet padding) are not
// payload.
TEST(PacketParse, BytesBeyondTotalLengthAreNotPayload)
{
    Bytes p = hex(V4_DATA);
    // Six zero bytes after the 57-byte packet (20 + 32 + 5) act as capture padding; the payload
    // length must still come from the IP total length.
    p.resize(p.size() + 6, 0);
    pkt_info info;
    ASSERT_EQ(vrx_pkt_parse(p.data(), p.size(), &info), 0);
    EXPECT_EQ(info.payload_len, 5);
}

// One byte of a good packet is overwritten to build a bad one, and error is the category the
// parser must report.
struct BadCase {
    const char *name;
    const char *base;
    size_t offset; // byte to overwrite
    unsigned char value;
    vrx_pkt_error error;
};

TEST(PacketParse, BadLengthsAndProtocols)
{
    // Offsets follow the header layouts: 0 is IPv4 version and IHL, 2-3 the total length, 9 the
    // protocol, 32 = 20 + 12 the TCP data offset byte; for IPv6, 4-5 the payload length, 6 the
    // next header, 52 = 40 + 12.
    const BadCase cases[] = {
        {"v4 version 5", V4_DATA, 0, 0x55, VRX_PKT_ERR_IP_HEADER},
        {"v4 IHL 4", V4_DATA, 0, 0x44, VRX_PKT_ERR_IP_HEADER},
        {"v4 IHL past capture", V4_DATA, 0, 0x4f, VRX_PKT_ERR_IP_HEADER},
        {"v4 UDP", V4_DATA, 9, 17, VRX_PKT_ERR_NOT_TCP},
        {"v4 total below header", V4_DATA, 3, 0x10, VRX_PKT_ERR_TOTLEN},
        {"v4 total past capture", V4_DATA, 3, 0x3a, VRX_PKT_ERR_TOTLEN},
        {"v4 total 64 KiB", V4_DATA, 2, 0xff, VRX_PKT_ERR_TOTLEN},
        {"v4 data offset 4", V4_DATA, 32, 0x40, VRX_PKT_ERR_TCP_HEADER},
        {"v4 data offset past total", V4_DATA, 32, 0xa0, VRX_PKT_ERR_TCP_HEADER},
        {"v6 payload past capture", V6_DATA, 5, 0x26, VRX_PKT_ERR_TOTLEN},
        {"v6 payload 64 KiB", V6_DATA, 4, 0xff, VRX_PKT_ERR_TOTLEN},
        {"v6 UDP", V6_DATA, 6, 17, VRX_PKT_ERR_NOT_TCP},
        {"v6 fragment header", V6_DATA, 6, 44, VRX_PKT_ERR_NOT_TCP},
        {"v6 data offset 15", V6_DATA, 52, 0xf0, VRX_PKT_ERR_TCP_HEADER},
    };
    // For example, IHL 0x4f means 15 * 4 = 60 header bytes, more than the 57 captured; a total
    // length low byte of 0x3a gives 58, one past the capture, because the high byte is 0 for a
    // 57-byte packet.
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes p = hex(c.base);
        p[c.offset] = c.value;
        pkt_info info;
        EXPECT_EQ(vrx_pkt_parse(p.data(), p.size(), &info), -1);
        EXPECT_NE(info.parse_error, 0);
        EXPECT_EQ(info.error, c.error);
    }
}

TEST(PacketParse, ExtensionHeaderLengthsAreChecked)
{
    // Offsets point into the headers spliced in at 40: 41 is the hop-by-hop length, 56 the AH next
    // header and 57 the AH length.
    struct {
        const char *name;
        size_t offset;
        unsigned char value;
        vrx_pkt_error error;
    } cases[] = {
        {"hop-by-hop length past the end", 41, 0xff, VRX_PKT_ERR_IP_HEADER},
        {"AH length past the end", 57, 0xff, VRX_PKT_ERR_IP_HEADER},
        {"chain ends in ICMPv6", 56, 58, VRX_PKT_ERR_NOT_TCP},
        {"chain ends in no-next-header", 56, 59, VRX_PKT_ERR_NOT_TCP},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes p = v6_with_extension_headers();
        p[c.offset] = c.value;
        pkt_info info;
        // The IPv6 header walk is called directly, so its own error category is checked without
        // the full parse.
        EXPECT_EQ(vrx_pkt_parse_ipv6_header(p.data(), p.size(), &info), -1);
        EXPECT_EQ(info.error, c.error);
    }
}

TEST(PacketChecksum, IpHeaderNeedsTwoBytes)
{
    // A lone 16-bit word 0x4500 sums to 0x4500, whose one's complement is 0xbaff; fewer than two
    // bytes gives -1.
    unsigned char b[2] = {0x45, 0};
    EXPECT_EQ(vrx_pkt_checksum_ip(b, 1), -1);
    EXPECT_EQ(vrx_pkt_checksum_ip(b, 0), -1);
    EXPECT_EQ(vrx_pkt_checksum_ip(b, 2), 0xbaff);
}

TEST(PacketTrim, CutPayloadMatchesARealShorterPacket)
{
    struct {
        const char *name;
        Bytes packet;
        const char *expected;
    } cases[] = {
        {"v4", hex(V4_DATA), V4_DATA_CUT},
        {"v6", hex(V6_DATA), V6_DATA_CUT},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        pkt_info info;
        ASSERT_EQ(vrx_pkt_parse(c.packet.data(), c.packet.size(), &info), 0);
        // Trimming 6 of a 5-byte payload is refused.
        EXPECT_EQ(vrx_pkt_trim_payload(&info, 6), -1); // more than the payload
        // The return value is the new packet length, so the first len bytes must equal a real
        // capture of the shorter packet, headers and checksums included.
        int len = vrx_pkt_trim_payload(&info, 2);
        ASSERT_GT(len, 0);
        EXPECT_EQ(Bytes(c.packet.begin(), c.packet.begin() + len), hex(c.expected));
        EXPECT_EQ(info.payload_len, 3);
    }

    // Behind extension headers the TCP checksum is recomputed over the
    // segment only.
    Bytes p = v6_with_extension_headers();
    pkt_info info;
    ASSERT_EQ(vrx_pkt_parse(p.data(), p.size(), &info), 0);
    // Trimming the whole payload leaves the 117-byte packet (77 + 40) at 112 bytes, which must
    // parse again with no payload and valid checksums.
    int len = vrx_pkt_trim_payload(&info, 5);
    ASSERT_EQ(len, static_cast<int>(p.size()) - 5);
    pkt_info again;
    ASSERT_EQ(vrx_pkt_parse(p.data(), static_cast<size_t>(len), &again), 0);
    EXPECT_EQ(again.payload_len, 0);
    expect_checksums_valid(again);
}

// One lookup case: value_size is the room given for the value and found the expected return; value
// is compared only when found is set.
struct OptionCase {
    const char *name;
    Bytes options;
    uint8_t kind;
    size_t value_size;
    int found;
    Bytes value;
};

TEST(TcpOptionFind, Cases)
{
    // Per the case names, a length byte of 2 or less, or a length past the buffer or past
    // value_size, gives no match.
    const OptionCase cases[] = {
        {"kind 88 after NOPs", {1, 1, 88, 4, 0x00, 0x10}, 88, 2, 1, {0x00, 0x10}},
        {"absent", {1, 1, 2, 4, 0x05, 0xb4}, 88, 2, 0, {}},
        {"NOP itself", {1, 88, 4, 0, 1}, 1, 2, 1, {}},
        {"length byte 2", {88, 2, 1, 1}, 88, 2, 0, {}},
        {"value larger than buffer", {88, 5, 1, 2, 3}, 88, 2, 0, {}},
        {"runs past the end", {1, 88, 4, 0}, 88, 2, 0, {}},
        {"length byte alone at the end", {1, 1, 88}, 88, 2, 0, {}},
        {"length byte 0 advances by one", {5, 0, 88, 4, 0xab, 0xcd}, 88, 2, 1, {0xab, 0xcd}},
        {"skips other options by length", {2, 4, 88, 4, 88, 4, 0, 7}, 88, 2, 1, {0, 7}},
        {"empty", {}, 88, 2, 0, {}},
    };
    for (const OptionCase &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes opts = c.options; // exact-size copy: overreads show in the sanitizer tree
        unsigned char value[8] = {};
        // Preset to 0xff so a found option is seen to have set the length, here 0 for the NOP and
        // 2 otherwise.
        uint8_t value_len = 0xff;
        EXPECT_EQ(vrx_pkt_find_tcp_option(c.kind, opts.data(), opts.size(), &value_len, value, c.value_size,
                                          nullptr),
                  c.found);
        if (c.found) {
            EXPECT_EQ(Bytes(value, value + value_len), c.value);
        }
    }
}

TEST(TcpOptionParse, HandshakeOptionsOfRealSyns)
{
    struct {
        const char *packet;
        uint16_t mss;
        uint32_t ts_val;
    } cases[] = {{V4_SYN, 65495, 0x9bb1947a}, {V6_SYN, 65476, 0x743da722}};
    for (const auto &c : cases) {
        Bytes p = hex(c.packet);
        pkt_info info;
        ASSERT_EQ(vrx_pkt_parse(p.data(), p.size(), &info), 0);
        vrx_pkt_tcp_options o;
        // Options follow the 20-byte fixed TCP header; with a 40-byte SYN header that leaves 20
        // bytes of options.
        ASSERT_EQ(vrx_pkt_parse_tcp_options(info.tcp_hdr + 20, info.tcp_hdr_len - 20u, &o), 0);
        EXPECT_EQ(o.mss, c.mss);
        EXPECT_EQ(o.sack_perm, 1);
        EXPECT_EQ(o.ts, 1);
        EXPECT_EQ(o.ts_val, c.ts_val);
        EXPECT_EQ(o.ts_ecr, 0u);
        EXPECT_EQ(o.wscale_perm, 1);
        EXPECT_EQ(o.wscale, 10);
    }
}

TEST(TcpOptionParse, MalformedOptionsAreRefused)
{
    // Each case breaks one rule: a length that does not match the option kind, a length running
    // past the buffer, or a kind with no length byte left.
    const std::vector<Bytes> cases = {
        {2, 3, 5},                 // MSS of the wrong size
        {3, 4, 7, 0},              // window scale of the wrong size
        {4, 3, 0},                 // SACK-permitted with a value
        {8, 6, 0, 0, 0, 0},        // timestamps too short
        {1, 2, 4, 0x05},           // MSS past the end
        {1, 1, 1, 8},              // length byte missing
    };
    for (const Bytes &c : cases) {
        Bytes opts = c;
        vrx_pkt_tcp_options o;
        EXPECT_EQ(vrx_pkt_parse_tcp_options(opts.data(), opts.size(), &o), -1) << testing::PrintToString(c);
    }
    // Anything after the end-of-list option is padding.
    Bytes padded = {2, 4, 0x05, 0xb4, 0, 0xff, 0xff};
    vrx_pkt_tcp_options o;
    ASSERT_EQ(vrx_pkt_parse_tcp_options(padded.data(), padded.size(), &o), 0);
    EXPECT_EQ(o.mss, 1460);
    EXPECT_EQ(o.sack_perm, 0);
}

// The diverted packet may travel either way; cur_dir says which end is the
// client.
TEST(RestoreAddresses, TakenFromThePacketByDirection)
{
    // In these cases cur_dir 0 and 1 take the client from the packet's source and 2 and 3 from its
    // destination, so the expected ports swap.
    struct {
        const char *packet;
        uint8_t cur_dir;
        int family;
        uint16_t client_port, server_port;
    } cases[] = {
        {V4_DATA, 0, AF_INET, 0xd2a6, 0xc6e7},
        {V4_DATA, 2, AF_INET, 0xc6e7, 0xd2a6},
        {V6_DATA, 1, AF_INET6, 0x880c, 0xce03},
        {V6_DATA, 3, AF_INET6, 0xce03, 0x880c},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.family) + " cur_dir " + std::to_string(c.cur_dir));
        Bytes p = hex(c.packet);
        pkt_info info;
        ASSERT_EQ(vrx_pkt_parse(p.data(), p.size(), &info), 0);
        tcp_restore_info restore = {};
        restore.cur_dir = c.cur_dir;
        vrx_tcp_restore_info_set_addresses(&restore, &info);
        ASSERT_EQ(restore.client.addr.ss_family, c.family);
        ASSERT_EQ(restore.server.addr.ss_family, c.family);
        if (c.family == AF_INET) {
            auto *cl = reinterpret_cast<sockaddr_in *>(&restore.client.addr);
            auto *sv = reinterpret_cast<sockaddr_in *>(&restore.server.addr);
            EXPECT_EQ(ntohs(cl->sin_port), c.client_port);
            EXPECT_EQ(ntohs(sv->sin_port), c.server_port);
            // Both ends are loopback here, so checking only one address per family still shows the
            // family and address bytes were copied.
            EXPECT_EQ(ntohl(cl->sin_addr.s_addr), INADDR_LOOPBACK);
        } else {
            auto *cl = reinterpret_cast<sockaddr_in6 *>(&restore.client.addr);
            auto *sv = reinterpret_cast<sockaddr_in6 *>(&restore.server.addr);
            EXPECT_EQ(ntohs(cl->sin6_port), c.client_port);
            EXPECT_EQ(ntohs(sv->sin6_port), c.server_port);
            EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&sv->sin6_addr));
        }
    }
}

} // namespace
