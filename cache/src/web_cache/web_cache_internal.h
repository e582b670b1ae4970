// The web cache handle's own records: the handle with its per-worker client
// instances and bloom filters, the per-request mid, and the statistics.
#pragma once

#include <stdint.h>
#include <time.h>

#include <atomic>
#include <string>
#include <vector>

#include "cache_freshness.h"
#include "cache_param.h"
#include "counting_bloom.h"
#include "velka_cache.h"
#include "web_cache.h"

struct event;
struct event_base;

// The statistics fields, in the order they are registered.
enum web_cache_stat {
    STAT_CACHE_READ = 0,
    STAT_READ_FORBID,
    STAT_READ_VERIFY,
    STAT_HIT_NUM,
    STAT_READ_BYTES,
    STAT_OR_READ,
    STAT_OR_HIT,
    STAT_OR_READ_BYTES,
    STAT_READ_ERR,
    STAT_READ_THROT,
    STAT_READING,
    STAT_PENDING,
    STAT_PLY_MATCH,
    STAT_PLY_EFFECT,
    STAT_CACHE_WRITE,
    STAT_WRITE_BYPASS,
    STAT_OR_WRITE,
    STAT_WRITE_FORBID,
    STAT_WRITE_THROT,
    STAT_WRITE_CANCEL,
    STAT_WRITE_ERR,
    STAT_WRITE_BYTES,
    STAT_WRITING,
    STAT_BUFFER_BYTES,
    STAT_SESS_HTTP,
    STAT_SESS_REDIS,
    STAT_HIST_OR_HIT_OBJ,
    STAT_HIST_HIT_OBJ_SZ,
    STAT_HIST_WR_OBJ_SZ,
    STAT_HIST_OR_OBJ_SZ,
    STAT_MAX,
};

// One worker's popularity filter, replaced by an empty one every period.
struct web_cache_bloom {
    struct cache_handle *handle = nullptr;
    unsigned thread_id = 0;
    std::string path;
    struct counting_bloom *filter = nullptr;
    struct event *timer = nullptr;
};

struct cache_handle {
    unsigned thread_count = 0;
    struct velka_cache_parameter *client_param = nullptr;
    std::vector<struct velka_cache_instance *> instances;
    std::vector<web_cache_bloom> blooms;
    int cache_policy_enabled = 1;
    int bloom_capacity = 16000000;
    int bloom_life = 1800;
    int get_concurrency_max = 1000000;
    int put_concurrency_max = 1000000;
    int query_undefined_obj = 1;
    int cache_undefined_obj = 1;
    int cached_undefined_obj_minimum_size = 102400;
    int revalidate_obj_life = 3600; // seconds a copy that must be confirmed before every use is kept
    struct cache_param *default_param = nullptr;
    void *feather = nullptr;
    int url_table_id = -1;
    int cookie_table_id = -1;
    int ex_index = -1;
    std::atomic<long long> counters[STAT_MAX] = {};
    void *fs = nullptr;
    int stat_ids[STAT_MAX] = {};
    int ratio_hit_id = -1;
    int ratio_or_hit_id = -1;
    struct event *stat_timer = nullptr;
    void *log = nullptr;
};

struct cache_mid {
    enum cache_pending_result result = PENDING_RESULT_NONE;
    struct request_freshness fresh = {};
    enum OBJECT_LOCATION location = OBJECT_IN_UNKNOWN;
    bool bypass = false;
    bool is_using_exception_param = false;
    bool is_dyn_url = false;
    bool is_html = false;
    bool has_cookie = false;
    long long use_count = 0;
    int policy_id = 0;
    char *key = nullptr; // from the rule's key description, or null
    std::string url;
    struct cache_param *param = nullptr; // a reference, or null
};

// The key objects are stored under: the rule's key, else the request URL.
static inline const char *web_cache_mid_key(const struct cache_mid *mid)
{
    return mid->key != nullptr ? mid->key : mid->url.c_str();
}

static inline void web_cache_count(struct cache_handle *h, int which, long long n)
{
    h->counters[which].fetch_add(n, std::memory_order_relaxed);
}

// A header of the stored header text ("name: value\r\n" lines): the bytes
// after the ':' up to the line's end, or empty when absent.
std::string read_http1_hdr(const char *text, size_t len, const char *name);
// The user tag stored with a copy: "etag:" and "Last-modified:" lines for
// the validators the response has, and, for a copy the origin must confirm
// before every use, the line "x-vk-revalidate:1". Copies stored before that
// line existed simply lack it; readers that only look for the validators
// find them as before.
std::string web_cache_usertag_build(const char *etag, const char *last_modified, bool revalidate_first);
// Last-Modified and ETag from a stored user tag into their texts.
void web_cache_usertag_parse(const char *tag, size_t len, std::string *last_modified, std::string *etag);
// Whether a stored user tag carries the "revalidate before use" line (a
// line of its own, its name compared whole: a validator's value cannot
// hide or fake it).
bool web_cache_usertag_revalidate_first(const char *tag, size_t len);

int web_cache_stat_init(struct cache_handle *h, const char *profile, const char *section, struct event_base *gc_base);
int web_cache_rules_init(struct cache_handle *h);
int web_cache_blooms_init(struct cache_handle *h);
// The rule matched by the request URL (or, failing that, its Cookie), into
// the mid: its param, policy id, bypass mark and key.
void web_cache_rules_scan(struct cache_handle *h, unsigned thread_id, const struct vrx_http_half *request,
                          struct cache_mid *mid);
// Counts this request's use of key on this worker and returns the uses seen
// in this period, this one included. -1 without a filter.
long long web_cache_bloom_use(struct cache_handle *h, unsigned thread_id, const char *key);
// The param that applies to this request (the rule's, else the default).
static inline const struct cache_param *web_cache_param_of(const struct cache_handle *h, const struct cache_mid *mid)
{
    return mid->is_using_exception_param && mid->param != nullptr ? mid->param : h->default_param;
}
