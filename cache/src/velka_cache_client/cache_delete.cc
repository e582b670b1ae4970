// Deletes: one object, the lazy delete of an expired one, and multi-delete.
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "velka_cache_internal.h"

namespace {

constexpr size_t kMaxMultiDelete = 1000; // the store's own limit per request

// Sends DELETE to the object's URL and gathers any reply body. Returns -1 when no handle could be
// made or the transfer did not start.
int __delete_start(velka_cache_ctx *ctx)
{
    std::string url = vc_url(ctx);
    CURL *c = vc_easy_new(ctx, url.c_str());
    if (c == nullptr)
        return -1;
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, vc_collect_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, ctx);
    return vc_start_transfer(ctx);
}

// The key of an object inside its bucket, as multi-delete names it.
std::string __key_in_bucket(const velka_cache_parameter *p, const char *key)
{
    if (!p->hash_key)
        return key;
    std::string h = vc_sha256_hex(key, strlen(key));
    return h.substr(0, 2) + "/" + h.substr(2, 2) + "/" + h.substr(4);
}

} // namespace

// Always returns the full length, so curl keeps going even once pieces are dropped. The kept body
// stops growing at 1 MiB.
size_t vc_collect_body(char *data, size_t size, size_t nmemb, void *arg)
{
    auto *ctx = static_cast<velka_cache_ctx *>(arg);
    size_t len = size * nmemb;
    // A reply body larger than any XML answer we expect is cut, not grown.
    if (ctx->resp_body.size() + len <= (1u << 20))
        ctx->resp_body.append(data, len);
    return len;
}

void vc_delete_done(velka_cache_ctx *ctx, CURLcode code)
{
    // Both 200 and 204 count as a successful delete.
    if (code != CURLE_OK || (ctx->status != 200 && ctx->status != 204))
        vc_fail_transfer(ctx, code);
    vc_ctx_end(ctx);
}

// deleted arrives holding the number of keys requested and is split here. With 10 keys and 3
// errors in the reply, deleted becomes 7 and del_failed 3, and the operation fails with the
// reply's message. A transport failure, a bad status or malformed XML counts every key as failed.
void vc_multi_delete_done(velka_cache_ctx *ctx, CURLcode code)
{
    long count = static_cast<long>(ctx->deleted);
    ctx->deleted = 0;
    if (code != CURLE_OK || (ctx->status != 200 && ctx->status != 204)) {
        vc_fail_transfer(ctx, code);
        ctx->del_failed = count;
    } else {
        std::string msg;
        // An empty reply body means no errors.
        long errors = ctx->resp_body.empty() ? 0 : vc_xml_delete_errors(ctx->resp_body.data(), ctx->resp_body.size(), &msg);
        if (errors < 0) {
            vc_fail(ctx, CACHE_ERR_CURL, "malformed DeleteResult");
            ctx->del_failed = count;
        } else {
            // Errors are capped at the number of keys sent, so deleted never goes negative.
            errors = errors > count ? count : errors;
            ctx->del_failed = errors;
            ctx->deleted = count - errors;
            if (errors > 0)
                vc_fail(ctx, CACHE_ERR_CURL, msg.c_str());
        }
    }
    vc_ctx_end(ctx);
}

// An expired object found by a read goes at once; nobody waits for it.
void vc_delete_expired(velka_cache_instance *inst, const char *hostaddr, const char *object_path)
{
    if (!vc_admit_http(inst))
        return;
    vc_count(inst, CNT_DEL_RECV, 1);
    velka_cache_ctx *ctx = vc_ctx_new(inst, nullptr, CACHE_REQUEST_DELETE);
    snprintf(ctx->hostaddr, sizeof(ctx->hostaddr), "%s", hostaddr);
    snprintf(ctx->object_path, sizeof(ctx->object_path), "%s", object_path);
    if (__delete_start(ctx) != 0)
        vc_ctx_free(ctx);
}

// Counts the request, locates the object and admits it. Null means refused, with the drop already
// counted and the context freed.
velka_cache_ctx *vc_delete_prepare(velka_cache_instance *inst, struct future *f, const char *key,
                                   const char *hostaddr, const char *bucket)
{
    if (inst == nullptr || key == nullptr)
        return nullptr;
    vc_count(inst, CNT_DEL_RECV, 1);
    velka_cache_ctx *ctx = vc_ctx_new(inst, f, CACHE_REQUEST_DELETE);
    if (vc_ctx_locate(ctx, key, hostaddr, bucket) != 0) {
        vc_ctx_free(ctx);
        return nullptr;
    }
    if (!vc_admit_http(inst)) {
        vc_drop(inst, CACHE_OUTOF_SESSION);
        vc_ctx_free(ctx);
        return nullptr;
    }
    ctx->location = OBJECT_IN_HOS;
    return ctx;
}

// On failure the drop is counted, but the context is left for the caller to free.
int vc_delete_start(velka_cache_ctx *ctx)
{
    if (__delete_start(ctx) != 0) {
        vc_drop(ctx->inst, CACHE_ERR_INTERNAL);
        return -1;
    }
    return 0;
}

extern "C" {

int velka_cache_delete_object(struct velka_cache_instance *inst, struct future *f, const char *key,
                              const char *hostaddr, const char *bucket)
{
    velka_cache_ctx *ctx = vc_delete_prepare(inst, f, key, hostaddr, bucket);
    if (ctx == nullptr)
        return -1;
    if (vc_delete_start(ctx) != 0) {
        vc_ctx_free(ctx);
        return -1;
    }
    return 0;
}

int velka_cache_multi_delete(struct velka_cache_instance *inst, struct future *f, const char *const *keys,
                             size_t count)
{
    // A null array, no keys, or more than the limit is refused before anything is counted.
    if (inst == nullptr || keys == nullptr || count == 0 || count > kMaxMultiDelete)
        return -1;
    vc_count(inst, CNT_DEL_RECV, static_cast<long long>(count));
    velka_cache_ctx *ctx = vc_ctx_new(inst, f, CACHE_REQUEST_DELETE_MUL);
    std::vector<std::string> names;
    for (size_t i = 0; i < count; i++) {
        // A single null key refuses the whole batch.
        if (keys[i] == nullptr) {
            vc_drop(inst, CACHE_ERR_INTERNAL);
            vc_ctx_free(ctx);
            return -1;
        }
        names.push_back(__key_in_bucket(inst->param, keys[i]));
    }
    // The server is the one of the first key.
    if (vc_ctx_locate(ctx, keys[0], nullptr, nullptr) != 0) {
        vc_ctx_free(ctx);
        return -1;
    }
    if (!vc_admit_http(inst)) {
        vc_drop(inst, CACHE_OUTOF_SESSION);
        vc_ctx_free(ctx);
        return -1;
    }
    ctx->location = OBJECT_IN_HOS;
    // Holds the number of keys sent until vc_multi_delete_done splits it into deleted and failed.
    ctx->deleted = static_cast<long>(count);
    ctx->req_body = vc_xml_delete(names);
    // The store requires a Content-MD5 of the XML body on multi-delete; it is sent base64-encoded
    // below.
    unsigned char md5[EVP_MAX_MD_SIZE];
    unsigned md5_len = 0;
    EVP_Digest(ctx->req_body.data(), ctx->req_body.size(), md5, &md5_len, EVP_md5(), nullptr);
    // The request goes to the configured bucket on the server of the first key, not to an object
    // path.
    std::string url = std::string("http://") + ctx->hostaddr + "/" + inst->param->bucket + "/?delete=";
    CURL *c = vc_easy_new(ctx, url.c_str());
    if (c == nullptr) {
        vc_ctx_free(ctx);
        return -1;
    }
    ctx->headers = curl_slist_append(ctx->headers, ("Content-MD5: " + vc_base64(md5, md5_len)).c_str());
    ctx->headers = curl_slist_append(ctx->headers, "Content-Type: application/xml");
    ctx->headers = vc_no_expect(inst->param, ctx->headers);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, ctx->headers);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl does not copy POSTFIELDS. The body lives in ctx->req_body, which lasts until the
    // transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, ctx->req_body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ctx->req_body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, vc_collect_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, ctx);
    if (vc_start_transfer(ctx) != 0) {
        vc_ctx_free(ctx);
        return -1;
    }
    return 0;
}

} // extern "C"
