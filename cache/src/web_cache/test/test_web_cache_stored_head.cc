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

} // namespace
