// Policy and profile rows come from the rule source, that is from outside:
// every field is checked for presence and type before it is used, and a row
// that fails makes no object (logged with the row).
#include "traffic_mirror_policy.h"

#include <cJSON.h>
#include <netinet/ether.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <string>

#include "nork.h"
#include "vexo_log.h"

namespace {

// Parses rule rows into reference-counted objects for the rule engine's callbacks. new_cb reads
// one column of the row (7 for policies, 3 for profiles), parses it as JSON and stores an object
// in *ad only when parsing succeeds; otherwise *ad stays null and the row is logged. dup_cb adds a
// reference and free_cb drops one, deleting the object when the last goes. Policy rows for
// protocols other than SSL and HTTP quietly yield no object. Profile rows yield a list of targets
// that are either VLAN-tagged or addressed to single MACs.
struct cjson_deleter {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using cjson_ptr = std::unique_ptr<cJSON, cjson_deleter>;

constexpr int kPolicyColumn = 7;  // user region
constexpr int kProfileColumn = 3; // addrlist

// Nork_helper_read_column gives the column's offset and length within the row. The column is
// copied into a string so it can be parsed on its own.
bool __read_column(const char *line, int column, std::string *out)
{
    size_t offset = 0, length = 0;
    if (line == nullptr || Nork_helper_read_column(line, column, &offset, &length) < 0) {
        return false;
    }
    out->assign(line + offset, length);
    return true;
}

// A VLAN id written as decimal digits only, from 1 to 4094.
bool __parse_vlan(const char *text, uint32_t *vlan)
{
    // "0100" is accepted as 100. "0", "4095", "+12" and " 12" are rejected. More than four
    // characters are refused before strtoul, so the conversion cannot overflow.
    size_t n = strlen(text);
    if (n == 0 || n > 4 || strspn(text, "0123456789") != n) {
        return false;
    }
    unsigned long v = strtoul(text, nullptr, 10);
    if (v < 1 || v > 4094) {
        return false;
    }
    *vlan = (uint32_t)v;
    return true;
}

// The policy's decision, or an error text. *skip is set for a row of
// another protocol, which is not an error.
const char *__parse_policy(const cJSON *json, policy_table_ex_data *p, bool *skip)
{
    const cJSON *protocol = cJSON_GetObjectItemCaseSensitive(json, "protocol");
    if (!cJSON_IsString(protocol)) {
        return "invalid JSON, protocol not existed or invalid type.";
    }
    // Compared case-insensitively, so "ssl" and "Http" match. Any other protocol sets skip without
    // an error.
    if (strcasecmp(protocol->valuestring, "SSL") != 0 && strcasecmp(protocol->valuestring, "HTTP") != 0) {
        *skip = true;
        return nullptr;
    }
    const cJSON *mirror = cJSON_GetObjectItemCaseSensitive(json, "decrypt_mirror");
    if (!cJSON_IsObject(mirror)) {
        return "invalid format, decrypt_mirror is not defined.";
    }
    const cJSON *enable = cJSON_GetObjectItemCaseSensitive(mirror, "enable");
    if (!cJSON_IsNumber(enable)) {
        return "invalid JSON, decrypt_mirror->enable not existed or invalid type.";
    }
    // Any nonzero number enables the policy, for example 0.5 or -1.
    p->enable = enable->valuedouble != 0 ? 1 : 0;
    // A profile id is required only for an enabled policy. A disabled one keeps whatever
    // profile_id the struct starts with.
    if (p->enable) {
        const cJSON *profile = cJSON_GetObjectItemCaseSensitive(mirror, "mirror_profile");
        if (!cJSON_IsNumber(profile)) {
            return "invalid JSON, decrypt_mirror->mirror_profile not existed or invalid type.";
        }
        // valueint is cJSON's integer form of the number, so a fractional id is truncated.
        p->profile_id = profile->valueint;
    }
    return nullptr;
}

// One target per element of "vlan" (tagged, to every MAC) or, without it, of
// "mac" (untagged, to that MAC); an error text on a bad element.
const char *__parse_profile(const cJSON *json, profile_table_ex_data *p)
{
    const cJSON *vlans = cJSON_GetObjectItemCaseSensitive(json, "vlan");
    // When "vlan" is present, "mac" is never read. An error in any element rejects the whole row,
    // not just that element.
    if (vlans != nullptr) {
        if (!cJSON_IsArray(vlans)) {
            return "invalid JSON, mirror_profile->vlan is not a array.";
        }
        const cJSON *e;
        cJSON_ArrayForEach(e, vlans)
        {
            if (!cJSON_IsString(e)) {
                return "invalid JSON, elements in mirror_profile->vlan is not a string";
            }
            traffic_mirror_rebuild_target t;
            // VLAN targets use the all-ones broadcast MAC, with the tag selecting the receiver.
            memset(t.mac, 0xff, sizeof(t.mac));
            if (!__parse_vlan(e->valuestring, &t.vlan)) {
                return "invalid JSON, vlan id must between 1 and 4094.";
            }
            p->targets.push_back(t);
        }
        return nullptr;
    }
    const cJSON *macs = cJSON_GetObjectItemCaseSensitive(json, "mac");
    // With neither key the row still makes a profile, just with no targets. __lookup_profile then
    // treats it as "do not mirror".
    if (macs == nullptr) {
        return nullptr;
    }
    if (!cJSON_IsArray(macs)) {
        return "invalid JSON, mirror_profile->mac is not a array.";
    }
    const cJSON *e;
    cJSON_ArrayForEach(e, macs)
    {
        if (!cJSON_IsString(e)) {
            return "invalid JSON, elements in mirror_profile->mac is not a string";
        }
        struct ether_addr ea;
        // ether_aton_r takes the colon-separated hex form, for example "0:1:2:a:b:c", and rejects
        // anything else.
        if (ether_aton_r(e->valuestring, &ea) == nullptr) {
            return "invalid JSON, elements in mirror_profile->mac is not a valid ether address";
        }
        traffic_mirror_rebuild_target t;
        memcpy(t.mac, ea.ether_addr_octet, 6);
        t.vlan = 0;
        p->targets.push_back(t);
    }
    return nullptr;
}

template <typename T> void __release(void **ad)
{
    auto *p = static_cast<T *>(*ad);
    // fetch_sub returns the previous count, so 1 means this call dropped the last reference.
    // acq_rel makes the other holders' writes visible before the delete.
    if (p != nullptr && p->ref.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete p;
    }
    *ad = nullptr;
}

template <typename T> void __duplicate(void **to, void **from)
{
    auto *p = static_cast<T *>(*from);
    if (p != nullptr) {
        // Relaxed is enough because the caller already holds a reference, so the object cannot be
        // freed meanwhile.
        p->ref.fetch_add(1, std::memory_order_relaxed);
    }
    *to = p;
}

} // namespace

void traffic_mirror_policy_new_cb(int, const char *key, const char *table_line, void **ad, long, void *argp)
{
    const char *module = "traffic_mirror_policy_new_cb";
    *ad = nullptr;
    const char *error = nullptr;
    std::string region;
    cjson_ptr json;
    // Held in a unique_ptr so every early return deletes it. Only release() at the end hands
    // ownership to the engine.
    auto policy = std::make_unique<policy_table_ex_data>();
    bool skip = false;
    if (!__read_column(table_line, kPolicyColumn, &region)) {
        error = "Failed at get policy table's user region.";
    } else if (json.reset(cJSON_ParseWithLength(region.data(), region.size())), !json) {
        error = "failed at parsing user region as JSON format.";
    } else {
        error = __parse_policy(json.get(), policy.get(), &skip);
    }
    if (error != nullptr) {
        Vexo_runtime_log(argp, VEXO_LOG_FATAL, module, "%s", error);
        Vexo_runtime_log(argp, VEXO_LOG_FATAL, module, "table line in ZTQ_SECURITY_COMPILE ignored %s: %s", key,
                         table_line != nullptr ? table_line : "");
        return;
    }
    // A skipped row is neither logged nor stored.
    if (skip) {
        return;
    }
    Vexo_runtime_log(argp, VEXO_LOG_DEBUG, module, "traffic mirror policy, key %s: enable = %d, profile = %d", key,
                     policy->enable, policy->profile_id);
    *ad = policy.release();
}

void traffic_mirror_policy_free_cb(int, void **ad, long, void *)
{
    __release<policy_table_ex_data>(ad);
}

void traffic_mirror_policy_dup_cb(int, void **to, void **from, long, void *)
{
    __duplicate<policy_table_ex_data>(to, from);
}

void traffic_mirror_profile_new_cb(int, const char *key, const char *table_line, void **ad, long, void *argp)
{
    const char *module = "traffic_mirror_profile_new_cb";
    *ad = nullptr;
    const char *error = nullptr;
    std::string addrlist;
    cjson_ptr json;
    auto profile = std::make_unique<profile_table_ex_data>();
    // Same flow as the policy callback, reading the addrlist column. A row that does not parse
    // leaves *ad null.
    if (!__read_column(table_line, kProfileColumn, &addrlist)) {
        error = "Failed at get profile table's addrlist.";
    } else if (json.reset(cJSON_ParseWithLength(addrlist.data(), addrlist.size())), !json) {
        error = "failed at parsing addrlist as JSON format.";
    } else {
        error = __parse_profile(json.get(), profile.get());
    }
    if (error != nullptr) {
        Vexo_runtime_log(argp, VEXO_LOG_FATAL, module, "%s", error);
        Vexo_runtime_log(argp, VEXO_LOG_FATAL, module, "table line in PXY_PROFILE_TRAFFIC_MIRROR ignored %s: %s", key,
                         table_line != nullptr ? table_line : "");
        return;
    }
    Vexo_runtime_log(argp, VEXO_LOG_DEBUG, module, "traffic mirror profile %s: %s", key, addrlist.c_str());
    *ad = profile.release();
}

void traffic_mirror_profile_free_cb(int, void **ad, long, void *)
{
    __release<profile_table_ex_data>(ad);
}

void traffic_mirror_profile_dup_cb(int, void **to, void **from, long, void *)
{
    __duplicate<profile_table_ex_data>(to, from);
}
