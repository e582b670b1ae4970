// ClientHello parser. It walks the first TLS record with an explicit bound
// check before every read: the bytes come straight from an untrusted client.
#include "ssl_chello.h"

#include <cstdlib>
#include <cstring>

namespace {

// Record content type of a TLS handshake record; a first byte of kSsl2Hello marks an SSL 2.0 style
// record header instead.
constexpr unsigned char kRecordHandshake = 22;
constexpr unsigned char kSsl2Hello = 128;
constexpr unsigned char kHandshakeClientHello = 1;
constexpr unsigned char kSsl2ClientHello = 1;

constexpr uint16_t kExtServerName = 0;
constexpr uint16_t kExtSupportedGroups = 10;
constexpr uint16_t kExtSignatureAlgorithms = 13;
constexpr uint16_t kExtAlpn = 16;
constexpr uint16_t kExtSupportedVersions = 43;

// Reads a big-endian 16-bit value; each caller has already checked that both bytes are in range.
inline size_t be16(const unsigned char *p) { return (static_cast<size_t>(p[0]) << 8) | p[1]; }

// Fields in aggregate order are minor, major, then the pair packed as major<<8|minor; for example,
// 3,3 packs to 0x0303.
ssl_version make_version(unsigned char major, unsigned char minor) {
    return ssl_version{minor, major, static_cast<uint16_t>((major << 8) | minor)};
}

// Copies text up to its first zero byte, as a C string.
char *copy_text(const unsigned char *p, size_t n) {
    // Bytes "ab", zero, "cd" with n 5 give "ab"; with no zero byte, all n bytes are copied.
    // Returns null only when allocation fails.
    const void *zero = std::memchr(p, 0, n);
    size_t len = zero ? static_cast<size_t>(static_cast<const unsigned char *>(zero) - p) : n;
    char *s = static_cast<char *>(std::malloc(len + 1));
    if (s) {
        std::memcpy(s, p, len);
        s[len] = '\0';
    }
    return s;
}

// Copies a list of two-byte values, leaving GREASE values out. An empty
// result is stored as null with length 0.
bool copy_without_grease(const unsigned char *p, size_t count, unsigned char **out, size_t *out_len) {
    // Any earlier list is freed first, so a repeated extension replaces its value instead of
    // leaking it. Returns false only when allocation fails.
    std::free(*out);
    *out = nullptr;
    *out_len = 0;
    if (count == 0) return true;
    auto *buf = static_cast<unsigned char *>(std::malloc(count * 2));
    if (!buf) return false;
    size_t kept = 0;
    // Groups 0x0a0a, 0x001d keep only 0x001d, so out_len, which counts bytes, is 2.
    for (size_t i = 0; i < count; i++) {
        const unsigned char *v = p + i * 2;
        if (ssl_is_grease_value(static_cast<uint16_t>(be16(v)))) continue;
        buf[kept++] = v[0];
        buf[kept++] = v[1];
    }
    if (kept == 0) {
        std::free(buf);
        return true;
    }
    *out = buf;
    *out_len = kept;
    return true;
}

// server_name: the first host_name entry gives the SNI. Entries are walked
// from index 2 of the body (the list length is not relied upon).
bool parse_server_name(ssl_chello *ch, const unsigned char *r, size_t t) {
    // The body holds a 2-byte list length, then entries of type, 2-byte length and name. A body of
    // exactly 2 bytes, an empty list, is accepted; bodies of 0, 1 and 3 to 5 bytes are rejected.
    if (t < 6) return t == 2;
    size_t i = 2;
    while (i + 3 <= t) {
        unsigned char type = r[i];
        size_t v = be16(r + i + 1);
        // An entry that runs past the body makes the whole ClientHello invalid.
        if (i + 3 + v > t) return false;
        if (type == 0) {
            std::free(ch->sni);
            ch->sni = copy_text(r + i + 3, v);
            return ch->sni != nullptr;
        }
        i += 3 + v;
    }
    // With no host_name entry, the entries must end exactly at the end of the body.
    return i == t;
}

bool parse_supported_groups(ssl_chello *ch, const unsigned char *r, size_t t) {
    if (t <= 1) return false;
    size_t v = be16(r);
    // Needs 2 + v bytes in the body; v / 2 values are kept, so an odd v drops its last byte.
    if (v + 1 >= t) return false;
    return copy_without_grease(r + 2, v / 2, &ch->supported_groups, &ch->supported_groups_len);
}

bool parse_signature_algorithms(ssl_chello *ch, const unsigned char *r, size_t t) {
    if (t <= 1) return false;
    size_t v = be16(r);
    if (v + 1 >= t) return false;
    std::free(ch->sign_algos);
    ch->sign_algos = nullptr;
    ch->sign_algos_len = 0;
    // Stored as raw bytes with GREASE kept, unlike groups and cipher suites.
    if (v == 0) return true;
    ch->sign_algos = static_cast<unsigned char *>(std::malloc(v));
    if (!ch->sign_algos) return false;
    std::memcpy(ch->sign_algos, r + 2, v);
    ch->sign_algos_len = v;
    return true;
}

bool parse_alpn(ssl_chello *ch, const unsigned char *r, size_t t) {
    // The body must be exactly the 2-byte length plus the list. The protocol list, with its own
    // length bytes, is kept as text up to the first zero byte.
    if (t < 2 || t != be16(r) + 2) return false;
    std::free(ch->alpn);
    ch->alpn = copy_text(r + 2, t - 2);
    return ch->alpn != nullptr;
}

// supported_versions overrides the record and client versions with the range
// of known versions (SSL 3.0 to TLS 1.3) listed; GREASE and drafts don't count.
bool parse_supported_versions(ssl_chello *ch, const unsigned char *r, size_t t) {
    if (t < 1) return false;
    // One-byte list length; it must be even and shorter than the body.
    size_t v = r[0];
    if (v >= t || v % 2 != 0) return false;
    unsigned lowest = 0xffff, highest = 0;
    for (size_t i = 1; i + 1 <= v; i += 2) {
        unsigned value = static_cast<unsigned>(be16(r + i));
        // A list of 0x2a2a, 0x0304, 0x0303 gives highest 0x0304 and lowest 0x0303, with the GREASE
        // value skipped. When no known version appears, both versions stay as they were.
        if (value < 0x0300 || value > 0x0304) continue;
        if (value < lowest) lowest = value;
        if (value > highest) highest = value;
    }
    if (highest != 0) {
        ch->max_version = make_version(highest >> 8, highest & 0xff);
        ch->min_version = make_version(lowest >> 8, lowest & 0xff);
    }
    return true;
}

// Extensions not listed here are accepted and skipped.
bool parse_extension(ssl_chello *ch, uint16_t type, const unsigned char *r, size_t t) {
    switch (type) {
    case kExtServerName: return parse_server_name(ch, r, t);
    case kExtSupportedGroups: return parse_supported_groups(ch, r, t);
    case kExtSignatureAlgorithms: return parse_signature_algorithms(ch, r, t);
    case kExtAlpn: return parse_alpn(ch, r, t);
    case kExtSupportedVersions: return parse_supported_versions(ch, r, t);
    default: return true;
    }
}

// Zeroed, so every pointer is null and every length 0 until an extension sets it, which the
// free-before-replace steps and ssl_chello_free rely on.
ssl_chello *new_chello() { return static_cast<ssl_chello *>(std::calloc(1, sizeof(ssl_chello))); }

// An SSL 2.0 style hello only tells the versions.
ssl_chello *parse_ssl2(const unsigned char *b, size_t n, chello_parse_result *res) {
    // Returns a record even when the hello is incomplete or invalid; the caller frees every
    // non-null return.
    ssl_chello *ch = new_chello();
    if (!ch) {
        *res = CHELLO_INVALID;
        return nullptr;
    }
    ch->min_version = make_version(2, 0);
    // b[1] is taken as the length of what follows the 2-byte header.
    if (n < 2 || n < static_cast<size_t>(b[1]) + 2) {
        *res = CHELLO_INCOMPLETE;
        return ch;
    }
    // A length above 2 means n is at least 5, so b[3] and b[4], the client's version, are in
    // range.
    if (b[1] > 2 && b[2] == kSsl2ClientHello) {
        ch->max_version = make_version(b[3], b[4]);
        *res = CHELLO_OK;
    } else {
        *res = CHELLO_INVALID;
    }
    return ch;
}

// Everything after the record header; end is the end of the first record,
// known to be within the bytes.
chello_parse_result parse_record_body(ssl_chello *ch, const unsigned char *b, size_t end) {
    // Layout: a 5-byte record header, the handshake type at 5, a 3-byte length, the client version
    // at 9 and 10, then a 32-byte random, so the session-id length sits at 43.
    if (end <= 5 || b[5] != kHandshakeClientHello || end <= 10) return CHELLO_INVALID;
    ch->max_version = make_version(b[9], b[10]);

    if (end <= 43) return CHELLO_INVALID;
    size_t s = b[43];
    // The cipher-suite length follows the session id at 44 + s and the list starts at 46 + s; c
    // then lands on the compression-methods length byte.
    if (end < s + 46) return CHELLO_INVALID;
    size_t cl = be16(b + 44 + s);
    size_t c = s + 46 + cl;
    if (end < c || cl % 2 != 0) return CHELLO_INVALID;
    if (!copy_without_grease(b + 46 + s, cl / 2, &ch->cipher_suites, &ch->cipher_suites_len))
        return CHELLO_INVALID;

    // c points at the compression-methods length; move it to the last method.
    if (c >= end) return CHELLO_INVALID;
    c += b[c];
    // A record that ends right after the compression methods has no extensions and is complete.
    if (end == c + 1) return CHELLO_OK;

    if (end < c + 3) return CHELLO_INVALID;
    size_t m = be16(b + c + 1);
    if (end < c + 3 + m) return CHELLO_INVALID;

    const unsigned char *p = b + c + 3;
    size_t o = 0;
    // Each extension needs a 4-byte header of type and length; fewer than 4 leftover bytes fail
    // the o == m check.
    while (o + 3 < m) {
        uint16_t type = static_cast<uint16_t>(be16(p + o));
        size_t t = be16(p + o + 2);
        if (o + 4 + t > m) return CHELLO_INVALID;
        if (!parse_extension(ch, type, p + o + 4, t)) return CHELLO_INVALID;
        o += 4 + t;
    }
    return o == m ? CHELLO_OK : CHELLO_INVALID;
}

ssl_chello *parse_tls(const unsigned char *b, size_t n, chello_parse_result *res) {
    if (n < 5) {
        *res = CHELLO_INCOMPLETE;
        return nullptr;
    }
    // The record version's major byte must be 3 and its minor byte at most 4.
    if (b[1] != 3 || b[2] > 4) {
        *res = CHELLO_INVALID;
        return nullptr;
    }
    ssl_chello *ch = new_chello();
    if (!ch) {
        *res = CHELLO_INVALID;
        return nullptr;
    }
    ch->min_version = make_version(3, b[2]);
    // Placeholder until the body's client version is read; it stays when the record is incomplete.
    ch->max_version = ssl_version{255, 255, 0};
    // Only the first record is examined, so the ClientHello must fit inside it.
    size_t end = be16(b + 3) + 5;
    if (n < end) {
        *res = CHELLO_INCOMPLETE;
        return ch;
    }
    *res = parse_record_body(ch, b, end);
    return ch;
}

} // namespace

extern "C" int ssl_is_grease_value(uint16_t value) {
    // A GREASE value repeats one byte whose low nibble is 0xa: 0x2a2a is GREASE, 0x1301 is not.
    return (value >> 8) == (value & 0xff) && (value & 0x0f) == 0x0a;
}

// Dispatches on the first byte, and a null result pointer is allowed. Null input gives invalid and
// zero length gives incomplete. A non-null return may still carry INCOMPLETE or INVALID and must
// be freed with ssl_chello_free.
extern "C" ssl_chello *ssl_chello_parse(const unsigned char *b, size_t n, chello_parse_result *result) {
    chello_parse_result ignored;
    chello_parse_result *res = result ? result : &ignored;
    if (!b) {
        *res = CHELLO_INVALID;
        return nullptr;
    }
    if (n == 0) {
        *res = CHELLO_INCOMPLETE;
        return nullptr;
    }
    if (b[0] == kSsl2Hello) return parse_ssl2(b, n, res);
    if (b[0] == kRecordHandshake) return parse_tls(b, n, res);
    *res = CHELLO_INVALID;
    return nullptr;
}

// Frees each owned field, then the record; a null record is accepted.
extern "C" void ssl_chello_free(ssl_chello *ch) {
    if (!ch) return;
    std::free(ch->sni);
    std::free(ch->alpn);
    std::free(ch->sign_algos);
    std::free(ch->supported_groups);
    std::free(ch->cipher_suites);
    std::free(ch);
}
