// Object keys: ignored query parameters, cookie sections, the Accept-Encoding
// section, and dynamic URLs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "cache_key.h"
#include "test_halves.h"

namespace {

using fields_t = test_half::fields_t;

// Each ignored name gets "=" appended. So "utm" removes only "utm=..." parameters; "utmx=1" and a
// bare "utm" stay, as the rows show. qs_num mirrors the vector size. is_not_empty is set when
// there is an ignored name or a cookie name.
cache_key_descr descr_of(std::vector<std::string> ignore, std::string cookie)
{
    cache_key_descr d;
    for (auto &name : ignore) {
        d.ignore_qs.push_back(name + "=");
    }
    d.qs_num = (int)d.ignore_qs.size();
    d.include_cookie = cookie;
    d.is_not_empty = d.qs_num > 0 || !cookie.empty();
    return d;
}

std::string key_of(const std::string &url, const fields_t &fields, const cache_key_descr *d)
{
    test_half req = test_half::request(VRX_HTTP_METHOD_GET, url, fields);
    // The test releases the key with free. A null key becomes "(null)" so the empty-URL case can
    // be compared as a string.
    std::unique_ptr<char, decltype(&free)> key(get_cache_key(req.half(), d), free);
    return key ? key.get() : "(null)";
}

struct key_row {
    const char *what;
    const char *url;
    fields_t fields;
    std::vector<std::string> ignore;
    const char *cookie;
    const char *expect;
};

TEST(CacheKey, Keys)
{
    // Sections follow the URL in a fixed order: query removal, then "/C/" with the cookie, then
    // "/E/" with the encodings. Encodings are lowercased, blanks between them dropped, and fields
    // joined with ","; an empty field still yields "/E/". Blanks inside a cookie value are
    // dropped. An empty value at the first matching name gives no cookie section. Wherever request
    // text holds "/E/" or "/C/", the expected key writes its second slash as %2F, so only the
    // builder's own sections carry those markers.
    const key_row rows[] = {
        {"plain URL", "http://h/p?a=1", {}, {}, "", "http://h/p?a=1"},
        {"separators kept", "http://h/p?a=1&utm=2&b=3", {}, {"utm"}, "", "http://h/p?a=1&b=3"},
        {"names in any case", "http://h/p?UTM=2&b=3", {}, {"utm"}, "", "http://h/p?b=3"},
        {"first removed", "http://h/p?utm=1&a=2", {}, {"utm"}, "", "http://h/p?a=2"},
        {"all removed, '?' too", "http://h/p?utm=1&ref=2", {}, {"utm", "ref"}, "", "http://h/p"},
        {"a longer name stays", "http://h/p?utmx=1&utm", {}, {"utm"}, "", "http://h/p?utmx=1&utm"},
        {"no query", "http://h/p", {}, {"utm"}, "", "http://h/p"},
        {"cookie", "http://h/p", {{"Cookie", "x=1; sid=abc"}}, {}, "sid", "http://h/p/C/sid=abc"},
        {"cookie name in any case", "http://h/p", {{"Cookie", "SID=abc;x=1"}}, {}, "sid", "http://h/p/C/sid=abc"},
        {"cookie blanks removed", "http://h/p", {{"Cookie", "x=1;\t sid = a b"}}, {}, "sid", "http://h/p/C/sid=ab"},
        {"other cookie", "http://h/p", {{"Cookie", "sidx=1; xsid=2"}}, {}, "sid", "http://h/p"},
        {"empty cookie value", "http://h/p", {{"Cookie", "sid=; sid=later"}}, {}, "sid", "http://h/p"},
        {"no Cookie field", "http://h/p", {}, {}, "sid", "http://h/p"},
        {"Accept-Encoding", "http://h/p", {{"Accept-Encoding", "gzip, Deflate"}}, {}, "", "http://h/p/E/gzip,deflate"},
        {"Accept-Encoding over two fields",
         "http://h/p",
         {{"Accept-Encoding", "gzip"}, {"accept-encoding", "BR"}},
         {},
         "",
         "http://h/p/E/gzip,br"},
        {"empty Accept-Encoding", "http://h/p", {{"Accept-Encoding", ""}}, {}, "", "http://h/p/E/"},
        {"every section",
         "http://h/p?a=1&utm=2&b=3",
         {{"Accept-Encoding", "gzip"}, {"Cookie", "sid=abc"}},
         {"utm"},
         "sid",
         "http://h/p?a=1&b=3/C/sid=abc/E/gzip"},
        {"a URL cannot pose as a section", "http://h/p/E/gzip", {}, {}, "", "http://h/p/E%2Fgzip"},
        {"nor a cookie value", "http://h/p", {{"Cookie", "sid=x/E/gzip"}}, {}, "sid", "http://h/p/C/sid=x/E%2Fgzip"},
        {"nor an ignored URL", "http://h/C/sid=abc?utm=1", {}, {"utm"}, "", "http://h/C%2Fsid=abc"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        cache_key_descr d = descr_of(row.ignore, row.cookie);
        EXPECT_EQ(row.expect, key_of(row.url, row.fields, &d));
    }
}

// Removing a parameter must not join its neighbours: these two URLs name
// different pages and must not share one object.
TEST(CacheKey, RemovalKeepsUrlsApart)
{
    // Removing utm keeps the neighbours' '&', so "a=1b&c=2" and "a=1&bc=2" stay distinct. Removing
    // "&utm=2" never produces the text of "a=1b=3".
    cache_key_descr d = descr_of({"utm"}, "");
    EXPECT_NE(key_of("http://h/p?a=1b&c=2&utm=1", {}, &d), key_of("http://h/p?a=1&bc=2&utm=1", {}, &d));
    EXPECT_NE(key_of("http://h/p?a=1&utm=2&b=3", {}, &d), key_of("http://h/p?a=1b=3", {}, &d));
}

TEST(CacheKey, WithoutDescription)
{
    // With no description, the query is kept whole but the Accept-Encoding section is still added.
    // A description with is_not_empty 0 ignores the Cookie. An empty URL gives no key.
    EXPECT_EQ("http://h/p?utm=1/E/br", key_of("http://h/p?utm=1", {{"Accept-Encoding", "br"}}, nullptr));
    cache_key_descr empty;
    EXPECT_EQ("http://h/p", key_of("http://h/p", {{"Cookie", "sid=1"}}, &empty));
    EXPECT_EQ("(null)", key_of("", {}, nullptr));
}

TEST(CacheKey, CookieValueBounded)
{
    std::string value(2000, 'v');
    // A 2000-character value comes back cut to 1023. A name with no "=" gives an empty value, and
    // the first of two matching names wins.
    EXPECT_EQ(std::string(1023, 'v'), cookie_scanvalue("a=1; sid=" + value, "sid"));
    EXPECT_EQ("", cookie_scanvalue("sid", "sid"));
    EXPECT_EQ("2", cookie_scanvalue("s=1;sid=2;sid=3", "sid"));
}

TEST(CacheKey, DynamicUrls)
{
    // The rows expect .asp and .aspx endings, a cgi-bin path, a '?' query or a ';' parameter to
    // make a URL dynamic. ".asp" inside a name ending in .html does not.
    const struct {
        const char *url;
        int dynamic;
    } rows[] = {
        {"h/index.aspx", 1}, {"h/cgi-bin/x", 1}, {"h/page.asp", 1}, {"h/p?x=1", 1},
        {"h/p;jsessionid=1", 1}, {"h/a.asp.html", 0}, {"h/index.html", 0}, {"h/", 0},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(row.dynamic, is_dynamic_url(row.url)) << row.url;
    }
}

} // namespace
