// One operation's context: creation, object location, the settings every
// transfer shares, failure, and the single end that counts and reports.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "velka_cache_internal.h"

namespace {

constexpr const char *kUnsignedPayload = "x-amz-content-sha256: UNSIGNED-PAYLOAD";
constexpr const char *kUserAgent = "aws-sdk-cpp/1.5.24 Linux/3.10.0-327.el7.x86_64 x86_64 torvi_cache";

// GET and HEAD are reads: they may deliver several results and report their own outcome as they
// go.
bool __is_read(int method)
{
    return method == CACHE_REQUEST_GET || method == CACHE_REQUEST_HEAD;
}

// Bumps one outcome counter per ended operation. For reads, a miss or a stale object counts as a
// miss whatever the location; other failures and successes are split between redis and HTTP.
void __account(velka_cache_ctx *ctx)
{
    velka_cache_instance *inst = ctx->inst;
    bool redis = ctx->location == OBJECT_IN_REDIS;
    switch (ctx->method) {
    case CACHE_REQUEST_GET:
    case CACHE_REQUEST_HEAD:
        if (ctx->failed && (ctx->err == CACHE_CACHE_MISS || ctx->err == CACHE_CACHE_STALE))
            vc_count(inst, CNT_GET_MISS, 1);
        else if (ctx->failed)
            vc_count(inst, redis ? CNT_GET_ERR_REDIS : CNT_GET_ERR_HTTP, 1);
        else
            vc_count(inst, redis ? CNT_GET_SUCC_REDIS : CNT_GET_SUCC_HTTP, 1);
        break;
    case CACHE_REQUEST_PUT:
        // The upload size is recorded whether or not the put failed.
        vc_stat_upload_size(inst, ctx->total);
        if (ctx->failed)
            vc_count(inst, redis ? CNT_PUT_ERR_REDIS : CNT_PUT_ERR_HTTP, 1);
        else
            vc_count(inst, redis ? CNT_PUT_SUCC_REDIS : CNT_PUT_SUCC_HTTP, 1);
        break;
    case CACHE_REQUEST_DELETE:
        vc_count(inst, ctx->failed ? CNT_DEL_ERR : CNT_DEL_SUCC, 1);
        break;
    // Multi-delete counts keys, not requests: 10 keys with 3 errors in the reply add 7 to
    // CNT_DEL_SUCC and 3 to CNT_DEL_ERR.
    case CACHE_REQUEST_DELETE_MUL:
        vc_count(inst, CNT_DEL_SUCC, ctx->deleted);
        vc_count(inst, CNT_DEL_ERR, ctx->del_failed);
        break;
    }
}

} // namespace

// A null future leaves no promise, so the operation reports to nobody. Reads allow many successes
// because each piece they deliver is its own success.
velka_cache_ctx *vc_ctx_new(velka_cache_instance *inst, struct future *f, int method)
{
    auto *ctx = new velka_cache_ctx;
    ctx->inst = inst;
    ctx->method = method;
    ctx->promise = f != nullptr ? future_to_promise(f) : nullptr;
    if (ctx->promise != nullptr && __is_read(method))
        promise_allow_many_successes(ctx->promise);
    return ctx;
}

// Names the object and picks its server; -1 (with the drop counted) when
// either cannot be done.
int vc_ctx_locate(velka_cache_ctx *ctx, const char *key, const char *hostaddr, const char *bucket)
{
    velka_cache_instance *inst = ctx->inst;
    if (!vc_object_path(inst->param, key, bucket != nullptr ? bucket : inst->param->bucket, ctx->object_path,
                        sizeof(ctx->object_path))) {
        vc_drop(inst, CACHE_ERR_INTERNAL);
        return -1;
    }
    // A given host is used as it is, but it is refused when truncated or when it holds '/', '?',
    // '#', '@' or a space, any of which would change the URL that vc_url builds from it.
    if (hostaddr != nullptr) {
        if (snprintf(ctx->hostaddr, sizeof(ctx->hostaddr), "%s", hostaddr) >= static_cast<int>(sizeof(ctx->hostaddr)) ||
            strpbrk(hostaddr, "/?#@ ") != nullptr) {
            vc_drop(inst, CACHE_ERR_INTERNAL);
            return -1;
        }
        return 0;
    }
    // Without a given host, the load balancer picks the server by object path. "address:port" must
    // fit in hostaddr with its NUL, which is why the check uses >= and the copy takes size + 1
    // bytes.
    drovoLB_server server;
    if (drovoLB_lookup(inst->param->lb, ctx->object_path, strlen(ctx->object_path), &server) != 0) {
        vc_drop(inst, CACHE_ERR_DROVOLB);
        return -1;
    }
    std::string addr = std::string(server.address) + ":" + std::to_string(server.port);
    if (addr.size() >= sizeof(ctx->hostaddr)) {
        vc_drop(inst, CACHE_ERR_DROVOLB);
        return -1;
    }
    memcpy(ctx->hostaddr, addr.c_str(), addr.size() + 1);
    return 0;
}

// An empty "Expect:" header stops curl from sending Expect: 100-continue. It is added only when
// there is no access key, that is, on unsigned requests.
struct curl_slist *vc_no_expect(const velka_cache_parameter *p, struct curl_slist *list)
{
    return p->s3_access_key.empty() ? curl_slist_append(list, "Expect:") : list;
}

std::string vc_url(const velka_cache_ctx *ctx, const char *suffix)
{
    return std::string("http://") + ctx->hostaddr + "/" + ctx->object_path + suffix;
}

// Resets the error text and status for the new transfer, so nothing from an earlier one shows
// through. Puts the ctx in CURLOPT_PRIVATE so the finished transfer can find its context, and
// keeps the handle in ctx->curl.
CURL *vc_easy_new(velka_cache_ctx *ctx, const char *url)
{
    const velka_cache_parameter *p = ctx->inst->param;
    CURL *c = curl_easy_init();
    if (c == nullptr)
        return nullptr;
    ctx->error[0] = '\0';
    ctx->status = 0;
    ctx->status_seen = false;
    curl_easy_setopt(c, CURLOPT_URL, url);
    curl_easy_setopt(c, CURLOPT_PRIVATE, ctx);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, ctx->error);
    // Keeps curl from using signals for its timeouts, which a multithreaded process needs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // The store's answer is taken as it is: a redirection would send the
    // request, and its signature, wherever the reply says.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Connecting may take 500 ms; the whole transfer gets transfer_timeout_s; and staying below
    // 100 bytes/s for 5 s aborts it.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 500L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(p->transfer_timeout_s));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 100L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 5L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
    if (!p->s3_access_key.empty()) {
        std::string sigv4 = "aws:amz:" + p->s3_region + ":s3";
        // curl copies string options, so the local sigv4 string may go out of scope after this
        // call.
        curl_easy_setopt(c, CURLOPT_AWS_SIGV4, sigv4.c_str());
        curl_easy_setopt(c, CURLOPT_USERNAME, p->s3_access_key.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, p->s3_secret.c_str());
        // Bodies are streamed, so their digest is not known up front; S3
        // wants the header on every signed request. Later appends to this
        // list keep its head, so the option stays valid.
        ctx->headers = curl_slist_append(ctx->headers, kUnsignedPayload);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, ctx->headers);
    }
    ctx->curl = c;
    return c;
}

// The first failure wins, and later calls change nothing. A null or empty text is replaced by the
// standard string for the code.
void vc_fail(velka_cache_ctx *ctx, int err, const char *text)
{
    if (ctx->failed)
        return;
    ctx->failed = true;
    ctx->err = err;
    if (text != nullptr && text[0] != '\0')
        ctx->errtext = text;
    else
        ctx->errtext = velka_cache_get_errstring(static_cast<CACHE_ERR_CODE>(err));
}

// A curl error reports curl's own error buffer. A completed transfer with a bad status reports the
// status, for example "object store answered 403". Both fail with CACHE_ERR_CURL.
void vc_fail_transfer(velka_cache_ctx *ctx, CURLcode code)
{
    if (code != CURLE_OK) {
        vc_fail(ctx, CACHE_ERR_CURL, ctx->error);
        return;
    }
    char text[64];
    snprintf(text, sizeof(text), "object store answered %ld", ctx->status);
    vc_fail(ctx, CACHE_ERR_CURL, text);
}

// Frees without reporting: for operations refused before they started, and
// after vc_ctx_end has reported.
void vc_ctx_free(velka_cache_ctx *ctx)
{
    // A promise still held here has not been reported, as for a refused operation: it is finished
    // with neither success nor failure.
    if (ctx->promise != nullptr)
        promise_finish(ctx->promise);
    vc_drop_transfer(ctx);
    // Returns this context's buffered bytes to the memory-in-use counter.
    if (ctx->buffered > 0)
        vc_count(ctx->inst, CNT_MEM_USED, -static_cast<long long>(ctx->buffered));
    if (ctx->buf != nullptr)
        evbuffer_free(ctx->buf);
    if (ctx->meta != nullptr)
        cJSON_Delete(ctx->meta);
    curl_slist_free_all(ctx->obj_headers);
    delete ctx;
}

// Counts the outcome and reports it: reads have already reported their
// results and only a failure is left to say; the promise is finished here.
void vc_ctx_end(velka_cache_ctx *ctx)
{
    if (ctx->ended)
        return;
    ctx->ended = true;
    __account(ctx);
    // The promise is detached first, so that vc_ctx_free does not finish it a second time.
    struct promise *p = ctx->promise;
    ctx->promise = nullptr;
    if (p != nullptr) {
        bool read = __is_read(ctx->method);
        bool miss = ctx->failed && (ctx->err == CACHE_CACHE_MISS || ctx->err == CACHE_CACHE_STALE);
        // Any failure except a read's miss fails the promise. A successful write reports one null
        // success. Reads have already sent their MISS or END and are only finished; a GET that got
        // a 404, for instance, sent MISS in vc_read_done and only finishes here.
        if (ctx->failed && !(read && miss))
            promise_failed(p, FUTURE_ERR_CANCELLED, ctx->errtext.c_str());
        else if (!read)
            promise_success(p, nullptr);
        if (read)
            promise_finish(p);
    }
    vc_ctx_free(ctx);
}

void vc_abandon(velka_cache_ctx *ctx, int err)
{
    vc_fail(ctx, err);
    vc_ctx_end(ctx);
}

// GET and HEAD both take the default branch.
void vc_transfer_done(velka_cache_ctx *ctx, CURLcode code)
{
    switch (ctx->method) {
    case CACHE_REQUEST_PUT:
        vc_upload_done(ctx, code);
        break;
    case CACHE_REQUEST_DELETE:
        vc_delete_done(ctx, code);
        break;
    case CACHE_REQUEST_DELETE_MUL:
        vc_multi_delete_done(ctx, code);
        break;
    default:
        vc_read_done(ctx, code);
        break;
    }
}

extern "C" {

int velka_cache_get_object_path(const struct velka_cache_ctx *ctx, char *buf, size_t size)
{
    return ctx != nullptr ? vc_path_for(ctx, ctx->location, buf, size) : -1;
}

} // extern "C"

// snprintf returns the length the full text would need, so n >= size means it was cut: with size
// 16 and a 20-character path the result is -1. A redis location uses the first seed; any other
// uses hostaddr.
int vc_path_for(const velka_cache_ctx *ctx, int location, char *buf, size_t size)
{
    if (buf == nullptr || size == 0)
        return -1;
    int n = location == OBJECT_IN_REDIS
                ? snprintf(buf, size, "redis://%s/%s", ctx->inst->param->redis_first_seed.c_str(), ctx->object_path)
                : snprintf(buf, size, "http://%s/%s", ctx->hostaddr, ctx->object_path);
    return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

extern "C" {

const struct velka_cache_result *velka_cache_read_result(const void *result)
{
    return static_cast<const struct velka_cache_result *>(result);
}

enum CACHE_ERR_CODE velka_cache_ctx_error(const struct velka_cache_ctx *ctx)
{
    return static_cast<CACHE_ERR_CODE>(ctx->err);
}

} // extern "C"
