// The access line of one HTTP transaction, written when its session is
// destroyed.
#include "http_session.h"
#include "vexo_log.h"

namespace {

const char *__or_dash(const char *text)
{
    return text != nullptr && text[0] != '\0' ? text : "-";
}

bool __flag(const struct vrx_http_half *half, bool http_half_private::*member)
{
    return half != nullptr && http_half_priv(half)->*member;
}

} // namespace

void http_access_log_write(const struct http_session_private *s)
{
    const struct vrx_http_half *req = s->head.req;
    const struct vrx_http_half *resp = s->head.resp;
    bool req_parsed = req != nullptr && http_half_priv(req)->url.size() > 0;
    char code[16] = "-";
    if (resp != nullptr && resp->spec.resp.resp_code > 0) {
        snprintf(code, sizeof(code), "%d", resp->spec.resp.resp_code);
    }
    Vexo_runtime_log(
        http_logger(), VEXO_LOG_INFO, "access", "%s %d %s %s HTTP/%d.%d %s %s %s %s %s %s %s %s %s %s",
        s->stream_info.c_str(), (int)s->head.session_id,
        req_parsed ? __or_dash(http_std_method_to_string(req->spec.req.method)) : "-",
        req_parsed ? __or_dash(req->spec.req.url) : "-", req != nullptr ? req->major : 1,
        req != nullptr ? req->minor : 0, code, resp != nullptr ? __or_dash(resp->spec.resp.content_type) : "-",
        resp != nullptr ? __or_dash(resp->spec.resp.content_encoding) : "-",
        __flag(resp, &http_half_private::upgrade) ? "UPGRADE" : "-",
        __flag(req, &http_half_private::passthrough) ? "PASS-THROUGH/REQ" : "-",
        __flag(resp, &http_half_private::passthrough) ? "PASS-THROUGH/REP" : "-", s->user_req != nullptr ? "USER/REQ" : "-",
        s->user_resp != nullptr ? "USER/RESP" : "-", s->suspend_count > 0 ? "SUSPEND" : "-",
        __flag(resp, &http_half_private::decode_limited) ? "DECODE-LIMIT" : "-");
}
