// The values of the two decryption policy tables, built from their rows on
// the rule engine's update thread and shared with the workers by reference
// count. A row that cannot be used is logged and yields no value, so flows
// of its policy are passed through rather than decrypted with settings the
// operator did not write.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <charconv>
#include <cmath>
#include <climits>
#include <memory>
#include <string>

#include <cjson/cJSON.h>

#include "ssl_policy_enforcer_internal.h"
#include "vexo_log.h"

namespace {

struct JsonFree {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonFree>;

// Column n of a row as text; false when the row has no such column.
bool __row_column(const char *line, int n, std::string *out)
{
    size_t off = 0, len = 0;
    if (line == nullptr || Nork_helper_read_column(line, n, &off, &len) < 0)
        return false;
    out->assign(line + off, len);
    return true;
}

// Whole decimal text within int range, nothing around it.
bool __decimal_int(const char *text, int *out)
{
    if (text == nullptr || *text == '\0')
        return false;
    const char *end = text + strlen(text);
    int v = 0;
    auto [p, ec] = std::from_chars(text, end, v);
    if (ec != std::errc() || p != end)
        return false;
    *out = v;
    return true;
}

// A JSON number with an integral value in int range, or a string holding a
// decimal number. Anything else (1.5, 1e30, "one", true) is not an id.
bool __json_id(const cJSON *item, int *out)
{
    if (cJSON_IsString(item))
        return __decimal_int(item->valuestring, out);
    if (!cJSON_IsNumber(item))
        return false;
    double d = item->valuedouble;
    if (!std::isfinite(d) || std::floor(d) != d || d < INT_MIN || d > INT_MAX)
        return false;
    *out = static_cast<int>(d);
    return true;
}

const cJSON *__member(const cJSON *obj, const char *name)
{
    return cJSON_IsObject(obj) ? cJSON_GetObjectItemCaseSensitive(obj, name) : nullptr;
}

// A number member read as a flag; a member of another type leaves *flag.
void __number_flag(const cJSON *obj, const char *name, int *flag)
{
    const cJSON *item = __member(obj, name);
    if (cJSON_IsNumber(item))
        *flag = item->valuedouble != 0 ? 1 : 0;
}

// approach.<name> = 0 turns that check off, i.e. sets the tolerance flag.
void __check_off(const cJSON *approach, const char *name, int *tolerate)
{
    const cJSON *item = __member(approach, name);
    if (cJSON_IsNumber(item) && item->valuedouble == 0)
        *tolerate = 1;
}

template <typename T> void __param_put(T *param)
{
    if (param != nullptr && param->ref.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete param;
}

} // namespace

// ---- security policies ("ZTQ_SECURITY_COMPILE") --------------------------

void intercept_param_new_cb(int, const char *key, const char *table_line, void **ad, long, void *argp)
{
    static const char *kModule = "intercept_param_new_cb";
    void *logger = argp;
    *ad = nullptr;
    std::string region;
    if (!__row_column(table_line, 7, &region)) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, kModule, "Get intercept user region: %s", table_line);
        return;
    }
    JsonPtr json(cJSON_ParseWithLength(region.data(), region.size()));
    if (!json) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, kModule, "Invalid intercept parameter: id = %s", key);
        return;
    }
    const cJSON *protocol = __member(json.get(), "protocol");
    if (!cJSON_IsString(protocol)) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, kModule, "Invalid intercept parameter: %s invalid protocol format",
                         key);
        return;
    }
    // The compile table also holds policies of other kinds; they are not ours.
    if (strcasecmp(protocol->valuestring, "SSL") != 0 && strcasecmp(protocol->valuestring, "HTTP") != 0)
        return;
    int policy_id = 0;
    if (!__decimal_int(key, &policy_id)) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, kModule, "Invalid intercept parameter: id = %s", key);
        return;
    }

    auto *param = new intercept_param;
    param->policy_id = policy_id;
    param->logger = logger;
    if (const cJSON *keyring = __member(json.get(), "keyring"); keyring != nullptr) {
        if (!__json_id(keyring, &param->keyring)) {
            param->keyring = 1;
            Vexo_runtime_log(logger, VEXO_LOG_FATAL, kModule, "Invalid intercept parameter: %d invalid keyring format",
                             policy_id);
        }
    }
    if (const cJSON *decryption = __member(json.get(), "decryption"); decryption != nullptr) {
        if (!__json_id(decryption, &param->decryption)) {
            param->decryption = 0;
            Vexo_runtime_log(logger, VEXO_LOG_FATAL, kModule,
                             "Invalid intercept parameter:%d invalid decryption format", policy_id);
        }
    }
    Vexo_runtime_log(logger, VEXO_LOG_INFO, kModule, "Add intercept policy: %d", policy_id);
    *ad = param;
}

void intercept_param_put(struct intercept_param *param)
{
    if (param != nullptr && param->ref.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        Vexo_runtime_log(param->logger, VEXO_LOG_INFO, "intercept_param_free_cb", "Del intercept policy %d",
                         param->policy_id);
        delete param;
    }
}

void intercept_param_free_cb(int, void **ad, long, void *)
{
    intercept_param_put(static_cast<intercept_param *>(*ad));
    *ad = nullptr;
}

void intercept_param_dup_cb(int, void **to, void **from, long, void *)
{
    auto *param = static_cast<intercept_param *>(*from);
    if (param != nullptr)
        param->ref.fetch_add(1, std::memory_order_relaxed);
    *to = param;
}

// ---- decryption profiles ("ZTQ_PROFILE_DECRYPTION") ----------------------

namespace {

// protocol_version.min/max are read only when the client's versions are not
// mirrored. A name the engine does not know falls back to mirroring: a bound
// guessed from a typo would break every flow of the policy.
void __read_versions(const cJSON *pv, decryption_param *param, void *logger, const char *module)
{
    __number_flag(pv, "mirror_client", &param->mirror_client);
    if (param->mirror_client != 0)
        return;
    const char *bad = nullptr;
    const char *names[] = {"min", "max"};
    int *bounds[] = {&param->min_version, &param->max_version};
    for (int i = 0; i < 2 && bad == nullptr; i++) {
        const cJSON *item = __member(pv, names[i]);
        if (!cJSON_IsString(item))
            continue;
        int v = sslver_str2num(item->valuestring);
        if (v < 0)
            bad = item->valuestring;
        else
            *bounds[i] = v;
    }
    if (bad != nullptr) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, module, "Invalid intercept parameter: ssl version = %s", bad);
        param->mirror_client = 1;
        param->min_version = 0;
        param->max_version = 0;
    }
}

} // namespace

void profile_param_new_cb(int, const char *key, const char *table_line, void **ad, long, void *argp)
{
    static const char *kModule = "profile_param_new_cb";
    void *logger = argp;
    *ad = nullptr;
    std::string text;
    if (!__row_column(table_line, 3, &text)) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, kModule, "Get decryption param: %s", table_line);
        return;
    }
    JsonPtr json(cJSON_ParseWithLength(text.data(), text.size()));
    if (!json) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, kModule, "Invalid decryption parameter: %s", key);
        return;
    }
    auto *param = new decryption_param;
    const cJSON *bypass = __member(json.get(), "dynamic_bypass");
    __number_flag(bypass, "ev_cert", &param->bypass_ev);
    __number_flag(bypass, "cert_transparency", &param->bypass_ct);
    __number_flag(bypass, "mutual_authentication", &param->bypass_mutual_auth);
    __number_flag(bypass, "cert_pinning", &param->bypass_pinning);
    __number_flag(bypass, "trusted_root_cert_is_not_installed_on_client", &param->bypass_uninstall_cert);
    __number_flag(bypass, "protocol_errors", &param->bypass_protocol_errors);

    const cJSON *checks = __member(json.get(), "certificate_checks");
    const cJSON *approach = __member(checks, "approach");
    __check_off(approach, "cn", &param->ignore_hostname);
    __check_off(approach, "issuer", &param->allow_untrusted);
    __check_off(approach, "self-signed", &param->allow_self_signed);
    __check_off(approach, "expiration", &param->allow_expired);
    const cJSON *fail_action = __member(checks, "fail_action");
    if (cJSON_IsString(fail_action) && strcasecmp(fail_action->valuestring, "Fail-Close") == 0)
        param->fail_closed = 1;

    const cJSON *pv = __member(json.get(), "protocol_version");
    __number_flag(pv, "allow_http2", &param->allow_http2);
    __read_versions(pv, param, logger, kModule);

    Vexo_runtime_log(logger, VEXO_LOG_INFO, kModule, "Add decryption profile: %s", key);
    *ad = param;
}

void decryption_param_put(struct decryption_param *param)
{
    __param_put(param);
}

void profile_param_free_cb(int, void **ad, long, void *)
{
    decryption_param_put(static_cast<decryption_param *>(*ad));
    *ad = nullptr;
}

void profile_param_dup_cb(int, void **to, void **from, long, void *)
{
    auto *param = static_cast<decryption_param *>(*from);
    if (param != nullptr)
        param->ref.fetch_add(1, std::memory_order_relaxed);
    *to = param;
}

// ---- lookups ---------------------------------------------------------------

struct intercept_param *intercept_param_get(struct ssl_policy_enforcer *enforcer, unsigned int policy_id)
{
    char key[16];
    snprintf(key, sizeof key, "%u", policy_id);
    return static_cast<intercept_param *>(Nork_plugin_get_EX_data(enforcer->nork, enforcer->security_table_id, key));
}

struct decryption_param *decryption_param_get(struct ssl_policy_enforcer *enforcer, unsigned int profile_id)
{
    char key[16];
    snprintf(key, sizeof key, "%u", profile_id);
    return static_cast<decryption_param *>(Nork_plugin_get_EX_data(enforcer->nork, enforcer->profile_table_id, key));
}
