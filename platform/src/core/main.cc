// vrx: the Velkagate engine process.
#include "doh_plugin.h"
#include "torvi_http_plugin.h"
#include "traffic_mirror_plugin.h"
#include "vrx_http2_plugin.h"
#include "vrx_http_plugin.h"
#include "vrx_plugin.h"
#include "vrx_proxy_internal.h"

// Every flow meets the plugins in this order, and start-up initialises them
// in it. The process registers them here, before start-up, instead of each
// plugin library registering itself from a static initialiser: those run in
// link order, which nothing keeps stable. A plugin module adds its
// descriptor to this list at its place.
static struct vrx_plugin *const g_plugin_order[] = {
    &vrx_http_plugin,   // "HTTP"
    &vrx_http2_plugin,  // "HTTP2"
    &doh_plugin,        // "DOH"
    &torvi_http_plugin, // "torvi_http"
    &traffic_mirror_plugin, // "traffic_mirror"
};

int main(int argc, char **argv)
{
    for (struct vrx_plugin *plugin : g_plugin_order) {
        vrx_plugin_register(plugin);
    }
    return vrx_main(argc, argv);
}
