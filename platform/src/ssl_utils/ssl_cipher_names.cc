// Cipher-suite code points to OpenSSL cipher-list text, so that the upstream
// TLS leg can offer the server what the client offered.
#include "ssl_chello.h"

#include <cstring>
#include <string_view>

namespace {

struct cipher_name {
    uint16_t code;
    const char *name;
};

// Order matters only as the order of lookup; the output follows the client.
constexpr cipher_name kCipherNames[] = {
    {0xC030, "ECDHE-RSA-AES256-GCM-SHA384"},
    {0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {0xC028, "ECDHE-RSA-AES256-SHA384"},
    {0xC024, "ECDHE-ECDSA-AES256-SHA384"},
    {0xC014, "ECDHE-RSA-AES256-SHA"},
    {0xC00A, "ECDHE-ECDSA-AES256-SHA"},
    {0x00A5, "DH-DSS-AES256-GCM-SHA384"},
    {0x00A3, "DHE-DSS-AES256-GCM-SHA384"},
    {0x00A1, "DH-RSA-AES256-GCM-SHA384"},
    {0x009F, "DHE-RSA-AES256-GCM-SHA384"},
    {0x006B, "DHE-RSA-AES256-SHA256"},
    {0x006A, "DHE-DSS-AES256-SHA256"},
    {0x0069, "DH-RSA-AES256-SHA256"},
    {0x0068, "DH-DSS-AES256-SHA256"},
    {0x0039, "DHE-RSA-AES256-SHA"},
    {0x0038, "DHE-DSS-AES256-SHA"},
    {0x0037, "DH-RSA-AES256-SHA"},
    {0x0036, "DH-DSS-AES256-SHA"},
    {0x0088, "DHE-RSA-CAMELLIA256-SHA"},
    {0x0087, "DHE-DSS-CAMELLIA256-SHA"},
    {0x0086, "DH-RSA-CAMELLIA256-SHA"},
    {0x0085, "DH-DSS-CAMELLIA256-SHA"},
    {0xC019, "AECDH-AES256-SHA"},
    {0x00A7, "ADH-AES256-GCM-SHA384"},
    {0x006D, "ADH-AES256-SHA256"},
    {0x003A, "ADH-AES256-SHA"},
    {0x0089, "ADH-CAMELLIA256-SHA"},
    {0xC032, "ECDH-RSA-AES256-GCM-SHA384"},
    {0xC02E, "ECDH-ECDSA-AES256-GCM-SHA384"},
    {0xC02A, "ECDH-RSA-AES256-SHA384"},
    {0xC026, "ECDH-ECDSA-AES256-SHA384"},
    {0xC00F, "ECDH-RSA-AES256-SHA"},
    {0xC005, "ECDH-ECDSA-AES256-SHA"},
    {0x009D, "AES256-GCM-SHA384"},
    {0x003D, "AES256-SHA256"},
    {0x0035, "AES256-SHA"},
    {0x0084, "CAMELLIA256-SHA"},
    {0x008D, "PSK-AES256-CBC-SHA"},
    {0xC02F, "ECDHE-RSA-AES128-GCM-SHA256"},
    {0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {0xC027, "ECDHE-RSA-AES128-SHA256"},
    {0xC023, "ECDHE-ECDSA-AES128-SHA256"},
    {0xC013, "ECDHE-RSA-AES128-SHA"},
    {0xC009, "ECDHE-ECDSA-AES128-SHA"},
    {0x00A4, "DH-DSS-AES128-GCM-SHA256"},
    {0x00A2, "DHE-DSS-AES128-GCM-SHA256"},
    {0x00A0, "DH-RSA-AES128-GCM-SHA256"},
    {0x009E, "DHE-RSA-AES128-GCM-SHA256"},
    {0x0067, "DHE-RSA-AES128-SHA256"},
    {0x0040, "DHE-DSS-AES128-SHA256"},
    {0x003F, "DH-RSA-AES128-SHA256"},
    {0x003E, "DH-DSS-AES128-SHA256"},
    {0x0033, "DHE-RSA-AES128-SHA"},
    {0x0032, "DHE-DSS-AES128-SHA"},
    {0x0031, "DH-RSA-AES128-SHA"},
    {0x0030, "DH-DSS-AES128-SHA"},
    {0x009A, "DHE-RSA-SEED-SHA"},
    {0x0099, "DHE-DSS-SEED-SHA"},
    {0x0098, "DH-RSA-SEED-SHA"},
    {0x0097, "DH-DSS-SEED-SHA"},
    {0x0045, "DHE-RSA-CAMELLIA128-SHA"},
    {0x0044, "DHE-DSS-CAMELLIA128-SHA"},
    {0x0043, "DH-RSA-CAMELLIA128-SHA"},
    {0x0042, "DH-DSS-CAMELLIA128-SHA"},
    {0xC018, "AECDH-AES128-SHA"},
    {0x00A6, "ADH-AES128-GCM-SHA256"},
    {0x006C, "ADH-AES128-SHA256"},
    {0x0034, "ADH-AES128-SHA"},
    {0x009B, "ADH-SEED-SHA"},
    {0x0046, "ADH-CAMELLIA128-SHA"},
    {0xC031, "ECDH-RSA-AES128-GCM-SHA256"},
    {0xC02D, "ECDH-ECDSA-AES128-GCM-SHA256"},
    {0xC029, "ECDH-RSA-AES128-SHA256"},
    {0xC025, "ECDH-ECDSA-AES128-SHA256"},
    {0xC00E, "ECDH-RSA-AES128-SHA"},
    {0xC004, "ECDH-ECDSA-AES128-SHA"},
    {0x009C, "AES128-GCM-SHA256"},
    {0x003C, "AES128-SHA256"},
    {0x002F, "AES128-SHA"},
    {0x0096, "SEED-SHA"},
    {0x0041, "CAMELLIA128-SHA"},
    {0x008C, "PSK-AES128-CBC-SHA"},
    {0xC012, "ECDHE-RSA-DES-CBC3-SHA"},
    {0xC008, "ECDHE-ECDSA-DES-CBC3-SHA"},
    {0x0016, "EDH-RSA-DES-CBC3-SHA"},
    {0x0013, "EDH-DSS-DES-CBC3-SHA"},
    {0x0010, "DH-RSA-DES-CBC3-SHA"},
    {0x000D, "DH-DSS-DES-CBC3-SHA"},
    {0xC017, "AECDH-DES-CBC3-SHA"},
    {0x001B, "ADH-DES-CBC3-SHA"},
    {0xC00D, "ECDH-RSA-DES-CBC3-SHA"},
    {0xC003, "ECDH-ECDSA-DES-CBC3-SHA"},
    {0x000A, "DES-CBC3-SHA"},
    {0x0007, "IDEA-CBC-SHA"},
    {0x008B, "PSK-3DES-EDE-CBC-SHA"},
    {0x0021, "KRB5-IDEA-CBC-SHA"},
    {0x001F, "KRB5-DES-CBC3-SHA"},
    {0x0025, "KRB5-IDEA-CBC-MD5"},
    {0x0023, "KRB5-DES-CBC3-MD5"},
    {0xC011, "ECDHE-RSA-RC4-SHA"},
    {0xC007, "ECDHE-ECDSA-RC4-SHA"},
    {0xC016, "AECDH-RC4-SHA"},
    {0x0018, "ADH-RC4-MD5"},
    {0xC00C, "ECDH-RSA-RC4-SHA"},
    {0xC002, "ECDH-ECDSA-RC4-SHA"},
    {0x0005, "RC4-SHA"},
    {0x0004, "RC4-MD5"},
    {0x008A, "PSK-RC4-SHA"},
    {0x0020, "KRB5-RC4-SHA"},
    {0x0024, "KRB5-RC4-MD5"},
    {0xC010, "ECDHE-RSA-NULL-SHA"},
    {0xC006, "ECDHE-ECDSA-NULL-SHA"},
    {0xC015, "AECDH-NULL-SHA"},
    {0xC00B, "ECDH-RSA-NULL-SHA"},
    {0xC001, "ECDH-ECDSA-NULL-SHA"},
    {0x003B, "NULL-SHA256"},
    {0x0002, "NULL-SHA"},
    {0x0001, "NULL-MD5"},
};
static_assert(sizeof(kCipherNames) / sizeof(kCipherNames[0]) == 118);

constexpr const char *kTls13Names[] = {
    "TLS_AES_128_GCM_SHA256",       // 0x1301
    "TLS_AES_256_GCM_SHA384",       // 0x1302
    "TLS_CHACHA20_POLY1305_SHA256", // 0x1303
    "TLS_AES_128_CCM_SHA256",       // 0x1304
    "TLS_AES_128_CCM_8_SHA256",     // 0x1305
};

const char *tls12_name(uint16_t code) {
    for (const auto &c : kCipherNames)
        if (c.code == code) return c.name;
    return nullptr;
}

// Appends "name:" while it fits with room for the terminating zero; the first
// name that does not fit closes the list for good.
struct cipher_list {
    char *buf;
    size_t size;
    size_t len = 0;
    bool full = false;

    void append(std::string_view name) {
        if (full || size == 0) return;
        if (len + name.size() + 1 >= size) {
            full = true;
            return;
        }
        std::memcpy(buf + len, name.data(), name.size());
        len += name.size();
        buf[len++] = ':';
        buf[len] = '\0';
    }

    void finish() {
        if (size == 0) return;
        if (len > 0) len--; // the trailing ':'
        buf[len] = '\0';
    }
};

} // namespace

extern "C" int ssl_cipher_suites_to_name(const unsigned char *suites, size_t length, char *tls12,
                                         size_t tls12_size, char *tls13, size_t tls13_size) {
    if ((!suites && length) || !tls12 || !tls13) return -22;
    cipher_list out12{tls12, tls12_size};
    cipher_list out13{tls13, tls13_size};
    for (size_t i = 0; i + 1 < length; i += 2) {
        uint16_t code = static_cast<uint16_t>((suites[i] << 8) | suites[i + 1]);
        if (const char *name = tls12_name(code)) out12.append(name);
        else if (code >= 0x1301 && code <= 0x1305) out13.append(kTls13Names[code - 0x1301]);
    }
    out12.finish();
    out13.finish();
    return 0;
}
