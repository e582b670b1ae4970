// Inside the decryption policy enforcer: the table values, their reference
// counts, and the decision written against a table of option accessors so
// that it can run on any object that exposes the upstream leg's options.
#pragma once

#include <stddef.h>

#include <atomic>

#include "nork.h"
#include "ssl_policy_enforcer.h"
#include "ssl_stream.h"

// How the decision reaches the leg (options: enum SSL_STREAM_OPT), as the
// leg's ssl_stream_get_integer_opt and its siblings do. get_integer and
// get_string: 0, or -1 for an option the object does not know (or a value it
// does not have); set_integer: 1 when the option is known, else 0.
struct ssl_policy_stream_ops {
    int (*get_integer)(struct ssl_stream *stream, int option, int *value);
    int (*set_integer)(struct ssl_stream *stream, int option, int value);
    int (*get_string)(struct ssl_stream *stream, int option, char *buffer, size_t size);
};

// Value of a security policy row ("ZTQ_SECURITY_COMPILE").
struct intercept_param {
    std::atomic<int> ref{1}; // the rule engine's reference plus one per lookup
    int policy_id = 0;
    int keyring = 1;
    int decryption = 0; // decryption profile id
    void *logger = nullptr;
};

// Value of a decryption profile row ("ZTQ_PROFILE_DECRYPTION").
struct decryption_param {
    std::atomic<int> ref{1};
    int bypass_ev = 0;
    int bypass_ct = 0;
    int bypass_mutual_auth = 1;
    int bypass_pinning = 1;
    int bypass_uninstall_cert = 0; // the gateway's root CA is not installed on the client
    int bypass_protocol_errors = 0;
    int ignore_hostname = 0;
    int allow_untrusted = 0;
    int allow_self_signed = 0;
    int allow_expired = 0;
    int fail_closed = 0;
    int min_version = 0; // OpenSSL form; 0 no bound
    int max_version = 0;
    int allow_http2 = 0;
    int mirror_client = 1; // 0: min_version and max_version bound the server-side leg
};

struct ssl_policy_enforcer {
    Nork_feather_t nork = nullptr;
    int security_table_id = -1;
    int profile_table_id = -1;
    void *logger = nullptr;
};

#define SSL_POLICY_SECURITY_TABLE "ZTQ_SECURITY_COMPILE"
#define SSL_POLICY_PROFILE_TABLE "ZTQ_PROFILE_DECRYPTION"

// The enforcer on a given rule instance (the shared one in the engine).
struct ssl_policy_enforcer *ssl_policy_enforcer_create_on(Nork_feather_t nork, void *log_handle);

enum ssl_stream_action ssl_policy_enforce_with(struct ssl_policy_enforcer *enforcer,
                                               const struct ssl_policy_stream_ops *ops, struct ssl_stream *upstream);

// Current values by id, each a new reference (null when absent); put drops it.
struct intercept_param *intercept_param_get(struct ssl_policy_enforcer *enforcer, unsigned int policy_id);
void intercept_param_put(struct intercept_param *param);
struct decryption_param *decryption_param_get(struct ssl_policy_enforcer *enforcer, unsigned int profile_id);
void decryption_param_put(struct decryption_param *param);

// Rule-engine value callbacks of the two tables; argp is the runtime-log handle.
void intercept_param_new_cb(int table_id, const char *key, const char *table_line, void **ad, long argl,
                            void *argp);
void intercept_param_free_cb(int table_id, void **ad, long argl, void *argp);
void intercept_param_dup_cb(int table_id, void **to, void **from, long argl, void *argp);
void profile_param_new_cb(int table_id, const char *key, const char *table_line, void **ad, long argl, void *argp);
void profile_param_free_cb(int table_id, void **ad, long argl, void *argp);
void profile_param_dup_cb(int table_id, void **to, void **from, long argl, void *argp);
