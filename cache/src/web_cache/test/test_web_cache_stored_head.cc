// Header lines and tags as the object store hands them back.
#include <gtest/gtest.h>

#include <string>

#include "web_cache_internal.h"

namespace {

struct HdrCase {
    const char *text;
    size_t len; // bytes of text given (the rest must never be read)
    const char *name;
    const char *value;
};

TEST(StoredHead, HeaderValueIsReadWithinTheGivenBytes)
{
    const HdrCase cases[] = {
        {"content-type: text/plain\r\n", 26, "content-type", " text/plain"},
        {"Content-MD5: x\r\nCONTENT-TYPE:a/b\r\n", 34, "content-type", "a/b"},
        {"content-type: text/plain\r\n", 24, "content-type", ""},  // its line end lies past the bytes given
        {"content-type text/plain\r\n", 25, "content-type", ""},  // no ':'
        {"content-length: 5\r\n", 19, "content-type", ""},
        {"content-ty", 10, "content-type", ""},                      // the name runs past the end
        {"", 0, "etag", ""},
    };
    for (const HdrCase &c : cases) {
        EXPECT_EQ(read_http1_hdr(c.text, c.len, c.name), c.value) << c.text << " / " << c.len;
    }
}

TEST(StoredHead, TagGivesValidatorsAndTheEpochMeansNone)
{
    std::string lm, etag;
    const std::string tag = "etag:\"v1\"\r\nLast-modified:Tue, 15 Nov 1994 08:12:31 GMT\r\n";
    web_cache_usertag_parse(tag.data(), tag.size(), &lm, &etag);
    EXPECT_EQ(etag, "\"v1\"");
    EXPECT_EQ(lm, "Tue, 15 Nov 1994 08:12:31 GMT");

    std::string lm2, etag2;
    const std::string epoch = "Last-modified:Thu, 01 Jan 1970 00:00:00 GMT\r\n";
    web_cache_usertag_parse(epoch.data(), epoch.size(), &lm2, &etag2);
    EXPECT_TRUE(lm2.empty());
    EXPECT_TRUE(etag2.empty());
    web_cache_usertag_parse(nullptr, 0, &lm2, &etag2);
    EXPECT_TRUE(lm2.empty());
}

// The "revalidate before use" line is read only as a line of its own, and
// tags written before it existed read as before: validators, no mark.
TEST(StoredHead, RevalidateMarkIsALineOfItsOwn)
{
    const std::string marked = web_cache_usertag_build("\"v1\"", "Tue, 15 Nov 1994 08:12:31 GMT", true);
    const std::string plain = web_cache_usertag_build("\"v1\"", "Tue, 15 Nov 1994 08:12:31 GMT", false);
    const std::string older = "etag:\"v1\"\r\nLast-modified:Tue, 15 Nov 1994 08:12:31 GMT\r\n";
    EXPECT_EQ(plain, older);
    for (const std::string *tag : {&marked, &older}) {
        std::string lm, etag;
        web_cache_usertag_parse(tag->data(), tag->size(), &lm, &etag);
        EXPECT_EQ(etag, "\"v1\"");
        EXPECT_EQ(lm, "Tue, 15 Nov 1994 08:12:31 GMT");
    }
    const struct {
        std::string tag;
        bool mark;
    } cases[] = {
        {marked, true},
        {older, false},
        {web_cache_usertag_build(nullptr, nullptr, true), true},
        {"X-VK-Revalidate:1\r\n", true},
        {"etag:\"x-vk-revalidate:1\"\r\n", false},     // inside a validator's value
        {"x-vk-revalidated:1\r\n", false},             // another name
        {"x-vk-revalidate:1", true},                     // the last line without its end
        {"", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(web_cache_usertag_revalidate_first(c.tag.data(), c.tag.size()), c.mark) << c.tag;
    }
    EXPECT_FALSE(web_cache_usertag_revalidate_first(nullptr, 0));
}

} // namespace
