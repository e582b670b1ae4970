// The v1 record parser: complete records, records still arriving (and how
// much a reader may ask for next without reading into the following record),
// and records the intake must refuse.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "dov_v1_record.h"

namespace {

// u16 and u32 copy the value's bytes in the machine's own order, so every record built here is in
// host byte order and the parser must read it that way for the table to pass.
std::string u16(uint16_t v) { return std::string((const char *)&v, 2); }
std::string u32(uint32_t v) { return std::string((const char *)&v, 4); }
// A record header is 4 bytes: the magic, then the number of TLVs that follow.
std::string header(uint16_t nr, uint16_t magic = DOV_V1_MAGIC) { return u16(magic) + u16(nr); }
// Each TLV has a 4-byte head (type, then value length) before its value, so tlv(1, u32(2)) is 8
// bytes and tlv(7, "abc") is 7; the length is cut to 16 bits.
std::string tlv(uint16_t type, const std::string &value) { return u16(type) + u16((uint16_t)value.size()) + value; }

// Returns 0 for a whole record, a positive count of bytes still needed, or a negative error code.
int parse(const std::string &b, struct dov_v1_record *rec)
{
    return dov_v1_record_parse((const unsigned char *)b.data(), b.size(), rec);
}

// The fields after result are checked only when the record is complete.
struct Case {
    const char *name;
    std::string bytes;
    int result;          // 0 complete, >0 bytes still needed, <0 error
    uint8_t protocol;    // when complete
    uint32_t policy_id;
    size_t length;
};

class RecordParse : public ::testing::TestWithParam<Case> {};

TEST_P(RecordParse, Table)
{
    const Case &c = GetParam();
    // Zeroed so that fields the record leaves out read as 0; tls_without_policy_id relies on this
    // for policy_id.
    struct dov_v1_record rec = {};
    ASSERT_EQ(c.result, parse(c.bytes, &rec));
    if (c.result == 0) {
        EXPECT_EQ(c.protocol, rec.protocol);
        EXPECT_EQ(c.policy_id, rec.policy_id);
        EXPECT_EQ(c.length, rec.length);
    }
}

// 4 + 8 + 8 = 20 bytes; wire protocol value 2 parses as protocol 1 (values 1 and 9 give 0), with
// policy id 77.
const std::string kBoth = header(2) + tlv(1, u32(2)) + tlv(2, u32(77));

// The "still arriving" counts are lower bounds: the known missing bytes plus 4 for each TLV head
// not yet seen. header_only has 4 bytes and two TLVs declared, so 4 + 4 = 8; value_cut has the
// first head (value length 4) and 2 value bytes, so 2 + 4 = 6. too_many_tlvs and the 0xffff length
// are refused from the heads alone, before any value arrives.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordParse,
    ::testing::Values(
        // Complete records.
        Case{"tls_and_policy", kBoth, 0, 1, 77, 20},
        Case{"tls_without_policy_id", header(1) + tlv(1, u32(2)), 0, 1, 0, 12},
        Case{"plain_tcp", header(1) + tlv(1, u32(1)), 0, 0, 0, 12},
        Case{"unknown_protocol_is_plain", header(1) + tlv(1, u32(9)), 0, 0, 0, 12},
        Case{"no_tlvs", header(0), 0, 0, 0, 4},
        Case{"unknown_types_skipped", header(3) + tlv(7, "abc") + tlv(2, u32(5)) + tlv(0, ""), 0, 0, 5, 23},
        Case{"bytes_after_the_record_ignored", kBoth + "next", 0, 1, 77, 20},
        // Still arriving: the count is what the record lacks at least.
        Case{"empty", "", 4, 0, 0, 0},
        Case{"half_header", header(2).substr(0, 3), 1, 0, 0, 0},
        Case{"header_only", header(2), 8, 0, 0, 0},
        Case{"half_tlv_header", header(2) + tlv(1, u32(2)).substr(0, 2), 6, 0, 0, 0},
        Case{"value_cut", header(2) + tlv(1, u32(2)).substr(0, 6), 6, 0, 0, 0},
        Case{"one_byte_short", kBoth.substr(0, 19), 1, 0, 0, 0},
        // Refused.
        Case{"wrong_magic", header(1, 0x5A4D) + tlv(1, u32(2)), DOV_V1_ERR_MAGIC, 0, 0, 0},
        Case{"protocol_short", header(1) + tlv(1, "\x02"), DOV_V1_ERR_VALUE_LEN, 0, 0, 0},
        Case{"policy_id_long", header(1) + tlv(2, u32(1) + "x"), DOV_V1_ERR_VALUE_LEN, 0, 0, 0},
        Case{"value_past_the_limit", header(1) + tlv(9, std::string(600, 'v')), DOV_V1_ERR_TOO_LONG, 0, 0, 0},
        Case{"too_many_tlvs", header(200), DOV_V1_ERR_TOO_LONG, 0, 0, 0},
        Case{"value_length_declared_past_the_limit", header(1) + u16(9) + u16(0xffff), DOV_V1_ERR_TOO_LONG, 0, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// A reader asking each time for exactly what the parser says is missing
// ends on the record's last byte, never inside the next one.
TEST(RecordParse, ReadingWhatIsMissingStopsAtTheRecordEnd)
{
    // 4 + 7 + 8 + 8 = 27 bytes, with an unknown type-9 TLV first.
    const std::string first = header(3) + tlv(9, "xyz") + tlv(1, u32(2)) + tlv(2, u32(3));
    const std::string stream = first + kBoth;
    size_t have = 0;
    struct dov_v1_record rec = {};
    int ret;
    // Only have bytes are offered each round. Traced: 0 asks 4; 4 asks 12 (three TLV heads); 16
    // asks 7 (rest of the protocol value plus the third head); 23 asks 4; 27 completes. Since each
    // answer is a lower bound, have never passes first.size().
    while ((ret = dov_v1_record_parse((const unsigned char *)stream.data(), have, &rec)) > 0) {
        have += (size_t)ret;
        ASSERT_LE(have, first.size());
    }
    ASSERT_EQ(0, ret);
    EXPECT_EQ(first.size(), have);
    EXPECT_EQ(first.size(), rec.length);
    EXPECT_EQ(3u, rec.policy_id);
}

TEST(RecordWrite, WritesWhatTheParserReads)
{
    unsigned char buf[64];
    // Returns the bytes written, here kBoth's 20, and 0 when the buffer is too small, as the last
    // line checks with one byte less.
    size_t n = dov_v1_record_write(buf, sizeof(buf), DOV_V1_PROTOCOL_TLS, 4242);
    ASSERT_EQ(kBoth.size(), n);
    struct dov_v1_record rec = {};
    ASSERT_EQ(0, dov_v1_record_parse(buf, n, &rec));
    EXPECT_EQ(1, rec.protocol);
    EXPECT_EQ(4242u, rec.policy_id);
    EXPECT_EQ(0u, dov_v1_record_write(buf, n - 1, DOV_V1_PROTOCOL_TLS, 1));
}

} // namespace
