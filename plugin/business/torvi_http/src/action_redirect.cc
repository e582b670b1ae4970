// The redirect action: a response with the rule's code and Location in place
// of the server's, while the server's response has not begun to be relayed.
#include "torvi_http_enforce.h"
#include "vexo_log.h"
#include "vrx_http.h"

namespace {

bool __too_late(int event)
{
    return event == HTTP_EVENT_RESP_BODY_BEGIN || event == HTTP_EVENT_RESP_BODY_CONT ||
           event == HTTP_EVENT_RESP_BODY_END || event == HTTP_EVENT_RESP_END;
}

} // namespace

void torvi_action_redirect(torvi_http_ctx *ctx, struct vrx_http_session *session, int event)
{
    if (torvi_enforce_ratio(ctx, "http_redirect") == 0) {
        return;
    }
    ctx->enforced = true;
    const policy_action_param *param = ctx->param;
    if (!param->has_text || param->text.empty() || param->code < 1) {
        Vexo_runtime_log(g_torvi.logger, VEXO_LOG_FATAL, "http_redirect", "Invalid redirect rule %d paramter",
                         torvi_executed_rule_id(ctx));
        // Said once: the rest of the transaction passes as it is.
        session->ops->detach(session);
        return;
    }
    if (__too_late(event)) {
        torvi_decision_clear(ctx);
        return;
    }
    struct vrx_http_session *w = session->ops->allow_write(session);
    struct vrx_http_half *resp = w != nullptr ? w->ops->response_create(w, param->code) : nullptr;
    if (resp == nullptr) {
        torvi_decision_clear(ctx);
        return;
    }
    torvi_stat_add(TORVI_STAT_REDIRECT, 1);
    struct http_field_name location = {HTTP_LOCATION, nullptr};
    struct http_field_name length = {HTTP_CONT_LENGTH, nullptr};
    resp->ops->field_write(resp, &location, param->text.c_str());
    resp->ops->field_write(resp, &length, "0");
    resp->ops->append_body(resp, nullptr, 0, 0);
    w->ops->response_set(w, resp);
    w->ops->detach(w);
}
