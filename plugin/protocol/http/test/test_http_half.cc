// HTTP/1 halves on their own: the field list as plugins use it and the
// coding chosen for built responses.
#include <string>

#include <gtest/gtest.h>

#include "http_session.h"

namespace {

TEST(HttpHalf, FieldsReadWriteIterate)
{
    struct http_half_private *h = http_half_new(nullptr, VRX_HTTP_RESPONSE);
    ASSERT_NE(nullptr, h);
    const struct vrx_http_half_ops *ops = h->head.ops;
    struct http_field_name cl_text = {0, "content-length"};
    struct http_field_name cl = {HTTP_CONT_LENGTH, nullptr};
    struct http_field_name custom = {0, "X-Custom"};
    struct http_field_name custom_lower = {0, "x-custom"};

    EXPECT_EQ(-2, ops->field_write(&h->head, &custom, nullptr)); // nothing to remove
    EXPECT_EQ(0, ops->field_write(&h->head, &custom, "one"));
    EXPECT_EQ(0, ops->field_write(&h->head, &cl_text, "12")); // a standard name given as text
    EXPECT_EQ(0, ops->field_write(&h->head, &custom_lower, "two"));
    EXPECT_STREQ("12", ops->field_read(&h->head, &cl));
    EXPECT_STREQ("one", ops->field_read(&h->head, &custom_lower)); // the first of that name

    // Stored order, standard names in their canonical spelling.
    std::string seen;
    void *iter = nullptr;
    struct http_field_name name;
    const char *value;
    while ((value = ops->field_iterate(&h->head, &iter, &name)) != nullptr) {
        seen += std::string(name.field_name) + "=" + value + ";";
    }
    EXPECT_EQ("X-Custom=one;Content-Length=12;x-custom=two;", seen);

    EXPECT_EQ(0, ops->field_write(&h->head, &custom, nullptr)); // removes both spellings
    EXPECT_EQ(nullptr, ops->field_read(&h->head, &custom));
    EXPECT_STREQ("12", ops->field_read(&h->head, &cl));
    http_half_free(h);
}

TEST(HttpHalf, CodingForBuiltResponses)
{
    struct {
        const char *accept;
        int id;
    } cases[] = {
        {"gzip, deflate, br", HTTP_ENCODING_GZIP},
        {"br, gzip", HTTP_ENCODING_GZIP}, // the fixed order, not the client's
        {"x-gzip", HTTP_ENCODING_GZIP},
        {"identity", HTTP_ENCODING_NONE},
        {"gzip;q=0, br", HTTP_ENCODING_BR}, // refused codings are never chosen
        {"gzip; q=0.0, deflate;q=0.5", HTTP_ENCODING_DEFLATE},
        {"gzip;q=0.001", HTTP_ENCODING_GZIP},
        {"br;q=0", HTTP_ENCODING_NONE},
        {"", HTTP_ENCODING_NONE},
        {nullptr, HTTP_ENCODING_NONE},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.id, http_accept_encoding_choose(c.accept)) << (c.accept ? c.accept : "(null)");
    }
}

} // namespace
