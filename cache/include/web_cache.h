// The web cache: the policy layer between the HTTP policy plugin and the
// object cache client. It decides per request whether the cache may answer
// (the pending decision), reads stored objects back as HTTP responses,
// decides whether an origin response may be stored and stores it, and keeps
// the cache statistics ("log/cache.fs2").
//
// One handle per process; every per-request call happens on the request's
// worker thread with that worker's index, and reports through futures on
// that thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "future.h"

#ifdef __cplusplus
extern "C" {
#endif

struct event_base;
struct vrx_http_half;
struct vrx_http_session;
struct cache_handle;
struct cache_mid;
struct cache_write_context;

enum cache_pending_result {
    PENDING_RESULT_NONE = 0,
    PENDING_RESULT_FORBIDDEN = 1,
    PENDING_RESULT_REVALIDATE = 2,
    PENDING_RESULT_ALLOWED = 3,
    PENDING_RESULT_HIT = 4,
    PENDING_RESULT_MISS = 5,
};

// "none", "forbidden", "revalidate", "allowd", "hit", "miss"; "?" otherwise.
const char *cache_pending_result_string(enum cache_pending_result result);

enum cache_query_result_type {
    CACHE_QUERY_MISS = 0,
    CACHE_QUERY_HEAD = 1,
    CACHE_QUERY_BODY = 2,
    CACHE_QUERY_END = 3,
    CACHE_QUERY_USERTAG = 4,
    // The stored copy may only be used once the origin confirmed it: the
    // read stops here (nothing of the copy was served, no end follows) and
    // the request is to be revalidated with the meta's validators.
    CACHE_QUERY_REVALIDATE = 5,
};

// What is known of a stored object. Texts are null when not stored.
struct cached_meta {
    long long content_length;
    const char *content_type;
    const char *last_modified;
    const char *etag;
};

// feather: the rule engine (Nork_feather_t); log: the policy plugin's
// runtime log. Null on failure (logged).
struct cache_handle *create_web_cache_handle(const char *profile, const char *section, struct event_base *gc_base,
                                             void *feather, void *log);

// At request-header time: the mid is created into *mid (the caller clears it
// with cache_mid_clear). Returns PENDING_RESULT_FORBIDDEN, _ALLOWED, or
// _REVALIDATE when a meta read was started: f then reports once, with the
// meta read's result for cache_pending_result_read_meta, or fails.
enum cache_pending_result web_cache_async_pending(struct cache_handle *handle, unsigned thread_id,
                                                  const struct vrx_http_half *request, struct cache_mid **mid,
                                                  struct future *f);
// The object read: 0 started (f reports many times: each result is read with
// the cache_query_result_* calls below, and the last is an end, a
// revalidate or a failure), -1 refused. A read started while the mid's
// result is PENDING_RESULT_REVALIDATE follows the origin's 304 and serves a
// copy marked "revalidate before use"; any other read reports such a copy
// as CACHE_QUERY_REVALIDATE.
int web_cache_async_read(struct cache_handle *handle, unsigned thread_id, const struct vrx_http_half *request,
                         struct cache_mid *mid, struct future *f);

// The store decision at response-body-begin time: a context, or null when
// the response is not stored.
struct cache_write_context *web_cache_write_start(struct cache_handle *handle, unsigned thread_id,
                                                  const struct vrx_http_session *session, struct cache_mid *mid);
void web_cache_write(struct cache_write_context *ctx, const unsigned char *data, size_t len);
// Ends an upload: 1 stored, -1 the upload could not be finished, -2 cancelled
// (the body written differs from what the response announced). Frees ctx.
int web_cache_write_end(struct cache_write_context *ctx);
// Ends an upload whose body was cut short (the transaction ended without its
// body's end): always cancelled, -2. Frees ctx.
int web_cache_write_cancel(struct cache_write_context *ctx);

// The meta read's result: the stored object's meta, or null on a miss. Also
// keeps where the object was found in the mid, for the read that follows.
const struct cached_meta *cache_pending_result_read_meta(void *result, struct cache_mid *mid);

enum cache_query_result_type cache_query_result_get_type(void *result);
// The body bytes of a CACHE_QUERY_BODY result, valid during the callback.
size_t cache_query_result_get_data(void *result, const unsigned char **data);
// What the read learned of the object so far.
const struct cached_meta *cache_query_result_read_meta(void *result);

enum cache_pending_result cache_mid_get_result(const struct cache_mid *mid);
void cache_mid_set_result(struct cache_mid *mid, enum cache_pending_result result);
// The object key (or the request URL when no rule gives a key).
const char *cache_mid_get_key(const struct cache_mid *mid);
void cache_mid_clear(struct cache_mid **mid);

#ifdef __cplusplus
}
#endif
