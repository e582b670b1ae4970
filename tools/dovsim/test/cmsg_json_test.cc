/*
 * Tests the JSON rendering of control messages and strings. Messages are built with vrx_cmsg_set,
 * then checked as per-element records and as serialized datagrams, including malformed and empty
 * ones. The tests also check that cmsg_datagram_valid agrees with the datagram record, and how
 * json_append_string escapes control bytes and invalid UTF-8.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "cmsg_json.h"
#include "json_out.h"
#include "vrx_cmsg.h"

namespace {

// Destroys the message when each test ends, even after a failed expectation.
struct cmsg_holder {
    vrx_cmsg *m = vrx_cmsg_init();
    ~cmsg_holder() { vrx_cmsg_destroy(m); }
};

std::string serialize(const vrx_cmsg *m)
{
    // The buffer is sized first, and only the n bytes that vrx_cmsg_serialize reports written are
    // returned; a failed call is recorded by EXPECT_EQ rather than aborting the test.
    std::vector<unsigned char> buf(vrx_cmsg_serialize_size_get(m));
    uint16_t n = 0;
    EXPECT_EQ(vrx_cmsg_serialize(m, buf.data(), static_cast<uint16_t>(buf.size()), &n), 0);
    return std::string(buf.begin(), buf.begin() + n);
}

TEST(CmsgJson, DecodesEachElementByItsType)
{
    cmsg_holder h;
    uint8_t proto = 1;
    uint32_t policy = 7;
    int64_t latency = -3;
    int32_t nodelay = 1;
    uint32_t cats[] = {5, 6};
    unsigned char mac[6] = {0, 0x11, 0x22, 0x33, 0x44, 0xff};
    unsigned char mss[2] = {0x05, 0xb4};
    // The elements are set out of type order, while the expected text lists them by ascending
    // type.
    vrx_cmsg_set(h.m, VRX_CMSG_PROTOCOL, &proto, 1);
    vrx_cmsg_set(h.m, VRX_CMSG_POLICY_ID, &policy, 4);
    vrx_cmsg_set(h.m, VRX_CMSG_STREAM_TRACE_ID, "42", 2);
    vrx_cmsg_set(h.m, VRX_CMSG_SSL_SERVER_SIDE_LATENCY, &latency, 8);
    vrx_cmsg_set(h.m, VRX_CMSG_SSL_ERROR, "client-side closed", 18);
    vrx_cmsg_set(h.m, VRX_CMSG_SRC_MAC, mac, 6);
    vrx_cmsg_set(h.m, VRX_CMSG_DOWNSTREAM_TCP_NODELAY, &nodelay, 4);
    vrx_cmsg_set(h.m, VRX_CMSG_FQDN_CAT_ID_VAL, cats, 8);
    vrx_cmsg_set(h.m, VRX_CMSG_TCP_RESTORE_MSS_CLIENT, mss, 2);
    // Host-order integers appear in little-endian hex (policy 7 is 07000000, latency -3 starts
    // fd), so this assumes such a host. The big-endian MSS bytes 05 b4 read as 1460, and two u32
    // values give the array [5,6].
    EXPECT_EQ(dovsim::cmsg_elements_json(h.m),
              "[{\"type\":2,\"name\":\"VRX_CMSG_TCP_RESTORE_MSS_CLIENT\",\"value\":1460,\"hex\":\"05b4\"},"
              "{\"type\":10,\"name\":\"VRX_CMSG_PROTOCOL\",\"value\":1,\"hex\":\"01\"},"
              "{\"type\":16,\"name\":\"VRX_CMSG_POLICY_ID\",\"value\":7,\"hex\":\"07000000\"},"
              "{\"type\":17,\"name\":\"VRX_CMSG_STREAM_TRACE_ID\",\"value\":\"42\",\"hex\":\"3432\"},"
              "{\"type\":19,\"name\":\"VRX_CMSG_SSL_SERVER_SIDE_LATENCY\",\"value\":-3,\"hex\":\"fdffffffffffffff\"},"
              "{\"type\":25,\"name\":\"VRX_CMSG_SSL_ERROR\",\"value\":\"client-side closed\","
              "\"hex\":\"636c69656e742d7369646520636c6f736564\"},"
              "{\"type\":26,\"name\":\"VRX_CMSG_SRC_MAC\",\"value\":\"00:11:22:33:44:ff\",\"hex\":\"0011223344ff\"},"
              "{\"type\":28,\"name\":\"VRX_CMSG_DOWNSTREAM_TCP_NODELAY\",\"value\":1,\"hex\":\"01000000\"},"
              "{\"type\":57,\"name\":\"VRX_CMSG_FQDN_CAT_ID_VAL\",\"value\":[5,6],\"hex\":\"0500000006000000\"}]");
}

TEST(CmsgJson, SizeThatDoesNotFitTheTypeGivesNullValueAndBytes)
{
    cmsg_holder h;
    vrx_cmsg_set(h.m, VRX_CMSG_POLICY_ID, "\x01\x02", 2);
    vrx_cmsg_set(h.m, VRX_CMSG_RESERVED_14, "\xab", 1);
    // The value is null when the byte count does not match the type's width (2 bytes for a 4-byte
    // policy id) or the type has no decoding; hex still carries the bytes.
    EXPECT_EQ(dovsim::cmsg_elements_json(h.m),
              "[{\"type\":14,\"name\":\"VRX_CMSG_RESERVED_14\",\"value\":null,\"hex\":\"ab\"},"
              "{\"type\":16,\"name\":\"VRX_CMSG_POLICY_ID\",\"value\":null,\"hex\":\"0102\"}]");
}

TEST(CmsgJson, DatagramRecordCarriesTheWireBytes)
{
    cmsg_holder h;
    uint8_t proto = 0;
    vrx_cmsg_set(h.m, VRX_CMSG_PROTOCOL, &proto, 1);
    std::string wire = serialize(h.m);
    bool valid = false;
    std::string rec = dovsim::cmsg_datagram_json(reinterpret_cast<const unsigned char *>(wire.data()), wire.size(),
                                                 "127.0.0.1:9", &valid);
    EXPECT_TRUE(valid);
    EXPECT_NE(rec.find("\"event\":\"cmsg\""), std::string::npos) << rec;
    EXPECT_NE(rec.find("\"wire\":\"4d5a0001000a000500\""), std::string::npos) << rec;
    EXPECT_NE(rec.find("\"peer\":\"127.0.0.1:9\""), std::string::npos) << rec;

    const unsigned char junk[] = {'M', 'Z', 0, 2, 0, 10, 0, 5, 1};
    rec = dovsim::cmsg_datagram_json(junk, sizeof junk, "p", &valid);
    // The malformed datagram gives an error record that still carries its raw bytes in hex.
    EXPECT_FALSE(valid);
    EXPECT_NE(rec.find("\"event\":\"cmsg_error\""), std::string::npos) << rec;
    EXPECT_NE(rec.find("\"wire\":\"4d5a0002000a000501\""), std::string::npos) << rec;

    // A zero-length datagram is invalid, and its record reports size 0.
    rec = dovsim::cmsg_datagram_json(junk, 0, "p", &valid);
    EXPECT_FALSE(valid);
    EXPECT_NE(rec.find("\"size\":0"), std::string::npos) << rec;

    // Counting without a record (--count-only) judges the same way.
    EXPECT_TRUE(dovsim::cmsg_datagram_valid(reinterpret_cast<const unsigned char *>(wire.data()), wire.size()));
    EXPECT_FALSE(dovsim::cmsg_datagram_valid(junk, sizeof junk));
    EXPECT_FALSE(dovsim::cmsg_datagram_valid(junk, 0));
}

TEST(JsonOut, EscapesControlAndInvalidUtf8ButKeepsValidUtf8)
{
    std::string out;
    // The explicit length of 8 keeps every byte, including the trailing 0x7f.
    dovsim::json_append_string(out, std::string("a\"b\\c\n\x01\x7f", 8));
    EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\u0001\\u007f\"");
    out.clear();
    dovsim::json_append_string(out, "caf\xc3\xa9 \xe2\x82\xac");
    EXPECT_EQ(out, "\"caf\xc3\xa9 \xe2\x82\xac\"");
    out.clear();
    // A lone continuation byte, a truncated sequence, an overlong form, a surrogate.
    dovsim::json_append_string(out, "\x80|\xc3|\xc0\xaf|\xed\xa0\x80");
    EXPECT_EQ(out, "\"\\u0080|\\u00c3|\\u00c0\\u00af|\\u00ed\\u00a0\\u0080\"");
}

} // namespace
