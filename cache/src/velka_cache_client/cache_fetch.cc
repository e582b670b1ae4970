// Reads: fetch and head from the object store, with results delivered as
// they arrive (user tag, head lines, body pieces, end, or one miss).
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "velka_cache_internal.h"

namespace {

// The largest decoded user tag that is kept.
constexpr size_t kUserTagMax = 2048;

// Matches the name case-insensitively, followed right away by ':'. "Expires: x" matches "expires",
// but "Expires-At: x" does not. len > n keeps line[n] inside the line.
bool __header_is(const char *line, size_t len, const char *name)
{
    size_t n = strlen(name);
    return len > n && line[n] == ':' && strncasecmp(line, name, n) == 0;
}

// Skips leading blanks and reads digits up to the first non-digit: " 1234\r\n" gives 1234 and an
// empty value gives 0. It gives -1 once the value already exceeds 2^53 and another digit follows.
long long __decimal(const char *p, size_t len)
{
    long long v = 0;
    size_t i = 0;
    while (i < len && (p[i] == ' ' || p[i] == '\t'))
        i++;
    for (; i < len && p[i] >= '0' && p[i] <= '9'; i++) {
        if (v > (1LL << 53))
            return -1;
        v = v * 10 + (p[i] - '0');
    }
    return v;
}

// Freshness is judged only once both Expires and the lm header have been seen. A stale object also
// counts as expired when Expires lies in the past, which later triggers its deletion.
void __check_freshness(velka_cache_ctx *ctx)
{
    if (!ctx->has_expires || !ctx->has_lm)
        return;
    time_t now = time(nullptr);
    if (vc_freshness(now, ctx->expires, ctx->lm, ctx->min_fresh, ctx->max_age) != 0) {
        ctx->stale = true;
        ctx->expired = ctx->expires < now;
    }
}

// Strips the trailing CR/LF. The value starts right after ':' and keeps any leading space:
// "Content-Length: 42\r\n" gives " 42", which __decimal reads as 42.
void __header_line(velka_cache_ctx *ctx, const char *line, size_t len)
{
    size_t end = len;
    while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n'))
        end--;
    auto value = [&](const char *name) { return line + strlen(name) + 1; };
    auto value_len = [&](const char *name) { return end - strlen(name) - 1; };
    if (__header_is(line, end, "expires")) {
        ctx->has_expires = vc_parse_http_date(value("expires"), value_len("expires"), &ctx->expires);
    } else if (__header_is(line, end, "x-amz-meta-lm")) {
        long long v = __decimal(value("x-amz-meta-lm"), value_len("x-amz-meta-lm"));
        ctx->has_lm = v >= 0;
        ctx->lm = static_cast<time_t>(v);
    } else if (__header_is(line, end, "content-length")) {
        long long v = __decimal(value("content-length"), value_len("content-length"));
        // A missing, zero, negative-overflow or unreadable length leaves tlength at 0.
        ctx->tlength = v > 0 ? static_cast<size_t>(v) : 0;
    } else if (__header_is(line, end, "x-amz-meta-user")) {
        const char *v = value("x-amz-meta-user");
        size_t vl = value_len("x-amz-meta-user");
        // Leading spaces are trimmed before base64 decoding, and a value that does not decode
        // leaves no tag.
        while (vl > 0 && *v == ' ') {
            v++;
            vl--;
        }
        if (!vc_base64_decode(v, vl, &ctx->usertag, kUserTagMax))
            ctx->usertag.clear();
    } else if (__header_is(line, end, "content-md5") || __header_is(line, end, "content-type") ||
               __header_is(line, end, "content-encoding") || __header_is(line, end, "content-disposition")) {
        // These four headers are kept verbatim, each ended by CRLF, and later delivered as one
        // HEADER result.
        ctx->head_text.append(line, end);
        ctx->head_text.append("\r\n");
    } else {
        return;
    }
    // Runs after every recognised header, so whichever of Expires and lm arrives second triggers
    // the check.
    __check_freshness(ctx);
}

// Header lines are parsed only while the current status is 200, so the headers of an interim or
// error reply are ignored.
size_t __on_header(char *data, size_t size, size_t nmemb, void *arg)
{
    auto *ctx = static_cast<velka_cache_ctx *>(arg);
    size_t len = size * nmemb;
    if (len > 5 && memcmp(data, "HTTP/", 5) == 0) {
        // A new status line starts a new header block (after a 100, say).
        const char *sp = static_cast<const char *>(memchr(data, ' ', len));
        // "HTTP/1.1 200 OK\r\n" gives status 200; a status line with no space gives 0.
        ctx->status = sp != nullptr ? static_cast<long>(__decimal(sp + 1, len - static_cast<size_t>(sp + 1 - data))) : 0;
        ctx->status_seen = true;
        return len;
    }
    if (ctx->status == 200)
        __header_line(ctx, data, len);
    return len;
}

size_t __on_body(char *data, size_t size, size_t nmemb, void *arg)
{
    auto *ctx = static_cast<velka_cache_ctx *>(arg);
    size_t len = size * nmemb;
    if (ctx->status != 200)
        return len; // an error page: read and dropped
    if (ctx->stale)
        return 0; // the object will not be served; stop reading it
    // Before the first body piece both freshness headers must be known, or the read fails and curl
    // aborts. The user tag and the header block go out once, ahead of the body.
    if (!ctx->results_started) {
        if (!ctx->has_expires || !ctx->has_lm) {
            vc_fail(ctx, CACHE_ERR_INTERNAL);
            return 0;
        }
        vc_report_prefix(ctx);
    }
    // data points into curl's buffer and is valid only during this call, so the receiver must copy
    // it there.
    vc_report(ctx, RESULT_TYPE_BODY, data, len);
    return len;
}

} // namespace

// Without a promise nothing is reported. The single result in ctx is reused, so each report
// overwrites the previous one.
void vc_report(velka_cache_ctx *ctx, int type, const char *data, size_t size)
{
    if (ctx->promise == nullptr)
        return;
    ctx->result.data_frag = data;
    ctx->result.size = size;
    ctx->result.tlength = ctx->tlength;
    ctx->result.type = static_cast<CACHE_RESULT_TYPE>(type);
    ctx->result.location = static_cast<OBJECT_LOCATION>(ctx->location);
    promise_success(ctx->promise, &ctx->result);
}

void vc_report_prefix(velka_cache_ctx *ctx)
{
    ctx->results_started = true;
    if (!ctx->usertag.empty())
        vc_report(ctx, RESULT_TYPE_USERTAG, ctx->usertag.data(), ctx->usertag.size());
    if (!ctx->head_text.empty())
        vc_report(ctx, RESULT_TYPE_HEADER, ctx->head_text.data(), ctx->head_text.size());
}

// MISS is delivered as a result and the context is then failed with err. vc_ctx_end thus counts a
// miss and does not fail the promise.
void vc_report_miss(velka_cache_ctx *ctx, int err)
{
    vc_report(ctx, RESULT_TYPE_MISS, nullptr, 0);
    vc_fail(ctx, err);
}

// For HEAD, NOBODY means only headers arrive; the prefix and END are sent from vc_read_done.
int vc_fetch_http_start(velka_cache_ctx *ctx)
{
    ctx->location = OBJECT_IN_HOS;
    std::string url = vc_url(ctx);
    CURL *c = vc_easy_new(ctx, url.c_str());
    if (c == nullptr)
        return -1;
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, __on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, ctx);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, __on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, ctx);
    if (ctx->method == CACHE_REQUEST_HEAD)
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    return vc_start_transfer(ctx);
}

// The order of checks matters. A stale object makes __on_body return 0, so curl ends with an error
// code, yet the read must still end as a STALE miss, which is why stale is checked before code.
void vc_read_done(velka_cache_ctx *ctx, CURLcode code)
{
    if (ctx->stale) {
        vc_report_miss(ctx, CACHE_CACHE_STALE);
        if (ctx->expired)
            vc_delete_expired(ctx->inst, ctx->hostaddr, ctx->object_path);
    } else if (ctx->failed) {
        // already decided while reading
    } else if (code != CURLE_OK) {
        vc_fail(ctx, CACHE_ERR_INTERNAL, ctx->error);
    } else if (ctx->status == 404) {
        vc_report_miss(ctx, CACHE_CACHE_MISS);
    } else if (ctx->status != 200) {
        vc_fail_transfer(ctx, code);
    } else if (!ctx->results_started && (!ctx->has_expires || !ctx->has_lm)) {
        vc_fail(ctx, CACHE_ERR_INTERNAL);
    } else {
        if (!ctx->results_started)
            vc_report_prefix(ctx);
        vc_report(ctx, RESULT_TYPE_END, nullptr, 0);
    }
    vc_ctx_end(ctx);
}

// Counts the request, names the object, picks where to read it and admits
// it; any thread. Null when refused (counted as a drop).
velka_cache_ctx *vc_read_prepare(velka_cache_instance *inst, struct future *f, const velka_cache_meta_get *meta,
                                 int method, int where)
{
    if (inst == nullptr || meta == nullptr || meta->url == nullptr)
        return nullptr;
    vc_count(inst, CNT_GET_RECV, 1);
    velka_cache_ctx *ctx = vc_ctx_new(inst, f, method);
    ctx->min_fresh = meta->min_fresh;
    ctx->max_age = meta->max_age;
    if (vc_ctx_locate(ctx, meta->url, nullptr, nullptr) != 0) {
        vc_ctx_free(ctx);
        return nullptr;
    }
    // HEAD reads through redis unless the store way is all-HOS. GET uses redis only under the
    // small-redis way, and then only when not told the object is in HOS. Other ways leave
    // via_redis as vc_ctx_new set it.
    int way = inst->param->store_way;
    if (method == CACHE_REQUEST_HEAD)
        ctx->via_redis = way != CACHE_ALL_HOS;
    else if (way == CACHE_SMALL_REDIS)
        ctx->via_redis = where != OBJECT_IN_HOS;
    // Only REDIS or HOS are kept as the starting location; any other value becomes
    // OBJECT_IN_UNKNOWN.
    ctx->location = where == OBJECT_IN_REDIS || where == OBJECT_IN_HOS ? where : OBJECT_IN_UNKNOWN;
    // Admission is checked against the path chosen: redis sessions or HTTP sessions.
    if (ctx->via_redis ? !vc_admit_redis(inst) : !vc_admit_http(inst)) {
        vc_drop(inst, CACHE_OUTOF_SESSION);
        vc_ctx_free(ctx);
        return nullptr;
    }
    return ctx;
}

// The read's first request; the event base's thread. -1 when it could not
// be sent (the context is left to the caller).
int vc_read_start(velka_cache_ctx *ctx)
{
    // GET asks redis for the body and HEAD does not. A failed send is counted under the error of
    // the path tried.
    int rv = ctx->via_redis ? vc_redis_read(ctx, ctx->method == CACHE_REQUEST_GET) : vc_fetch_http_start(ctx);
    if (rv != 0)
        vc_drop(ctx->inst, ctx->via_redis ? CACHE_ERR_REDIS_CONNECT : CACHE_ERR_INTERNAL);
    return rv;
}

namespace {

int __read_start(velka_cache_instance *inst, struct future *f, const velka_cache_meta_get *meta, int method,
                 int where)
{
    velka_cache_ctx *ctx = vc_read_prepare(inst, f, meta, method, where);
    if (ctx == nullptr)
        return -1;
    if (vc_read_start(ctx) != 0) {
        vc_ctx_free(ctx);
        return -1;
    }
    return 0;
}

} // namespace

extern "C" {

int velka_cache_fetch_object(struct velka_cache_instance *inst, struct future *f,
                             const struct velka_cache_meta_get *meta, enum OBJECT_LOCATION where)
{
    return __read_start(inst, f, meta, CACHE_REQUEST_GET, where);
}

int velka_cache_head_object(struct velka_cache_instance *inst, struct future *f,
                            const struct velka_cache_meta_get *meta)
{
    return __read_start(inst, f, meta, CACHE_REQUEST_HEAD, OBJECT_IN_UNKNOWN);
}

} // extern "C"
