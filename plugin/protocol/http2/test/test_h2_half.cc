// HTTP/2 halves on their own: received headers mapped to the field table,
// the public texts filled from them, the name/value list sent on, and the
// field operations plugins call.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "h2_private.h"

namespace {

// Appends one received header with no flags to the half's field table, with lengths taken from the
// C strings.
void __add(struct h2_half_private *h, const char *name, const char *value)
{
    h2_half_add_received(h, h->fields, (const uint8_t *)name, strlen(name), (const uint8_t *)value, strlen(value),
                         NGHTTP2_NV_FLAG_NONE);
}

// Renders the name/value list as "name=value;" pairs in list order. A path, when given, is passed
// on to h2_fields_to_nv.
std::string __sent(const struct h2_half_private *h, const std::string *path = nullptr)
{
    std::string out;
    for (const nghttp2_nv &nv : h2_fields_to_nv(h->fields, path)) {
        out += std::string((const char *)nv.name, nv.namelen) + "=" + std::string((const char *)nv.value, nv.valuelen) +
               ";";
    }
    return out;
}

TEST(H2Half, RequestHeadersGiveTheRequestTexts)
{
    // A half made without a session.
    struct h2_half_private *h = h2_half_new(nullptr, VRX_HTTP_REQUEST);
    ASSERT_NE(nullptr, h);
    __add(h, ":method", "POST");
    __add(h, ":authority", "a");
    __add(h, ":path", "/b");
    __add(h, "host", "literal-host");
    __add(h, "content-type", "text/plain");
    __add(h, "content-encoding", "x-gzip");
    h2_half_fill_request(h);
    EXPECT_EQ(VRX_HTTP_METHOD_POST, h->head.spec.req.method);
    EXPECT_STREQ("a", h->head.spec.req.host);
    EXPECT_STREQ("/b", h->head.spec.req.uri);
    // The url joins the authority and the path: "a" and "/b" give "a/b".
    EXPECT_STREQ("a/b", h->head.spec.req.url);
    // "x-gzip" is counted as gzip for the body encoding.
    EXPECT_EQ(HTTP_ENCODING_GZIP, h->encoding);

    // ":authority" is the Host field; the literal "host" stays non-standard;
    // "content-type" is stored under its standard id.
    const struct vrx_http_half_ops *ops = h->head.ops;
    struct http_field_name host = {HTTP_HOST, nullptr};
    struct http_field_name type = {HTTP_CONT_TYPE, nullptr};
    EXPECT_STREQ("a", ops->field_read(&h->head, &host));
    EXPECT_STREQ("text/plain", ops->field_read(&h->head, &type));
    // Fields stay in arrival order: content-type is the fifth header added, so it sits at index 4,
    // and the literal host header sits at index 3.
    EXPECT_EQ(HTTP_CONT_TYPE, h->fields[4].id);
    EXPECT_EQ(HTTP_UNKNOWN_FIELD, h->fields[3].id);

    // Sent on as received, ":path" replaced by a built request's url.
    std::string path = "/rewritten";
    // Every received header goes out in its received order and with its received name. Only the
    // value of ":path" changes, to the path passed in.
    EXPECT_EQ(":method=POST;:authority=a;:path=/rewritten;host=literal-host;content-type=text/plain;"
              "content-encoding=x-gzip;",
              __sent(h, &path));
    h2_half_free(h);
}

TEST(H2Half, FieldOperationsUseWireNames)
{
    struct h2_half_private *h = h2_half_new(nullptr, VRX_HTTP_RESPONSE);
    ASSERT_NE(nullptr, h);
    const struct vrx_http_half_ops *ops = h->head.ops;
    struct http_field_name custom = {0, "X-Custom"};
    struct http_field_name cl_text = {0, "Content-Length"};
    struct http_field_name host = {HTTP_HOST, nullptr};

    // Deleting a field that is not present gives -2.
    EXPECT_EQ(-2, ops->field_write(&h->head, &custom, nullptr));
    EXPECT_EQ(0, ops->field_write(&h->head, &custom, "one"));
    EXPECT_EQ(0, ops->field_write(&h->head, &cl_text, "12"));
    EXPECT_EQ(0, ops->field_write(&h->head, &host, "example.test"));
    // HTTP/2 names are lower case; Host is ":authority".
    EXPECT_EQ("x-custom=one;content-length=12;:authority=example.test;", __sent(h));

    void *iter = nullptr;
    struct http_field_name name;
    // Iteration starts from a null cursor and yields values in list order, filling in the name of
    // each.
    ASSERT_STREQ("one", ops->field_iterate(&h->head, &iter, &name));
    ASSERT_STREQ("12", ops->field_iterate(&h->head, &iter, &name));
    // A field written under the text name "Content-Length" is found by the standard id.
    EXPECT_EQ(HTTP_CONT_LENGTH, name.field_id);

    EXPECT_EQ(0, ops->field_write(&h->head, &custom, nullptr));
    EXPECT_EQ(nullptr, ops->field_read(&h->head, &custom));
    // After a delete, the same field is absent again, so a second delete gives -2.
    EXPECT_EQ(-2, ops->field_write(&h->head, &custom, nullptr));

    // A built response's head: ":status" first, replacing any other.
    h2_fields_set(h->fields, 0, ":status", "200", true);
    h2_fields_set(h->fields, 0, ":status", "403", true);
    // The deleted x-custom field is gone, and ":status" comes first.
    EXPECT_EQ(":status=403;content-length=12;:authority=example.test;", __sent(h));
    h2_half_free(h);
}

TEST(H2Half, BuiltBodiesAreCompressedWithTheHalfsCoding)
{
    struct h2_half_private *h = h2_half_new(nullptr, VRX_HTTP_RESPONSE);
    ASSERT_NE(nullptr, h);
    h->encoding = HTTP_ENCODING_GZIP;
    const struct vrx_http_half_ops *ops = h->head.ops;
    std::string text(20000, 'a');
    // 20000 bytes of one repeated letter compress far below a tenth of their size, which is what
    // the bounds below check.
    ASSERT_EQ(0, ops->append_body(&h->head, (const unsigned char *)text.data(), text.size(), 0));
    // An empty append completes the message.
    ASSERT_EQ(0, ops->append_body(&h->head, nullptr, 0, 0));
    EXPECT_EQ(H2_MSG_COMPLETE, h->message_state);
    size_t n = h2_half_body_length(h);
    ASSERT_GT(n, 10u);
    EXPECT_LT(n, text.size() / 10);

    // A streamed body goes out as it is given.
    ASSERT_EQ(0, ops->body_begin(&h->head, 1));
    // Beginning a streamed body resets the encoding to none, so the bytes are counted as given: 3
    // in, 3 out.
    EXPECT_EQ(HTTP_ENCODING_NONE, h->encoding);
    ASSERT_EQ(0, ops->body_data(&h->head, (const unsigned char *)"abc", 3));
    EXPECT_EQ(3u, h2_half_body_length(h));
    ASSERT_EQ(0, ops->body_end(&h->head));
    // Data after body_end is refused with -22.
    EXPECT_EQ(-22, ops->body_data(&h->head, (const unsigned char *)"x", 1));
    h2_half_free(h);
}

} // namespace
