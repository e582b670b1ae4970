// Reading from the web cache: the pending decision taken at request-header
// time, the meta read behind a revalidation, and the object read that
// serves a stored response.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "cache_key.h"
#include "field_stat2.h"
#include "vexo_log.h"
#include "web_cache_internal.h"

namespace {

constexpr const char *kModule = "web_cache";

// What a read or meta read learns of the stored object; the public meta
// points into the texts.
struct meta_texts {
    struct cached_meta meta = {};
    std::string content_type, last_modified, etag;
    bool revalidate_first = false; // the copy must be confirmed by the origin before use

    void publish()
    {
        meta.content_type = content_type.empty() ? nullptr : content_type.c_str();
        meta.last_modified = last_modified.empty() ? nullptr : last_modified.c_str();
        meta.etag = etag.empty() ? nullptr : etag.c_str();
    }
};

const char *__field(const struct vrx_http_half *half, int id)
{
    struct http_field_name name = {id, nullptr};
    return half->ops->field_read(half, &name);
}

void __take_usertag(meta_texts *m, const struct velka_cache_result *r)
{
    web_cache_usertag_parse(r->data_frag, r->size, &m->last_modified, &m->etag);
    m->revalidate_first = web_cache_usertag_revalidate_first(r->data_frag, r->size);
    m->publish();
}

void __take_head(meta_texts *m, const struct velka_cache_result *r)
{
    if (r->data_frag != nullptr) {
        std::string type = read_http1_hdr(r->data_frag, r->size, "content-type");
        size_t start = type.find_first_not_of(' ');
        m->content_type = start == std::string::npos ? "" : type.substr(start);
    }
    m->meta.content_length = (long long)r->tlength;
    m->publish();
}

// --- the pending decision ------------------------------------------------------

enum cache_pending_result __forbid_read(struct cache_handle *h)
{
    web_cache_count(h, STAT_READ_FORBID, 1);
    return PENDING_RESULT_FORBIDDEN;
}

// Rules that keep dynamic pages, per-user pages and bypassed URLs out of
// the cache, whatever their headers say.
bool __refused_by_rule(const struct cache_param *p, const struct cache_mid *mid)
{
    bool force = p != nullptr && p->force_caching;
    if (mid->bypass) {
        return true;
    }
    if (mid->is_dyn_url && !force && (p == nullptr || (!p->cache_dyn_url && p->key_descr.qs_num == 0))) {
        return true;
    }
    return mid->has_cookie && !force && (p == nullptr || !p->cache_cookied_cont);
}

struct meta_read_ctx {
    struct cache_handle *h = nullptr;
    std::string url;
    meta_texts texts;
    bool miss = false;
    enum OBJECT_LOCATION location = OBJECT_IN_UNKNOWN;
    struct promise *plugin = nullptr;
    struct future *own = nullptr;
};

void __meta_done(meta_read_ctx *c)
{
    web_cache_count(c->h, STAT_PENDING, -1);
    promise_success(c->plugin, c);
    future_destroy(c->own);
    delete c;
}

void __meta_ok(void *result, void *user)
{
    auto *c = static_cast<meta_read_ctx *>(user);
    const struct velka_cache_result *r = velka_cache_read_result(result);
    switch (r->type) {
    case RESULT_TYPE_USERTAG:
        __take_usertag(&c->texts, r);
        Vexo_runtime_log(c->h->log, VEXO_LOG_DEBUG, kModule, "cache meta read hit: %s %s %s", c->url.c_str(),
                         c->texts.meta.last_modified ? c->texts.meta.last_modified : "no_last_modify",
                         c->texts.meta.etag ? c->texts.meta.etag : "no_etag");
        break;
    case RESULT_TYPE_HEADER:
        __take_head(&c->texts, r);
        break;
    case RESULT_TYPE_MISS:
        Vexo_runtime_log(c->h->log, VEXO_LOG_DEBUG, kModule, "cache meta read miss: %s", c->url.c_str());
        c->miss = true;
        __meta_done(c);
        break;
    case RESULT_TYPE_END:
        c->location = r->location;
        __meta_done(c);
        break;
    default:
        break;
    }
}

void __meta_failed(enum e_future_error err, const char *what, void *user)
{
    auto *c = static_cast<meta_read_ctx *>(user);
    web_cache_count(c->h, STAT_PENDING, -1);
    promise_failed(c->plugin, err, what);
    future_destroy(c->own);
    delete c;
}

enum cache_pending_result __start_meta_read(struct cache_handle *h, unsigned thread_id, struct cache_mid *mid,
                                            struct future *f)
{
    auto *c = new meta_read_ctx();
    c->h = h;
    c->url = mid->url;
    c->plugin = future_to_promise(f);
    c->own = future_create("_cache_pend", __meta_ok, __meta_failed, c);
    struct velka_cache_meta_get get = {web_cache_mid_key(mid), (time_t)mid->fresh.min_fresh,
                                       (time_t)mid->fresh.max_age};
    web_cache_count(h, STAT_PENDING, 1);
    // The report may come before the call returns: c is not touched after it.
    if (c->own == nullptr || velka_cache_head_object(h->instances[thread_id], c->own, &get) != 0) {
        web_cache_count(h, STAT_PENDING, -1);
        future_destroy(c->own);
        promise_finish(c->plugin);
        delete c;
        return PENDING_RESULT_FORBIDDEN;
    }
    return PENDING_RESULT_REVALIDATE;
}

enum cache_pending_result __classify(struct cache_handle *h, unsigned thread_id, const struct vrx_http_half *req,
                                     struct cache_mid *mid, struct future *f)
{
    const struct cache_param *p = web_cache_param_of(h, mid);
    if (h->cache_policy_enabled && __refused_by_rule(p, mid)) {
        return PENDING_RESULT_FORBIDDEN;
    }
    switch (vrx_cache_get_pending(req, &mid->fresh)) {
    case FRESHNESS_ALLOWED:
        return PENDING_RESULT_ALLOWED;
    case FRESHNESS_FORBIDDEN:
        if (p != nullptr && (p->ignore_req_nocache || p->force_caching)) {
            return PENDING_RESULT_ALLOWED;
        }
        return __forbid_read(h);
    case FRESHNESS_UNDEFINED:
        if (!h->query_undefined_obj) {
            return __forbid_read(h);
        }
        web_cache_count(h, STAT_OR_READ, 1);
        return PENDING_RESULT_ALLOWED;
    default:
        if (p != nullptr && p->no_revalidate) {
            return PENDING_RESULT_ALLOWED;
        }
        return __start_meta_read(h, thread_id, mid, f);
    }
}

// --- the object read ---------------------------------------------------------

struct read_ctx {
    struct cache_handle *h = nullptr;
    std::string url;
    bool effect = false; // a rule's parameters applied
    bool head_reported = false;
    // The origin has just confirmed the copy (a 304 to our revalidation):
    // a "revalidate before use" mark is satisfied for this request.
    bool confirmed = false;
    bool redirected = false; // told the plugin to revalidate: the rest of the read is dropped
    meta_texts texts;
    struct promise *plugin = nullptr;
    struct future *own = nullptr;
};

} // namespace

// One report of an object read to the plugin.
struct cache_query_result {
    enum cache_query_result_type type;
    const unsigned char *data;
    size_t len;
    const struct cached_meta *meta;
};

namespace {

void __report(read_ctx *c, enum cache_query_result_type type, const unsigned char *data, size_t len)
{
    struct cache_query_result q = {type, data, len, &c->texts.meta};
    promise_success(c->plugin, &q);
}

void __read_finish(read_ctx *c)
{
    web_cache_count(c->h, STAT_READING, -1);
    promise_finish(c->plugin);
    future_destroy(c->own);
    delete c;
}

// The response head goes to the plugin once, before any body: an object
// stored without header lines is still served.
void __report_head(read_ctx *c, const struct velka_cache_result *r)
{
    if (c->head_reported) {
        return;
    }
    c->head_reported = true;
    if (c->texts.meta.content_length == 0) {
        c->texts.meta.content_length = (long long)r->tlength;
    }
    // hit_num itself comes from the clients' totals, which count every read
    // that found its object: counting it here too would double every hit.
    if (c->effect) {
        web_cache_count(c->h, STAT_PLY_EFFECT, 1);
    }
    FS_operate(c->h->fs, c->h->stat_ids[STAT_HIST_OR_HIT_OBJ], 0, FS_OP_ADD,
               (long long)(c->texts.meta.content_length / 1024));
    Vexo_runtime_log(c->h->log, VEXO_LOG_DEBUG, kModule, "cache query hit: %s", c->url.c_str());
    __report(c, CACHE_QUERY_HEAD, nullptr, 0);
}

// A copy the origin must confirm before every use, found by a read that
// was allowed to answer directly (the request's max-age, a rule's
// no_revalidate): the plugin revalidates instead, whatever those allow. The
// tag comes before the head, so nothing of the copy has been served.
void __redirect_to_revalidation(read_ctx *c)
{
    c->redirected = true;
    Vexo_runtime_log(c->h->log, VEXO_LOG_DEBUG, kModule, "cache query needs revalidation: %s", c->url.c_str());
    __report(c, CACHE_QUERY_REVALIDATE, nullptr, 0);
}

void __read_ok(void *result, void *user)
{
    auto *c = static_cast<read_ctx *>(user);
    const struct velka_cache_result *r = velka_cache_read_result(result);
    if (c->redirected) {
        if (r->type == RESULT_TYPE_END || r->type == RESULT_TYPE_MISS) {
            __read_finish(c);
        }
        return;
    }
    switch (r->type) {
    case RESULT_TYPE_USERTAG:
        __take_usertag(&c->texts, r);
        if (c->texts.revalidate_first && !c->confirmed) {
            __redirect_to_revalidation(c);
            break;
        }
        __report(c, CACHE_QUERY_USERTAG, nullptr, 0);
        break;
    case RESULT_TYPE_HEADER:
        __take_head(&c->texts, r);
        __report_head(c, r);
        break;
    case RESULT_TYPE_BODY:
        __report_head(c, r);
        web_cache_count(c->h, STAT_READ_BYTES, (long long)r->size);
        __report(c, CACHE_QUERY_BODY, (const unsigned char *)r->data_frag, r->size);
        break;
    case RESULT_TYPE_END:
        __report_head(c, r);
        __report(c, CACHE_QUERY_END, nullptr, 0);
        __read_finish(c);
        break;
    case RESULT_TYPE_MISS:
        Vexo_runtime_log(c->h->log, VEXO_LOG_DEBUG, kModule, "cache query miss: %s", c->url.c_str());
        __report(c, CACHE_QUERY_MISS, nullptr, 0);
        __read_finish(c);
        break;
    }
}

void __read_failed(enum e_future_error err, const char *what, void *user)
{
    auto *c = static_cast<read_ctx *>(user);
    promise_failed(c->plugin, err, what);
    __read_finish(c);
}

} // namespace

extern "C" enum cache_pending_result web_cache_async_pending(struct cache_handle *h, unsigned thread_id,
                                                             const struct vrx_http_half *req,
                                                             struct cache_mid **out, struct future *f)
{
    auto *mid = new cache_mid();
    *out = mid;
    const char *url = req->spec.req.url;
    mid->url = url != nullptr ? url : "";
    mid->has_cookie = __field(req, HTTP_COOKIE) != nullptr;
    mid->is_dyn_url = is_dynamic_url(mid->url.c_str()) == 1;
    if (h->cache_policy_enabled) {
        web_cache_rules_scan(h, thread_id, req, mid);
    }
    const struct cache_param *p = web_cache_param_of(h, mid);
    mid->key = get_cache_key(req, p != nullptr ? &p->key_descr : nullptr);
    if (mid->policy_id != 0) {
        Vexo_runtime_log(h->log, VEXO_LOG_DEBUG, kModule, "cache policy %d matched: url=%s alt-key=%s",
                         mid->policy_id, mid->url.c_str(), mid->key != nullptr ? mid->key : "null");
    }
    mid->result = __classify(h, thread_id, req, mid, f);
    return mid->result;
}

extern "C" const struct cached_meta *cache_pending_result_read_meta(void *result, struct cache_mid *mid)
{
    auto *c = static_cast<meta_read_ctx *>(result);
    if (c == nullptr || c->miss) {
        return nullptr;
    }
    if (mid != nullptr) {
        mid->location = c->location;
    }
    return &c->texts.meta;
}

extern "C" int web_cache_async_read(struct cache_handle *h, unsigned thread_id, const struct vrx_http_half *,
                                    struct cache_mid *mid, struct future *f)
{
    // Reads in flight are bounded by the read limit.
    if (h->counters[STAT_READING].load(std::memory_order_relaxed) >= h->get_concurrency_max) {
        web_cache_count(h, STAT_READ_THROT, 1);
        return -1;
    }
    auto *c = new read_ctx();
    c->h = h;
    c->url = mid->url;
    c->effect = mid->is_using_exception_param;
    c->confirmed = mid->result == PENDING_RESULT_REVALIDATE;
    c->plugin = future_to_promise(f);
    promise_allow_many_successes(c->plugin);
    c->own = future_create("_cache_read", __read_ok, __read_failed, c);
    struct velka_cache_meta_get get = {web_cache_mid_key(mid), (time_t)mid->fresh.min_fresh,
                                       (time_t)mid->fresh.max_age};
    web_cache_count(h, STAT_READING, 1);
    if (c->own == nullptr || velka_cache_fetch_object(h->instances[thread_id], c->own, &get, mid->location) != 0) {
        web_cache_count(h, STAT_READING, -1);
        future_destroy(c->own);
        promise_finish(c->plugin);
        delete c;
        return -1;
    }
    return 0;
}

extern "C" enum cache_query_result_type cache_query_result_get_type(void *result)
{
    return static_cast<struct cache_query_result *>(result)->type;
}

extern "C" size_t cache_query_result_get_data(void *result, const unsigned char **data)
{
    auto *q = static_cast<struct cache_query_result *>(result);
    *data = q->data;
    return q->len;
}

extern "C" const struct cached_meta *cache_query_result_read_meta(void *result)
{
    return static_cast<struct cache_query_result *>(result)->meta;
}
