// The client's ClientHello as the engine sees it before opening its own TLS
// session toward the server: parsed from bytes peeked (not consumed) from the
// downstream socket, so that the downstream TLS leg later reads them afresh.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <event2/util.h>

#include "future.h"

#ifdef __cplusplus
extern "C" {
#endif

// A protocol version in wire bytes and in OpenSSL's form (major * 256 + minor,
// 0x0303 for TLS 1.2).
struct ssl_version {
    uint8_t minor;
    uint8_t major;
    uint16_t ossl_format;
};

struct ssl_chello {
    struct ssl_version min_version;
    struct ssl_version max_version;
    char *sni;                       // first host_name of server_name, or null
    char *alpn;                      // ALPN list in wire form (length-prefixed names), or null
    unsigned char *sign_algos;       // signature_algorithms list as received, or null
    size_t sign_algos_len;
    unsigned char *supported_groups; // supported_groups without GREASE values, or null
    size_t supported_groups_len;
    unsigned char *cipher_suites;    // offered suites without GREASE values, 2 bytes each, wire order
    size_t cipher_suites_len;
};

enum chello_parse_result {
    CHELLO_OK = 0,
    CHELLO_INVALID = -1,
    CHELLO_INCOMPLETE = -2,
};

// Parses the ClientHello at the start of bytes. Returns the parsed object or
// null and stores the outcome in *result (which may be null). An object
// returned together with CHELLO_INVALID or CHELLO_INCOMPLETE holds what was
// parsed so far; the caller frees it in every case.
struct ssl_chello *ssl_chello_parse(const unsigned char *bytes, size_t length, enum chello_parse_result *result);
void ssl_chello_free(struct ssl_chello *chello);

// Whether the client that sent this ClientHello can take a server that signs
// with an ECDSA P-256 key, in a handshake of `version` (OpenSSL form; 0 when
// unknown, judged as TLS 1.2): it lists ecdsa_secp256r1_sha256 among its
// signature algorithms and, below TLS 1.3 (where the certificate's key also
// decides the cipher suite and its curve must be one the client named), it
// offers an ECDHE-ECDSA suite and names P-256 if it names groups at all.
// 0 for a null chello.
int ssl_chello_accepts_ecdsa(const struct ssl_chello *chello, int version);

// True for the RFC 8701 GREASE values 0x0A0A, 0x1A1A, ... 0xFAFA.
int ssl_is_grease_value(uint16_t value);

// Turns a wire-order cipher-suite list into two colon-separated OpenSSL
// cipher lists: TLS 1.2 and below (OpenSSL names) and TLS 1.3 suites. Unknown
// suites are skipped; an output takes no more names once one does not fit.
// Both outputs are always terminated when their size is not 0. Returns 0, or
// -22 on a null argument.
int ssl_cipher_suites_to_name(const unsigned char *suites, size_t length, char *tls12, size_t tls12_size,
                              char *tls13, size_t tls13_size);

// The largest TLS record with its header: the most the peek ever reads.
#define SSL_CHELLO_PEEK_MAX 16389

// Context of a peek, handed to the promise's success callback as its result.
// The consumer takes chello (ssl_peek_client_hello_release_chello) during the
// callback; the context and anything left in it are freed afterwards.
struct event;
struct event_base;
struct peek_client_hello_ctx {
    struct ssl_chello *chello;
    uint8_t retry_times;
    struct event *ev;
    struct event *deadline; // the consumer's time-out, when it set one
    struct event_base *evbase;
    void *logger;
    int ja3_debug;
};

// Starts peeking the ClientHello on fd (the downstream socket) on evbase, the
// owning worker's event base. The promise of f succeeds with a
// peek_client_hello_ctx, or fails with FUTURE_ERR_FAILED and the text
// "see no client hello", "too many peek retries" or null (socket error or the
// client closed). A time-out set on f (future_set_timeout) bounds the wait:
// past it the promise fails with FUTURE_ERR_TIMED_OUT and the text "peek
// timed out". With ja3_debug set, the JA3 fingerprint of a complete
// ClientHello is logged. Returns 0, or -22 when the peek cannot be armed (the
// promise has then failed already).
int ssl_async_peek_client_hello(struct future *f, evutil_socket_t fd, struct event_base *evbase, void *logger,
                                int ja3_debug);

// Takes the parsed ClientHello out of a peek result; the caller owns it.
struct ssl_chello *ssl_peek_client_hello_release_chello(void *result);

#ifdef __cplusplus
}
#endif
