// The web cache steps of the policy plugin. A cacheable request is held
// (the session suspended) while the object store is asked; a stored copy is
// then served in place of the origin's answer, or the request goes on to the
// origin and its response is stored as it passes.
//
// HTTP/1 raises the event a session was held at again when it resumes;
// HTTP/2 does not (its HEADERS simply go on): the continuation absorbs the
// first and lets anything else through.
#include "torvi_http_cache.h"

#include <stdio.h>
#include <stdlib.h>

#include <event2/event.h>

#include "torvi_http_ctx.h"
#include "vexo_log.h"
#include "vrx_http.h"
#include "vrx_proxy.h"
#include "web_cache.h"

namespace {

constexpr const char *kModule = "torvi_web_cache";

const char *__url(const torvi_http_ctx *ctx)
{
    const char *key = cache_mid_get_key(ctx->cache.mid);
    return key != nullptr ? key : "";
}

void __set_result(torvi_http_ctx *ctx, enum cache_pending_result r)
{
    cache_mid_set_result(ctx->cache.mid, r);
}

void __stop_wait_timer(torvi_cache_state *c)
{
    if (c->wait_timer != nullptr) {
        event_free(c->wait_timer);
        c->wait_timer = nullptr;
    }
}

void __wait_timeout_cb(evutil_socket_t, short, void *arg);

// More transactions held than suspend_max allows (a negative limit holds none).
bool __too_many_held()
{
    return (int64_t)torvi_stat_get(TORVI_STAT_SUSPENDING) > (int64_t)g_torvi.suspend_max;
}

// Holds the session at this event until the cache answers, at most
// cache_wait_ms: a store that stalls must not hold the client longer.
void __suspend(torvi_http_ctx *ctx, int event)
{
    torvi_cache_state *c = &ctx->cache;
    c->session->ops->suspend(c->session);
    c->suspended = true;
    c->suspended_event = event;
    torvi_stat_add(TORVI_STAT_SUSPENDING, 1);
    struct event_base *base = vrx_proxy_get_work_thread_evbase(ctx->thread_id);
    if (c->wait_timer == nullptr && base != nullptr) {
        c->wait_timer = evtimer_new(base, __wait_timeout_cb, ctx);
    }
    if (c->wait_timer != nullptr) {
        struct timeval tv = {g_torvi.cache_wait_ms / 1000, (g_torvi.cache_wait_ms % 1000) * 1000};
        evtimer_add(c->wait_timer, &tv);
    }
}

void __resume(torvi_http_ctx *ctx)
{
    torvi_cache_state *c = &ctx->cache;
    __stop_wait_timer(c);
    if (!c->suspended) {
        return;
    }
    c->suspended = false;
    torvi_stat_add(TORVI_STAT_SUSPENDING, (uint64_t)-1);
    c->session->ops->resume(c->session);
}

void __drop_future(struct future **f)
{
    if (*f != nullptr) {
        future_destroy(*f);
        *f = nullptr;
    }
}

// The cache cannot give what the transaction now waits for: a stored copy
// whose head went out but whose body cannot follow, or the copy meant to
// replace the origin's 304 (an answer to a question the client never
// asked). The client must not take either for a whole answer, so its
// transaction is aborted; otherwise the request simply goes to the origin.
void __give_up(torvi_http_ctx *ctx)
{
    torvi_cache_state *c = &ctx->cache;
    c->waiting = false;
    if (c->served != nullptr || c->suspended_event == HTTP_EVENT_RESP_HDR) {
        c->served = nullptr;
        c->session->ops->kill(c->session);
    }
    __resume(ctx);
}

void __wait_timeout_cb(evutil_socket_t, short, void *arg)
{
    auto *ctx = static_cast<torvi_http_ctx *>(arg);
    torvi_cache_state *c = &ctx->cache;
    Vexo_runtime_log(g_torvi.logger, VEXO_LOG_INFO, kModule, "cache lookup timed out after %d ms: %s",
                     g_torvi.cache_wait_ms, __url(ctx));
    __drop_future(&c->pend);
    __drop_future(&c->read);
    // A store that does not answer in time is not asked to take the copy either.
    __set_result(ctx, PENDING_RESULT_FORBIDDEN);
    __give_up(ctx);
}

// --- the object read -------------------------------------------------------------

void __field(struct vrx_http_half *half, int id, const char *name, const char *value)
{
    if (value == nullptr) {
        return;
    }
    struct http_field_name n = {id, name};
    half->ops->field_write(half, &n, value);
}

// The stored copy, in place of the origin's answer.
void __serve_head(torvi_http_ctx *ctx, const struct cached_meta *meta)
{
    torvi_cache_state *c = &ctx->cache;
    struct vrx_http_half *resp = c->session->ops->response_create(c->session, 200);
    if (resp == nullptr) {
        __set_result(ctx, PENDING_RESULT_MISS);
        __drop_future(&c->read);
        return;
    }
    char length[32];
    snprintf(length, sizeof(length), "%lld", meta->content_length);
    __field(resp, HTTP_CONT_TYPE, nullptr, meta->content_type);
    __field(resp, HTTP_LAST_MODIFIED, nullptr, meta->last_modified);
    __field(resp, HTTP_ETAG, nullptr, meta->etag);
    __field(resp, HTTP_UNKNOWN_FIELD, "X-VK-Cache-Lookup", "HIT");
    __field(resp, HTTP_CONT_LENGTH, nullptr, length);
    c->session->ops->response_set(c->session, resp);
    resp->ops->body_begin(resp, 1);
    c->served = resp;
}

void __revalidate(torvi_http_ctx *ctx, const struct cached_meta *meta);

void __read_ok(void *result, void *user)
{
    auto *ctx = static_cast<torvi_http_ctx *>(user);
    torvi_cache_state *c = &ctx->cache;
    const unsigned char *data = nullptr;
    size_t len = 0;
    switch (cache_query_result_get_type(result)) {
    case CACHE_QUERY_MISS:
        __drop_future(&c->read);
        __set_result(ctx, PENDING_RESULT_MISS);
        __give_up(ctx);
        break;
    case CACHE_QUERY_HEAD:
        c->waiting = false;
        __serve_head(ctx, cache_query_result_read_meta(result));
        __resume(ctx);
        break;
    case CACHE_QUERY_BODY:
        len = cache_query_result_get_data(result, &data);
        if (c->served != nullptr) {
            c->served->ops->body_data(c->served, data, len);
        }
        break;
    case CACHE_QUERY_REVALIDATE:
        // The copy may not answer unconfirmed: ask the origin first, as
        // for a request that wants revalidation.
        c->waiting = false;
        __drop_future(&c->read);
        __revalidate(ctx, cache_query_result_read_meta(result));
        __resume(ctx);
        break;
    case CACHE_QUERY_END:
        if (c->served != nullptr) {
            c->served->ops->body_end(c->served);
            c->served = nullptr;
            __set_result(ctx, PENDING_RESULT_HIT);
        }
        __drop_future(&c->read);
        break;
    default:
        break;
    }
}

void __read_failed(enum e_future_error, const char *what, void *user)
{
    auto *ctx = static_cast<torvi_http_ctx *>(user);
    printf("cache query failed: %s %s\n", __url(ctx), what != nullptr ? what : "");
    __drop_future(&ctx->cache.read);
    __set_result(ctx, PENDING_RESULT_MISS);
    __give_up(ctx);
}

// Starts the object read; the session waits for it at this event.
void __start_read(torvi_http_ctx *ctx, int event)
{
    torvi_cache_state *c = &ctx->cache;
    if (__too_many_held()) {
        return;
    }
    c->read = future_create("cache_read", __read_ok, __read_failed, ctx);
    c->waiting = true;
    if (c->read == nullptr ||
        web_cache_async_read(g_torvi.web_cache, ctx->thread_id, c->session->req, c->mid, c->read) != 0) {
        c->waiting = false;
        __drop_future(&c->read);
        return;
    }
    // The read may have answered within the call.
    if (c->waiting) {
        __suspend(ctx, event);
    }
}

// --- revalidation ------------------------------------------------------------

bool __is_conditional(int id)
{
    return id == HTTP_IF_MATCH || id == HTTP_IF_NONE_MATCH || id == HTTP_IF_MODIFIED_SINCE ||
           id == HTTP_IF_UNMODIFIED_SINCE;
}

// The request sent in place of the client's: the same, asking the origin
// whether the stored copy is still good.
void __send_conditional(torvi_http_ctx *ctx, const struct cached_meta *meta)
{
    torvi_cache_state *c = &ctx->cache;
    const struct vrx_http_half *req = c->session->req;
    struct vrx_http_half *cond = c->session->ops->request_create(c->session, req->spec.req.method, req->spec.req.uri);
    if (cond == nullptr) {
        __set_result(ctx, PENDING_RESULT_MISS);
        return;
    }
    void *iter = nullptr;
    struct http_field_name name;
    const char *value;
    while ((value = req->ops->field_iterate(req, &iter, &name)) != nullptr) {
        if (!__is_conditional(name.field_id)) {
            cond->ops->field_write(cond, &name, value);
        }
    }
    __field(cond, HTTP_IF_NONE_MATCH, nullptr, meta->etag);
    __field(cond, HTTP_IF_MODIFIED_SINCE, nullptr, meta->last_modified);
    c->session->ops->request_set(c->session, cond);
    c->conditional = cond;
}

// Asks the origin whether the stored copy is still good; a copy without
// validators cannot be asked about: the request goes to the origin as it is.
void __revalidate(torvi_http_ctx *ctx, const struct cached_meta *meta)
{
    if (meta == nullptr || (meta->etag == nullptr && meta->last_modified == nullptr)) {
        __set_result(ctx, PENDING_RESULT_MISS);
        return;
    }
    __set_result(ctx, PENDING_RESULT_REVALIDATE);
    __send_conditional(ctx, meta);
}

void __pend_ok(void *result, void *user)
{
    auto *ctx = static_cast<torvi_http_ctx *>(user);
    torvi_cache_state *c = &ctx->cache;
    __drop_future(&c->pend);
    __revalidate(ctx, cache_pending_result_read_meta(result, c->mid));
    __resume(ctx);
}

void __pend_failed(enum e_future_error, const char *, void *user)
{
    auto *ctx = static_cast<torvi_http_ctx *>(user);
    __drop_future(&ctx->cache.pend);
    __set_result(ctx, PENDING_RESULT_FORBIDDEN);
    __resume(ctx);
}

// --- the steps -------------------------------------------------------------------

void __on_request(torvi_http_ctx *ctx, struct vrx_http_session *session)
{
    torvi_cache_state *c = &ctx->cache;
    if (__too_many_held()) {
        return;
    }
    c->session = session->ops->allow_write(session);
    if (c->session == nullptr) {
        return;
    }
    c->pend = future_create("cache_pend", __pend_ok, __pend_failed, ctx);
    enum cache_pending_result r =
        web_cache_async_pending(g_torvi.web_cache, ctx->thread_id, session->req, &c->mid, c->pend);
    if (r == PENDING_RESULT_REVALIDATE && c->pend != nullptr) {
        __suspend(ctx, HTTP_EVENT_REQ_HDR);
        return;
    }
    if (r != PENDING_RESULT_REVALIDATE) {
        __drop_future(&c->pend);
    }
    if (cache_mid_get_result(c->mid) == PENDING_RESULT_ALLOWED) {
        __start_read(ctx, HTTP_EVENT_REQ_HDR);
    }
}

// The client's request body goes into the revalidation request.
void __feed_conditional(torvi_cache_state *c, int event, const unsigned char *data, size_t len)
{
    if (event == HTTP_EVENT_REQ_BODY_CONT) {
        c->conditional->ops->append_body(c->conditional, data, len, 0);
    } else if (event == HTTP_EVENT_REQ_END) {
        c->conditional->ops->append_body(c->conditional, nullptr, 0, 0);
        c->conditional = nullptr;
    }
}

void __on_response_head(torvi_http_ctx *ctx, struct vrx_http_session *session)
{
    if (cache_mid_get_result(ctx->cache.mid) != PENDING_RESULT_REVALIDATE) {
        return;
    }
    if (session->resp != nullptr && session->resp->spec.resp.resp_code == 304) {
        // Still good: the stored copy answers in place of the 304.
        __start_read(ctx, HTTP_EVENT_RESP_HDR);
        return;
    }
    // Changed at the origin: its new answer replaces the stored copy.
    __set_result(ctx, PENDING_RESULT_MISS);
}

void __store(torvi_http_ctx *ctx, struct vrx_http_session *session, int event, const unsigned char *data, size_t len)
{
    torvi_cache_state *c = &ctx->cache;
    if (event == HTTP_EVENT_RESP_BODY_BEGIN) {
        if (cache_mid_get_result(c->mid) == PENDING_RESULT_MISS && c->writer == nullptr) {
            c->writer = web_cache_write_start(g_torvi.web_cache, ctx->thread_id, session, c->mid);
        }
    } else if (c->writer != nullptr && event == HTTP_EVENT_RESP_BODY_CONT) {
        web_cache_write(c->writer, data, len);
    } else if (c->writer != nullptr && event == HTTP_EVENT_RESP_BODY_END) {
        c->upload_result = web_cache_write_end(c->writer);
        c->writer = nullptr;
    }
}

} // namespace

void torvi_cache_on_event(torvi_http_ctx *ctx, struct vrx_http_session *session, int event, const unsigned char *data,
                          size_t len)
{
    torvi_cache_state *c = &ctx->cache;
    if (g_torvi.web_cache == nullptr) {
        return;
    }
    if (event == HTTP_EVENT_REQ_HDR && c->mid == nullptr) {
        __on_request(ctx, session);
        return;
    }
    if (c->mid == nullptr) {
        return;
    }
    if (c->conditional != nullptr) {
        __feed_conditional(c, event, data, len);
    }
    if (event == HTTP_EVENT_RESP_HDR) {
        __on_response_head(ctx, session);
    }
    __store(ctx, session, event, data, len);
}

int torvi_cache_continuation(torvi_http_ctx *ctx, int event)
{
    torvi_cache_state *c = &ctx->cache;
    int absorbed = c->suspended_event == event ? 0 : -1;
    c->suspended_event = 0;
    return absorbed;
}

void torvi_cache_on_end(torvi_http_ctx *ctx)
{
    torvi_cache_state *c = &ctx->cache;
    if (c->mid == nullptr) {
        return;
    }
    Vexo_runtime_log(g_torvi.logger, VEXO_LOG_DEBUG, kModule, "cache %s %s upload=%d", __url(ctx),
                     cache_pending_result_string(cache_mid_get_result(c->mid)), c->upload_result);
    if (c->writer != nullptr) {
        web_cache_write_cancel(c->writer);
        c->writer = nullptr;
    }
    __drop_future(&c->pend);
    __drop_future(&c->read);
    __stop_wait_timer(c);
    if (c->suspended) {
        c->suspended = false;
        torvi_stat_add(TORVI_STAT_SUSPENDING, (uint64_t)-1);
    }
    cache_mid_clear(&c->mid);
}
