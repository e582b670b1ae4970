// Request and response classification, freshness values and the rules that
// keep a shared cache from storing one user's responses for another.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "cache_freshness.h"
#include "test_halves.h"

namespace {

using fields_t = test_half::fields_t;

// Formats t as an HTTP date in UTC. gmtime_r reads no zone setting, so the text for a given
// instant is the same in every TZ that ExpiresLifetimeAndTimes sets.
std::string gmt_text(time_t t)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// One case for vrx_cache_get_pending: the method and fields to send, the class it should return,
// and the min_fresh and max_age it should leave in request_freshness.
struct request_row {
    const char *what;
    int method;
    fields_t fields;
    int expect;
    int64_t min_fresh;
    int64_t max_age;
};

// Only all four conditionals together move a GET with no directive from REVALIDATE to UNDEFINED.
// The "three conditionals" row drops the last one and expects REVALIDATE again.
const fields_t kAllConditionals = {{"If-Match", "\"a\""},
                                   {"If-None-Match", "\"a\""},
                                   {"If-Modified-Since", "Thu, 01 Jan 2026 00:00:00 GMT"},
                                   {"If-Unmodified-Since", "Thu, 01 Jan 2026 00:00:00 GMT"}};

TEST(CacheFreshness, RequestClassification)
{
    const request_row rows[] = {
        {"not a GET", VRX_HTTP_METHOD_POST, {{"Cache-Control", "max-age=60"}}, FRESHNESS_FORBIDDEN, 0, 0},
        {"HEAD", VRX_HTTP_METHOD_HEAD, {}, FRESHNESS_FORBIDDEN, 0, 0},
        {"Content-Range", VRX_HTTP_METHOD_GET, {{"Content-Range", "bytes 0-1/2"}}, FRESHNESS_FORBIDDEN, 0, 0},
        {"Authorization", VRX_HTTP_METHOD_GET, {{"Authorization", "Basic eDp5"}}, FRESHNESS_FORBIDDEN, 0, 0},
        {"WWW-Authenticate", VRX_HTTP_METHOD_GET, {{"www-authenticate", "Basic"}}, FRESHNESS_FORBIDDEN, 0, 0},
        {"Pragma no-cache hides Cache-Control",
         VRX_HTTP_METHOD_GET,
         {{"Pragma", "no-cache"}, {"Cache-Control", "max-age=60"}},
         FRESHNESS_REVALIDATE,
         0,
         0},
        {"Pragma in any case", VRX_HTTP_METHOD_GET, {{"Pragma", "No-Cache"}}, FRESHNESS_REVALIDATE, 0, 0},
        {"other Pragma", VRX_HTTP_METHOD_GET, {{"Pragma", "no-cache, x"}}, FRESHNESS_UNDEFINED, 0, 0},
        {"no-store wins over Pragma",
         VRX_HTTP_METHOD_GET,
         {{"Pragma", "no-cache"}, {"Cache-Control", "No-Store"}},
         FRESHNESS_FORBIDDEN,
         0,
         0},
        {"no-cache", VRX_HTTP_METHOD_GET, {{"Cache-Control", "no-cache"}}, FRESHNESS_REVALIDATE, 0, 0},
        {"no-store", VRX_HTTP_METHOD_GET, {{"Cache-Control", "no-store"}}, FRESHNESS_FORBIDDEN, 0, 0},
        {"NO-CACHE", VRX_HTTP_METHOD_GET, {{"Cache-Control", "NO-CACHE"}}, FRESHNESS_REVALIDATE, 0, 0},
        {"a longer name is another directive",
         VRX_HTTP_METHOD_GET,
         {{"Cache-Control", "x-no-cache-y, no-store-later"}},
         FRESHNESS_ALLOWED,
         0,
         0},
        {"limits read", VRX_HTTP_METHOD_GET, {{"Cache-Control", "max-age=60, min-fresh=10"}}, FRESHNESS_ALLOWED, 10, 60},
        {"names in any case", VRX_HTTP_METHOD_GET, {{"Cache-Control", "Max-Age=\"30\""}}, FRESHNESS_ALLOWED, 0, 30},
        {"no value at the end", VRX_HTTP_METHOD_GET, {{"Cache-Control", "min-fresh=5, max-age"}}, FRESHNESS_ALLOWED,
         5, 0},
        {"value only after '='", VRX_HTTP_METHOD_GET, {{"Cache-Control", "max-age 60"}}, FRESHNESS_ALLOWED, 0, 0},
        {"huge value held", VRX_HTTP_METHOD_GET, {{"Cache-Control", "max-age=99999999999999999999999"}},
         FRESHNESS_ALLOWED, 0, 2147483648LL},
        {"directives over two fields",
         VRX_HTTP_METHOD_GET,
         {{"Cache-Control", "max-age=60"}, {"cache-control", "no-store"}},
         FRESHNESS_FORBIDDEN,
         0,
         0},
        {"no directive, no conditional", VRX_HTTP_METHOD_GET, {}, FRESHNESS_REVALIDATE, 0, 0},
        {"all four conditionals", VRX_HTTP_METHOD_GET, kAllConditionals, FRESHNESS_UNDEFINED, 0, 0},
        {"three conditionals",
         VRX_HTTP_METHOD_GET,
         fields_t(kAllConditionals.begin(), kAllConditionals.end() - 1),
         FRESHNESS_REVALIDATE,
         0,
         0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        test_half req = test_half::request(row.method, "h/p", row.fields);
        // Both members start at -1 so each row shows that the call writes them. Rows that are
        // FORBIDDEN or REVALIDATE expect 0 in both.
        struct request_freshness fr = {-1, -1};
        // half() passes the record inside the test_half; the code under test reads its fields
        // through the ops table in test_halves.cc.
        EXPECT_EQ(row.expect, vrx_cache_get_pending(req.half(), &fr));
        EXPECT_EQ(row.min_fresh, fr.min_fresh);
        EXPECT_EQ(row.max_age, fr.max_age);
    }
}

// One case for vrx_cache_put_pending: status and fields in, the class and the timeout in seconds
// out.
struct response_row {
    const char *what;
    int status;
    fields_t fields;
    int expect;
    int64_t timeout;
};

TEST(CacheFreshness, ResponseClassification)
{
    // with() puts Content-Length first in every row except "no Content-Length". The rows expect a
    // response without Content-Length to be FORBIDDEN even when it has max-age.
    const fields_t len = {{"Content-Length", "10"}};
    // Takes more by value so that a braced list of pairs can be passed straight in.
    auto with = [&](fields_t more) {
        fields_t f = len;
        f.insert(f.end(), more.begin(), more.end());
        return f;
    };
    const response_row rows[] = {
        {"206", 206, with({{"Cache-Control", "max-age=60"}}), FRESHNESS_FORBIDDEN, 0},
        {"404", 404, with({{"Cache-Control", "max-age=60"}}), FRESHNESS_FORBIDDEN, 0},
        {"no Content-Length", 200, {{"Cache-Control", "max-age=60"}}, FRESHNESS_FORBIDDEN, 0},
        {"Content-Range", 200, with({{"Content-Range", "bytes 0-9/20"}}), FRESHNESS_FORBIDDEN, 0},
        {"Set-Cookie", 200, with({{"Set-Cookie", "a=1"}, {"Cache-Control", "max-age=60"}}), FRESHNESS_FORBIDDEN, 0},
        {"Authorization", 200, with({{"Authorization", "x"}}), FRESHNESS_FORBIDDEN, 0},
        {"WWW-Authenticate", 200, with({{"WWW-Authenticate", "Basic"}}), FRESHNESS_FORBIDDEN, 0},
        {"Pragma no-cache", 200, with({{"Pragma", "no-cache"}, {"Cache-Control", "max-age=60"}}),
         FRESHNESS_REVALIDATE, 0},
        {"other Pragma", 200, with({{"Pragma", "x"}}), FRESHNESS_UNDEFINED, 0},
        {"private wins over Pragma", 200, with({{"Pragma", "no-cache"}, {"Cache-Control", "private"}}),
         FRESHNESS_FORBIDDEN, 0},
        {"No-Store wins over Pragma", 200, with({{"Pragma", "no-cache"}, {"Cache-Control", "No-Store"}}),
         FRESHNESS_FORBIDDEN, 0},
        {"Private", 200, with({{"Cache-Control", "max-age=60, Private"}}), FRESHNESS_FORBIDDEN, 0},
        {"private with a field list", 200, with({{"Cache-Control", "private=\"Set-Cookie\""}}), FRESHNESS_FORBIDDEN,
         0},
        {"private in a second field", 200, with({{"Cache-Control", "max-age=60"}, {"Cache-Control", "private"}}),
         FRESHNESS_FORBIDDEN, 0},
        {"must-revalidate", 200, with({{"Cache-Control", "max-age=300, must-revalidate"}}), FRESHNESS_REVALIDATE, 0},
        {"proxy-revalidate", 200, with({{"Cache-Control", "proxy-revalidate"}}), FRESHNESS_REVALIDATE, 0},
        {"no-cache", 200, with({{"Cache-Control", "no-cache"}}), FRESHNESS_REVALIDATE, 0},
        {"s-maxage first", 200, with({{"Cache-Control", "s-maxage=10, max-age=300"}}), FRESHNESS_ALLOWED, 10},
        {"max-age", 200, with({{"Cache-Control", "public, MAX-AGE=300"}}), FRESHNESS_ALLOWED, 300},
        {"longer names are other directives", 200, with({{"Cache-Control", "x-private-y, no-store-z, max-age=5"}}),
         FRESHNESS_ALLOWED, 5},
        {"a quoted comma separates nothing", 200, with({{"Cache-Control", "ext=\"a, no-store\", max-age=20"}}),
         FRESHNESS_ALLOWED, 20},
        {"no value at the end", 200, with({{"Cache-Control", "public, max-age"}}), FRESHNESS_ALLOWED, 0},
        {"Expires of 0", 200, with({{"Expires", "0"}}), FRESHNESS_UNDEFINED, 0},
        {"nothing", 200, len, FRESHNESS_UNDEFINED, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        test_half resp = test_half::response(row.status, row.fields);
        // Starts at -1 so that a timeout of 0 shows the call wrote it; the other two members are
        // not checked here.
        struct response_freshness fr = {-1, -1, -1};
        EXPECT_EQ(row.expect, vrx_cache_put_pending(resp.half(), &fr));
        EXPECT_EQ(row.timeout, fr.timeout);
    }
}

// Expected terms for a stored copy: its lifetime in seconds, and whether it must be confirmed with
// the origin before it is served.
struct copy_terms_row {
    const char *what;
    fields_t fields;
    int64_t lifetime;
    bool revalidate_first;
};

// What a stored copy may do: a copy the origin said never to use
// unconfirmed must carry the mark, whichever way it said so.
TEST(CacheFreshness, StoredCopyTerms)
{
    // Taken once, before the rows are built. The tolerance of 2 in EXPECT_NEAR covers the seconds
    // that pass before the lifetime is computed from Expires.
    time_t now = time(nullptr);
    const copy_terms_row rows[] = {
        {"max-age", {{"Cache-Control", "max-age=300"}}, 300, false},
        {"max-age=0", {{"Cache-Control", "max-age=0"}}, 0, true},
        {"s-maxage over max-age", {{"Cache-Control", "s-maxage=600, max-age=0"}}, 600, false},
        {"s-maxage=0 binds a shared cache", {{"Cache-Control", "s-maxage=0, max-age=600"}}, 0, true},
        {"no-cache with a lifetime", {{"Cache-Control", "no-cache, max-age=600"}}, 600, true},
        {"No-Cache", {{"Cache-Control", "No-Cache"}}, 0, true},
        {"Pragma no-cache", {{"Pragma", "no-cache"}, {"Cache-Control", "max-age=600"}}, 600, true},
        {"must-revalidate with time left", {{"Cache-Control", "max-age=60, must-revalidate"}}, 60, false},
        {"must-revalidate without", {{"Cache-Control", "must-revalidate"}}, 0, true},
        {"proxy-revalidate at 0", {{"Cache-Control", "proxy-revalidate, max-age=0"}}, 0, true},
        {"Expires ahead", {{"Expires", gmt_text(now + 3600)}}, 3600, false},
        {"Cache-Control without a lifetime", {{"Cache-Control", "public"}}, 0, false},
        {"nothing", {}, 0, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        fields_t f = {{"Content-Length", "10"}};
        f.insert(f.end(), row.fields.begin(), row.fields.end());
        test_half resp = test_half::response(200, f);
        struct response_freshness fr = {};
        int cls = vrx_cache_put_pending(resp.half(), &fr);
        // The terms take the class that put_pending returned as well as the response, so both
        // steps run here in the same order as for a real response.
        struct stored_copy_terms terms = web_cache_stored_copy_terms(resp.half(), cls);
        EXPECT_NEAR(row.lifetime, terms.lifetime, 2);
        EXPECT_EQ(row.revalidate_first, terms.revalidate_first);
    }
}

// The lifetime from Expires is the same whatever the process's zone: both
// Expires and now go through the same local-time conversion.
TEST(CacheFreshness, ExpiresLifetimeAndTimes)
{
    // Copied into saved at once: setenv may invalidate the pointer that getenv returned.
    const char *old_tz = getenv("TZ");
    std::string saved = old_tz ? old_tz : "";
    // Three zones: UTC, a fixed offset east of UTC, and a western zone with daylight-saving rules.
    for (const char *zone : {"UTC0", "JST-9", "EST5EDT,M3.2.0,M11.1.0"}) {
        SCOPED_TRACE(zone);
        setenv("TZ", zone, 1);
        // tzset makes the local-time conversions see the TZ just set.
        tzset();
        time_t now = time(nullptr);
        const std::string modified = gmt_text(now - 86400);
        test_half ahead = test_half::response(200, {{"Content-Length", "1"},
                                                    {"Expires", gmt_text(now + 3600)},
                                                    {"Date", gmt_text(now)},
                                                    {"Last-Modified", modified}});
        struct response_freshness fr = {};
        ASSERT_EQ(FRESHNESS_ALLOWED, vrx_cache_put_pending(ahead.half(), &fr));
        EXPECT_NEAR(3600, fr.timeout, 2);
        // Date minus Last-Modified must be exactly one day, with no tolerance. The next check pins
        // last_modified to read_GMT_time of the same text.
        EXPECT_NEAR(86400, fr.date - fr.last_modified, 0);
        EXPECT_EQ(read_GMT_time(modified.c_str()), fr.last_modified);

        // An Expires 60 seconds in the past is still ALLOWED, and its timeout is expected as -60,
        // not 0.
        test_half past = test_half::response(200, {{"Content-Length", "1"}, {"Expires", gmt_text(now - 60)}});
        ASSERT_EQ(FRESHNESS_ALLOWED, vrx_cache_put_pending(past.half(), &fr));
        EXPECT_NEAR(-60, fr.timeout, 2);
    }
    // Puts TZ back, or removes it if it was unset, so later tests run in the starting zone.
    if (old_tz) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// A "GMT" suffix is accepted in any case; a numeric offset and a too-short text are rejected. Text
// that cannot be parsed, or is empty, reads as 0. Two times one minute apart differ by exactly 60.
TEST(CacheFreshness, GmtTexts)
{
    EXPECT_TRUE(is_standard_gmt_format("Thu, 01 Jan 2026 00:00:00 gmt"));
    EXPECT_FALSE(is_standard_gmt_format("Thu, 01 Jan 2026 00:00:00 +0000"));
    EXPECT_FALSE(is_standard_gmt_format("MT"));
    EXPECT_EQ(0, read_GMT_time("Thursday"));
    EXPECT_EQ(0, read_GMT_time(""));
    EXPECT_EQ(60, read_GMT_time("Thu, 01 Jan 2026 00:01:00 GMT") - read_GMT_time("Thu, 01 Jan 2026 00:00:00 GMT"));
}

// expect is the reason text that web_cache_never_store returns.
struct never_row {
    const char *what;
    fields_t req;
    fields_t resp;
    const char *expect; // null: may be stored
};

TEST(CacheFreshness, NeverStoreInASharedCache)
{
    // A request with Authorization blocks storing unless the response has public (any case) or
    // s-maxage. Vary may name Accept-Encoding alone, in any case. "*", two names, or names spread
    // over two Vary fields give "vary". x-private is a different directive from private.
    const never_row rows[] = {
        {"plain", {}, {{"Cache-Control", "max-age=60"}}, nullptr},
        {"Set-Cookie", {}, {{"Set-Cookie", "sid=1"}}, "set-cookie"},
        {"Private in any case", {}, {{"Cache-Control", "public, Private"}}, "private"},
        {"private in a second field", {}, {{"Cache-Control", "max-age=5"}, {"Cache-Control", "private"}}, "private"},
        {"x-private is not private", {}, {{"Cache-Control", "x-private"}}, nullptr},
        {"Authorization", {{"Authorization", "Basic eDp5"}}, {{"Cache-Control", "max-age=60"}}, "authorization"},
        {"Authorization, public", {{"Authorization", "Basic eDp5"}}, {{"Cache-Control", "Public"}}, nullptr},
        {"Authorization, s-maxage", {{"Authorization", "Basic eDp5"}}, {{"Cache-Control", "s-maxage=10"}}, nullptr},
        {"Vary Accept-Encoding", {}, {{"Vary", "accept-encoding"}}, nullptr},
        {"Vary *", {}, {{"Vary", "*"}}, "vary"},
        {"Vary of two", {}, {{"Vary", "Accept-Encoding, User-Agent"}}, "vary"},
        {"Vary over two fields", {}, {{"Vary", "Accept-Encoding"}, {"vary", "Cookie"}}, "vary"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        test_half req = test_half::request(VRX_HTTP_METHOD_GET, "h/p", row.req);
        fields_t resp_fields = row.resp;
        // Appended after the row's own fields so every response has a Content-Length.
        resp_fields.emplace_back("Content-Length", "1");
        test_half resp = test_half::response(200, resp_fields);
        const char *why = web_cache_never_store(req.half(), resp.half());
        if (row.expect == nullptr) {
            EXPECT_EQ(nullptr, why);
        } else {
            EXPECT_STREQ(row.expect, why);
        }
    }
}

} // namespace
