// Storing origin responses: the store decision at response-body-begin time
// and the upload of the body as it passes.
//
// Body events carry decoded bytes (gzip, deflate and br are undone before a
// plugin sees them) and a cached response is served without Content-Encoding,
// so the decoded body is what is stored. Content-Length counts the bytes on
// the wire: it can check the stored length only when the response had no
// content coding; an encoded one is complete when its body's end came.
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "field_stat2.h"
#include "vexo_log.h"
#include "web_cache_internal.h"

namespace {

constexpr const char *kModule = "web_cache";

// Outlives the write context: the upload reports after its end.
struct upload_report {
    struct cache_handle *h = nullptr;
    std::string url;
    char path[256] = "";
    time_t start = 0;
    bool cancelled = false;
    struct future *own = nullptr;
};

void __upload_ok(void *, void *user)
{
    auto *u = static_cast<upload_report *>(user);
    Vexo_runtime_log(u->h->log, VEXO_LOG_DEBUG, kModule, "cache upload success: %s path: %s elapse: %d",
                     u->url.c_str(), u->path, (int)(time(nullptr) - u->start));
    future_destroy(u->own);
    delete u;
}

void __upload_failed(enum e_future_error, const char *what, void *user)
{
    auto *u = static_cast<upload_report *>(user);
    if (!u->cancelled) {
        web_cache_count(u->h, STAT_WRITE_ERR, 1);
        Vexo_runtime_log(u->h->log, VEXO_LOG_DEBUG, kModule, "cache upload failed: %s %s lapse: %d", u->url.c_str(),
                         what != nullptr ? what : "", (int)(time(nullptr) - u->start));
    }
    future_destroy(u->own);
    delete u;
}

const char *__field(const struct vrx_http_half *half, int id)
{
    struct http_field_name name = {id, nullptr};
    return half->ops->field_read(half, &name);
}

bool __identity(const struct vrx_http_half *resp)
{
    const char *coding = __field(resp, HTTP_CONT_ENCODING);
    return coding == nullptr || coding[0] == '\0' || strcasecmp(coding, "identity") == 0;
}

bool __is_html(const char *type)
{
    return type != nullptr && strcasestr(type, "text/html") != nullptr;
}

void __refuse_log(struct cache_handle *h, const struct cache_mid *mid, long long len, const char *why)
{
    web_cache_count(h, STAT_WRITE_FORBID, 1);
    if (why != nullptr) {
        Vexo_runtime_log(h->log, VEXO_LOG_DEBUG, kModule, "cache write forbiden: %s (%s)", mid->url.c_str(), why);
        return;
    }
    web_cache_count(h, STAT_WRITE_BYPASS, 1);
    Vexo_runtime_log(h->log, VEXO_LOG_DEBUG, kModule,
                     "cache write forbiden: %s, bypass:%d, cont_len:%lld, has_cookie:%d, is_html:%d", mid->url.c_str(),
                     (int)mid->bypass, len, (int)mid->has_cookie, (int)mid->is_html);
}

// Bounds and traits a rule may waive only with force_caching.
bool __bypassed(const struct cache_param *p, const struct cache_mid *mid, long long len)
{
    if (mid->bypass || mid->is_html) {
        return true;
    }
    if (p->max_cache_obj_size != 0 && p->max_cache_obj_size < len) {
        return true;
    }
    return len < p->min_cache_obj_size || (mid->has_cookie && !p->cache_cookied_cont);
}

// Whether the response may be stored; writes the reason into the log.
bool __storable(struct cache_handle *h, const struct vrx_http_session *session, struct cache_mid *mid,
                const struct cache_param *p, long long len, struct response_freshness *fresh, int *cls_out)
{
    // What a cache shared between users must never hold: no rule relaxes it.
    const char *never = web_cache_never_store(session->req, session->resp);
    if (never != nullptr) {
        __refuse_log(h, mid, len, never);
        return false;
    }
    int cls = vrx_cache_put_pending(session->resp, fresh);
    *cls_out = cls;
    if (cls == FRESHNESS_FORBIDDEN && !p->ignore_res_nocache && !p->force_caching) {
        __refuse_log(h, mid, len, "not cacheable");
        return false;
    }
    if (!p->force_caching && __bypassed(p, mid, len)) {
        __refuse_log(h, mid, len, nullptr);
        return false;
    }
    return true;
}

// Popularity: min_use counts this request, so with min_use 2 the second
// request of a period stores the object.
bool __popular_enough(struct cache_handle *h, unsigned thread_id, struct cache_mid *mid, const struct cache_param *p)
{
    if (p->min_use <= 0) {
        return true;
    }
    long long uses = web_cache_bloom_use(h, thread_id, web_cache_mid_key(mid));
    mid->use_count = uses;
    return uses < 0 || uses >= p->min_use;
}

// How long the store keeps the copy. A copy that must be confirmed before
// every use is already stale: its own lifetime (0) would make the store
// fall back to its default, CACHE_DEFAULT_TTL_SECOND; it is kept for
// revalidate_obj_life instead (or the rule's pinning_time when longer).
time_t __stored_lifetime(const struct cache_handle *h, const struct cache_param *p,
                         const struct stored_copy_terms &terms)
{
    time_t own = terms.revalidate_first ? (time_t)h->revalidate_obj_life : terms.lifetime;
    return own > p->pinning_time ? own : (time_t)p->pinning_time;
}

} // namespace

struct cache_write_context {
    struct cache_handle *h = nullptr;
    struct velka_cache_ctx *upload = nullptr;
    upload_report *report = nullptr;
    long long expected = 0;
    long long written = 0;
    bool check_length = true;
};

extern "C" struct cache_write_context *web_cache_write_start(struct cache_handle *h, unsigned thread_id,
                                                             const struct vrx_http_session *session,
                                                             struct cache_mid *mid)
{
    const struct vrx_http_half *resp = session->resp;
    const struct cache_param *p = web_cache_param_of(h, mid);
    const char *length = resp->spec.resp.content_length;
    long long len = length != nullptr ? strtoll(length, nullptr, 10) : 0;
    const char *type = __field(resp, HTTP_CONT_TYPE);
    mid->is_html = __is_html(type);
    struct response_freshness fresh = {};
    int cls = FRESHNESS_UNDEFINED;
    if (p == nullptr || !__storable(h, session, mid, p, len, &fresh, &cls)) {
        return nullptr;
    }
    struct stored_copy_terms terms = web_cache_stored_copy_terms(resp, cls);
    std::string tag = web_cache_usertag_build(__field(resp, HTTP_ETAG), __field(resp, HTTP_LAST_MODIFIED),
                                              terms.revalidate_first);
    // The store drops a tag longer than it keeps: a copy whose mark would
    // be lost that way would later be served without asking the origin.
    if (terms.revalidate_first && tag.size() > VELKA_CACHE_USERTAG_MAX) {
        __refuse_log(h, mid, len, "revalidation mark does not fit the stored tag");
        return nullptr;
    }
    // Uploads in flight are bounded by the write limit.
    if (h->counters[STAT_WRITING].load(std::memory_order_relaxed) >= h->put_concurrency_max) {
        web_cache_count(h, STAT_WRITE_THROT, 1);
        return nullptr;
    }
    if (!__popular_enough(h, thread_id, mid, p)) {
        return nullptr;
    }
    std::string content_type = std::string("content-type:") + (type != nullptr ? type : "");
    struct velka_cache_meta_put put = {};
    put.url = web_cache_mid_key(mid);
    put.std_hdr[0] = content_type.c_str();
    put.usertag = tag.empty() ? nullptr : tag.c_str();
    put.usertag_len = tag.size();
    put.date = fresh.date;
    put.last_modified = fresh.last_modified;
    put.relative_ttl = __stored_lifetime(h, p, terms);

    auto *u = new upload_report();
    u->h = h;
    u->url = mid->url;
    u->start = time(nullptr);
    u->own = future_create("_cache_wrt", __upload_ok, __upload_failed, u);
    struct velka_cache_ctx *upload =
        u->own != nullptr ? velka_cache_update_start(h->instances[thread_id], u->own, &put) : nullptr;
    if (upload == nullptr) {
        future_destroy(u->own);
        delete u;
        return nullptr;
    }
    web_cache_count(h, STAT_WRITING, 1);
    Vexo_runtime_log(h->log, VEXO_LOG_DEBUG, kModule, "cache upload allowed: %s", mid->url.c_str());
    FS_operate(h->fs, h->stat_ids[STAT_HIST_HIT_OBJ_SZ], 0, FS_OP_ADD, len / 1024);
    auto *ctx = new cache_write_context();
    ctx->h = h;
    ctx->upload = upload;
    ctx->report = u;
    ctx->expected = len;
    ctx->check_length = __identity(resp);
    return ctx;
}

extern "C" void web_cache_write(struct cache_write_context *ctx, const unsigned char *data, size_t len)
{
    if (ctx == nullptr || len == 0) {
        return;
    }
    velka_cache_update_frag_data(ctx->upload, (const char *)data, len);
    ctx->written += (long long)len;
    web_cache_count(ctx->h, STAT_WRITE_BYTES, (long long)len);
}

extern "C" int web_cache_write_cancel(struct cache_write_context *ctx)
{
    ctx->report->cancelled = true;
    velka_cache_update_cancel(ctx->upload);
    web_cache_count(ctx->h, STAT_WRITE_CANCEL, 1);
    web_cache_count(ctx->h, STAT_WRITING, -1);
    delete ctx;
    return -2;
}

extern "C" int web_cache_write_end(struct cache_write_context *ctx)
{
    if (ctx->check_length && ctx->written != ctx->expected) {
        return web_cache_write_cancel(ctx);
    }
    struct cache_handle *h = ctx->h;
    upload_report *u = ctx->report;
    int ret = 1;
    std::string url = u->url;
    // The report may run, and free u, before the call returns; a refused
    // end is also reported there, which counts the error once.
    if (velka_cache_update_end(ctx->upload, u->path, sizeof(u->path)) != 0) {
        Vexo_runtime_log(h->log, VEXO_LOG_DEBUG, kModule, "cache upload failed: %s", url.c_str());
        ret = -1;
    }
    web_cache_count(h, STAT_WRITING, -1);
    delete ctx;
    return ret;
}
