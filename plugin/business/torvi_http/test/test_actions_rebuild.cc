// Replace and insert over whole transactions: every zone, the order of
// events, and what reaches the built halves.
#include <gtest/gtest.h>

#include <string>

#include "fake_http.h"
#include "insert_ctx.h"
#include "replace_ctx.h"

namespace {

const unsigned char *bytes(const char *s)
{
    return reinterpret_cast<const unsigned char *>(s);
}

// Replays a transaction: request with body, response with a body in two pieces.
template <typename Event>
void replay(fake_session *s, Event on_event, const char *req_body, const char *resp_a, const char *resp_b)
{
    on_event(HTTP_EVENT_REQ_HDR, nullptr, 0);
    on_event(HTTP_EVENT_REQ_BODY_BEGIN, nullptr, strlen(req_body));
    on_event(HTTP_EVENT_REQ_BODY_CONT, bytes(req_body), strlen(req_body));
    on_event(HTTP_EVENT_REQ_BODY_END, nullptr, 0);
    on_event(HTTP_EVENT_REQ_END, nullptr, 0);
    s->head.resp = &s->response.head;
    on_event(HTTP_EVENT_RESP_HDR, nullptr, 0);
    on_event(HTTP_EVENT_RESP_BODY_BEGIN, nullptr, 0);
    on_event(HTTP_EVENT_RESP_BODY_CONT, bytes(resp_a), strlen(resp_a));
    on_event(HTTP_EVENT_RESP_BODY_CONT, bytes(resp_b), strlen(resp_b));
    on_event(HTTP_EVENT_RESP_BODY_END, nullptr, 0);
    on_event(HTTP_EVENT_RESP_END, nullptr, 0);
}

void prepare(fake_session *s, const char *uri, const char *content_type)
{
    s->request.uri = uri;
    s->request.head.spec.req.uri = s->request.uri.data();
    s->request.head.spec.req.method = VRX_HTTP_METHOD_POST;
    s->set_fields(&s->request, {{"Host", "example.test"}, {"X-Token", "secret-1"}, {"Content-Length", "9"}});
    s->response.head.spec.resp.resp_code = 200;
    s->set_fields(&s->response, {{"Content-Type", content_type}, {"Set-Cookie", "sid=secret-2"}});
    s->response.content_type = content_type;
    s->response.head.spec.resp.content_type = s->response.content_type.data();
}

TEST(ReplaceAction, EachZoneChangesOnlyItsOwnText)
{
    fake_session s;
    prepare(&s, "/path/secret", "text/html; charset=UTF-8");
    replace_ctx ctx;
    ctx.rules = {
        {REPLACE_ENGINE_REQ_URI, "secret", "uri"},
        {REPLACE_ENGINE_REQ_HEADER, "secret", "reqhdr"},
        {REPLACE_ENGINE_REQ_BODY, "secret", "reqbody"},
        {REPLACE_ENGINE_RESP_HEADER, "secret", "resphdr"},
        {REPLACE_ENGINE_RESP_BODY, "caf.", "tea"},       // Unicode mode: one character
        {99, "secret", "never"},
    };
    replay(
        &s, [&](int event, const unsigned char *d, size_t n) { replace_ctx_event(&ctx, &s.head, event, d, n); },
        "a=secret", "<p>caf\xc3", "\xa9 secret</p>");
    ASSERT_NE(s.built_request, nullptr);
    ASSERT_NE(s.built_response, nullptr);
    EXPECT_EQ(s.built_request->url, "/path/uri");
    EXPECT_STREQ(fake_field(s.built_request, "X-Token"), "reqhdr-1");
    EXPECT_STREQ(fake_field(s.built_request, "Host"), "example.test");
    EXPECT_EQ(s.built_request->body, "a=reqbody");
    EXPECT_TRUE(s.built_request->complete);
    EXPECT_STREQ(fake_field(s.built_response, "Set-Cookie"), "sid=resphdr-2");
    EXPECT_EQ(s.built_response->body, "<p>tea secret</p>");
    EXPECT_TRUE(s.built_response->complete);
    EXPECT_TRUE(ctx.replaced);
}

TEST(ReplaceAction, ByteModeWithoutUtf8AndNothingHeldWithoutBodyRules)
{
    fake_session s;
    prepare(&s, "/", "text/html; charset=iso-8859-1");
    replace_ctx ctx;
    ctx.rules = {{REPLACE_ENGINE_RESP_BODY, "caf.", "tea"}};
    replay(
        &s, [&](int event, const unsigned char *d, size_t n) { replace_ctx_event(&ctx, &s.head, event, d, n); },
        "keep", "caf\xc3", "\xa9");
    EXPECT_EQ(s.built_response->body, "tea\xa9");
    // No rule for any request zone: the request goes as received.
    EXPECT_EQ(s.built_request, nullptr);
}

TEST(InsertAction, OnlyHtmlBodiesGetTheScript)
{
    for (const char *type : {"text/html", "TEXT/HTML; charset=utf-8", "application/json"}) {
        fake_session s;
        prepare(&s, "/", type);
        insert_ctx ctx;
        ctx.rule = {"alert(1)", "js", "after_page_load"};
        int inserted = 0;
        replay(
            &s,
            [&](int event, const unsigned char *d, size_t n) {
                inserted += insert_ctx_event(&ctx, &s.head, event, d, n);
            },
            "<body></body>", "<html><body>hi", "</body></html>");
        bool html = strcasestr(type, "text/html") != nullptr;
        EXPECT_EQ(ctx.inserted, html) << type;
        EXPECT_EQ(inserted, html ? 1 : 0) << type;
        if (html) {
            ASSERT_NE(s.built_response, nullptr);
            EXPECT_EQ(s.built_response->body,
                      "<html><body>hi<script type=\"text/javascript\" class=\"RQ_SCRIPT\">alert(1)</script>"
                      "</body></html>");
        } else {
            EXPECT_EQ(s.built_response, nullptr) << "a response that cannot take a script is not rebuilt";
        }
        // Nor is the request, which is not HTML.
        EXPECT_EQ(s.built_request, nullptr);
    }
}

TEST(InsertAction, PageWithoutInsertionPointPassesUnchanged)
{
    fake_session s;
    prepare(&s, "/", "text/html");
    insert_ctx ctx;
    ctx.rule = {"x", "css", "after_page_load"};
    replay(
        &s, [&](int event, const unsigned char *d, size_t n) { insert_ctx_event(&ctx, &s.head, event, d, n); }, "",
        "<html><p>no end", " of body</p></html>");
    EXPECT_FALSE(ctx.inserted);
    EXPECT_EQ(s.built_response->body, "<html><p>no end of body</p></html>");
}

} // namespace
