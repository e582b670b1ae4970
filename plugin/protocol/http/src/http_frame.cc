// The dispatcher: raises a session's begin, events and end to every
// registered plugin in registration order, keeping each plugin's private
// pointer and detached flag for the session.
#include <stdlib.h>

#include "http_frame.h"
#include "vrx_plugin.h"

struct http_frame_session_ctx {
    // One entry per registered plugin, indexed by registry position, holding that plugin's private
    // pointer and detached flag for this session.
    struct plugin_status *entries;
    // Plugin count taken at allocation; __make_current stops at it even if the registry reports
    // more plugins.
    unsigned nr_entries;
    // Set only while a dispatch loop is running a callback and cleared after it, so detach and
    // status calls made from inside a callback find the caller's entry.
    struct vrx_plugin *current_plugin;
    struct plugin_status *current_status;
};

namespace {

// Registry position and entry of plugin i, made current for its callback.
struct vrx_plugin *__make_current(struct http_frame_session_ctx *ctx, unsigned *cursor)
{
    // The position is read before vrx_plugin_iterate advances the cursor, so entry i belongs to
    // the plugin it returns.
    unsigned i = *cursor;
    struct vrx_plugin *plugin = vrx_plugin_iterate(cursor);
    // Stops at whichever ends first, the registry or the entries array.
    if (plugin == nullptr || i >= ctx->nr_entries) {
        return nullptr;
    }
    ctx->current_plugin = plugin;
    ctx->current_status = &ctx->entries[i];
    return plugin;
}

void __clear_current(struct http_frame_session_ctx *ctx)
{
    ctx->current_plugin = nullptr;
    ctx->current_status = nullptr;
}

} // namespace

extern "C" struct http_frame_session_ctx *http_frame_alloc(void)
{
    auto *ctx = static_cast<struct http_frame_session_ctx *>(calloc(1, sizeof(struct http_frame_session_ctx)));
    if (ctx == nullptr) {
        return nullptr;
    }
    ctx->nr_entries = vrx_plugin_total_counts();
    // calloc zeroes every entry, so each plugin starts with a null private pointer, not detached
    // and not preempted.
    ctx->entries = static_cast<struct plugin_status *>(calloc(ctx->nr_entries + 1, sizeof(struct plugin_status)));
    if (ctx->entries == nullptr) {
        free(ctx);
        return nullptr;
    }
    return ctx;
}

extern "C" int http_frame_raise_session_begin(struct http_frame_session_ctx *ctx, struct vrx_stream *stream,
                                              struct vrx_http_session *session, unsigned thread_id)
{
    unsigned cursor = 0;
    struct vrx_plugin *plugin;
    // The detached flag is not checked here, so every plugin with a begin callback gets it.
    while ((plugin = __make_current(ctx, &cursor)) != nullptr) {
        if (plugin->on_session_begin != nullptr) {
            plugin->on_session_begin(stream, session, thread_id, &ctx->current_status->pme);
        }
    }
    __clear_current(ctx);
    return 0;
}

extern "C" void http_frame_raise_event(struct http_frame_session_ctx *ctx, struct vrx_stream *stream,
                                       struct vrx_http_session *session, enum vrx_http_event event,
                                       const unsigned char *data, size_t len, unsigned thread_id)
{
    unsigned cursor = 0;
    struct vrx_plugin *plugin;
    while ((plugin = __make_current(ctx, &cursor)) != nullptr) {
        // Plugins that detached themselves from this session get no further events.
        if (plugin->on_session_data == nullptr || ctx->current_status->detached) {
            continue;
        }
        if (plugin->on_session_data(stream, session, event, data, len, thread_id, &ctx->current_status->pme) ==
            -1) {
            // A result of -1 stops this event for every plugin registered after this one.
            break;
        }
    }
    __clear_current(ctx);
}

extern "C" void http_frame_raise_session_end(struct http_frame_session_ctx *ctx, struct vrx_stream *stream,
                                             struct vrx_http_session *session, unsigned thread_id)
{
    unsigned cursor = 0;
    struct vrx_plugin *plugin;
    // Detached plugins receive the end too, with their private pointer.
    while ((plugin = __make_current(ctx, &cursor)) != nullptr) {
        if (plugin->on_session_end != nullptr) {
            plugin->on_session_end(stream, session, thread_id, &ctx->current_status->pme);
        }
    }
    // The context is freed here, so the session must not use it after raising its end.
    free(ctx->entries);
    free(ctx);
}

extern "C" void http_frame_currect_plugin_detach(struct http_frame_session_ctx *ctx)
{
    // Outside a callback current_status is null and the call does nothing.
    if (ctx != nullptr && ctx->current_status != nullptr) {
        ctx->current_status->detached = 1;
    }
}

extern "C" int http_frame_currect_plugin_preempt(struct http_frame_session_ctx *ctx)
{
    if (ctx == nullptr) {
        return -1;
    }
    // Returns -1 when any plugin of the session is marked preempted, 0 otherwise; which plugin is
    // current does not matter.
    for (unsigned i = 0; i < ctx->nr_entries; i++) {
        if (ctx->entries[i].preempted) {
            return -1;
        }
    }
    return 0;
}

extern "C" struct plugin_status *http_frame_current_plugin_status(struct http_frame_session_ctx *ctx)
{
    // Null outside a dispatch, since each loop clears the current entry when it finishes.
    return ctx != nullptr ? ctx->current_status : nullptr;
}
