// What past interception attempts revealed about a client application and a
// server, so that the decryption policy can pass through flows that
// interception would only break: certificate pinning, mutual
// authentication, repeated protocol errors (client table, keyed by client
// address and TLS fingerprint), EV and certificate-transparency certificates
// (server table, keyed by server address and name), and the administrator's
// JA3 pinning policies (a Nork plugin table).
#pragma once

#include <stdint.h>

#include "nork.h"
#include "ssl_chello.h"
#include "vrx_cmsg.h"

#ifdef __cplusplus
extern "C" {
#endif

struct vrx_stream;
struct ssl_service_cache;

enum ssl_pinning_state {
    SSL_PINNING_NONE = 0,
    SSL_PINNING_YES = 1,
    SSL_PINNING_SUSPECTED = 2, // a valid certificate was followed by a silent client hang-up
};

struct ssl_service_status {
    int8_t pinning_state;       // enum ssl_pinning_state
    int8_t ja3_pinning_state;   // 1 pinning, 0 not pinning, -1 unknown
    int8_t is_ev;               // the server showed an EV certificate
    int8_t is_ct;               // the server's certificate carries SCTs
    int8_t is_mutual_auth;      // the server asked for a client certificate
    int8_t has_protocol_errors; // interception failed for protocol reasons
};

struct ssl_service_stat {
    long long ssl_pinning;       // client entries counted as pinning
    long long ssl_mauth;         // client entries with mutual authentication
    long long ssl_failing;       // client entries counted as failing (not reported)
    long long ssl_ev_crt;        // server entries with EV
    long long ssl_ct_crt;        // server entries with CT
    long long app_no_pinning;    // flows whose JA3 pinning state was 0 (cumulative)
    long long trusted_cert_nums; // kept for the TLS manager's trust-store forwarders
};

// Tables of `slots` slots (at most 4 x slots entries, each living
// expire_seconds). A client counts as pinning after fail_as_pinning
// suspected failures and as failing after fail_as_proto_err protocol errors,
// each within fail_time_window seconds of the previous one. The JA3 table is
// registered on the shared Nork instance of the business resources; the
// engine's runtime log is used. Null on failure (logged).
struct ssl_service_cache *ssl_service_cache_create(unsigned int slots, unsigned int expire_seconds,
                                                   unsigned int fail_as_pinning, unsigned int fail_as_proto_err,
                                                   unsigned int fail_time_window, const char *ja3_table_name);
// The same on a given Nork instance and log handle (either may be null: no
// JA3 table, no logging).
struct ssl_service_cache *ssl_service_cache_create_on(Nork_feather_t nork, void *logger, unsigned int slots,
                                                      unsigned int expire_seconds, unsigned int fail_as_pinning,
                                                      unsigned int fail_as_proto_err,
                                                      unsigned int fail_time_window, const char *ja3_table_name);
void ssl_service_cache_destroy(struct ssl_service_cache *cache);
// Forgets every client verdict (pinning, repeated failures, mutual
// authentication), so that services passed through for them are inspected
// again without a restart. Returns how many entries went.
int ssl_service_cache_clear(struct ssl_service_cache *cache);

// Fills *status for a flow (address text and control message from the
// stream). Returns 1 when the client table, the server table or the JA3 table
// had an entry, else 0. A ClientHello without SNI reads nothing and leaves
// *status untouched.
int ssl_service_cache_read(struct ssl_service_cache *cache, const struct ssl_chello *chello,
                           struct vrx_stream *stream, struct ssl_service_status *status);
// Records what a flow revealed. Nothing without SNI.
void ssl_service_cache_write(struct ssl_service_cache *cache, const struct ssl_chello *chello,
                             struct vrx_stream *stream, const struct ssl_service_status *status);

// The same for callers that hold the flow's address text ("client port
// server port") and control message (which may be null) rather than a stream.
int ssl_service_cache_read_flow(struct ssl_service_cache *cache, const struct ssl_chello *chello,
                                const char *addr_text, const struct vrx_cmsg *cmsg,
                                struct ssl_service_status *status);
void ssl_service_cache_write_flow(struct ssl_service_cache *cache, const struct ssl_chello *chello,
                                  const char *addr_text, const struct vrx_cmsg *cmsg,
                                  const struct ssl_service_status *status);

void ssl_service_cache_stat(struct ssl_service_cache *cache, struct ssl_service_stat *out);

// Counts a flow set up with JA3 pinning state 0 (app_no_pinning).
void ssl_service_cache_count_app_no_pinning(struct ssl_service_cache *cache);
// trusted_cert_nums: add delta (+1 / -1 per CA file) or set it to 0.
void ssl_service_cache_trusted_cert_add(struct ssl_service_cache *cache, long long delta);
void ssl_service_cache_trusted_cert_reset(struct ssl_service_cache *cache);

#ifdef __cplusplus
}
#endif
