// The block action: a page in place of the server's answer, or the session
// killed once the deny is found in a body.
#include <ctemplate/template.h>
#include <string.h>

#include <string>

#include "torvi_http_enforce.h"
#include "vexo_log.h"
#include "vrx_http.h"

namespace {

// "template", or a leading part of it (the empty text included).
bool __is_template_format(const std::string &format)
{
    size_t n = format.size() < 9 ? format.size() : 9;
    return strncmp(format.c_str(), "template", n) == 0;
}

std::string __expand(const ctemplate::Template *tpl, int cfg_id, const char *msg)
{
    std::string out;
    if (tpl == nullptr) {
        return out;
    }
    ctemplate::TemplateDictionary dict("pg_page_dict");
    dict.SetIntValue("cfg_id", cfg_id);
    dict.SetValue("msg", msg);
    tpl->Expand(&out, &dict);
    return out;
}

const ctemplate::Template *__default_page(int code)
{
    switch (code) {
    case 403:
        return g_torvi.page_403;
    case 404:
        return g_torvi.page_404;
    case 451:
        return g_torvi.page_451;
    default:
        return nullptr;
    }
}

// The page body. The expanded text goes out without a trailing zero byte:
// Content-Length counts exactly what is sent.
std::string __block_body(const torvi_http_ctx *ctx, const policy_action_param *param)
{
    manipulate_profile *profile = torvi_profile_get(PROFILE_RESPONSE_PAGES, param->profile_id);
    std::string body;
    if (profile != nullptr) {
        if (__is_template_format(profile->format) && profile->tpl != nullptr) {
            body = __expand(profile->tpl, param->profile_id, param->has_text ? param->text.c_str() : "");
        } else {
            body = profile->content;
        }
        manipulate_profile_unref(profile);
        return body;
    }
    return __expand(__default_page(param->code), torvi_executed_rule_id(ctx),
                    param->has_text ? param->text.c_str() : "NULL");
}

void __write_field(struct vrx_http_half *half, int id, const char *value)
{
    struct http_field_name name = {id, nullptr};
    half->ops->field_write(half, &name, value);
}

} // namespace

void torvi_action_block(torvi_http_ctx *ctx, struct vrx_http_session *session, int event)
{
    static const policy_action_param kNoParam;
    const policy_action_param *param = ctx->param != nullptr ? ctx->param : &kNoParam;
    if (param->profile_id < 0 || param->code < 1) {
        Vexo_runtime_log(g_torvi.logger, VEXO_LOG_FATAL, "http_block", "Invalid block rule %d",
                         torvi_executed_rule_id(ctx));
        torvi_decision_clear(ctx);
        return;
    }
    struct vrx_http_session *w = session->ops->allow_write(session);
    if (event != HTTP_EVENT_REQ_HDR && event != HTTP_EVENT_RESP_HDR && event != HTTP_EVENT_REQ_END) {
        torvi_stat_add(TORVI_STAT_DENY, 1);
        session->ops->kill(session);
        return;
    }
    struct vrx_http_half *resp = w != nullptr ? w->ops->response_create(w, param->code) : nullptr;
    if (resp == nullptr) {
        // No answer can be built: the transaction must not pass all the same.
        torvi_stat_add(TORVI_STAT_DENY, 1);
        session->ops->kill(session);
        return;
    }
    std::string body = __block_body(ctx, param);
    char length[32];
    snprintf(length, sizeof(length), "%lu", (unsigned long)body.size());
    __write_field(resp, HTTP_CONT_TYPE, "text/html; charset=utf-8");
    __write_field(resp, HTTP_CONT_LENGTH, length);
    torvi_stat_add(TORVI_STAT_DENY, 1);
    if (!body.empty()) {
        resp->ops->append_body(resp, (const unsigned char *)body.data(), body.size(), 0);
    }
    resp->ops->append_body(resp, nullptr, 0, 0);
    w->ops->response_set(w, resp);
    w->ops->detach(w);
}
