// The TLS manager: the one process-wide object of TLS interception. It holds
// the "ssl" configuration, the stores both legs share (session caches,
// ticket-key box, service cache, trusted store, key keeper), the optional
// master-key log, the decision callback of the decryption policy and the TLS
// statistics with their timer.
//
// Start-up creates it on the main event base; every worker thread then reads
// it without locks: everything here is fixed after creation except the
// counters (atomic), the decision callback (installed once before the
// workers run) and the stores, which lock themselves.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <openssl/ssl.h>

#include "vrx_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

struct event;
struct event_base;
struct key_keeper;
struct sess_cache;
struct sess_ticket_box;
struct ssl_service_cache;
struct ssl_trusted_cert_storage;
struct ssl_stream;

// What to do with a new TLS flow, decided once its ClientHello is known.
enum ssl_stream_action {
    SSL_ACTION_PASSTHROUGH = 0, // relay the sockets untouched
    SSL_ACTION_INTERCEPT = 1,   // open both TLS legs
    SSL_ACTION_SHUTDOWN = 2,    // close the flow
};

// Why a TLS leg ended; texts from ssl_stream_get_error_string.
enum ssl_stream_error {
    SSL_STREAM_R_OK = 0,
    SSL_STREAM_R_SERVER_CLOSED = 1,
    SSL_STREAM_R_CLIENT_CLOSED = 2,
    SSL_STREAM_R_SERVER_TIMEOUT = 3,
    SSL_STREAM_R_CLIENT_TIMEOUT = 4,
    SSL_STREAM_R_SERVER_PROTOCOL_ERROR = 5,
    SSL_STREAM_R_CLIENT_PROTOCOL_ERROR = 6,
    // No certificate for the client leg: the key keeper failed (in store
    // mode, typically a certificate store that could not be reached).
    SSL_STREAM_R_KEY_KEEPER_FAILED = 7,
};

// The 36 TLS counters, published under these names in this order ("ussl_new"
// ... "trusted_cert_nums"). The four ticket counters exist only with session
// tickets on.
enum ssl_mgr_stat {
    SSL_STAT_USSL_NEW = 0,      // upstream ssl_stream objects created
    SSL_STAT_USSL_ERR,          // upstream handshakes ended by error, EOF or time-out
    SSL_STAT_USSL_E_CIPH,       // upstream handshake errors: no shared cipher/protocol
    SSL_STAT_USSL_E_PRT,        // registered, never changed
    SSL_STAT_USSL_CLSING,       // registered, never changed
    SSL_STAT_USSL_CLSD,         // upstream ssl_stream objects freed
    SSL_STAT_USSL_DT_CLS,       // registered, never changed
    SSL_STAT_USESS_CACHE,       // upstream session cache: entries (timer)
    SSL_STAT_USESS_QUERY,       // upstream session cache: lookups (timer)
    SSL_STAT_USESS_HITN,        // upstream session cache: hits (timer)
    SSL_STAT_DSSL_NEW,          // downstream ssl_stream objects created
    SSL_STAT_DSSL_ERR,          // downstream handshakes ended by error, EOF or time-out
    SSL_STAT_DSSL_E_CERT,       // downstream: client said "certificate unknown"
    SSL_STAT_DSSL_E_FB,         // downstream: "inappropriate fallback"
    SSL_STAT_DSSL_CLSING,       // registered, never changed
    SSL_STAT_DSSL_CLSD,         // downstream ssl_stream objects freed
    SSL_STAT_DSSL_DT_CLS,       // registered, never changed
    SSL_STAT_DSESS_CACHE,       // downstream session cache: entries (timer)
    SSL_STAT_DCACHE_QUERY,      // downstream session cache: lookups (timer)
    SSL_STAT_DSESS_HITN,        // downstream session cache: hits (timer)
    SSL_STAT_DTKT_NEW,          // tickets issued
    SSL_STAT_DTKT_REUSE,        // tickets accepted
    SSL_STAT_DTKT_NOTFND,       // tickets whose key was not found
    SSL_STAT_DTKT_QUERY,        // tickets presented (every ticket-key call)
    SSL_STAT_SSL_NO_CHLO,       // streams whose ClientHello peek failed
    SSL_STAT_SSL_NO_SNI,        // ClientHellos without SNI
    SSL_STAT_SSL_FK_CRT,        // server certificates that failed verification
    SSL_STAT_KYR_CACHE,         // key keeper: cached keyrings (timer)
    SSL_STAT_KYR_ASK,           // key keeper: requests (timer)
    SSL_STAT_KYR_NEW,           // key keeper: keyrings made or received (timer)
    SSL_STAT_SSL_PINNING,       // service cache (timer)
    SSL_STAT_SSL_MAUTH,         // service cache (timer)
    SSL_STAT_SSL_CT_CRT,        // service cache (timer)
    SSL_STAT_SSL_EV_CRT,        // service cache (timer)
    SSL_STAT_APP_NO_PINNING,    // service cache (timer)
    SSL_STAT_TRUSTED_CERT_NUMS, // CA files added through the forwarders since the last reload (timer)
    SSL_STAT_SSL_HS_TMO,        // flows closed because their handshakes outlasted handshake_timeout_ms
    SSL_STAT_MAX,
};

// Ratios computed by the statistics library at output.
enum ssl_mgr_ratio {
    SSL_RATIO_USESS_HIT = 0, // "usess_hit": usess_hitn / usess_query
    SSL_RATIO_DSESS_HIT,     // "dsess_hit": dsess_hitn / dcache_query
    SSL_RATIO_DTKT_HIT,      // "dtkt_hit": dtkt_reuse / dtkt_query (tickets on only)
    SSL_RATIO_MAX,
};

// The decryption policy's choice for a new upstream leg.
typedef enum ssl_stream_action ssl_new_upstream_cb_t(struct ssl_stream *upstream, void *arg);

#define SSL_MGR_SESS_ID_CTX "vexo-vrx"
#define SSL_MGR_SESS_ID_CTX_LEN 8

struct ssl_mgr {
    // Section "ssl", read once at creation.
    unsigned ssl_ja3_debug;
    char ssl_min_version_text[64];
    char ssl_max_version_text[64];
    int ssl_min_version; // OpenSSL form, e.g. 0x0303 for TLS 1.2
    int ssl_max_version;
    unsigned ssl_compression;
    unsigned no_ssl2;
    unsigned no_ssl3;
    unsigned no_tls10;
    unsigned no_tls11;
    unsigned no_tls12;
    char default_ciphers[64];
    // Key-exchange groups of both legs, in order of preference; empty: the
    // client leg accepts the one curve prime256v1 and the server leg offers
    // OpenSSL's defaults.
    char ssl_groups[256];
    unsigned no_session_cache;
    unsigned no_session_ticket;
    unsigned no_cert_verify;
    unsigned session_cache_slots;
    unsigned session_cache_expire_seconds;
    unsigned stek_group_num;
    unsigned stek_rotation_time;
    unsigned service_cache_slots;
    unsigned service_cache_expire_seconds;
    unsigned service_cache_fail_as_pinning_cnt;
    unsigned service_cache_fail_as_proto_err_cnt;
    unsigned service_cache_fail_time_window;
    char ssl_ja3_table[2048];
    unsigned trusted_cert_load_local;
    unsigned check_cert_crl;
    char trusted_cert_file[256]; // empty unless trusted_cert_load_local
    char trusted_cert_dir[256];  // same
    unsigned log_master_key;     // cleared when the key log cannot be opened
    char key_log_file[256];
    unsigned handshake_timeout_ms; // from hand-over to both handshakes done; 0: no limit

    unsigned char sess_id_ctx[SSL_MGR_SESS_ID_CTX_LEN]; // "vexo-vrx", no terminating zero
    const SSL_METHOD *sslmethod;                        // TLS_method for every context
    // The shared context options, worked out once from the keys above so
    // that a context kept per worker and leg costs one SSL_CTX_set_options.
    uint64_t ssl_ctx_options;
    int ssl_ex_index;    // SSL ex-data slot carrying the connection's ssl_stream
    int sslctx_ex_index; // SSL_CTX ex-data slot carrying this manager

    struct sess_cache *up_sess_cache;   // null with no_session_cache
    struct sess_cache *down_sess_cache; // null with no_session_cache
    struct sess_ticket_box *stek_box;   // null with no_session_ticket
    struct ssl_service_cache *svc_cache;
    struct ssl_trusted_cert_storage *trust_store;
    struct key_keeper *key_keeper; // owned once creation succeeded

    FILE *key_log; // open for appending while log_master_key is set

    ssl_new_upstream_cb_t *new_upstream_cb; // null: intercept every flow
    void *new_upstream_cb_arg;

    // Fixed DH parameters and ECDH curve: never set by this program, so the
    // legs use ssl_tmp_dh_callback and "prime256v1".
    DH *dh;
    char *ecdhcurve;

    void *logger;
    void *fs_handle; // the engine's statistics instance (null: no statistics)
    struct event_base *evbase;
    struct event *gc_event; // the 0.5 s statistics timer

    int64_t stat_val[SSL_STAT_MAX]; // atomic access only (ssl_mgr_stat_add / _get)
    int stat_id[SSL_STAT_MAX];      // -1 when not registered
    int ratio_id[SSL_RATIO_MAX];    // -1 when not registered
};

// Counters are shared by every worker: atomic additions and loads only.
static inline void ssl_mgr_stat_add(struct ssl_mgr *mgr, enum ssl_mgr_stat which, int64_t n)
{
    __atomic_fetch_add(&mgr->stat_val[which], n, __ATOMIC_RELAXED);
}

static inline int64_t ssl_mgr_stat_get(const struct ssl_mgr *mgr, enum ssl_mgr_stat which)
{
    return __atomic_load_n(&mgr->stat_val[which], __ATOMIC_RELAXED);
}

// Reads `section` of `profile` (start-up: "./conf/vrx/vrx.conf", "ssl"),
// builds the shared stores on main_evbase and starts the statistics timer
// there. The manager takes over key_keeper (destroyed with the manager) only
// when creation succeeds. Null on failure, logged at fatal level.
struct ssl_mgr *ssl_manager_init(const char *profile, const char *section, struct event_base *main_evbase,
                                 struct key_keeper *key_keeper, void *log_handle);

// Frees the manager and everything it owns, the key keeper included. On the
// main thread, once no worker uses the manager any more.
void ssl_manager_destroy(struct ssl_mgr *mgr);

// Installs the decryption policy (start-up: ssl_policy_enforce). Before the
// workers start.
void ssl_manager_set_new_upstream_cb(struct ssl_mgr *mgr, ssl_new_upstream_cb_t *cb, void *arg);

// Trust-store changes by PEM file path, reached through the engine's
// vrx_proxy_ssl_* forwarders. add/del: 1 on success, -1 on failure (the
// store's result); a CA file added or deleted moves trusted_cert_nums by one.
int ssl_manager_add_trust_ca(struct ssl_mgr *mgr, const char *pem_file);
int ssl_manager_del_trust_ca(struct ssl_mgr *mgr, const char *pem_file);
int ssl_manager_add_crl(struct ssl_mgr *mgr, const char *pem_file);
int ssl_manager_del_crl(struct ssl_mgr *mgr, const char *pem_file);
// Full reload: reset zeroes trusted_cert_nums and starts building a new
// store, reset_finish puts it in service. Both return 0.
int ssl_manager_reset_trust_ca(struct ssl_mgr *mgr);
int ssl_manager_reset_trust_ca_finish(struct ssl_mgr *mgr);

// Applies the shared options to a new context of either leg. 0, or -22.
int sslctx_set_opts(SSL_CTX *ctx, struct ssl_mgr *mgr);

// "ssl3", "TLSv1.2", ... (any case) to the OpenSSL version number; -1 for a
// name not in the table.
int sslver_str2num(const char *name);

// Text of an ssl_stream_error; "unknown" outside the table.
const char *ssl_stream_get_error_string(enum ssl_stream_error error);

// Appends one master-key record "#<time> <direction> <address>\n<NSS key-log
// line>\n" when key logging is on. Safe from any worker (one locked stdio
// call; the timer flushes). 1 written, 0 logging off, -1 failure.
int ssl_manager_key_log_write(struct ssl_mgr *mgr, enum vrx_conn_dir dir, const char *addr_text, SSL *ssl);

// The statistics timer's work, callable directly on the main thread: copies
// the stores' figures into the counters, publishes all counters and flushes
// the key log.
void ssl_manager_stat_collect(struct ssl_mgr *mgr);

#ifdef __cplusplus
}
#endif
