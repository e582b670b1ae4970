// The decryption policy enforcer: turns the policy id DOV put in a flow's
// control message into the TLS settings of its server-side leg and decides
// whether the flow is decrypted at all.
//
// It reads two tables of the shared rule instance (docs/tls-policy.md):
//   "ZTQ_SECURITY_COMPILE"   security policies, keyed by policy id; the user
//                            region names the CA keyring and the decryption
//                            profile;
//   "ZTQ_PROFILE_DECRYPTION" decryption profiles, keyed by profile id; column
//                            3 holds the profile as JSON.
// Table values are reference counted: the rule engine's update thread builds
// and replaces them while workers hold the ones their flows looked up.
//
// Start-up installs it as the TLS manager's decision callback:
//   struct ssl_policy_enforcer *e = ssl_policy_enforcer_create(logger);
//   ssl_manager_set_new_upstream_cb(mgr, ssl_policy_enforce, e);
#pragma once

#include "ssl_manager.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ssl_policy_enforcer;

// Registers the two tables and their value callbacks with the shared rule
// instance (vrx_bussiness_resouce_get(STATIC_NORK)), which must exist. One
// enforcer per rule instance: the rule engine takes one set of value callbacks
// per table. Null on failure, logged at fatal level.
struct ssl_policy_enforcer *ssl_policy_enforcer_create(void *log_handle);

// Frees the enforcer. The values in the rule instance do not depend on it and
// stay until the instance replaces or drops them.
void ssl_policy_enforcer_destroy(struct ssl_policy_enforcer *enforcer);

// The decision callback (ssl_new_upstream_cb_t) for a new upstream leg whose
// service-cache status has been read: applies the policy's decryption profile
// to the leg and returns SSL_ACTION_INTERCEPT or SSL_ACTION_PASSTHROUGH.
// `enforcer` is the struct ssl_policy_enforcer. Called on worker threads.
enum ssl_stream_action ssl_policy_enforce(struct ssl_stream *upstream, void *enforcer);

#ifdef __cplusplus
}
#endif
