/*
 * Checks tlv_spec_parse() on "TYPE=KIND:VALUE" texts. Accepted cases must give the type and the
 * exact value bytes; refused cases must return -1 with a non-empty error. host32() and host64()
 * build expected bytes in host order by memcpy, while the be16/be32 cases expect big-endian bytes.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tlv_spec.h"

namespace {

struct tlv_case {
    const char *text;
    int rc;
    uint16_t type;
    std::vector<unsigned char> value;
};

std::vector<unsigned char> host32(uint32_t v)
{
    std::vector<unsigned char> b(4);
    memcpy(b.data(), &v, 4);
    return b;
}

std::vector<unsigned char> host64(int64_t v)
{
    std::vector<unsigned char> b(8);
    memcpy(b.data(), &v, 8);
    return b;
}

TEST(TlvSpec, ParsesEveryKindAndRejectsBadInput)
{
    // Only the first '=' and the first ':' split the text, so "a=b:c" stays whole. MAC digits may
    // be upper or lower case, hex needs an even digit count, and an empty text or hex value gives
    // zero bytes.
    const tlv_case cases[] = {
        {"45=text:AS123", 0, 45, {'A', 'S', '1', '2', '3'}},
        {"45=text:", 0, 45, {}},
        {"17=text:a=b:c", 0, 17, {'a', '=', 'b', ':', 'c'}},
        {"16=u32:7", 0, 16, host32(7)},
        {"16=u32:0xffffffff", 0, 16, host32(0xffffffffu)},
        {"10=u8:1", 0, 10, {1}},
        {"42=i32:-1", 0, 42, host32(0xffffffffu)},
        {"18=i64:-2", 0, 18, host64(-2)},
        {"0=be32:1", 0, 0, {0, 0, 0, 1}},
        {"2=be16:1460", 0, 2, {0x05, 0xb4}},
        {"26=mac:00:11:22:aa:BB:cc", 0, 26, {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc}},
        {"57=hex:0102ff", 0, 57, {1, 2, 0xff}},
        {"58=hex:", 0, 58, {}},
        // Refused: type out of range, missing parts, bad numbers, overflow.
        {"59=u8:1", -1, 0, {}},
        {"-1=u8:1", -1, 0, {}},
        {"x=u8:1", -1, 0, {}},
        {"10", -1, 0, {}},
        {"10=u8", -1, 0, {}},
        {"10=u9:1", -1, 0, {}},
        {"10=u8:256", -1, 0, {}},
        {"10=u8:-1", -1, 0, {}},
        {"16=u32:4294967296", -1, 0, {}},
        {"16=u32:7x", -1, 0, {}},
        {"16=u32:", -1, 0, {}},
        {"42=i32:2147483648", -1, 0, {}},
        {"26=mac:00:11:22", -1, 0, {}},
        {"57=hex:abc", -1, 0, {}},
        {"57=hex:zz", -1, 0, {}},
    };
    for (const tlv_case &c : cases) {
        SCOPED_TRACE(c.text);
        dovsim::tlv_spec t;
        std::string error;
        ASSERT_EQ(dovsim::tlv_spec_parse(c.text, t, error), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(t.type, c.type);
            EXPECT_EQ(t.value, c.value);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(TlvSpec, RefusesValueLongerThanAnElementCanHold)
{
    dovsim::tlv_spec t;
    std::string error;
    // 65531 bytes plus the 4-byte header is 65535, the most a 16-bit length field can hold; 65532
    // would need 65536.
    std::string ok = "45=text:" + std::string(65531, 'a');
    std::string too_long = "45=text:" + std::string(65532, 'a');
    EXPECT_EQ(dovsim::tlv_spec_parse(ok, t, error), 0);
    EXPECT_EQ(dovsim::tlv_spec_parse(too_long, t, error), -1);
}

} // namespace
