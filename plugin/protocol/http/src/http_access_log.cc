// The access line of one HTTP transaction, written when its session is
// destroyed.
#include <charconv>
#include <string>

#include "http_session.h"
#include "vexo_log.h"

namespace {

// Stands in "-" for a null or empty text, so no field of the line is left blank.
const char *__or_dash(const char *text)
{
    return text != nullptr && text[0] != '\0' ? text : "-";
}

// Reads one flag of the half's private part through the member pointer; a missing half counts as
// unset.
bool __flag(const struct vrx_http_half *half, bool http_half_private::*member)
{
    return half != nullptr && http_half_priv(half)->*member;
}

} // namespace

void http_access_log_write(const struct http_session_private *s)
{
    // Returns before anything is built when info lines are off, so the string work costs nothing
    // then.
    if (!Vexo_runtime_log_enabled(http_logger(), VEXO_LOG_INFO)) {
        return;
    }
    const struct vrx_http_half *req = s->head.req;
    const struct vrx_http_half *resp = s->head.resp;
    // A request counts as parsed only once its private url is non-empty; until then method and URL
    // are both logged as "-".
    bool req_parsed = req != nullptr && http_half_priv(req)->url.size() > 0;
    // One line per transaction: joined here piece by piece, which costs a
    // fraction of formatting sixteen fields with printf.
    std::string line;
    line.reserve(256);
    auto word = [&line](const char *text) {
        line += ' ';
        line += text;
    };
    auto number = [&line](int n) {
        char buf[16];
        // Sixteen bytes hold any int's digits and sign, so to_chars never runs out of room.
        auto end = std::to_chars(buf, buf + sizeof(buf), n).ptr;
        line.append(buf, (size_t)(end - buf));
    };
    line += s->stream_info;
    line += ' ';
    number((int)s->head.session_id);
    word(req_parsed ? __or_dash(http_std_method_to_string(req->spec.req.method)) : "-");
    word(req_parsed ? __or_dash(req->spec.req.url) : "-");
    line += " HTTP/";
    // Without a request half the version falls back to 1.0, giving "HTTP/1.0".
    number(req != nullptr ? req->major : 1);
    line += '.';
    number(req != nullptr ? req->minor : 0);
    line += ' ';
    // No response, or a code of 0 or less, logs "-" for the status.
    if (resp != nullptr && resp->spec.resp.resp_code > 0) {
        number(resp->spec.resp.resp_code);
    } else {
        line += '-';
    }
    word(resp != nullptr ? __or_dash(resp->spec.resp.content_type) : "-");
    word(resp != nullptr ? __or_dash(resp->spec.resp.content_encoding) : "-");
    word(__flag(resp, &http_half_private::upgrade) ? "UPGRADE" : "-");
    word(__flag(req, &http_half_private::passthrough) ? "PASS-THROUGH/REQ" : "-");
    word(__flag(resp, &http_half_private::passthrough) ? "PASS-THROUGH/REP" : "-");
    word(s->user_req != nullptr ? "USER/REQ" : "-");
    word(s->user_resp != nullptr ? "USER/RESP" : "-");
    word(s->suspend_count > 0 ? "SUSPEND" : "-");
    word(__flag(resp, &http_half_private::decode_limited) ? "DECODE-LIMIT" : "-");
    // The line goes in as a "%s" argument, so a "%" inside a URL is never read as a format
    // directive.
    Vexo_runtime_log(http_logger(), VEXO_LOG_INFO, "access", "%s", line.c_str());
}
