// Web cache rule parameters: profile defaults, the JSON of a rule, units.
#include "cache_param.h"

#include <cjson/cJSON.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <limits>

#include "vexo_log.h"
#include "vexo_profile.h"

namespace {

// The saturated results returned when multiplying by the unit overflows.
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
// Sizes of 1024 TiB or more are taken as 0 (no bound).
constexpr int64_t kSizeLimit = 1LL << 50;

// A suffix letter and the number it multiplies by.
struct unit {
    char letter;
    int64_t factor;
};

// Times are in seconds: "2h" is 7200, and text with no unit letter stays in seconds. Only
// lowercase letters count, so "2H" reads as 2. For sizes, 'm' means 2^20, so "4m" is 4194304.
constexpr unit kTimeUnits[] = {{'d', 86400}, {'h', 3600}, {'m', 60}};
constexpr unit kSizeUnits[] = {{'k', 1LL << 10}, {'m', 1LL << 20}, {'g', 1LL << 30}, {'t', 1LL << 40}};

// The number times the factor of its unit (the last character); *overflow
// is set when the result does not fit 64 bits.
template <size_t N>
int64_t __with_unit(const char *text, const unit (&units)[N], bool *overflow)
{
    *overflow = false;
    // Null or empty text gives 0 and no overflow.
    if (text == nullptr || *text == '\0') {
        return 0;
    }
    // errno is cleared so that only this strtoll can set ERANGE; on ERANGE, n already holds
    // strtoll's saturated value and is returned without any unit applied.
    errno = 0;
    // strtoll stops at the first non-digit, so "10k" reads 10; text that does not begin with a
    // number reads 0.
    long long n = strtoll(text, nullptr, 10);
    if (errno == ERANGE) {
        *overflow = true;
        return n;
    }
    int64_t factor = 1;
    // Only the last character picks the unit; any other last character keeps the factor at 1.
    char last = text[strlen(text) - 1];
    for (const unit &u : units) {
        if (last == u.letter) {
            factor = u.factor;
        }
    }
    int64_t out = 0;
    // Example: "9000000t" is 9000000 × 2^40, which is more than 64 bits hold, so the result
    // saturates and the overflow flag is set.
    if (__builtin_mul_overflow((int64_t)n, factor, &out)) {
        *overflow = true;
        return n < 0 ? kInt64Min : kInt64Max;
    }
    return out;
}

// The values are copied member by member because cache_param holds a std::mutex, which cannot be
// copied; the new object keeps its own mutex and ref. key_descr is copied with its vector and
// string.
void __copy_values(struct cache_param *to, const struct cache_param *from)
{
    to->key_descr = from->key_descr;
    to->no_revalidate = from->no_revalidate;
    to->cache_dyn_url = from->cache_dyn_url;
    to->cache_cookied_cont = from->cache_cookied_cont;
    to->ignore_req_nocache = from->ignore_req_nocache;
    to->ignore_res_nocache = from->ignore_res_nocache;
    to->force_caching = from->force_caching;
    to->min_use = from->min_use;
    to->pinning_time = from->pinning_time;
    to->inactive_time = from->inactive_time;
    to->max_cache_size = from->max_cache_size;
    to->max_cache_obj_size = from->max_cache_obj_size;
    to->min_cache_obj_size = from->min_cache_obj_size;
}

const cJSON *__member(const cJSON *obj, const char *name)
{
    // Member names are compared case-sensitively, so "Min_Use" is ignored.
    return cJSON_GetObjectItemCaseSensitive(obj, name);
}

void __json_flag(const cJSON *obj, const char *name, uint8_t *out)
{
    const cJSON *item = __member(obj, name);
    // Only a number member sets the flag, and any non-zero number gives 1; a JSON true or a string
    // leaves the value unchanged.
    if (cJSON_IsNumber(item)) {
        *out = item->valuedouble != 0;
    }
}

// A number outside the int range (or NaN) is a member of the wrong type:
// converting it would be undefined.
void __json_int(const cJSON *obj, const char *name, int *out)
{
    const cJSON *item = __member(obj, name);
    if (!cJSON_IsNumber(item)) {
        return;
    }
    double v = item->valuedouble;
    // NaN fails both comparisons; a fraction in range is truncated toward zero, so 2.9 gives 2.
    if (v >= -2147483648.0 && v <= 2147483647.0) {
        *out = (int)v;
    }
}

void __json_unit(const cJSON *obj, const char *name, int64_t (*convert)(const char *), int64_t *out)
{
    const cJSON *item = __member(obj, name);
    // Unit values must be strings such as "30m"; a plain number member is ignored.
    if (cJSON_IsString(item) && item->valuestring != nullptr) {
        *out = convert(item->valuestring);
    }
}

// "cache_key": a rule's key description replaces the default's.
void __json_key(const cJSON *obj, struct cache_key_descr *descr)
{
    const cJSON *key = __member(obj, "cache_key");
    if (!cJSON_IsObject(key)) {
        return;
    }
    const cJSON *ignore = __member(key, "ignore_qs");
    // An ignore_qs array replaces the whole list (an empty array clears it), non-string items are
    // skipped, and each name gets "=" appended so that only whole parameter names match.
    if (cJSON_IsArray(ignore)) {
        descr->ignore_qs.clear();
        const cJSON *item = nullptr;
        cJSON_ArrayForEach(item, ignore)
        {
            if (cJSON_IsString(item) && item->valuestring != nullptr) {
                descr->ignore_qs.push_back(std::string(item->valuestring) + "=");
            }
        }
        descr->qs_num = (int)descr->ignore_qs.size();
    }
    const cJSON *cookie = __member(key, "cookie");
    if (cJSON_IsString(cookie) && cookie->valuestring != nullptr) {
        descr->include_cookie = cookie->valuestring;
    }
    // This is recomputed after both parts may have changed; when no array is given, qs_num keeps
    // the default's count.
    descr->is_not_empty = descr->qs_num > 0 || !descr->include_cookie.empty();
}

void __overlay(struct cache_param *param, const cJSON *root)
{
    // A member that is absent or of the wrong type leaves the value copied from the default.
    __json_key(root, &param->key_descr);
    __json_flag(root, "no_revalidate", &param->no_revalidate);
    __json_flag(root, "cache_dyn_url", &param->cache_dyn_url);
    __json_flag(root, "cache_cookied_cont", &param->cache_cookied_cont);
    __json_flag(root, "ignore_req_nocache", &param->ignore_req_nocache);
    __json_flag(root, "ignore_res_nocache", &param->ignore_res_nocache);
    __json_flag(root, "force_caching", &param->force_caching);
    __json_int(root, "min_use", &param->min_use);
    __json_unit(root, "pinning_time", cache_param_time_value, &param->pinning_time);
    __json_unit(root, "inactive_time", cache_param_time_value, &param->inactive_time);
    __json_unit(root, "max_cache_size", cache_param_size_value, &param->max_cache_size);
    __json_unit(root, "max_cache_obj_size", cache_param_size_value, &param->max_cache_obj_size);
    __json_unit(root, "min_cache_obj_size", cache_param_size_value, &param->min_cache_obj_size);
}

} // namespace

int64_t cache_param_time_value(const char *text)
{
    bool overflow = false;
    // Times ignore the overflow flag, so a saturated value is returned as it is.
    return __with_unit(text, kTimeUnits, &overflow);
}

int64_t cache_param_size_value(const char *text)
{
    bool overflow = false;
    int64_t v = __with_unit(text, kSizeUnits, &overflow);
    // A negative size passes through: "-1k" gives -1024.
    return overflow || v >= kSizeLimit ? 0 : v;
}

struct cache_param *cache_param_default_new(const char *profile, const char *section)
{
    auto *param = new cache_param();
    // The sizes are read into long long locals and stored afterwards, because the loader's output
    // type differs from the int64_t fields.
    long long max_size = 0, min_size = 0;
    Vexo_prof_load_int(profile, section, "min_use", &param->min_use, CACHE_PARAM_DEFAULT_MIN_USE);
    Vexo_prof_load_int64(profile, section, "max_cache_obj_size", &max_size, CACHE_PARAM_DEFAULT_MAX_OBJ_SIZE);
    Vexo_prof_load_int64(profile, section, "min_cache_obj_size", &min_size, CACHE_PARAM_DEFAULT_MIN_OBJ_SIZE);
    param->max_cache_obj_size = max_size;
    param->min_cache_obj_size = min_size;
    return param;
}

struct cache_param *cache_param_new(const struct cache_param *def, int rule_id, const char *user_region, size_t len,
                                    void *log)
{
    cJSON *root = nullptr;
    // A region of two bytes or fewer is not parsed, so the rule simply gets the defaults. If
    // parsing fails, the error is logged and null is returned before anything is allocated.
    if (user_region != nullptr && len > 2) {
        root = cJSON_ParseWithLength(user_region, len);
        if (root == nullptr) {
            Vexo_runtime_log(log, VEXO_LOG_FATAL, "cache_param_new", "invalid cache parameter: id = %d", rule_id);
            return nullptr;
        }
    }
    auto *param = new cache_param();
    // When def is null, the fields keep their initial values.
    if (def != nullptr) {
        __copy_values(param, def);
    }
    if (root != nullptr) {
        __overlay(param, root);
        // The tree can be freed here because every string taken from it was copied into a
        // std::string.
        cJSON_Delete(root);
    }
    return param;
}

void cache_param_ref(struct cache_param *param)
{
    // The count is guarded by the object's own mutex.
    std::lock_guard<std::mutex> lock(param->mutex);
    param->ref++;
}

void cache_param_unref(struct cache_param *param)
{
    if (param == nullptr) {
        return;
    }
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(param->mutex);
        // The decrement and the zero test happen under the lock, so only one caller sees zero. The
        // delete waits until the lock_guard has released the mutex, because destroying a locked
        // mutex is undefined.
        last = --param->ref == 0;
    }
    if (last) {
        delete param;
    }
}
