// The dispatcher protocol plugins raise a transaction's begin, events and
// end through, to every plugin in registration order. Business plugins never
// call it: they reach it through the session operations (detach,
// allow_write).
#pragma once

#include <stddef.h>

#include "vrx_http.h"

#ifdef __cplusplus
extern "C" {
#endif

struct vrx_stream;
struct vrx_plugin;

// One plugin's state within one session.
struct plugin_status {
    void *pme; // the plugin's private pointer for this session
    unsigned char detached;
    unsigned char preempted; // never set by the protocol plugins
};

struct http_frame_session_ctx;

// One zeroed entry per registered plugin; null when out of memory.
struct http_frame_session_ctx *http_frame_alloc(void);
int http_frame_raise_session_begin(struct http_frame_session_ctx *ctx, struct vrx_stream *stream,
                                   struct vrx_http_session *session, unsigned thread_id);
// Each plugin in order that is not detached; a plugin returning -1 hides the
// event from the plugins after it.
void http_frame_raise_event(struct http_frame_session_ctx *ctx, struct vrx_stream *stream,
                            struct vrx_http_session *session, enum vrx_http_event event,
                            const unsigned char *data, size_t len, unsigned thread_id);
// Every plugin, detached or not; frees ctx.
void http_frame_raise_session_end(struct http_frame_session_ctx *ctx, struct vrx_stream *stream,
                                  struct vrx_http_session *session, unsigned thread_id);
// Acts on the plugin whose callback is running.
void http_frame_currect_plugin_detach(struct http_frame_session_ctx *ctx);
int http_frame_currect_plugin_preempt(struct http_frame_session_ctx *ctx);
struct plugin_status *http_frame_current_plugin_status(struct http_frame_session_ctx *ctx);

#ifdef __cplusplus
}
#endif
