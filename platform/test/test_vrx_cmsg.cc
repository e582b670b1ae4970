/*
 * Tests a message of typed elements that is serialised to a wire form and parsed back. The wire
 * form is a 4-byte header, made of two fixed bytes and a big-endian 16-bit element count. Each
 * element follows with a big-endian 16-bit type, a 16-bit length that counts its own 4-byte
 * header, and then the value. Messages are owned through a unique_ptr whose deleter calls
 * vrx_cmsg_destroy, and small helpers wrap serialise, parse and lookup. The cases pin exact bytes
 * and return codes, the 16-bit size limits, the consistency checks made before writing, and how
 * malformed or oddly shaped input is parsed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vrx_cmsg.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct CmsgDeleter {
    // Lets each message be released by vrx_cmsg_destroy even when an ASSERT returns early.
    void operator()(vrx_cmsg *m) const { vrx_cmsg_destroy(m); }
};
using CmsgPtr = std::unique_ptr<vrx_cmsg, CmsgDeleter>;

CmsgPtr make_cmsg()
{
    return CmsgPtr(vrx_cmsg_init());
}

Bytes serialize(const vrx_cmsg *m, int *rc = nullptr)
{
    // Sized from the library's own size; that size is at most 65535 (see
    // SizesThatWouldWrapAreRefused), so the uint16_t cast keeps it.
    Bytes out(vrx_cmsg_serialize_size_get(m));
    uint16_t written = 0;
    int r = vrx_cmsg_serialize(m, out.data(), static_cast<uint16_t>(out.size()), &written);
    if (rc != nullptr)
        *rc = r;
    // A failed serialise gives an empty vector; callers that must tell it from success pass rc.
    if (r != 0)
        return {};
    out.resize(written);
    return out;
}

CmsgPtr deserialize(const Bytes &wire, int *rc)
{
    // Starts null, so a failed parse that does not set it still yields an empty pointer.
    vrx_cmsg *m = nullptr;
    *rc = vrx_cmsg_deserialize(wire.data(), static_cast<uint16_t>(wire.size()), &m);
    return CmsgPtr(m);
}

std::string get_text(const vrx_cmsg *m, uint16_t type)
{
    char buf[256];
    uint16_t len = 0;
    // Any error, including a value over 256 bytes, reads as "<absent>", which stays distinct from
    // an empty value.
    if (vrx_cmsg_get_value(m, type, buf, sizeof(buf), &len) != 0)
        return "<absent>";
    return std::string(buf, len);
}

// Type 10 = 01, type 16 = 7 (host order, little-endian here).
const Bytes kTwoElements = {0x4D, 0x5A, 0x00, 0x02, 0x00, 0x0A, 0x00, 0x05, 0x01,
                            0x00, 0x10, 0x00, 0x08, 0x07, 0x00, 0x00, 0x00};

TEST(Cmsg, EmptyMessageIsFourBytesBothWays)
{
    auto m = make_cmsg();
    // Header only: the two fixed bytes and a zero count.
    EXPECT_EQ(vrx_cmsg_serialize_size_get(m.get()), 4);
    EXPECT_EQ(serialize(m.get()), (Bytes{0x4D, 0x5A, 0x00, 0x00}));

    int rc = 0;
    auto back = deserialize(Bytes{0x4D, 0x5A, 0x00, 0x00}, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(back->nr_tlvs, 0);
    EXPECT_EQ(back->total_length, 4);
}

TEST(Cmsg, TwoElementsSerialiseToTheExactWireForm)
{
    auto m = make_cmsg();
    uint8_t proto = 1;
    uint32_t policy = 7;
    ASSERT_EQ(vrx_cmsg_set(m.get(), VRX_CMSG_POLICY_ID, &policy, sizeof(policy)), 0);
    ASSERT_EQ(vrx_cmsg_set(m.get(), VRX_CMSG_PROTOCOL, &proto, sizeof(proto)), 0);
    EXPECT_EQ(m->nr_tlvs, 2);
    // 17 = 4 header + (4 + 1) protocol + (4 + 4) policy id.
    EXPECT_EQ(vrx_cmsg_serialize_size_get(m.get()), 17);
    // Written in ascending type order whatever order they were set in.
    EXPECT_EQ(serialize(m.get()), kTwoElements);

    int rc = 0;
    auto back = deserialize(kTwoElements, &rc);
    ASSERT_EQ(rc, 0);
    uint32_t got = 0;
    uint16_t len = 0;
    ASSERT_EQ(vrx_cmsg_get_value(back.get(), VRX_CMSG_POLICY_ID, &got, sizeof(got), &len), 0);
    EXPECT_EQ(got, 7u);
    EXPECT_EQ(len, 4);
    // Parsing and writing again reproduces the same bytes.
    EXPECT_EQ(serialize(back.get()), kTwoElements);
}

TEST(Cmsg, GetValueErrors)
{
    auto m = make_cmsg();
    unsigned char mac[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(vrx_cmsg_set(m.get(), VRX_CMSG_SRC_MAC, mac, sizeof(mac)), 0);

    unsigned char small[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    uint16_t len = 99;
    // A value larger than the buffer gives -105 and leaves both the buffer and len as they were.
    EXPECT_EQ(vrx_cmsg_get_value(m.get(), VRX_CMSG_SRC_MAC, small, sizeof(small), &len), -105);
    EXPECT_EQ(Bytes(small, small + 4), Bytes(4, 0xAA));
    EXPECT_EQ(len, 99);

    // A type that was never set gives -2; type 59 is refused with -22 on read and -3 on set, and
    // the failed set adds nothing.
    EXPECT_EQ(vrx_cmsg_get_value(m.get(), VRX_CMSG_DST_MAC, small, sizeof(small), &len), -2);
    EXPECT_EQ(vrx_cmsg_get_value(m.get(), 59, small, sizeof(small), &len), -22);
    EXPECT_EQ(vrx_cmsg_set(m.get(), 59, mac, sizeof(mac)), -3);
    EXPECT_EQ(m->nr_tlvs, 1);
}

TEST(Cmsg, ReplacingAValueKeepsTheMessageConsistent)
{
    auto m = make_cmsg();
    ASSERT_EQ(vrx_cmsg_set(m.get(), VRX_CMSG_SSL_ERROR, "OK", 2), 0);
    // 4 header + (4 element header + 2 bytes).
    EXPECT_EQ(m->total_length, 4 + 6);
    ASSERT_EQ(vrx_cmsg_set(m.get(), VRX_CMSG_SSL_ERROR, "client-side closed", 18), 0);
    EXPECT_EQ(m->nr_tlvs, 1);
    // Elements are indexed by type; the length counts the 4-byte header, 18 + 4 = 22, and
    // total_length moves by the difference rather than adding a second element.
    EXPECT_EQ(m->tlvs[VRX_CMSG_SSL_ERROR]->length, 22);
    EXPECT_EQ(m->total_length, 4 + 22);
    EXPECT_EQ(get_text(m.get(), VRX_CMSG_SSL_ERROR), "client-side closed");

    // Shrinking again, and an empty value, both stay writable.
    ASSERT_EQ(vrx_cmsg_set(m.get(), VRX_CMSG_SSL_ERROR, "OK", 2), 0);
    // A null value of length 0 is allowed and adds a header-only element: 4 + 6 + 4 = 14.
    ASSERT_EQ(vrx_cmsg_set(m.get(), VRX_CMSG_STREAM_TRACE_ID, nullptr, 0), 0);
    EXPECT_EQ(m->total_length, 4 + 6 + 4);
    int rc = -99;
    Bytes wire = serialize(m.get(), &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(wire.size(), 14u);
}

TEST(Cmsg, SizesThatWouldWrapAreRefused)
{
    auto m = make_cmsg();
    std::vector<unsigned char> big(65535, 'x');
    // 65532 + 4 does not fit a 16-bit element length.
    EXPECT_EQ(vrx_cmsg_set(m.get(), VRX_CMSG_SRC_ORG, big.data(), 65532), -22);
    EXPECT_EQ(m->nr_tlvs, 0);
    EXPECT_EQ(m->total_length, 4);

    // The largest element that still fits the message: 4 + (4 + 65527) = 65535.
    ASSERT_EQ(vrx_cmsg_set(m.get(), VRX_CMSG_SRC_ORG, big.data(), 65527), 0);
    EXPECT_EQ(m->total_length, 65535);
    // One more element, even an empty one, would wrap total_length.
    EXPECT_EQ(vrx_cmsg_set(m.get(), VRX_CMSG_DST_ORG, nullptr, 0), -22);
    // Replacing in place with a larger value as well; a smaller one is fine.
    EXPECT_EQ(vrx_cmsg_set(m.get(), VRX_CMSG_SRC_ORG, big.data(), 65528), -22);
    EXPECT_EQ(m->nr_tlvs, 1);
    EXPECT_EQ(m->total_length, 65535);
    // The refused replacement left the old element, 65527 + 4 = 65531.
    EXPECT_EQ(m->tlvs[VRX_CMSG_SRC_ORG]->length, 65531);

    int rc = -99;
    Bytes wire = serialize(m.get(), &rc);
    ASSERT_EQ(rc, 0);
    auto back = deserialize(wire, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(back->total_length, 65535);

    ASSERT_EQ(vrx_cmsg_set(m.get(), VRX_CMSG_SRC_ORG, "AS1", 3), 0);
    ASSERT_EQ(vrx_cmsg_set(m.get(), VRX_CMSG_DST_ORG, "AS2", 3), 0);
    // Small values free the room again: 4 + (4 + 3) + (4 + 3) = 18.
    EXPECT_EQ(m->total_length, 4 + 7 + 7);
}

TEST(Cmsg, SerializeIntoAShortBufferFailsUntouched)
{
    auto m = make_cmsg();
    uint8_t proto = 1;
    uint32_t policy = 7;
    vrx_cmsg_set(m.get(), VRX_CMSG_PROTOCOL, &proto, 1);
    vrx_cmsg_set(m.get(), VRX_CMSG_POLICY_ID, &policy, 4);
    Bytes buf(16, 0xEE);
    uint16_t written = 0;
    // 17 bytes are needed and 16 are offered, so -2 comes back, nothing is written and written
    // stays 0.
    EXPECT_EQ(vrx_cmsg_serialize(m.get(), buf.data(), 16, &written), -2);
    EXPECT_EQ(buf, Bytes(16, 0xEE));
    EXPECT_EQ(written, 0);
}

TEST(Cmsg, SerializeRefusesAnInconsistentMessage)
{
    auto m = make_cmsg();
    uint8_t proto = 1;
    vrx_cmsg_set(m.get(), VRX_CMSG_PROTOCOL, &proto, 1);
    Bytes buf(64, 0xEE);
    uint16_t written = 0;

    // The count must match the elements held, and total_length must equal the computed size, here
    // 4 + 5 = 9; 12 and 3 are both refused before the buffer is touched.
    m->nr_tlvs = 2;
    EXPECT_EQ(vrx_cmsg_serialize(m.get(), buf.data(), 64, &written), -1);
    m->nr_tlvs = 1;
    m->total_length = 12;
    EXPECT_EQ(vrx_cmsg_serialize(m.get(), buf.data(), 64, &written), -1);
    m->total_length = 3;
    EXPECT_EQ(vrx_cmsg_serialize(m.get(), buf.data(), 64, &written), -1);
    EXPECT_EQ(buf, Bytes(64, 0xEE));
    m->total_length = 9;
    EXPECT_EQ(vrx_cmsg_serialize(m.get(), buf.data(), 64, &written), 0);
    EXPECT_EQ(written, 9);
}

struct WireCase {
    const char *what;
    Bytes wire;
    int rc;
};

class CmsgWire : public ::testing::TestWithParam<WireCase> {};

TEST_P(CmsgWire, Deserialize)
{
    int rc = 0;
    auto m = deserialize(GetParam().wire, &rc);
    EXPECT_EQ(rc, GetParam().rc);
    if (rc != 0) {
        EXPECT_EQ(m, nullptr);
        return;
    }
    // Whatever was accepted must go back out as a canonical message.
    Bytes again = serialize(m.get(), &rc);
    ASSERT_EQ(rc, 0);
    // The rewritten size equals total_length, e.g. 4 rather than 6 when trailing bytes were
    // ignored.
    EXPECT_EQ(again.size(), m->total_length);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CmsgWire,
    ::testing::Values(
        WireCase{"too short", {0x4D, 0x5A, 0x00}, -1},
        WireCase{"bad magic", {0x4D, 0x59, 0x00, 0x00}, -1},
        WireCase{"declares three holds two",
                 {0x4D, 0x5A, 0x00, 0x03, 0x00, 0x0A, 0x00, 0x05, 0x01, 0x00, 0x10, 0x00, 0x08, 7, 0, 0, 0},
                 -1},
        WireCase{"element header cut", {0x4D, 0x5A, 0x00, 0x01, 0x00, 0x0A, 0x00}, -1},
        WireCase{"element runs past the end", {0x4D, 0x5A, 0x00, 0x01, 0x00, 0x0A, 0x00, 0x06, 0x01}, -1},
        WireCase{"element length below four", {0x4D, 0x5A, 0x00, 0x01, 0x00, 0x0A, 0x00, 0x03, 0x01}, -1},
        WireCase{"type 59", {0x4D, 0x5A, 0x00, 0x01, 0x00, 0x3B, 0x00, 0x04}, -1},
        WireCase{"type 0xffff", {0x4D, 0x5A, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x04}, -1},
        WireCase{"type 58 empty", {0x4D, 0x5A, 0x00, 0x01, 0x00, 0x3A, 0x00, 0x04}, 0},
        WireCase{"trailing bytes ignored", {0x4D, 0x5A, 0x00, 0x00, 0xDE, 0xAD}, 0}),
    [](const ::testing::TestParamInfo<WireCase> &info) {
        // Parameter names may only hold letters, digits and underscores, so every other character
        // becomes '_'.
        std::string name = info.param.what;
        for (char &c : name)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

TEST(Cmsg, DeclaringFewerElementsThanHeldKeepsTheFirst)
{
    Bytes wire = kTwoElements;
    // Sets the count's low byte to 1; parsing stops after the first element and the rest is
    // treated like trailing bytes.
    wire[3] = 1;
    int rc = 0;
    auto m = deserialize(wire, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(m->nr_tlvs, 1);
    EXPECT_NE(m->tlvs[VRX_CMSG_PROTOCOL], nullptr);
    EXPECT_EQ(m->tlvs[VRX_CMSG_POLICY_ID], nullptr);
    // 9 = 4 header + (4 + 1) for the protocol element.
    EXPECT_EQ(m->total_length, 9);
}

TEST(Cmsg, RepeatedTypeKeepsTheLaterValueAndSerialisesAgain)
{
    // Type 25 twice ("first-value", then "OK") around a type 10.
    Bytes wire = {0x4D, 0x5A, 0x00, 0x03};
    // Appends a big-endian type, then a length of value size + 4, then the value.
    auto add = [&wire](uint16_t type, const std::string &value) {
        uint16_t len = static_cast<uint16_t>(value.size() + 4);
        wire.insert(wire.end(), {static_cast<unsigned char>(type >> 8), static_cast<unsigned char>(type),
                                 static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)});
        wire.insert(wire.end(), value.begin(), value.end());
    };
    add(VRX_CMSG_SSL_ERROR, "first-value");
    add(VRX_CMSG_PROTOCOL, std::string(1, '\1'));
    add(VRX_CMSG_SSL_ERROR, "OK");

    int rc = 0;
    auto m = deserialize(wire, &rc);
    ASSERT_EQ(rc, 0);
    // The second type 25 replaces the first instead of adding a third element, so 4 + (4 + 1) + (4
    // + 2) = 15 counts only "OK".
    EXPECT_EQ(m->nr_tlvs, 2);
    EXPECT_EQ(get_text(m.get(), VRX_CMSG_SSL_ERROR), "OK");
    EXPECT_EQ(m->total_length, 4 + 5 + 6);

    Bytes again = serialize(m.get(), &rc);
    ASSERT_EQ(rc, 0);
    // Rewritten in ascending type order with the count corrected to 2; the earlier value is gone.
    Bytes expected = {0x4D, 0x5A, 0x00, 0x02, 0x00, 0x0A, 0x00, 0x05, 0x01, 0x00, 0x19, 0x00, 0x06, 'O', 'K'};
    EXPECT_EQ(again, expected);
}

} // namespace
