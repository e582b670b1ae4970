// The TCP state DOV sends in a diverted packet's control block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tcp_repair.h"

namespace {

using Bytes = std::vector<unsigned char>;

// One element in wire form: big-endian type and whole length, then value.
Bytes tlv(uint16_t type, const Bytes &value)
{
    size_t len = value.size() + 4;
    Bytes out = {static_cast<unsigned char>(type >> 8), static_cast<unsigned char>(type),
                 static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)};
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Puts the magic 'M','Z' and a big-endian element count before the elements. A count of zero or
// more replaces the real number of elements, so a block can claim more elements than it holds.
Bytes block(const std::vector<Bytes> &elements, int count = -1)
{
    unsigned n = count < 0 ? static_cast<unsigned>(elements.size()) : static_cast<unsigned>(count);
    Bytes out = {'M', 'Z', static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    for (const Bytes &e : elements)
        out.insert(out.end(), e.begin(), e.end());
    return out;
}

TEST(TcpRestoreParse, ReadsBothEndsBigEndian)
{
    // The expectations give the element types: 0 and 1 are the two sequence numbers, each also
    // taken as the other end's ack; 2 and 3 are the MSS values (0x05b4 = 1460, 0x0578 = 1400); 4
    // and 5 are the window scales, whose presence alone sets wscale_perm; 6 and 7 are SACK, set by
    // presence; 8 and 9 are timestamps, read from the value; 11 and 12 are the windows; 13 is the
    // direction.
    Bytes b = block({
        tlv(0, {0x11, 0x22, 0x33, 0x44}), tlv(1, {0xa0, 0xb0, 0xc0, 0xd0}), tlv(2, {0x05, 0xb4}),
        tlv(3, {0x05, 0x78}), tlv(4, {7}), tlv(6, {0}), tlv(8, {1}), tlv(9, {0}),
        tlv(10, {0x01, 0x00, 0x00, 0x00}), // the protocol element: not a restore value, any size
        tlv(11, {0xff, 0xff}), tlv(12, {0x01, 0x00}), tlv(13, {0}),
        tlv(20, {1, 2, 3}), // other elements are skipped
    });
    tcp_restore_info info;
    ASSERT_EQ(vrx_tcp_restore_info_parse_from_cmsg(b.data(), b.size(), &info, nullptr), 0);
    EXPECT_EQ(info.cur_dir, 0);
    EXPECT_EQ(info.client.seq, 0x11223344u);
    EXPECT_EQ(info.server.ack, 0x11223344u);
    EXPECT_EQ(info.server.seq, 0xa0b0c0d0u);
    EXPECT_EQ(info.client.ack, 0xa0b0c0d0u);
    EXPECT_EQ(info.client.mss, 1460);
    EXPECT_EQ(info.server.mss, 1400);
    EXPECT_EQ(info.client.wscale, 7);
    EXPECT_EQ(info.client.wscale_perm, 1);
    EXPECT_EQ(info.server.wscale_perm, 0); // no element 5
    EXPECT_EQ(info.client.sack, 1);        // value ignored
    EXPECT_EQ(info.server.sack, 0);
    EXPECT_EQ(info.client.ts, 1);
    EXPECT_EQ(info.server.ts, 0);
    EXPECT_EQ(info.client.window, 0xffff);
    EXPECT_EQ(info.server.window, 0x0100);

    // Parsed into the same info as the first block, with the direction reversed to 2 and element 5
    // carrying the server's scale of 14.
    Bytes reverse = block({tlv(13, {2}), tlv(5, {14}), tlv(7, {9})});
    ASSERT_EQ(vrx_tcp_restore_info_parse_from_cmsg(reverse.data(), reverse.size(), &info, nullptr), 0);
    EXPECT_EQ(info.cur_dir, 2);
    EXPECT_EQ(info.server.wscale, 14);
    EXPECT_EQ(info.server.wscale_perm, 1);
    EXPECT_EQ(info.server.sack, 1);
    EXPECT_EQ(info.client.seq, 0u); // nothing left over from the last block
}

TEST(TcpRestoreParse, BadBlocksAreRefusedWithTheirReason)
{
    // Claims 256 elements but holds none, so the count check must fire before any element is read.
    Bytes too_many = block({}, 256);
    Bytes bad_magic = block({tlv(0, {0, 0, 0, 1})});
    // The 'Z' is overwritten only after the block is built, which leaves a valid element behind,
    // so the magic is the only fault.
    bad_magic[1] = 'X';
    // In "count past the elements" the parser runs out of bytes where a second header should
    // start. In "element past the block" the element claims length 9 when only 6 bytes are left,
    // and the message reports both numbers.
    const struct {
        const char *name;
        Bytes block;
        const char *message;
    } cases[] = {
        {"shorter than the header", {'M', 'Z', 0}, "length is shorter than tlv header"},
        {"wrong magic", bad_magic, "wrong magic"},
        {"256 elements", too_many, "numbers of tlvs is larger than 256"},
        {"count past the elements", block({tlv(2, {5, 0xb4})}, 2), "length is shorter than tlv header"},
        {"element past the block", block({Bytes{0, 2, 0, 9, 5, 0xb4}}),
         "left space is smaller than tlv's length, datalen is 6, tlv's length is 9"},
        {"element length 3", block({Bytes{0, 20, 0, 3, 0}}), "invalid tlv length, should larger than sizeof(type) + sizeof(length)"},
        {"sequence number of 2 bytes", block({tlv(0, {0, 1})}), "invalid tlv length, should be 4, actually is 2"},
        {"window scale of 2 bytes", block({tlv(4, {0, 7})}), "invalid tlv length, should be 1, actually is 2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = c.block; // exact size: the sanitizer tree sees any overread
        tcp_restore_info info;
        // The parser reports its reason on standard error, and each case must find the common
        // prefix followed by its own message there.
        testing::internal::CaptureStderr();
        int rc = vrx_tcp_restore_info_parse_from_cmsg(b.data(), b.size(), &info, nullptr);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, -1);
        EXPECT_NE(log.find(std::string("failed at parser TCP options from cmsg, ") + c.message), std::string::npos)
            << log;
    }
}

} // namespace
