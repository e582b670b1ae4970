// The web cache rules: the URL and Cookie tables, each rule's parameters
// built from its user region, and the per-worker popularity filters.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <event2/event.h>

#include "nork.h"
#include "vexo_log.h"
#include "vrx_proxy.h"
#include "web_cache_internal.h"

namespace {

constexpr const char *kModule = "create_web_cache_handle";
// The matched rule's action is compared with this value to set the mid's bypass mark, which makes
// every read refused.
constexpr int kActionBypass = 0x80;

// Rule parameters are built on the rule engine's update thread; the handle
// they overlay is the one process-wide handle.
struct cache_handle *g_rules_handle = nullptr;

// The rule engine's new-data callback builds the rule's param from its user region, laid over the
// handle's default param. A null region is passed with length 0. Before web_cache_rules_init has
// set the handle, the rule gets no param.
void __param_new(int, const Nork_rule_t *rule, const char *user_region, void **ad, long, void *)
{
    struct cache_handle *h = g_rules_handle;
    size_t len = user_region != nullptr ? strlen(user_region) : 0;
    *ad = h != nullptr ? cache_param_new(h->default_param, rule->config_id, user_region, len, h->log) : nullptr;
}

// Drops the rule's reference and empties its slot.
void __param_free(int, void **ad, long, void *)
{
    cache_param_unref(static_cast<struct cache_param *>(*ad));
    *ad = nullptr;
}

// A duplicate shares the same param with one more reference, not a copy. A null param stays null.
void __param_dup(int, void **to, void **from, long, void *)
{
    auto *param = static_cast<struct cache_param *>(*from);
    if (param != nullptr) {
        cache_param_ref(param);
    }
    *to = param;
}

// The filter is sized by the configured capacity, holds a 0.01 error rate and is backed by the
// file at the bloom's path.
struct counting_bloom *__bloom_new(const web_cache_bloom &b)
{
    return counting_bloom_new((uint64_t)b.handle->bloom_capacity, 0.01, b.path.c_str());
}

// Popularity counts only within one period. The file may be mapped by one
// filter only: the old one goes before the new one empties the same file.
void __bloom_rebuild_cb(evutil_socket_t, short, void *arg)
{
    auto *b = static_cast<web_cache_bloom *>(arg);
    counting_bloom_free(b->filter);
    b->filter = __bloom_new(*b);
    // When the rebuild fails, the filter stays null and web_cache_bloom_use returns -1 for this
    // worker. The timer persists, so the next period tries again.
    if (b->filter == nullptr) {
        Vexo_runtime_log(b->handle->log, VEXO_LOG_FATAL, "web_cache_bloom", "bloom filter %s not rebuilt: %s",
                         b->path.c_str(), strerror(errno));
    }
}

} // namespace

int web_cache_blooms_init(struct cache_handle *h)
{
    // The timers receive addresses of these elements, so blooms must not be resized after this
    // point or those addresses go stale.
    h->blooms.resize(h->thread_count);
    for (unsigned i = 0; i < h->thread_count; i++) {
        web_cache_bloom &b = h->blooms[i];
        b.handle = h;
        b.thread_id = i;
        char path[64];
        // Under the working directory, never a shared temporary folder where
        // another user could have placed a file or link of that name first.
        snprintf(path, sizeof(path), "./log/torvi_cache_blooms.%02u", i);
        b.path = path;
        b.filter = __bloom_new(b);
        struct event_base *base = vrx_proxy_get_work_thread_evbase(i);
        b.timer = base != nullptr ? event_new(base, -1, EV_PERSIST, __bloom_rebuild_cb, &b) : nullptr;
        // A life of zero or less falls back to 1800 seconds.
        struct timeval life = {h->bloom_life > 0 ? h->bloom_life : 1800, 0};
        // Any failure stops start-up through create_web_cache_handle. Filters and timers already
        // made stay in place.
        if (b.filter == nullptr || b.timer == nullptr || event_add(b.timer, &life) != 0) {
            Vexo_runtime_log(h->log, VEXO_LOG_FATAL, kModule, "bloom filter %s not created: %s", path,
                             strerror(errno));
            return -1;
        }
    }
    return 0;
}

int web_cache_rules_init(struct cache_handle *h)
{
    auto feather = static_cast<Nork_feather_t>(h->feather);
    if (feather == nullptr) {
        Vexo_runtime_log(h->log, VEXO_LOG_FATAL, kModule, "web cache rules need the rule engine");
        return -1;
    }
    // The handle is set before the ex-data index is registered, so any __param_new call from then
    // on finds it.
    g_rules_handle = h;
    h->url_table_id = Nork_table_register(feather, "PXY_CACHE_HTTP_URL");
    h->cookie_table_id = Nork_table_register(feather, "PXY_CACHE_HTTP_COOKIE");
    h->ex_index = Nork_rule_get_ex_new_index(feather, "PXY_CACHE_COMPILE", __param_new, __param_free, __param_dup,
                                             0, nullptr);
    if (h->url_table_id < 0 || h->cookie_table_id < 0 || h->ex_index < 0) {
        Vexo_runtime_log(h->log, VEXO_LOG_FATAL, kModule, "web cache rule tables not registered");
        return -1;
    }
    return 0;
}

void web_cache_rules_scan(struct cache_handle *h, unsigned thread_id, const struct vrx_http_half *request,
                          struct cache_mid *mid)
{
    auto feather = static_cast<Nork_feather_t>(h->feather);
    Nork_rule_t hit;
    Nork_scan_status_t status = nullptr;
    // The URL table is scanned for a single hit. The Cookie table is scanned only when the URL
    // matched nothing and the request has a Cookie field, read from the same field has_cookie was
    // based on.
    int n = Nork_full_scan_string(feather, h->url_table_id, 4, mid->url.data(), (int)mid->url.size(), &hit, 1,
                                  &status, (int)thread_id);
    const char *cookie = nullptr;
    if (n <= 0 && mid->has_cookie) {
        struct http_field_name name = {HTTP_COOKIE, nullptr};
        cookie = request->ops->field_read(request, &name);
        n = Nork_full_scan_string(feather, h->cookie_table_id, 4, cookie, (int)strlen(cookie), &hit, 1, &status,
                                  (int)thread_id);
    }
    // The scan status is cleaned whether or not a rule matched.
    Nork_clean_status(&status);
    if (n <= 0) {
        return;
    }
    // The rule's param is stored in the mid, and cache_mid_clear releases it with
    // cache_param_unref.
    mid->param = static_cast<struct cache_param *>(Nork_rule_get_ex_data(feather, &hit, h->ex_index));
    // Only with a param does web_cache_param_of use the rule's param. Without one, the default
    // applies even though a rule matched.
    mid->is_using_exception_param = mid->param != nullptr;
    mid->policy_id = hit.config_id;
    mid->bypass = hit.action == kActionBypass;
    web_cache_count(h, STAT_PLY_MATCH, 1);
}

// Returns -1 when the worker has no bloom (the policy is off, or thread_id is out of range) or its
// filter is missing after a failed rebuild. Otherwise it returns the count from
// counting_bloom_add.
long long web_cache_bloom_use(struct cache_handle *h, unsigned thread_id, const char *key)
{
    if (thread_id >= h->blooms.size() || h->blooms[thread_id].filter == nullptr) {
        return -1;
    }
    return counting_bloom_add(h->blooms[thread_id].filter, key, strlen(key));
}
