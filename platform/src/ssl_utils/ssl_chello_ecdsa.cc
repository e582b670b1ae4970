// Whether a client can take an ECDSA P-256 server certificate, judged from
// its ClientHello, so that a forged leaf can be of the cheaper kind (an
// ECDSA P-256 signature costs a small part of an RSA-2048 one) for exactly
// the clients that accept it.
#include "ssl_chello.h"

#include <openssl/tls1.h>

namespace {

constexpr uint16_t kSigEcdsaP256Sha256 = 0x0403;
constexpr uint16_t kGroupP256 = 23;

// ECDHE-ECDSA suites that a server context with OpenSSL's usual cipher list
// can choose: AES (CBC, GCM, CCM), ChaCha20-Poly1305, Camellia and ARIA.
constexpr uint16_t kEcdsaSuites[] = {
    0xC009, 0xC00A, 0xC023, 0xC024, 0xC02B, 0xC02C, 0xC048, 0xC049, 0xC05C, 0xC05D,
    0xC072, 0xC073, 0xC086, 0xC087, 0xC0AC, 0xC0AD, 0xC0AE, 0xC0AF, 0xCCA9,
};

bool has_pair(const unsigned char *list, size_t len, uint16_t value) {
    if (list == nullptr)
        return false;
    for (size_t i = 0; i + 1 < len; i += 2)
        if ((static_cast<uint16_t>(list[i]) << 8 | list[i + 1]) == value)
            return true;
    return false;
}

bool offers_ecdsa_suite(const ssl_chello *ch) {
    for (uint16_t suite : kEcdsaSuites)
        if (has_pair(ch->cipher_suites, ch->cipher_suites_len, suite))
            return true;
    return false;
}

} // namespace

extern "C" int ssl_chello_accepts_ecdsa(const ssl_chello *ch, int version) {
    if (ch == nullptr || !has_pair(ch->sign_algos, ch->sign_algos_len, kSigEcdsaP256Sha256))
        return 0;
    if (version >= TLS1_3_VERSION)
        return 1;
    // Below TLS 1.3 a client that names its groups takes only certificates
    // on one of them; one that names none takes any.
    if (ch->supported_groups != nullptr && !has_pair(ch->supported_groups, ch->supported_groups_len, kGroupP256))
        return 0;
    return offers_ecdsa_suite(ch) ? 1 : 0;
}
