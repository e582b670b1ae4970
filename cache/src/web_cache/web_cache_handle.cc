// The web cache handle: its settings, one object cache client instance per
// worker, and the per-request mid.
#include <stdlib.h>

#include "vexo_log.h"
#include "vexo_profile.h"
#include "vrx_proxy.h"
#include "web_cache_internal.h"

namespace {

constexpr const char *kModule = "create_web_cache_handle";

// Each setting falls back to the default given here when the profile lacks it. The revalidation
// lifetime is then raised to at least 60 seconds, so a profile value of 0 or 30 becomes 60, and
// 3600 stays 3600.
void __read_settings(struct cache_handle *h, const char *profile, const char *section)
{
    Vexo_prof_load_int(profile, section, "cache_policy_enabled", &h->cache_policy_enabled, 1);
    Vexo_prof_load_int(profile, section, "cache_key_bloom_size", &h->bloom_capacity, 16000000);
    Vexo_prof_load_int(profile, section, "cache_key_bloom_life", &h->bloom_life, 1800);
    Vexo_prof_load_int(profile, section, "get_concurrency_max", &h->get_concurrency_max, 1000000);
    Vexo_prof_load_int(profile, section, "put_concurrency_max", &h->put_concurrency_max, 1000000);
    Vexo_prof_load_int(profile, section, "query_undefined_obj", &h->query_undefined_obj, 1);
    Vexo_prof_load_int(profile, section, "revalidate_obj_life", &h->revalidate_obj_life, 3600);
    // 0 would mean the store's default lifetime, a week: never less than the
    // store's own minimum.
    if (h->revalidate_obj_life < 60) {
        h->revalidate_obj_life = 60;
    }
    // Read for existing profiles; they change nothing.
    Vexo_prof_load_int(profile, section, "cache_undefined_obj", &h->cache_undefined_obj, 1);
    Vexo_prof_load_int(profile, section, "cached_undefined_obj_minimum_size", &h->cached_undefined_obj_minimum_size,
                       102400);
}

// Makes one object cache client per worker, in worker order, so instances[i] belongs to worker i
// and callers index it by thread_id. It stops at the first worker that has no event base or whose
// client is not created. Instances made before that stay in the vector.
int __instances_init(struct cache_handle *h, const char *profile, const char *section)
{
    h->client_param = velka_cache_parameter_new(profile, section, h->log);
    if (h->client_param == nullptr) {
        return -1;
    }
    // thread_count must already be set, because this loop and the bloom setup both size their
    // per-worker data by it.
    for (unsigned i = 0; i < h->thread_count; i++) {
        struct event_base *base = vrx_proxy_get_work_thread_evbase(i);
        struct velka_cache_instance *inst =
            base != nullptr ? velka_cache_instance_new(h->client_param, base, h->log) : nullptr;
        if (inst == nullptr) {
            Vexo_runtime_log(h->log, VEXO_LOG_FATAL, kModule, "object cache client of worker %u not created", i);
            return -1;
        }
        h->instances.push_back(inst);
    }
    return 0;
}

} // namespace

extern "C" struct cache_handle *create_web_cache_handle(const char *profile, const char *section,
                                                        struct event_base *gc_base, void *feather, void *log)
{
    // nothrow new yields null instead of throwing, so an allocation failure returns null like
    // every other failure here.
    auto *h = new (std::nothrow) cache_handle();
    if (h == nullptr) {
        return nullptr;
    }
    h->log = log;
    h->feather = feather;
    // Read before anything else, because the client instances and the bloom filters are both made
    // one per worker.
    h->thread_count = vrx_proxy_get_work_thread_count();
    __read_settings(h, profile, section);
    h->default_param = cache_param_default_new(profile, section);
    // The handle lives for the process: a failure here stops start-up, so
    // what was made before it is left to the process's end.
    if (h->default_param == nullptr || __instances_init(h, profile, section) < 0) {
        return nullptr;
    }
    // Blooms and rule tables exist only with the policy on. Without it, blooms stays empty and
    // web_cache_bloom_use returns -1 for every worker.
    if (h->cache_policy_enabled && (web_cache_blooms_init(h) < 0 || web_cache_rules_init(h) < 0)) {
        return nullptr;
    }
    if (web_cache_stat_init(h, profile, section, gc_base) < 0) {
        Vexo_runtime_log(h->log, VEXO_LOG_FATAL, kModule, "web cache statistics not started");
        return nullptr;
    }
    return h;
}

// Any value outside the enum's cases gives "?".
extern "C" const char *cache_pending_result_string(enum cache_pending_result result)
{
    switch (result) {
    case PENDING_RESULT_NONE:
        return "none";
    case PENDING_RESULT_FORBIDDEN:
        return "forbidden";
    case PENDING_RESULT_REVALIDATE:
        return "revalidate";
    case PENDING_RESULT_ALLOWED:
        return "allowd";
    case PENDING_RESULT_HIT:
        return "hit";
    case PENDING_RESULT_MISS:
        return "miss";
    }
    return "?";
}

extern "C" enum cache_pending_result cache_mid_get_result(const struct cache_mid *mid)
{
    // A null mid reads as no decision yet.
    return mid != nullptr ? mid->result : PENDING_RESULT_NONE;
}

extern "C" void cache_mid_set_result(struct cache_mid *mid, enum cache_pending_result result)
{
    if (mid != nullptr) {
        mid->result = result;
    }
}

extern "C" const char *cache_mid_get_key(const struct cache_mid *mid)
{
    // With a mid, this is the rule's key if one was built, else the request URL. Without one, it
    // is an empty string.
    return mid != nullptr ? web_cache_mid_key(mid) : "";
}

// Takes the caller's pointer by address so it can be nulled. A second call on the same pointer
// then returns at once instead of releasing twice.
extern "C" void cache_mid_clear(struct cache_mid **mid)
{
    if (mid == nullptr || *mid == nullptr) {
        return;
    }
    // The param reference taken from the matched rule and the key built for the request are both
    // released with the mid.
    cache_param_unref((*mid)->param);
    free((*mid)->key);
    delete *mid;
    *mid = nullptr;
}
