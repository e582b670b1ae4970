// The decryption decision for one TLS flow: its security policy names a
// decryption profile; the profile sets the server-side leg's versions, ALPN
// and certificate tolerance, and says which kinds of services the service
// cache has seen fail under interception are to be passed through instead.
#include <stdio.h>

#include "ssl_policy_enforcer_internal.h"
#include "vexo_log.h"
#include "vrx_business_resource.h"

namespace {

// One lookup's reference, dropped on every way out of the decision.
template <typename T, void (*Put)(T *)> class ParamRef {
public:
    // Holds the result of one lookup; the pointer may be null, and Put is called with it unchanged
    // when the scope ends, so each early return from the decision still gives the reference back
    // exactly once.
    explicit ParamRef(T *p) : p_(p) {}
    ~ParamRef() { Put(p_); }
    ParamRef(const ParamRef &) = delete;
    ParamRef &operator=(const ParamRef &) = delete;
    T *get() const { return p_; }
    T *operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T *p_;
};
using InterceptRef = ParamRef<intercept_param, intercept_param_put>;
using ProfileRef = ParamRef<decryption_param, decryption_param_put>;

// Returns the table id (zero or more) when both the table and its value callbacks are registered,
// or -1 after logging which of the two steps failed.
int __register_table(Nork_feather_t nork, const char *name, Nork_plugin_EX_new_func_t *new_cb,
                     Nork_EX_free_func_t *free_cb, Nork_EX_dup_func_t *dup_cb, void *logger)
{
    static const char *kModule = "ssl_policy_enforcer_create";
    int id = Nork_table_register(nork, name);
    if (id < 0) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, kModule, "Nork table %s register failed.", name);
        return -1;
    }
    // The values carry the log handle rather than the enforcer, so that they
    // never point at an enforcer that is gone.
    int ret = Nork_plugin_EX_register(nork, id, new_cb, free_cb, dup_cb, nullptr, 0, logger);
    if (ret < 0) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, kModule, "failed at Nork_plugin_EX_register(%s), table_id = %d, ret = %d",
                         name, id, ret);
        return -1;
    }
    return id;
}

// The service status the upstream leg read from the service cache.
struct service_status {
    // These defaults stand whenever a read fails. ja3_pinning starts at -1 rather than 0, so
    // "known not to pin" needs an actual 0 from the leg.
    int pinning = 0;
    int ja3_pinning = -1;
    int ev = 0;
    int mutual_auth = 0;
    int ct = 0;
    int protocol_errors = 0;
};

service_status __read_status(const ssl_policy_stream_ops *ops, struct ssl_stream *upstream)
{
    service_status s;
    struct {
        int option;
        int *value;
    } reads[] = {{SSL_STREAM_OPT_PINNING_STATUS, &s.pinning},
                 {SSL_STREAM_OPT_JA3_PINNING_STATUS, &s.ja3_pinning},
                 {SSL_STREAM_OPT_IS_EV_CERT, &s.ev},
                 {SSL_STREAM_OPT_IS_MUTUAL_AUTH, &s.mutual_auth},
                 {SSL_STREAM_OPT_IS_CT_CERT, &s.ct},
                 {SSL_STREAM_OPT_HAS_PROTOCOL_ERRORS, &s.protocol_errors}};
    for (const auto &r : reads) {
        int v = 0;
        // A value is copied only when the getter returns 0, so one failed option leaves its
        // default and the other reads still go ahead.
        if (ops->get_integer(upstream, r.option, &v) == 0)
            *r.value = v;
    }
    return s;
}

void __apply_profile(const ssl_policy_stream_ops *ops, struct ssl_stream *upstream, const decryption_param *dp,
                     const intercept_param *ip)
{
    // A nonzero mirror_client leaves the leg's version bounds as they are, which lets the server
    // side follow the client's versions.
    if (dp->mirror_client == 0) {
        ops->set_integer(upstream, SSL_STREAM_OPT_PROTOCOL_MIN_VERSION, dp->min_version);
        ops->set_integer(upstream, SSL_STREAM_OPT_PROTOCOL_MAX_VERSION, dp->max_version);
    }
    // Only turns ALPN on; with allow_http2 at 0 the leg keeps whatever ALPN setting it already
    // has. fail_closed below works the same way.
    if (dp->allow_http2)
        ops->set_integer(upstream, SSL_STREAM_OPT_ENABLE_ALPN, 1);
    // The four verification tolerances are written on every decision, whether the profile's value
    // is 0 or 1.
    ops->set_integer(upstream, SSL_STREAM_OPT_NO_VERIFY_COMMON_NAME, dp->ignore_hostname);
    ops->set_integer(upstream, SSL_STREAM_OPT_NO_VERIFY_ISSUER, dp->allow_untrusted);
    ops->set_integer(upstream, SSL_STREAM_OPT_NO_VERIFY_SELF_SIGNED, dp->allow_self_signed);
    ops->set_integer(upstream, SSL_STREAM_OPT_NO_VERIFY_EXPIRY_DATE, dp->allow_expired);
    if (dp->fail_closed)
        ops->set_integer(upstream, SSL_STREAM_OPT_BLOCK_FAKE_CERT, 1);
    // The keyring id comes from the security policy, not from the decryption profile.
    ops->set_integer(upstream, SSL_STREAM_OPT_KEYRING_ID, ip->keyring);
}

void __get_text(const ssl_policy_stream_ops *ops, struct ssl_stream *upstream, int option, char *buf, size_t size,
                const char *fallback)
{
    // A failed read leaves the fallback text, such as "-" or "null", so the log lines always have
    // something to print.
    if (ops->get_string(upstream, option, buf, size) != 0) {
        snprintf(buf, size, "%s", fallback);
        return;
    }
    // Forces a terminator in case the getter filled the whole buffer without one; with the
    // 512-byte buffers this is byte 511.
    buf[size - 1] = '\0';
}

} // namespace

struct ssl_policy_enforcer *ssl_policy_enforcer_create_on(Nork_feather_t nork, void *log_handle)
{
    if (nork == nullptr) {
        Vexo_runtime_log(log_handle, VEXO_LOG_FATAL, "ssl_policy_enforcer_create",
                         "No rule instance for the decryption policy.");
        return nullptr;
    }
    auto *e = new ssl_policy_enforcer;
    e->nork = nork;
    e->logger = log_handle;
    // The profile table is registered only after the security table succeeds. When the security
    // table fails, the || below stops before profile_table_id is read.
    e->security_table_id = __register_table(nork, SSL_POLICY_SECURITY_TABLE, intercept_param_new_cb,
                                            intercept_param_free_cb, intercept_param_dup_cb, log_handle);
    if (e->security_table_id >= 0)
        e->profile_table_id = __register_table(nork, SSL_POLICY_PROFILE_TABLE, profile_param_new_cb,
                                               profile_param_free_cb, profile_param_dup_cb, log_handle);
    if (e->security_table_id < 0 || e->profile_table_id < 0) {
        delete e;
        return nullptr;
    }
    return e;
}

extern "C" struct ssl_policy_enforcer *ssl_policy_enforcer_create(void *log_handle)
{
    // Uses the process-wide rule instance; when it is null, create_on logs and returns null.
    return ssl_policy_enforcer_create_on(static_cast<Nork_feather_t>(vrx_bussiness_resouce_get(STATIC_NORK)),
                                         log_handle);
}

extern "C" void ssl_policy_enforcer_destroy(struct ssl_policy_enforcer *enforcer)
{
    delete enforcer;
}

enum ssl_stream_action ssl_policy_enforce_with(struct ssl_policy_enforcer *enforcer,
                                               const struct ssl_policy_stream_ops *ops, struct ssl_stream *upstream)
{
    static const char *kModule = "ssl_policy_enforce";
    // Any missing argument makes the flow pass through rather than be decrypted.
    if (enforcer == nullptr || ops == nullptr || upstream == nullptr)
        return SSL_ACTION_PASSTHROUGH;
    void *logger = enforcer->logger;
    char sni[512], addr[512];

    // A flow DOV sent without a policy has nothing that asks for decryption.
    int policy_id = 0;
    // A nonzero return means the leg has no policy id, and the flow passes through without any
    // lookup.
    if (ops->get_integer(upstream, SSL_STREAM_OPT_POLICY_ID, &policy_id) != 0) {
        __get_text(ops, upstream, SSL_STREAM_OPT_ADDR, addr, sizeof addr, "-");
        Vexo_runtime_log(logger, VEXO_LOG_INFO, kModule, "Failed to get policy id of stream %s.", addr);
        return SSL_ACTION_PASSTHROUGH;
    }
    InterceptRef ip(intercept_param_get(enforcer, static_cast<unsigned int>(policy_id)));
    if (!ip) {
        Vexo_runtime_log(logger, VEXO_LOG_INFO, kModule, "Failed to get intercept parameter of policy %d.", policy_id);
        return SSL_ACTION_PASSTHROUGH;
    }
    __get_text(ops, upstream, SSL_STREAM_OPT_SNI, sni, sizeof sni, "null");
    __get_text(ops, upstream, SSL_STREAM_OPT_ADDR, addr, sizeof addr, "-");
    Vexo_runtime_log(logger, VEXO_LOG_DEBUG, kModule, "%s %s enforce policy %d", addr, sni, policy_id);

    char profile_key[16];
    // Used only in log text. Sixteen bytes hold any unsigned value of up to ten digits plus the
    // terminator.
    snprintf(profile_key, sizeof profile_key, "%u", static_cast<unsigned int>(ip->decryption));
    ProfileRef dp(decryption_param_get(enforcer, static_cast<unsigned int>(ip->decryption)));
    if (!dp) {
        Vexo_runtime_log(logger, VEXO_LOG_INFO, kModule, "Failed to get decryption parameter of profile %s.",
                         profile_key);
        return SSL_ACTION_PASSTHROUGH;
    }
    // The profile is applied to the leg before the status is read, so its options are set even
    // when the flow is passed through below.
    __apply_profile(ops, upstream, dp.get(), ip.get());

    service_status s = __read_status(ops, upstream);
    // A client that rejected the forged certificate of a genuine server while
    // its application is known not to pin: the gateway's root CA is simply
    // not installed on it. A suspected pinning (2) does not count.
    bool root_not_installed = s.pinning == 1 && s.ja3_pinning == 0;
    // Examples: pinning 1 with ja3 0 counts as root not installed, not as pinning. Pinning 2 with
    // ja3 1 counts as pinning. Pinning 1 with ja3 unread (-1) also counts as pinning.
    bool pinning = !root_not_installed && (s.pinning == 1 || s.ja3_pinning == 1);
    // Each reason is 1 only when the service shows the trait and the profile asks to bypass that
    // trait. A trait whose bypass flag is off does not stop interception.
    int uninstall_reason = root_not_installed && dp->bypass_uninstall_cert ? 1 : 0;
    int pinning_reason = pinning && dp->bypass_pinning ? 1 : 0;
    int mauth_reason = s.mutual_auth && dp->bypass_mutual_auth ? 1 : 0;
    int ev_reason = s.ev && dp->bypass_ev ? 1 : 0;
    int ct_reason = s.ct && dp->bypass_ct ? 1 : 0;
    int error_reason = s.protocol_errors && dp->bypass_protocol_errors ? 1 : 0;

    // Any single reason passes the flow through. The log line shows every reason, so the cause of
    // a pass-through can be seen from it.
    if (uninstall_reason || pinning_reason || mauth_reason || ev_reason || ct_reason || error_reason) {
        Vexo_runtime_log(logger, VEXO_LOG_DEBUG, kModule,
                         "%s %s enforce policy_id %d, action PASSTHROUGH due to uninstall_cert:%d, pinning:%d, "
                         "mutual_auth:%d, is_ev:%d, is_ct:%d, has_error:%d",
                         addr, sni, policy_id, uninstall_reason, pinning_reason, mauth_reason, ev_reason, ct_reason,
                         error_reason);
        return SSL_ACTION_PASSTHROUGH;
    }
    return SSL_ACTION_INTERCEPT;
}
