// vrx_http_bench: the engine process for bench/http1 and bench/http2, with
// the plugin set named by VRX_BENCH_HTTP: "none" (no plugin), "readonly" (the
// HTTP and HTTP2 plugins and a business plugin that reads every header and
// body piece) or "rewrite" (both protocol plugins and a business plugin that
// sends every response again as a built one: same status, fields and body).
#include <stdlib.h>
#include <string.h>

#include <string>

#include "vrx_http.h"
#include "vrx_http2_plugin.h"
#include "vrx_http_plugin.h"
#include "vrx_plugin.h"
#include "vrx_proxy_internal.h"

namespace {

// What the reading plugin saw, so that the reads cannot be left out.
thread_local size_t t_seen;

void __read_fields(const struct vrx_http_half *h)
{
    if (h == nullptr) {
        return;
    }
    void *iter = nullptr;
    struct http_field_name name;
    const char *v;
    while ((v = h->ops->field_iterate(h, &iter, &name)) != nullptr) {
        t_seen += strlen(v) + strlen(http_field_name_to_string(&name));
    }
}

int __read_data(struct vrx_stream *, struct vrx_http_session *s, int event, const unsigned char *data, size_t len,
                unsigned, void **)
{
    if (event == HTTP_EVENT_REQ_HDR) {
        __read_fields(s->req);
    } else if (event == HTTP_EVENT_RESP_HDR) {
        __read_fields(s->resp);
    } else if (data != nullptr) {
        for (size_t i = 0; i < len; i += 64) {
            t_seen += data[i];
        }
    }
    return 0;
}

int __rewrite_data(struct vrx_stream *, struct vrx_http_session *s, int event, const unsigned char *data, size_t len,
                   unsigned, void **pme)
{
    auto *built = static_cast<struct vrx_http_half *>(*pme);
    if (event == HTTP_EVENT_RESP_HDR) {
        built = s->ops->response_create(s, s->resp->spec.resp.resp_code);
        void *iter = nullptr;
        struct http_field_name name;
        const char *v;
        while ((v = s->resp->ops->field_iterate(s->resp, &iter, &name)) != nullptr) {
            // The pieces this plugin gets are decoded: the copy is sent as
            // plain bytes, with its own length.
            if (name.field_id != HTTP_CONT_ENCODING && name.field_id != HTTP_CONT_LENGTH) {
                built->ops->field_write(built, &name, v);
            }
        }
        built->ops->body_begin(built, 0);
        s->ops->response_set(s, built);
        *pme = built;
    } else if (event == HTTP_EVENT_RESP_BODY_CONT && built != nullptr) {
        built->ops->append_body(built, data, len, 0);
    } else if (event == HTTP_EVENT_RESP_END && built != nullptr) {
        built->ops->append_body(built, nullptr, 0, 0);
        *pme = nullptr;
    }
    return 0;
}

void __end(struct vrx_stream *, struct vrx_http_session *, unsigned, void **pme)
{
    *pme = nullptr; // an installed half belongs to its session
}

struct vrx_plugin g_readonly = {
    .name = "bench_readonly",
    .type = VRX_PLUGIN_TYPE_BUSINESS,
    .on_session_data = __read_data,
    .on_session_end = __end,
};
struct vrx_plugin g_rewrite = {
    .name = "bench_rewrite",
    .type = VRX_PLUGIN_TYPE_BUSINESS,
    .on_session_data = __rewrite_data,
    .on_session_end = __end,
};

} // namespace

int main(int argc, char **argv)
{
    const char *set = getenv("VRX_BENCH_HTTP");
    std::string which = set != nullptr ? set : "readonly";
    if (which != "none") {
        vrx_plugin_register(&vrx_http_plugin);
        vrx_plugin_register(&vrx_http2_plugin);
        vrx_plugin_register(which == "rewrite" ? &g_rewrite : &g_readonly);
    }
    return vrx_main(argc, argv);
}
