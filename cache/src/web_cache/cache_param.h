// The parameters of a web cache rule: how its keys are built, which checks
// it relaxes and its size and popularity bounds. Rules are parsed on the rule
// engine's update thread and shared with every worker that matched them, so
// a parameter is reference counted under its mutex and freed with its last
// reference.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <mutex>

#include "cache_key.h"

struct cache_param {
    int ref = 1;
    std::mutex mutex; // guards ref
    struct cache_key_descr key_descr;
    uint8_t no_revalidate = 0;      // treat "revalidate" requests as allowed
    uint8_t cache_dyn_url = 0;      // dynamic URLs may be cached
    uint8_t cache_cookied_cont = 0; // responses to requests with Cookie may be stored
    uint8_t ignore_req_nocache = 0; // requests classed forbidden may still be served
    uint8_t ignore_res_nocache = 0; // responses classed forbidden may still be stored
    uint8_t force_caching = 0;      // store regardless of the response checks
    int min_use = 0;                // uses seen before an object is stored; 0 = at once
    int64_t pinning_time = 0;       // seconds: lower bound of a stored object's lifetime
    int64_t inactive_time = 0;      // seconds: kept, no effect
    int64_t max_cache_size = 0;     // bytes: kept, no effect
    int64_t max_cache_obj_size = 0; // bytes: 0 = no upper bound
    int64_t min_cache_obj_size = 0; // bytes
};

// Profile defaults of the parameter used when no rule matches.
#define CACHE_PARAM_DEFAULT_MIN_USE 0
#define CACHE_PARAM_DEFAULT_MAX_OBJ_SIZE 1073741824LL
#define CACHE_PARAM_DEFAULT_MIN_OBJ_SIZE 1024LL

// The parameter used when no rule matches: "min_use", "max_cache_obj_size"
// and "min_cache_obj_size" of the profile section (defaults above; a value
// the profile cannot parse keeps the default). Never null.
struct cache_param *cache_param_default_new(const char *profile, const char *section);

// A rule's parameter: a copy of def overlaid with the rule's JSON user region
// (members of the wrong type are ignored). A region of 2 bytes or less gives
// a plain copy of def. Unparsable JSON logs "invalid cache parameter: id = %d"
// at fatal on log (may be null) and gives null: the rule has no parameter.
struct cache_param *cache_param_new(const struct cache_param *def, int rule_id, const char *user_region, size_t len,
                                    void *log);

void cache_param_ref(struct cache_param *param);
// Drops a reference; the last one frees the parameter. Null is ignored.
void cache_param_unref(struct cache_param *param);

// "pinning_time" and "inactive_time": a signed decimal with an optional last
// character "d" (days), "h" (hours) or "m" (minutes); seconds otherwise.
// Values beyond the 64-bit range are held at its ends.
int64_t cache_param_time_value(const char *text);
// Sizes: a signed decimal with an optional last character "k", "m", "g" or
// "t" (powers of 1024); bytes otherwise. 1024 TiB or more gives 0.
int64_t cache_param_size_value(const char *text);
