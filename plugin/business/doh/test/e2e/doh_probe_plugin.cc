// vrx_doh_e2e: the engine process with "HTTP", "HTTP2", "DOH" and, after them, a
// business plugin that exists only for the end-to-end tests and stands where
// the policy plugin stands: it writes every request event it is shown to
// ./log/doh_probe.journal, one line each: <client port> <event> <target>.
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

#include "doh_plugin.h"
#include "vrx_http.h"
#include "vrx_http2_plugin.h"
#include "vrx_http_plugin.h"
#include "vrx_plugin.h"
#include "vrx_proxy_internal.h"
#include "vrx_stream.h"

namespace {

std::mutex g_journal_mu;

std::string __client_port(struct vrx_stream *stream)
{
    if (stream == nullptr || stream->addr_str == nullptr)
        return "?";
    char ip[64], port[16];
    if (sscanf(stream->addr_str, "%63s %15s", ip, port) != 2)
        return "?";
    return port;
}

int probe_on_data(struct vrx_stream *stream, struct vrx_http_session *session, int event, const unsigned char *,
                  size_t, unsigned, void **)
{
    if (event > HTTP_EVENT_REQ_END || session == nullptr || session->req == nullptr)
        return 0;
    const char *uri = session->req->spec.req.uri;
    std::lock_guard<std::mutex> lk(g_journal_mu);
    FILE *f = fopen("./log/doh_probe.journal", "a");
    if (f != nullptr) {
        fprintf(f, "%s %d %s\n", __client_port(stream).c_str(), event, uri != nullptr ? uri : "-");
        fclose(f);
    }
    return 0;
}

struct vrx_plugin g_probe = {
    "doh_probe", VRX_PLUGIN_TYPE_BUSINESS, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, probe_on_data,
    nullptr,
};

} // namespace

int main(int argc, char **argv)
{
    vrx_plugin_register(&vrx_http_plugin);
    vrx_plugin_register(&vrx_http2_plugin);
    vrx_plugin_register(&doh_plugin);
    vrx_plugin_register(&g_probe);
    return vrx_main(argc, argv);
}
