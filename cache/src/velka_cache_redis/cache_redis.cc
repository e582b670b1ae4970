// The cache's redis side: the cluster connection with its logs, reads of
// metadata and small objects, and the writes that mirror an upload.
#include <cjson/cJSON.h>

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>

#include "velka_cache_internal.h"

namespace {

// Logs the node event, then copies the cluster's state into an atomic, so other threads can read
// it without touching the cluster.
void __on_event(struct redis_cluster *, const char *host, int port, int event, const char *err, void *user)
{
    auto *inst = static_cast<velka_cache_instance *>(user);
    switch (event) {
    case REDIS_CLUSTER_EV_CONNECTED:
        vc_log(inst, "%s:%d, RedisCluster connect %s:%d success.", VELKA_REDIS_SRC, __LINE__, host, port);
        break;
    case REDIS_CLUSTER_EV_CONNECT_FAILED:
        vc_log(inst, "%s:%d, RedisCluster connect %s:%d failed: %s.", VELKA_REDIS_SRC, __LINE__, host, port,
               err != nullptr ? err : "");
        break;
    case REDIS_CLUSTER_EV_DISCONNECTED:
        vc_log(inst, "%s:%d, Redis disconnect %s:%d success.", VELKA_REDIS_SRC, __LINE__, host, port);
        break;
    default:
        vc_log(inst, "%s:%d, Redis disconnect %s:%d failed: %s.", VELKA_REDIS_SRC, __LINE__, host, port,
               err != nullptr ? err : "");
        break;
    }
    // Seen from the cache: connected once any node is, the cluster's own view otherwise.
    int state = redis_cluster_state(inst->redis);
    inst->redis_state.store(state, std::memory_order_relaxed);
}

bool __number(const cJSON *obj, const char *name, double *out)
{
    const cJSON *n = cJSON_GetObjectItemCaseSensitive(obj, name);
    // Only finite, non-negative numbers up to 9e15 pass, so the later casts to size_t and time_t
    // stay in range; a missing field or a string gives false.
    if (!cJSON_IsNumber(n) || !std::isfinite(n->valuedouble) || n->valuedouble < 0 || n->valuedouble > 9.0e15)
        return false;
    *out = n->valuedouble;
    return true;
}

// Builds the wire form with hiredis' redisvFormatCommand and routes it by key, so every command of
// one object reaches the node that owns its slot. Each accepted command counts one redis session,
// which the reply callback takes back. A formatting error or a refused send returns false and
// counts nothing.
bool __send(velka_cache_ctx *ctx, redis_cluster_reply_cb *cb, const char *key, const char *fmt, ...)
{
    char *wire = nullptr;
    va_list ap;
    va_start(ap, fmt);
    int len = redisvFormatCommand(&wire, fmt, ap);
    va_end(ap);
    if (len <= 0)
        return false;
    int rv = redis_cluster_formatted_command(ctx->inst->redis, cb, ctx, key, strlen(key), wire,
                                             static_cast<size_t>(len));
    redisFreeCommand(wire);
    if (rv != 0)
        return false;
    vc_count(ctx->inst, CNT_SESSION_REDIS, 1);
    return true;
}

bool __reply_text_is(const redisReply *r, const char *text)
{
    // An exact, length-checked match on a string reply; nil and other reply types never match.
    return r != nullptr && r->type == REDIS_REPLY_STRING && r->len == strlen(text) && memcmp(r->str, text, r->len) == 0;
}

void __read_reply_fail(velka_cache_ctx *ctx, const redisReply *reply)
{
    // Passes on the server's error text when there is one; otherwise only the code.
    if (reply != nullptr && reply->type == REDIS_REPLY_ERROR)
        vc_fail(ctx, CACHE_ERR_REDIS_EXEC, reply->str);
    else
        vc_fail(ctx, CACHE_ERR_REDIS_EXEC);
}

// Whether the reply handed the read over to the object store.
bool __switch_to_store(velka_cache_ctx *ctx, const redisReply *loc)
{
    // Only a GET whose location is still unknown and whose OBJECT_LOCATION is not "redis" moves to
    // the store. A false return after vc_fail is told apart by ctx->failed in __on_read.
    if (ctx->method != CACHE_REQUEST_GET || ctx->location != OBJECT_IN_UNKNOWN || __reply_text_is(loc, "redis"))
        return false;
    if (!vc_admit_http(ctx->inst)) {
        vc_fail(ctx, CACHE_OUTOF_MEMORY);
        return false;
    }
    if (vc_fetch_http_start(ctx) != 0) {
        vc_fail(ctx, CACHE_ERR_INTERNAL, "velka_cache_fetch_minio failed");
        return false;
    }
    return true;
}

void __serve_read(velka_cache_ctx *ctx, const redisReply *reply)
{
    // element[0] is OBJECT_META; parsing fills tlength, lm and expires. A stale object is a miss,
    // and if it has also passed expires while stored at HOS, a delete of the stored object starts.
    const redisReply *meta = reply->element[0];
    std::string headers, tag;
    if (meta->type != REDIS_REPLY_STRING ||
        !vc_redis_parse_meta(meta->str, meta->len, &ctx->tlength, &ctx->lm, &ctx->expires, &headers, &tag)) {
        vc_fail(ctx, CACHE_ERR_REDIS_JSON);
        return;
    }
    time_t now = time(nullptr);
    if (vc_freshness(now, ctx->expires, ctx->lm, ctx->min_fresh, ctx->max_age) != 0) {
        vc_report_miss(ctx, CACHE_CACHE_STALE);
        if (ctx->expires < now && ctx->location == OBJECT_IN_HOS)
            vc_delete_expired(ctx->inst, ctx->hostaddr, ctx->object_path);
        return;
    }
    ctx->head_text = headers;
    ctx->usertag = tag;
    vc_report_prefix(ctx);
    // For a GET reply [meta, "redis", "abc"], this reports the prefix, then BODY "abc", then END;
    // HEAD and empty bodies go straight to END.
    const redisReply *body = reply->elements > 2 ? reply->element[2] : nullptr;
    if (ctx->method == CACHE_REQUEST_GET && body != nullptr && body->type == REDIS_REPLY_STRING && body->len > 0)
        vc_report(ctx, RESULT_TYPE_BODY, body->str, body->len);
    vc_report(ctx, RESULT_TYPE_END, nullptr, 0);
}

void __on_read(struct redis_cluster *, redisReply *reply, void *priv)
{
    auto *ctx = static_cast<velka_cache_ctx *>(priv);
    vc_count(ctx->inst, CNT_SESSION_REDIS, -1);
    // A GET expects three fields (with the body) and any other method two; any other shape is a
    // failure. Setting the location first records where the object was looked up.
    size_t want = ctx->method == CACHE_REQUEST_GET ? 3 : 2;
    if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || reply->elements != want) {
        if (ctx->location == OBJECT_IN_UNKNOWN)
            ctx->location = OBJECT_IN_REDIS;
        __read_reply_fail(ctx, reply);
    } else if (reply->element[0]->type == REDIS_REPLY_NIL) {
        if (ctx->location == OBJECT_IN_UNKNOWN)
            ctx->location = OBJECT_IN_REDIS;
        vc_report_miss(ctx, CACHE_CACHE_MISS);
    } else if (__switch_to_store(ctx, reply->element[1])) {
        // The store fetch now owns the context, so it must not be ended here.
        return; // the object store read ends the context
    } else if (!ctx->failed) {
        // OBJECT_LOCATION "redis" means the body is in redis; any other value means HOS.
        ctx->location = __reply_text_is(reply->element[1], "redis") ? OBJECT_IN_REDIS : OBJECT_IN_HOS;
        __serve_read(ctx, reply);
    }
    vc_ctx_end(ctx);
}

void __on_write(struct redis_cluster *, redisReply *reply, void *priv);

void __write_reply(velka_cache_ctx *ctx, const redisReply *reply)
{
    vc_count(ctx->inst, CNT_SESSION_REDIS, -1);
    // Every reply, good or bad, uses up one expected reply; an error fails the context, but the
    // remaining replies are still counted down.
    ctx->redis_replies_left--;
    if (reply == nullptr)
        vc_fail(ctx, CACHE_ERR_REDIS_EXEC);
    else if (reply->type == REDIS_REPLY_ERROR)
        vc_fail(ctx, CACHE_ERR_REDIS_EXEC, reply->str);
}

void __on_write(struct redis_cluster *, redisReply *reply, void *priv)
{
    auto *ctx = static_cast<velka_cache_ctx *>(priv);
    // The first reply of a write, whatever it answers, triggers one EXPIRE with the lifetime. For
    // write_object the count is 2 (HMSET, EXPIRE): the first reply leaves 1 and sends EXPIRE, and
    // its reply reaches 0 and finishes. An EXPIRE that cannot be sent takes its own count off so
    // that zero is still reached.
    bool first = !ctx->expire_sent;
    __write_reply(ctx, reply);
    if (first) {
        ctx->expire_sent = true;
        std::string ttl = std::to_string(ctx->lifetime);
        if (!__send(ctx, __on_write, ctx->object_path, "EXPIRE %s %s", ctx->object_path, ttl.c_str())) {
            vc_fail(ctx, CACHE_ERR_REDIS_CONNECT);
            ctx->redis_replies_left--;
        }
    }
    if (ctx->redis_replies_left <= 0)
        vc_upload_redis_done(ctx);
}

std::string __meta_text(velka_cache_ctx *ctx)
{
    char *text = cJSON_PrintUnformatted(ctx->meta);
    // Compact JSON of ctx->meta; "{}" when printing yields nothing.
    std::string s = text != nullptr ? text : "{}";
    cJSON_free(text);
    return s;
}

} // namespace

bool vc_redis_parse_meta(const char *json, size_t len, size_t *tlength, time_t *lm, time_t *expires,
                         std::string *headers, std::string *usertag)
{
    cJSON *obj = cJSON_ParseWithLength(json, len);
    if (obj == nullptr)
        return false;
    double cl, l, e;
    // All three numbers are required, and the outputs are written only when they parse. Headers is
    // optional and otherwise empty; the user tag is base64-decoded up to 2048 bytes and cleared
    // when it does not decode.
    bool ok = cJSON_IsObject(obj) && __number(obj, "Content-Length", &cl) && __number(obj, "X-Amz-Meta-Lm", &l) &&
              __number(obj, "Expires", &e);
    if (ok) {
        *tlength = static_cast<size_t>(cl);
        *lm = static_cast<time_t>(l);
        *expires = static_cast<time_t>(e);
        const cJSON *h = cJSON_GetObjectItemCaseSensitive(obj, "Headers");
        headers->assign(cJSON_IsString(h) ? h->valuestring : "");
        const cJSON *u = cJSON_GetObjectItemCaseSensitive(obj, "X-Amz-Meta-User");
        usertag->clear();
        if (cJSON_IsString(u) && !vc_base64_decode(u->valuestring, strlen(u->valuestring), usertag, 2048))
            usertag->clear();
    }
    cJSON_Delete(obj);
    return ok;
}

int vc_redis_connect(velka_cache_instance *inst)
{
    const velka_cache_parameter *p = inst->param;
    redis_cluster_options opt{};
    opt.seeds = p->redis_seeds.c_str();
    opt.password = p->redis_password.empty() ? nullptr : p->redis_password.c_str();
    opt.on_event = __on_event;
    opt.user = inst;
    // The state reads CONNECTING before the cluster exists, so readers see it before the first
    // event; an empty password means none is sent.
    inst->redis_state.store(REDIS_CLUSTER_CONNECTING);
    inst->redis = redis_cluster_new(inst->base, &opt);
    return inst->redis != nullptr ? 0 : -1;
}

int vc_redis_read(velka_cache_ctx *ctx, bool with_body)
{
    if (ctx->inst->redis == nullptr)
        return -1;
    // Both replies go to __on_read; -1 means no cluster or a command that was not sent, so no
    // callback will come.
    bool sent = with_body ? __send(ctx, __on_read, ctx->object_path, "HMGET %s OBJECT_META OBJECT_LOCATION OBJECT_BODY",
                                   ctx->object_path)
                          : __send(ctx, __on_read, ctx->object_path, "HMGET %s OBJECT_META OBJECT_LOCATION",
                                   ctx->object_path);
    return sent ? 0 : -1;
}

int vc_redis_write_meta(velka_cache_ctx *ctx)
{
    if (ctx->inst->redis == nullptr)
        return -1;
    std::string meta = __meta_text(ctx);
    std::string url = std::string("http://") + ctx->hostaddr + "/" + ctx->object_path;
    std::string ttl = std::to_string(ctx->lifetime);
    ctx->expire_sent = false;
    // Three replies are expected: HMSET, the SET that marks the object's URL with the TTL, and the
    // EXPIRE sent after the first reply.
    ctx->redis_replies_left = 3;
    if (!__send(ctx, __on_write, ctx->object_path, "HMSET %s OBJECT_LOCATION minio OBJECT_META %s MINIO_ADDR %s",
                ctx->object_path, meta.c_str(), ctx->hostaddr))
        return -1;
    // The return is 0 here because the HMSET reply still arrives and finishes the context.
    if (!__send(ctx, __on_write, url.c_str(), "SET %s 1 EX %s", url.c_str(), ttl.c_str())) {
        // The first command is out: its reply ends the context.
        vc_fail(ctx, CACHE_ERR_REDIS_CONNECT);
        ctx->redis_replies_left--;
    }
    return 0;
}

int vc_redis_write_object(velka_cache_ctx *ctx)
{
    if (ctx->inst->redis == nullptr)
        return -1;
    std::string meta = __meta_text(ctx);
    size_t len = evbuffer_get_length(ctx->buf);
    const unsigned char *body = evbuffer_pullup(ctx->buf, -1);
    static const char empty = 0;
    ctx->expire_sent = false;
    ctx->redis_replies_left = 2;
    // %b passes the body with an explicit length, so binary bytes go through intact; when the
    // buffer yields no pointer, a static byte goes with length 0.
    bool sent = __send(ctx, __on_write, ctx->object_path, "HMSET %s OBJECT_LOCATION redis OBJECT_META %s OBJECT_BODY %b",
                       ctx->object_path, meta.c_str(), body != nullptr ? reinterpret_cast<const char *>(body) : &empty,
                       len);
    // The command holds its own copy: the buffered bytes go now.
    evbuffer_drain(ctx->buf, len);
    vc_count(ctx->inst, CNT_MEM_USED, -static_cast<long long>(ctx->buffered));
    ctx->buffered = 0;
    return sent ? 0 : -1;
}
