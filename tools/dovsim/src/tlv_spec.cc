/*
 * Turns command-line element specs of the form TYPE=KIND:VALUE into a type number and a byte
 * vector. tlv_spec_parse splits the text at the first '=' and at the first ':' after it. It
 * range-checks the type and rejects unknown kinds before any value parsing, so each failure gets
 * its own message. parse_value then builds the bytes: text is copied as it is, hex and mac go
 * through parse_hex, and integers are range-checked and then laid out by put_host (machine order)
 * or put_be (network order). Only a fully valid spec writes to `out`.
 */
#include "tlv_spec.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "vrx_cmsg.h"

namespace dovsim {
namespace {

int parse_unsigned(std::string_view text, uint64_t max, uint64_t &out)
{
    // strtoull itself skips leading spaces and accepts '-', so "-1" would wrap to the maximum
    // value; these prefixes are refused before it is called.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return -1;
    // A string_view need not end in NUL, so the text is copied before strtoull reads it.
    std::string s(text);
    errno = 0;
    char *end = nullptr;
    // Base 0 accepts "0x1f" as hex and treats a leading zero as octal, so "010" gives 8.
    unsigned long long v = strtoull(s.c_str(), &end, 0);
    // errno catches overflow, end at the start means no digits, and a non-NUL end means trailing
    // junk such as "7x".
    if (errno != 0 || end == s.c_str() || *end != '\0' || v > max)
        return -1;
    out = v;
    return 0;
}

int parse_signed(std::string_view text, int64_t min, int64_t max, int64_t &out)
{
    // A sign is allowed here and takes any base prefix, so "-0x10" gives -16; only a leading space
    // is refused.
    if (text.empty() || text[0] == ' ')
        return -1;
    std::string s(text);
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(s.c_str(), &end, 0);
    if (errno != 0 || end == s.c_str() || *end != '\0' || v < min || v > max)
        return -1;
    out = v;
    return 0;
}

int hex_nibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Hex digits, optionally separated by ':' or ' ' between bytes.
int parse_hex(std::string_view text, std::vector<unsigned char> &out)
{
    out.clear();
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ':' || text[i] == ' ') {
            ++i;
            continue;
        }
        // A digit left without its partner fails. Separators are skipped only where a byte would
        // start, so "00 11" gives two bytes but "0:11" fails. Empty text succeeds with no bytes.
        if (i + 1 >= text.size())
            return -1;
        int hi = hex_nibble(text[i]), lo = hex_nibble(text[i + 1]);
        if (hi < 0 || lo < 0)
            return -1;
        out.push_back(static_cast<unsigned char>(hi << 4 | lo));
        i += 2;
    }
    return 0;
}

// Copies the value's bytes in machine order, so u32 7 on a little-endian host becomes 07 00 00 00.
template <typename T> void put_host(std::vector<unsigned char> &out, T v)
{
    out.resize(sizeof v);
    memcpy(out.data(), &v, sizeof v);
}

void put_be(std::vector<unsigned char> &out, uint64_t v, size_t width)
{
    // Most significant byte first: for be16 1460 (0x05b4), i=0 stores 0xb4 in out[1] and i=1
    // stores 0x05 in out[0].
    out.resize(width);
    for (size_t i = 0; i < width; ++i)
        out[width - 1 - i] = static_cast<unsigned char>(v >> (8 * i));
}

int parse_value(std::string_view kind, std::string_view value, std::vector<unsigned char> &out)
{
    uint64_t u = 0;
    int64_t s = 0;
    if (kind == "text") {
        out.assign(value.begin(), value.end());
        return 0;
    }
    if (kind == "hex")
        return parse_hex(value, out);
    if (kind == "mac") {
        if (parse_hex(value, out) != 0 || out.size() != 6)
            return -1;
        return 0;
    }
    // When an integer value fails its range check, the test falls through the remaining kinds and
    // reaches the final -1.
    if (kind == "u8" && parse_unsigned(value, UINT8_MAX, u) == 0)
        return put_host(out, static_cast<uint8_t>(u)), 0;
    if (kind == "u16" && parse_unsigned(value, UINT16_MAX, u) == 0)
        return put_host(out, static_cast<uint16_t>(u)), 0;
    if (kind == "u32" && parse_unsigned(value, UINT32_MAX, u) == 0)
        return put_host(out, static_cast<uint32_t>(u)), 0;
    if (kind == "u64" && parse_unsigned(value, UINT64_MAX, u) == 0)
        return put_host(out, u), 0;
    if (kind == "i32" && parse_signed(value, INT32_MIN, INT32_MAX, s) == 0)
        return put_host(out, static_cast<int32_t>(s)), 0;
    if (kind == "i64" && parse_signed(value, INT64_MIN, INT64_MAX, s) == 0)
        return put_host(out, s), 0;
    if (kind == "be16" && parse_unsigned(value, UINT16_MAX, u) == 0)
        return put_be(out, u, 2), 0;
    if (kind == "be32" && parse_unsigned(value, UINT32_MAX, u) == 0)
        return put_be(out, u, 4), 0;
    return -1;
}

bool known_kind(std::string_view kind)
{
    static const char *const kinds[] = {"text", "hex", "mac", "u8", "u16", "u32",
                                        "u64", "i32", "i64", "be16", "be32"};
    for (const char *k : kinds)
        if (kind == k)
            return true;
    return false;
}

} // namespace

const char *tlv_spec_kinds_help()
{
    return "text, hex, mac, u8, u16, u32, u64, i32, i64 (host order), be16, be32 (network order)";
}

int tlv_spec_parse(std::string_view text, tlv_spec &out, std::string &error)
{
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
        error = "expected TYPE=KIND:VALUE";
        return -1;
    }
    uint64_t type = 0;
    if (parse_unsigned(text.substr(0, eq), VRX_CMSG_TLV_TYPE_MAX, type) != 0) {
        error = "type must be a number from 0 to " + std::to_string(VRX_CMSG_TLV_TYPE_MAX);
        return -1;
    }
    std::string_view rest = text.substr(eq + 1);
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) {
        error = "expected KIND:VALUE after '='";
        return -1;
    }
    std::string_view kind = rest.substr(0, colon), value = rest.substr(colon + 1);
    if (!known_kind(kind)) {
        error = "unknown kind '" + std::string(kind) + "' (kinds: " + tlv_spec_kinds_help() + ")";
        return -1;
    }
    std::vector<unsigned char> bytes;
    if (parse_value(kind, value, bytes) != 0) {
        error = "bad " + std::string(kind) + " value '" + std::string(value) + "'";
        return -1;
    }
    // The element length field is 16 bits and counts its own 4-byte header.
    if (bytes.size() > UINT16_MAX - VRX_CMSG_TLV_HEADER_SIZE) {
        error = "value too long";
        return -1;
    }
    // The narrowing is exact because the type was already limited to VRX_CMSG_TLV_TYPE_MAX.
    out.type = static_cast<uint16_t>(type);
    out.value = std::move(bytes);
    return 0;
}

} // namespace dovsim
