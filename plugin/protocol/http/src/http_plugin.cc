// The "HTTP" stream plugin: recognises HTTP/1.x on a stream and turns it into
// transactions for the business plugins.
#include "vrx_http_plugin.h"

#include "vexo_log.h"
#include "vrx_stream.h"

namespace {

void *g_http_logger = nullptr;

int __http_init(struct vrx_proxy *)
{
    g_http_logger = Vexo_create_runtime_log_handle("http", VEXO_LOG_DEBUG);
    return 0;
}

void __http_deinit(struct vrx_proxy *)
{
}

enum vrx_stream_action __http_data(struct vrx_stream *stream, unsigned, enum vrx_conn_dir, const unsigned char *,
                                   size_t, void **)
{
    vrx_stream_detach(stream);
    return ACTION_FORWARD_DATA;
}

} // namespace

struct vrx_plugin vrx_http_plugin = {
    .name = "HTTP",
    .type = VRX_PLUGIN_TYPE_PROTOCOL,
    .on_init = __http_init,
    .on_deinit = __http_deinit,
    .on_open = nullptr,
    .on_data = __http_data,
    .on_close = nullptr,
};
