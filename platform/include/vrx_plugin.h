// Plugins: static descriptors of callbacks, registered before main runs and
// called in registration order. Stream plugins see every inspected flow's
// clear text; the HTTP framework calls the session callbacks.
#pragma once

#include <stddef.h>

#include "vrx_stream.h"
#include "vrx_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

struct vrx_proxy;
struct vrx_http_session;

#define VRX_PLUGIN_MAX 128

enum vrx_plugin_type {
    VRX_PLUGIN_TYPE_PROTOCOL = 1,
    VRX_PLUGIN_TYPE_BUSINESS = 2,
};

// pme is the plugin's own pointer for this stream (or session), zero at first.
struct vrx_plugin {
    const char *name;
    int type;
    int (*on_init)(struct vrx_proxy *proxy); // negative fails start-up
    void (*on_deinit)(struct vrx_proxy *proxy);
    int (*on_open)(struct vrx_stream *stream, unsigned thread_id, enum vrx_conn_dir dir, void **pme);
    enum vrx_stream_action (*on_data)(struct vrx_stream *stream, unsigned thread_id, enum vrx_conn_dir dir,
                                      const unsigned char *data, size_t length, void **pme);
    void (*on_close)(struct vrx_stream *stream, unsigned thread_id, enum vrx_stream_close_reason reason, void **pme);
    void (*on_session_begin)(struct vrx_stream *stream, struct vrx_http_session *session, unsigned thread_id,
                             void **pme);
    // event is one vrx_http_event value; -1 hides it from later plugins.
    int (*on_session_data)(struct vrx_stream *stream, struct vrx_http_session *session, int event,
                           const unsigned char *data, size_t length, unsigned thread_id, void **pme);
    void (*on_session_end)(struct vrx_stream *stream, struct vrx_http_session *session, unsigned thread_id,
                           void **pme);
};

// Appends to the registry; 0, or -1 when it is full or the plugin is null.
int vrx_plugin_register(struct vrx_plugin *plugin);
void vrx_plugin_unregister(struct vrx_plugin *plugin);
// Start with *cursor = 0; null at the end.
struct vrx_plugin *vrx_plugin_iterate(unsigned *cursor);
unsigned vrx_plugin_total_counts(void);

#ifdef __cplusplus
}
#endif
