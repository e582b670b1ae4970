// The plugin registry and the rounds of plugin calls a stream makes.
#include "vrx_plugin.h"
#include "vrx_stream_private.h"

namespace {

// Filled by static initialisers before main, read-only afterwards; constant
// initialisation keeps it usable from any other static initialiser.
struct vrx_plugin *g_plugins[VRX_PLUGIN_MAX] = {};
// Number of filled slots in g_plugins; a plugin's index here is also the index of its entry in
// each stream's plugin_entries, which vrx_stream_create sizes from this count.
unsigned g_nr_plugins = 0;

} // namespace

// Appends the plugin at the next free slot and returns 0; returns -1 for a null plugin or once
// VRX_PLUGIN_MAX plugins are held, e.g. with a maximum of 8 the ninth call fails and leaves the
// table unchanged.
extern "C" int vrx_plugin_register(struct vrx_plugin *plugin)
{
    if (plugin == nullptr || g_nr_plugins >= VRX_PLUGIN_MAX) {
        return -1;
    }
    g_plugins[g_nr_plugins++] = plugin;
    return 0;
}

extern "C" void vrx_plugin_unregister(struct vrx_plugin *)
{
}

// Hands out plugins in registration order and advances the caller's cursor; start the cursor at 0
// and stop at the first nullptr, which a null cursor also gets.
extern "C" struct vrx_plugin *vrx_plugin_iterate(unsigned *cursor)
{
    if (cursor == nullptr || *cursor >= g_nr_plugins) {
        return nullptr;
    }
    return g_plugins[(*cursor)++];
}

extern "C" unsigned vrx_plugin_total_counts(void)
{
    return g_nr_plugins;
}

// True when at least one plugin has an on_data handler and its entry on this stream is not
// detached, so that a data round would call someone.
bool vrx_plugins_read_data(const struct vrx_stream_private *stream)
{
    for (unsigned i = 0; i < stream->nr_plugin_entries; i++) {
        if (g_plugins[i]->on_data != nullptr && stream->plugin_entries[i].state != VRX_PLUGIN_ENTRY_DETACHED) {
            return true;
        }
    }
    return false;
}

// True when any registered plugin has any of the three stream handlers, whatever the state of any
// stream's entries.
bool vrx_plugins_watch_streams(void)
{
    for (unsigned i = 0; i < g_nr_plugins; i++) {
        if (g_plugins[i]->on_open != nullptr || g_plugins[i]->on_data != nullptr || g_plugins[i]->on_close != nullptr) {
            return true;
        }
    }
    return false;
}

enum vrx_stream_action vrx_plugins_call_data(struct vrx_stream_private *stream, enum vrx_conn_dir dir,
                                             const unsigned char *data, size_t length)
{
    // Stays ACTION_FORWARD_DATA unless a preempting entry's on_data answers, so with no preempting
    // plugin the data is forwarded.
    enum vrx_stream_action decision = ACTION_FORWARD_DATA;
    bool decided = false;
    for (unsigned i = 0; i < stream->nr_plugin_entries; i++) {
        struct vrx_plugin *plugin = g_plugins[i];
        struct vrx_plugin_entry *entry = &stream->plugin_entries[i];
        // Set before each call so that stream calls made by the plugin, such as preempt or detach,
        // act on this entry.
        stream->calling_plugin = (int)i;
        // on_open is put off to the first data round and run once per entry, even for an entry
        // that is detached or has no on_data.
        if (plugin->on_open != nullptr && !entry->opened) {
            plugin->on_open(&stream->head, stream->thread_id, dir, &entry->pme);
            entry->opened = true;
        }
        if (entry->state == VRX_PLUGIN_ENTRY_DETACHED || plugin->on_data == nullptr) {
            continue;
        }
        enum vrx_stream_action action =
            plugin->on_data(&stream->head, stream->thread_id, dir, data, length, &entry->pme);
        // Only the plugin that holds the stream decides; the values of the
        // others are advisory and ignored.
        if (entry->state == VRX_PLUGIN_ENTRY_PREEMPTING && !decided) {
            // The state is read after the call, so a plugin that preempts from inside this on_data
            // already decides this round; the first such entry in registration order wins.
            decision = action;
            decided = true;
        }
    }
    return decision;
}

void vrx_plugins_call_close(struct vrx_stream_private *stream)
{
    for (unsigned i = 0; i < stream->nr_plugin_entries; i++) {
        struct vrx_plugin *plugin = g_plugins[i];
        struct vrx_plugin_entry *entry = &stream->plugin_entries[i];
        // Entries whose pme is still null are skipped, so a plugin that never set its per-stream
        // pointer gets no on_close; detached entries with a pme set are still closed.
        if (entry->pme == nullptr || plugin->on_close == nullptr) {
            continue;
        }
        stream->calling_plugin = (int)i;
        plugin->on_close(&stream->head, stream->thread_id, VRX_STREAM_CLOSE_NORMAL, &entry->pme);
    }
}
