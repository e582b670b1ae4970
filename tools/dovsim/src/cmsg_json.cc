/*
 * Renders control messages as JSON lines. The types table gives each element type, by index, its
 * printed name and how its bytes decode, and decode_value turns those bytes into a JSON fragment.
 * cmsg_elements_json walks a parsed message's slots in type order and builds one object per
 * present element. cmsg_datagram_json parses a raw datagram and wraps the result in a record with
 * time, peer, size and hex bytes; the parsed message is destroyed here once it has been rendered.
 */
#include "cmsg_json.h"

#include <cstring>

#include "json_out.h"
#include "vrx_cmsg.h"

namespace dovsim {
namespace {

// be16 and be32 are read big-endian; u32, i32 and i64 in host order. hex is never decoded, so only
// the "hex" field shows those bytes.
enum class value_kind { hex, text, u8, be16, be32, u32, i32, i64, mac, u32_list };

struct type_info {
    const char *name;
    value_kind kind;
};

// Indexed by type number, so the order must follow the type numbering of vrx_cmsg.h: both
// cmsg_type_name and cmsg_elements_json read types[t] directly.
const type_info types[VRX_CMSG_NR_TYPES] = {
    {"VRX_CMSG_TCP_RESTORE_SEQ", value_kind::be32},
    {"VRX_CMSG_TCP_RESTORE_ACK", value_kind::be32},
    {"VRX_CMSG_TCP_RESTORE_MSS_CLIENT", value_kind::be16},
    {"VRX_CMSG_TCP_RESTORE_MSS_SERVER", value_kind::be16},
    {"VRX_CMSG_TCP_RESTORE_WSCALE_CLIENT", value_kind::u8},
    {"VRX_CMSG_TCP_RESTORE_WSCALE_SERVER", value_kind::u8},
    {"VRX_CMSG_TCP_RESTORE_SACK_CLIENT", value_kind::u8},
    {"VRX_CMSG_TCP_RESTORE_SACK_SERVER", value_kind::u8},
    {"VRX_CMSG_TCP_RESTORE_TS_CLIENT", value_kind::u8},
    {"VRX_CMSG_TCP_RESTORE_TS_SERVER", value_kind::u8},
    {"VRX_CMSG_PROTOCOL", value_kind::u8},
    {"VRX_CMSG_TCP_RESTORE_WINDOW_CLIENT", value_kind::be16},
    {"VRX_CMSG_TCP_RESTORE_WINDOW_SERVER", value_kind::be16},
    {"VRX_CMSG_TCP_RESTORE_INFO_DIR", value_kind::u8},
    {"VRX_CMSG_RESERVED_14", value_kind::hex},
    {"VRX_CMSG_RESERVED_15", value_kind::hex},
    {"VRX_CMSG_POLICY_ID", value_kind::u32},
    {"VRX_CMSG_STREAM_TRACE_ID", value_kind::text},
    {"VRX_CMSG_SSL_INTERCEPT_STATE", value_kind::i64},
    {"VRX_CMSG_SSL_SERVER_SIDE_LATENCY", value_kind::i64},
    {"VRX_CMSG_SSL_CLIENT_SIDE_LATENCY", value_kind::i64},
    {"VRX_CMSG_SSL_SERVER_SIDE_VERSION", value_kind::text},
    {"VRX_CMSG_SSL_CLIENT_SIDE_VERSION", value_kind::text},
    {"VRX_CMSG_SSL_PINNING_STATE", value_kind::i64},
    {"VRX_CMSG_SSL_CERT_VERIFY", value_kind::i64},
    {"VRX_CMSG_SSL_ERROR", value_kind::text},
    {"VRX_CMSG_SRC_MAC", value_kind::mac},
    {"VRX_CMSG_DST_MAC", value_kind::mac},
    {"VRX_CMSG_DOWNSTREAM_TCP_NODELAY", value_kind::i32},
    {"VRX_CMSG_DOWNSTREAM_TCP_TTL", value_kind::i32},
    {"VRX_CMSG_DOWNSTREAM_TCP_KEEPALIVE", value_kind::i32},
    {"VRX_CMSG_DOWNSTREAM_TCP_KEEPCNT", value_kind::i32},
    {"VRX_CMSG_DOWNSTREAM_TCP_KEEPIDLE", value_kind::i32},
    {"VRX_CMSG_DOWNSTREAM_TCP_KEEPINTVL", value_kind::i32},
    {"VRX_CMSG_DOWNSTREAM_TCP_USER_TIMEOUT", value_kind::i32},
    {"VRX_CMSG_UPSTREAM_TCP_NODELAY", value_kind::i32},
    {"VRX_CMSG_UPSTREAM_TCP_TTL", value_kind::i32},
    {"VRX_CMSG_UPSTREAM_TCP_KEEPALIVE", value_kind::i32},
    {"VRX_CMSG_UPSTREAM_TCP_KEEPCNT", value_kind::i32},
    {"VRX_CMSG_UPSTREAM_TCP_KEEPIDLE", value_kind::i32},
    {"VRX_CMSG_UPSTREAM_TCP_KEEPINTVL", value_kind::i32},
    {"VRX_CMSG_UPSTREAM_TCP_USER_TIMEOUT", value_kind::i32},
    {"VRX_CMSG_TCP_PASSTHROUGH", value_kind::i32},
    {"VRX_CMSG_SRC_SUB_ID", value_kind::text},
    {"VRX_CMSG_DST_SUB_ID", value_kind::text},
    {"VRX_CMSG_SRC_ASN", value_kind::text},
    {"VRX_CMSG_DST_ASN", value_kind::text},
    {"VRX_CMSG_SRC_ORG", value_kind::text},
    {"VRX_CMSG_DST_ORG", value_kind::text},
    {"VRX_CMSG_SRC_COUNTRY", value_kind::text},
    {"VRX_CMSG_DST_COUNTRY", value_kind::text},
    {"VRX_CMSG_SRC_PROVINCE", value_kind::text},
    {"VRX_CMSG_DST_PROVINCE", value_kind::text},
    {"VRX_CMSG_SRC_CITY", value_kind::text},
    {"VRX_CMSG_DST_CITY", value_kind::text},
    {"VRX_CMSG_SSL_CLIENT_JA3", value_kind::text},
    {"VRX_CMSG_FQDN_CAT_ID_NUM", value_kind::u32},
    {"VRX_CMSG_FQDN_CAT_ID_VAL", value_kind::u32_list},
    {"VRX_CMSG_COMMON_DIRECTION", value_kind::i32},
};

// memcpy reads from byte buffers that may be unaligned, and the value comes out in host byte
// order.
template <typename T> T load_host(const unsigned char *p)
{
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Most significant byte first: {0x01, 0x02} with width 2 gives 0x0102, which is 258.
uint64_t load_be(const unsigned char *p, size_t width)
{
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i)
        v = v << 8 | p[i];
    return v;
}

// The decoded value as JSON, or "" when the size does not fit the kind.
std::string decode_value(value_kind kind, const unsigned char *v, size_t n)
{
    switch (kind) {
    case value_kind::text: {
        std::string out;
        // The text is escaped by json_append_string, so any bytes give a valid JSON string. It is
        // never "", because of its quotes, so text values are never null.
        json_append_string(out, std::string_view(reinterpret_cast<const char *>(v), n));
        return out;
    }
    case value_kind::u8:
        // Every size mismatch returns "", which cmsg_elements_json writes as null.
        return n == 1 ? std::to_string(v[0]) : "";
    case value_kind::be16:
        return n == 2 ? std::to_string(load_be(v, 2)) : "";
    case value_kind::be32:
        return n == 4 ? std::to_string(load_be(v, 4)) : "";
    case value_kind::u32:
        return n == 4 ? std::to_string(load_host<uint32_t>(v)) : "";
    case value_kind::i32:
        return n == 4 ? std::to_string(load_host<int32_t>(v)) : "";
    case value_kind::i64:
        return n == 8 ? std::to_string(load_host<int64_t>(v)) : "";
    case value_kind::mac: {
        if (n != 6)
            return "";
        char buf[32];
        // A quoted, lowercase, colon-separated string of 19 characters, which fits buf.
        snprintf(buf, sizeof buf, "\"%02x:%02x:%02x:%02x:%02x:%02x\"", v[0], v[1], v[2], v[3], v[4], v[5]);
        return buf;
    }
    // Host-order 32-bit values: 8 bytes give "[a,b]", and 0 bytes give "[]" rather than null.
    case value_kind::u32_list: {
        if (n % 4 != 0)
            return "";
        std::string out = "[";
        for (size_t i = 0; i < n; i += 4) {
            if (i)
                out.push_back(',');
            out += std::to_string(load_host<uint32_t>(v + i));
        }
        return out + "]";
    }
    // hex always returns "", so its value is always null.
    case value_kind::hex:
        break;
    }
    return "";
}

} // namespace

// Null for any type at or past VRX_CMSG_NR_TYPES.
const char *cmsg_type_name(unsigned type)
{
    return type < VRX_CMSG_NR_TYPES ? types[type].name : nullptr;
}

std::string cmsg_elements_json(const vrx_cmsg *m)
{
    std::string out = "[";
    bool first = true;
    // Walks the slots by index, so elements come out in ascending type order and absent slots are
    // skipped.
    for (unsigned t = 0; t < VRX_CMSG_NR_TYPES; ++t) {
        const vrx_cmsg_tlv *tlv = m->tlvs[t];
        if (!tlv)
            continue;
        // length counts the TLV header: header size plus 4 gives n = 4, and a length below the
        // header gives 0.
        size_t n = tlv->length >= VRX_CMSG_TLV_HEADER_SIZE ? tlv->length - VRX_CMSG_TLV_HEADER_SIZE : 0;
        json_object e;
        e.num("type", t).str("name", types[t].name);
        std::string value = decode_value(types[t].kind, tlv->value, n);
        if (value.empty())
            e.null("value");
        else
            e.raw("value", value);
        e.str("hex", hex_encode(tlv->value, n));
        if (!first)
            out.push_back(',');
        first = false;
        out += e.done();
    }
    return out + "]";
}

namespace {

vrx_cmsg *__datagram_parse(const unsigned char *data, size_t size)
{
    vrx_cmsg *m = nullptr;
    // Sizes above UINT16_MAX are rejected before the narrowing cast, which would otherwise wrap,
    // so 65536 could pass as 0.
    if (size > UINT16_MAX || vrx_cmsg_deserialize(data, static_cast<uint16_t>(size), &m) != 0)
        return nullptr;
    return m;
}

} // namespace

bool cmsg_datagram_valid(const unsigned char *data, size_t size)
{
    // The message is parsed in full and discarded; only whether it parsed is kept.
    vrx_cmsg *m = __datagram_parse(data, size);
    vrx_cmsg_destroy(m);
    return m != nullptr;
}

std::string cmsg_datagram_json(const unsigned char *data, size_t size, const std::string &peer, bool *valid)
{
    json_object rec;
    vrx_cmsg *m = __datagram_parse(data, size);
    bool ok = m != nullptr;
    // *valid is set before the record is built, and only when the caller asked for it.
    if (valid)
        *valid = ok;
    rec.str("event", ok ? "cmsg" : "cmsg_error").real("time", now_seconds()).str("peer", peer);
    // The size and the hex bytes are present in both record kinds, so a rejected payload can still
    // be inspected.
    rec.unum("size", size).str("wire", hex_encode(data, size));
    if (ok) {
        rec.raw("elements", cmsg_elements_json(m));
        vrx_cmsg_destroy(m);
    } else {
        rec.str("error", "not a control message");
    }
    return rec.done();
}

} // namespace dovsim
