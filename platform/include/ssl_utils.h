// OpenSSL helpers of the TLS layer: one-time library set-up, certificate
// forging for the client-side leg, PEM loading, fingerprints and printable
// names, and the small callbacks the TLS contexts install. Stateless except
// for the initialised flag of ssl_init.
#pragma once

#include <stddef.h>
#include <time.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

// Initialises OpenSSL and makes sure its random generator is seeded. Runs
// once per process; later calls return 0 at once. 0, or -1 on failure.
int ssl_init(void);

// A new certificate with the origin's identity (subject, basic constraints,
// extended key usage, alternative names), the subject key's public key, and
// signed by the CA. validity_hours -1 copies the origin's validity; otherwise
// the certificate is valid from validity_hours/2 before to validity_hours/2
// after now. Null on failure.
X509 *ssl_x509_forge(X509 *cacrt, EVP_PKEY *cakey, X509 *origcrt, EVP_PKEY *key, int validity_hours);

// A new RSA key of the given size. Null on failure.
EVP_PKEY *ssl_key_genrsa(int bits);

// Certificate (respectively private key) from a PEM file; the caller owns
// one reference. Null on failure.
X509 *ssl_x509_load(const char *path);
EVP_PKEY *ssl_key_load(const char *path);

// SHA-1 over the DER form, 40 upper-case hexadecimal digits, or with colons
// between bytes when with_colons is set. Caller frees. Null on failure.
char *ssl_x509_fingerprint(X509 *crt, int with_colons);

// Subject and issuer printed on one line. Caller frees. Null on failure.
char *ssl_x509_subject(X509 *crt);
char *ssl_x509_issuer(X509 *crt);

// Text of the first commonName of the subject; *len gets its length plus one.
// Caller frees. Null when there is none.
char *ssl_x509_subject_cn(X509 *crt, size_t *len);

// PEM text of the certificate. Caller frees. Null on failure.
char *ssl_x509_to_pem(X509 *crt);

// The first extension with the given NID, printed. Caller frees. Null when
// absent or unprintable.
char *ssl_x509_get_extension(X509 *crt, int nid);

void ssl_x509_refcount_inc(X509 *crt);

// Temporary Diffie-Hellman callback (SSL_CTX_set_tmp_dh_callback): fixed
// safe-prime groups of 512, 1024, 2048 and 4096 bits with generator 2.
DH *ssl_tmp_dh_callback(SSL *ssl, int is_export, int keylength);

// EC key on the named curve ("prime256v1" for null). Null for an unknown name.
EC_KEY *ssl_ec_by_name(const char *curve_name);

// "CLIENT_RANDOM <client random> <master key>" in upper-case hexadecimal
// (NSS key-log format). Caller frees. Null on failure.
char *ssl_ssl_masterkey_to_str(SSL *ssl);

// 1 while the session has not outlived its time-out, else 0.
int ssl_session_is_valid(SSL_SESSION *session);

// Calendar time (UTC) of an ASN.1 UTCTime or GeneralizedTime; fractions and
// zone suffixes are ignored. -1 when the text cannot be read.
time_t ASN1_GetTimeT(const ASN1_TIME *time);

#ifdef __cplusplus
}
#endif
