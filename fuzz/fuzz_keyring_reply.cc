// Feeds arbitrary bytes to the key keeper as the body of a certificate
// store's 200 reply: JSON parsing, each member's checks, PEM decoding of the
// leaf, its key and the chain, and the redaction of what gets logged.
// The seeds carry no key material: "$CERT" and "$KEY" in an input stand for a
// certificate and a private key made when the fuzzer starts (PEM with JSON
// escapes), so that inputs can reach the checks past the key.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "key_keeper_internal.h"
#include "vexo_log.h"

namespace {

std::string json_escaped(BIO *bio)
{
    char *data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out;
    for (long i = 0; i < len; i++)
        out += data[i] == '\n' ? std::string("\\n") : std::string(1, data[i]);
    return out;
}

struct material {
    std::string cert, key;
    std::vector<std::string> key_chunks; // pieces of the key's base64 body
    material()
    {
        EVP_PKEY *pkey = EVP_EC_gen("P-256");
        X509 *crt = X509_new();
        X509_set_version(crt, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(crt), 1);
        X509_gmtime_adj(X509_getm_notBefore(crt), 0);
        X509_gmtime_adj(X509_getm_notAfter(crt), 3600);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(crt), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("fuzz.example"), -1, -1, 0);
        X509_set_issuer_name(crt, X509_get_subject_name(crt));
        X509_set_pubkey(crt, pkey);
        X509_sign(crt, pkey, EVP_sha256());
        BIO *b = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(b, crt);
        cert = json_escaped(b);
        BIO_free(b);
        b = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr, nullptr);
        key = json_escaped(b);
        BIO_free(b);
        // Lines between the header and the end line, 24 characters at a time.
        size_t from = key.find("\\n") + 2, to = key.find("-----END");
        for (size_t at = from; at + 24 <= to; at += 24) {
            std::string piece = key.substr(at, 24);
            if (piece.find('\\') == std::string::npos)
                key_chunks.push_back(piece);
        }
        X509_free(crt);
        EVP_PKEY_free(pkey);
    }
};

void replace_all(std::string *s, const std::string &token, const std::string &with)
{
    for (size_t at = s->find(token); at != std::string::npos; at = s->find(token, at + with.size()))
        s->replace(at, token.size(), with);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static struct key_keeper *kk = [] {
        Vexo_set_verbose(0); // no log handle: the defects are not written anywhere
        return new key_keeper();
    }();
    static const material m;

    std::string body(reinterpret_cast<const char *>(data), size);
    replace_all(&body, "$CERT", m.cert);
    replace_all(&body, "$KEY", m.key);
    struct keyring_private *kyr = store_keyring_from_reply(kk, body.data(), body.size());
    if (kyr != nullptr) {
        // A keyring is whole: leaf, key and a chain that may be empty.
        if (kyr->pub.cert == nullptr || kyr->pub.key == nullptr || kyr->pub.chain == nullptr) __builtin_trap();
        keyring_unref(kyr);
    }

    // Whatever the log would show holds none of the private key's material.
    std::string shown = redact_private_keys(body.data(), body.size());
    // (An input may spell a piece out itself: only what "$KEY" brought counts.)
    std::string raw(reinterpret_cast<const char *>(data), size);
    for (const std::string &chunk : m.key_chunks)
        if (shown.find(chunk) != std::string::npos && raw.find(chunk) == std::string::npos) __builtin_trap();
    return 0;
}
