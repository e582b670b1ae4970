// The two TLS legs of an intercepted flow.
//
// The server-side leg (upstream) is opened first: the client's ClientHello is
// peeked from the downstream socket, the service cache and the decryption
// policy decide what to do with the flow, and a TLS client session that
// mirrors the client's offer (versions, cipher suites, SNI, ALPN) is opened
// on the upstream socket and its certificate verified. When the flow is
// intercepted, the client-side leg (downstream) follows: the key keeper
// supplies a certificate for the server's names signed by the gateway's CA
// and the client's handshake completes on the downstream socket with the
// version and ALPN the server chose.
//
// Both operations run on the worker thread that owns the flow and report
// through futures. Everything here is called on that thread.
#pragma once

#include <stddef.h>

#include "future.h"
#include "ssl_manager.h"
#include "vrx_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

struct bufferevent;
struct event_base;
struct vrx_stream;
struct ssl_stream;

// Options of an upstream leg, read and set by the decryption policy and by
// plugins (ssl_stream_get_integer_opt and its siblings).
enum SSL_STREAM_OPT {
    SSL_STREAM_OPT_POLICY_ID = 0,                 // get: VRX_CMSG_POLICY_ID of the flow
    SSL_STREAM_OPT_IS_EV_CERT = 1,                // get: service status, EV certificate
    SSL_STREAM_OPT_IS_CT_CERT = 2,                // get: service status, certificate transparency
    SSL_STREAM_OPT_IS_MUTUAL_AUTH = 3,            // get: the server asked for a client certificate
    SSL_STREAM_OPT_PINNING_STATUS = 4,            // get: 0 none, 1 pinning, 2 suspected
    SSL_STREAM_OPT_JA3_PINNING_STATUS = 5,        // get: 1 pinning, 0 not pinning, -1 unknown
    SSL_STREAM_OPT_HAS_PROTOCOL_ERRORS = 6,       // get: interception failed for protocol reasons
    SSL_STREAM_OPT_NO_VERIFY_SELF_SIGNED = 7,     // set: allow a self-signed leaf
    SSL_STREAM_OPT_NO_VERIFY_COMMON_NAME = 8,     // set: ignore host-name mismatch
    SSL_STREAM_OPT_NO_VERIFY_ISSUER = 9,          // set: allow an untrusted issuer
    SSL_STREAM_OPT_NO_VERIFY_EXPIRY_DATE = 10,    // set: allow expired or not yet valid certificates
    SSL_STREAM_OPT_BLOCK_FAKE_CERT = 11,          // set: shut the flow down on a failed verification
    SSL_STREAM_OPT_PROTOCOL_MIN_VERSION = 12,     // set: lowest version toward the server (OpenSSL form)
    SSL_STREAM_OPT_PROTOCOL_MAX_VERSION = 13,     // set: highest version toward the server
    SSL_STREAM_OPT_ENABLE_ALPN = 14,              // set: offer the client's ALPN list to the server
    SSL_STREAM_OPT_KEYRING_ID = 15,               // set: CA keyring of the key keeper
    SSL_STREAM_OPT_SNI = 16,                      // get (string): the ClientHello's SNI, "null" without
    SSL_STREAM_OPT_ADDR = 17,                     // get (string): the flow's address text
};

// ---- either leg ---------------------------------------------------------------

// Closes a leg the stream layer holds: its TLS error (if the socket failed)
// is logged and classified, its callbacks removed, our close notification
// sent and the bufferevent disabled (the caller frees the bufferevent and
// closes the socket afterwards); then the leg is freed. With a null
// bufferevent only the leg itself is freed. Null legs are ignored.
void ssl_stream_free(struct ssl_stream *s, struct event_base *evbase, struct bufferevent *bev);

// Option access. set: 1 when the option can be set, else 0. get: 0, or -1
// for an option that cannot be read (or a value the flow does not have).
int ssl_stream_set_integer_opt(struct ssl_stream *s, int option, int value);
int ssl_stream_get_integer_opt(struct ssl_stream *s, int option, int *value);
int ssl_stream_get_string_opt(struct ssl_stream *s, int option, char *buffer, size_t size);

// "<negotiated version>:<SNI>" for the access log; "(null)" in place of a
// missing SNI (always so on the downstream leg). Returns the length written.
int ssl_stream_dump_info(struct ssl_stream *s, char *buffer, size_t size);

// Logs the last TLS error of the leg's bufferevent (and any further queued
// ones) and returns its reason code, 0 when there is none.
int ssl_stream_log_error(struct ssl_stream *s, struct bufferevent *bev);
// What a failure of the leg says about its service, recorded in the service
// cache: protocol errors, or pinning when a client rejected the forged
// certificate of a genuine server.
void ssl_stream_process_error(struct ssl_stream *s, int reason);
// A client that hung up without a word after a genuine server's
// certificate was forged for it: counted toward pinning.
void ssl_stream_process_zero_eof(struct ssl_stream *s);

enum vrx_conn_dir ssl_stream_get_dir(const struct ssl_stream *s);
enum ssl_stream_error ssl_stream_get_error(const struct ssl_stream *s);
// The OpenSSL connection of the leg (read-only use: version, ALPN, peer).
SSL *ssl_stream_get_ssl(const struct ssl_stream *s);

// The TLS contexts of both legs are built once per worker thread and kept
// for the manager they were built for. A process that replaces its manager
// (tests) calls this so that every worker builds them afresh.
void ssl_stream_contexts_flush(void);

#ifdef __cplusplus
}
#endif
