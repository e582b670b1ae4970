// The policy plugin's web cache steps: answering a request from the object
// store (with revalidation at the origin when the request asks for it) and
// storing the origin's response as it passes.
#pragma once

#include <stddef.h>

struct torvi_http_ctx;
struct vrx_http_session;
struct vrx_http_half;
struct cache_mid;
struct cache_write_context;
struct future;
struct event;

// One transaction's web cache state.
struct torvi_cache_state {
    struct cache_mid *mid = nullptr;
    struct future *pend = nullptr; // "cache_pend": the meta read
    struct future *read = nullptr; // "cache_read": the object read
    struct cache_write_context *writer = nullptr;
    int upload_result = 0;
    // The session as the plugin may change it, kept for the reports that
    // come between events.
    struct vrx_http_session *session = nullptr;
    struct vrx_http_half *served = nullptr;     // the stored copy being served
    struct vrx_http_half *conditional = nullptr; // the revalidation request, until its end
    bool waiting = false; // the object read has not answered yet
    bool suspended = false;
    int suspended_event = 0;
    struct event *wait_timer = nullptr;
};

// The cache steps of one event, for a transaction the policy took no action on.
void torvi_cache_on_event(struct torvi_http_ctx *ctx, struct vrx_http_session *session, int event,
                          const unsigned char *data, size_t len);
// The event a resumed session raises again: already handled. 0 once it came.
int torvi_cache_continuation(struct torvi_http_ctx *ctx, int event);
// Session end: the upload of a body cut short is cancelled and no report of
// a pending read runs any more.
void torvi_cache_on_end(struct torvi_http_ctx *ctx);
