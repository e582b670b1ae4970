// The trusted store: the CA certificates and revocation lists a real server's
// certificate is judged against, its run-time additions, deletions and full
// reloads, the verification of a server connection (host, EV, CT, failure
// mask), and the optional report of unknown intermediate CAs to Kafka.
//
// One store per process, owned by the TLS manager and shared by every worker.
// Verification takes a reader lock for the whole chain check; changes take
// the writer lock only to swap in what they prepared, so a worker never waits
// for a bundle to be parsed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

enum ssl_X509_obj_type {
    SSL_X509_OBJ_CERT = 0, // every PEM certificate of the file
    SSL_X509_OBJ_CRL = 1,  // every PEM revocation list of the file
};

// Bits of cert_verify_param.fail_mask.
enum cert_verify_fail {
    CERT_VERIFY_FAIL_HOST = 0x01,        // the leaf does not name the SNI
    CERT_VERIFY_FAIL_ISSUER = 0x02,      // no trusted issuer (20, 21) or an untrusted root in the chain (19)
    CERT_VERIFY_FAIL_SELF_SIGNED = 0x04, // self-signed leaf (18)
    CERT_VERIFY_FAIL_EXPIRY_DATE = 0x08, // expired (10) or not yet valid (9)
    CERT_VERIFY_FAIL_OTHER = 0x10,       // anything else, e.g. revoked (23), bad signature
};

// Set per stream by the decryption policy. The four allow flags let a failure
// of their kind pass; its bit is still set in fail_mask, which verification
// clears and fills.
struct cert_verify_param {
    uint8_t allow_self_signed;
    uint8_t ignore_host_mismatch;
    uint8_t allow_untrusted_issuer;
    uint8_t allow_expired; // also covers not yet valid
    uint8_t fail_mask;     // out: enum cert_verify_fail bits
};

struct cert_verify_result {
    uint8_t is_hostmatched; // 1 without SNI, or when mismatches are ignored
    uint8_t is_ev;          // the leaf carries an EV policy identifier
    uint8_t is_ct;          // the leaf carries embedded signed certificate timestamps
    int errnum;             // OpenSSL's verification error (X509_V_OK when none)
};

struct ssl_trusted_cert_storage;

// The runtime-log handle of the store, the updater and the intermediate
// reporting (null: messages only reach standard error in verbose mode). Set
// once at start-up, before the store is created.
void ssl_trusted_cert_storage_set_logger(void *logger);

// A store of OpenSSL's default paths, the bundle (when bundle_path is not
// empty) and every "*.pem" (certificates) and "*.crl" (revocation lists) file
// of dir_path (when not empty), in alphabetical order. check_crl non-zero
// checks the leaf against its issuer's CRL. Null when OpenSSL cannot build the
// store or the bundle cannot be loaded; unreadable directory files are
// skipped.
struct ssl_trusted_cert_storage *ssl_trusted_cert_storage_create(const char *bundle_path, const char *dir_path,
                                                                 int check_crl);

// Frees the store. Only when no thread can still verify or update with it
// (the TLS manager calls it at exit).
void ssl_trusted_cert_storage_destroy(struct ssl_trusted_cert_storage *store);

// Adds the objects of one PEM file to the store being built (the effective
// store, or the temporary one during a reload). 1, or -1 when the path is
// already there, the file yields nothing of the type, or an object is refused.
int ssl_trusted_cert_storage_add(struct ssl_trusted_cert_storage *store, enum ssl_X509_obj_type type,
                                 const char *path);

// Forgets a file added before and rebuilds that store from the bundle, the
// directory and the files still added. 1, or -1 when the path is not there.
// The type is not consulted: each file keeps the type it was added with.
int ssl_trusted_cert_storage_del(struct ssl_trusted_cert_storage *store, enum ssl_X509_obj_type type,
                                 const char *path);

// Full reload. reset builds a temporary store from the bundle and the
// directory; later additions and deletions go to it while verification keeps
// using the effective store; reset_finish makes it effective and drops the old
// store with its added files. 0, or -1 (reset: the temporary store could not
// be built, nothing changed; reset_finish: no reload open).
int ssl_trusted_cert_storage_reset(struct ssl_trusted_cert_storage *store);
int ssl_trusted_cert_storage_reset_finish(struct ssl_trusted_cert_storage *store);

// Verifies the peer chain of a client connection whose handshake is done.
// Returns 1 when the chain verifies (allowed failures included) or the server
// sent none (the result then stays all zero); 0 otherwise, with "<OpenSSL text> : subject - <leaf subject>
// issuer - <leaf issuer>" in error_text (cut to error_size). verify_param is
// read for its allow flags and gets the failure mask (null: nothing
// allowed); result may be null.
// With a clean mask, unknown intermediate CAs of the chain are reported.
int ssl_trusted_cert_storage_verify_conn(struct ssl_trusted_cert_storage *store, SSL *ssl, const char *sni,
                                         struct cert_verify_param *verify_param, char *error_text,
                                         size_t error_size, struct cert_verify_result *result);

// 1 when the printed certificate-policies text names an EV policy, else 0.
int ssl_x509_is_ev(const char *policies_text);

// Reporter of unknown intermediate CAs: reads "mc_cache_enable" (int, 0),
// "mc_cache_eth" ("eth0"), "mc_cache_topic" ("PXY-EXCH-INTERMEDIA-CERT") and,
// when enabled, "mc_cache_broker_list" (required) from the section, and
// creates the process's reporter. 0, or -1 (the reporter is then absent).
int ssl_mid_cert_kafka_logger_create(const char *profile, const char *section);

// Drops the reporter (tests, orderly exits); no verification may be running.
void ssl_mid_cert_kafka_logger_destroy(void);

// For every CA certificate of the chain that is not a root and not an object
// of x509_store: sends {"sni","fingerprint","cert","vrx_ip"} to the reporter's
// topic when it is enabled. Logs every certificate of the chain at debug
// level. The caller keeps x509_store from being freed meanwhile.
void ssl_fetch_trusted_cert_from_chain(STACK_OF(X509) *chain, X509_STORE *x509_store, const char *sni);

#ifdef __cplusplus
}
#endif
