// The object model's tables, field-name helpers and the dispatcher, with
// plugins that exist only here.
#include <ctype.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_frame.h"
#include "vrx_http.h"
#include "vrx_plugin.h"

namespace {

// Method names and status phrases are looked up by number, and numbers outside each table give
// nullptr rather than failing.
TEST(HttpTables, MethodsAndStatuses)
{
    EXPECT_STREQ("DELETE", http_std_method_to_string(VRX_HTTP_METHOD_DELETE));
    EXPECT_STREQ("M-SEARCH", http_std_method_to_string(VRX_HTTP_METHOD_MSEARCH));
    EXPECT_STREQ("SOURCE", http_std_method_to_string(VRX_HTTP_METHOD_SOURCE));
    // VRX_HTTP_METHOD_MAX and -1 both give nullptr, so the method lookup is bounded at both ends.
    EXPECT_EQ(nullptr, http_std_method_to_string(VRX_HTTP_METHOD_MAX));
    EXPECT_EQ(nullptr, http_std_method_to_string(-1));

    EXPECT_STREQ("Payload Too Large", http_std_status_to_string(413));
    EXPECT_STREQ("URI Too Long", http_std_status_to_string(414));
    EXPECT_STREQ("Range Not Satisfiable", http_std_status_to_string(416));
    // 299 lies inside the 2xx block but is unregistered, so the status table has gaps; 1024 is
    // past the scan below.
    EXPECT_EQ(nullptr, http_std_status_to_string(299));
    EXPECT_EQ(nullptr, http_std_status_to_string(1024));
    EXPECT_EQ(nullptr, http_std_status_to_string(-1));
    // Exactly the registered codes have a phrase.
    std::vector<int> expect;
    // Appends every code from a to b, both ends included.
    auto range = [&](int a, int b) {
        for (int c = a; c <= b; c++) {
            expect.push_back(c);
        }
    };
    // The expected list is built in ascending order, the same order the scan below produces, so
    // the two vectors can be compared directly.
    range(100, 102), range(200, 208), range(226, 226), range(300, 305), range(307, 308), range(400, 417);
    range(421, 424), range(426, 426), range(428, 429), range(431, 431), range(451, 451), range(500, 508);
    range(510, 511);
    std::vector<int> got;
    // Scanning every code from 0 to 1023 catches any extra phrase as well as any missing one.
    for (int c = 0; c < 1024; c++) {
        if (http_std_status_to_string(c) != nullptr) {
            got.push_back(c);
        }
    }
    // 3+9+1+6+2+18 from the first line, 4+1+2+1+1+9 from the second and 2 from the third gives 59,
    // which checks the expected list itself.
    EXPECT_EQ(59u, expect.size());
    EXPECT_EQ(expect, got);
}

// Matching ignores case ("GZIP"), "x-gzip" maps to GZIP, and the list "br, gzip" yields gzip
// rather than its first item.
TEST(HttpTables, ContentEncodings)
{
    struct {
        const char *value;
        int id;
    } cases[] = {
        {"gzip", HTTP_ENCODING_GZIP},   {"x-gzip", HTTP_ENCODING_GZIP},   {"GZIP", HTTP_ENCODING_GZIP},
        {"deflate", HTTP_ENCODING_DEFLATE}, {"x-bzip2", HTTP_ENCODING_BZIP2}, {"br", HTTP_ENCODING_BR},
        {"br, gzip", HTTP_ENCODING_GZIP}, {"identity", HTTP_ENCODING_NONE}, {"", HTTP_ENCODING_NONE},
        {nullptr, HTTP_ENCODING_NONE},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.id, http_content_encoding_str2int(c.value)) << (c.value ? c.value : "(null)");
    }
    EXPECT_STREQ("x-bzip2", http_content_encoding_int2str(HTTP_ENCODING_X_BZIP2));
    EXPECT_STREQ("br", http_content_encoding_int2str(HTTP_ENCODING_BR));
    // An id without a name gives an empty string, not nullptr as the method and status tables do.
    EXPECT_STREQ("", http_content_encoding_int2str(8));
}

TEST(HttpFieldName, LookupSpellingCompareCopy)
{
    EXPECT_EQ(HTTP_CONT_LENGTH, http_std_field_lookup("content-length", 14));
    EXPECT_EQ(HTTP_HOST, http_std_field_lookup("HOST", 4));
    EXPECT_EQ(HTTP_UNKNOWN_FIELD, http_std_field_lookup("Host2", 5));
    // The length is passed explicitly and must cover the whole name, so a prefix or a longer name
    // is unknown.
    EXPECT_EQ(HTTP_UNKNOWN_FIELD, http_std_field_lookup("Hos", 3)); // the whole name must match
    EXPECT_EQ(HTTP_LAST_MODIFIED, http_std_field_lookup("last-modified", 13));
    EXPECT_EQ(HTTP_UNKNOWN_FIELD, http_std_field_lookup("", 0));
    // Every standard name finds its id whatever the case of any letter.
    for (int id = 1; id < HTTP_STD_FIELD_MAX; id++) {
        struct http_field_name n = {id, nullptr};
        // The canonical spelling comes from the id, so this also checks that every id has a
        // spelling.
        std::string upper = http_field_name_to_string(&n), lower = upper;
        for (size_t i = 0; i < upper.size(); i++) {
            upper[i] = (char)toupper((unsigned char)upper[i]);
            lower[i] = (char)tolower((unsigned char)lower[i]);
        }
        EXPECT_EQ(id, http_std_field_lookup(upper.c_str(), upper.size())) << upper;
        EXPECT_EQ(id, http_std_field_lookup(lower.c_str(), lower.size())) << lower;
    }

    // With a non-zero id, the text in the struct is ignored for spelling and comparison.
    struct http_field_name std_name = {HTTP_CONT_LENGTH, "ignored"};
    EXPECT_STREQ("Content-Length", http_field_name_to_string(&std_name));
    struct http_field_name custom = {0, "X-Custom"};
    EXPECT_STREQ("X-Custom", http_field_name_to_string(&custom));

    struct http_field_name other_std = {HTTP_CONT_LENGTH, "other text"};
    EXPECT_EQ(0, http_field_name_compare(&std_name, &other_std));
    struct http_field_name host = {HTTP_HOST, nullptr};
    // Different standard ids order as the test expects, with Host before Content-Length.
    EXPECT_LT(http_field_name_compare(&host, &std_name), 0);
    struct http_field_name custom_lower = {0, "x-custom"};
    // Custom names compare without regard to case, which the field list in HttpHalf relies on.
    EXPECT_EQ(0, http_field_name_compare(&custom, &custom_lower));
    struct http_field_name custom_other = {0, "X-Other"};
    EXPECT_NE(0, http_field_name_compare(&custom, &custom_other));

    struct http_field_name *copy = http_field_name_duplicate(&custom);
    ASSERT_NE(nullptr, copy);
    // The copy owns its own text, so it outlives the original's buffer and is released with
    // http_field_name_destory.
    EXPECT_NE(custom.field_name, copy->field_name);
    EXPECT_EQ(0, http_field_name_compare(copy, &custom));
    http_field_name_destory(copy);
    copy = http_field_name_duplicate(&std_name); // a standard name carries no text of its own
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(nullptr, copy->field_name);
    http_field_name_destory(copy);
}

// Three business plugins that record what they see. The first one hides
// REQ_HDR from the others and detaches at RESP_HDR.
std::vector<std::string> g_seen;
// Global so that plugin 0's data callback can detach itself through the context that is
// dispatching it.
struct http_frame_session_ctx *g_ctx;
// Each begin stores the address of its own token in pme, and the data and end callbacks check that
// it comes back unchanged for that plugin.
int g_pme_token[3];

template <int I> void test_begin(struct vrx_stream *, struct vrx_http_session *, unsigned, void **pme)
{
    *pme = &g_pme_token[I];
    g_seen.push_back("begin:" + std::to_string(I));
}

template <int I>
int test_data(struct vrx_stream *, struct vrx_http_session *, int event, const unsigned char *, size_t, unsigned,
              void **pme)
{
    EXPECT_EQ(&g_pme_token[I], *pme);
    g_seen.push_back("event:" + std::to_string(I) + ":" + std::to_string(event));
    // The detach happens inside plugin 0's callback, so plugin 0 receives the RESP_HDR event
    // itself and only later events skip it.
    if (I == 0 && event == HTTP_EVENT_RESP_HDR) {
        http_frame_currect_plugin_detach(g_ctx);
    }
    // A result of -1 from plugin 0 on REQ_HDR stops that event from reaching the plugins after it.
    return I == 0 && event == HTTP_EVENT_REQ_HDR ? -1 : 0;
}

template <int I> void test_end(struct vrx_stream *, struct vrx_http_session *, unsigned, void **pme)
{
    EXPECT_EQ(&g_pme_token[I], *pme);
    g_seen.push_back("end:" + std::to_string(I));
}

// The fields in order are name, type, five unused hooks, then session begin, data and end.
struct vrx_plugin g_plugins[3] = {
    {"model_a", VRX_PLUGIN_TYPE_BUSINESS, nullptr, nullptr, nullptr, nullptr, nullptr, test_begin<0>, test_data<0>,
     test_end<0>},
    {"model_b", VRX_PLUGIN_TYPE_BUSINESS, nullptr, nullptr, nullptr, nullptr, nullptr, test_begin<1>, test_data<1>,
     test_end<1>},
    // No session data callback: begin and end only.
    {"model_c", VRX_PLUGIN_TYPE_BUSINESS, nullptr, nullptr, nullptr, nullptr, nullptr, test_begin<2>, nullptr,
     test_end<2>},
};

// Runs before main, so all three plugins are registered before any frame is allocated; the begin
// order in the expectations follows this registration order.
__attribute__((constructor)) void register_model_plugins()
{
    for (auto &p : g_plugins) {
        vrx_plugin_register(&p);
    }
}

TEST(HttpFrame, OrderHidingDetachAndEnd)
{
    g_ctx = http_frame_alloc();
    ASSERT_NE(nullptr, g_ctx);
    // The plugins never read the session or stream, so a zeroed session and null streams are
    // enough.
    struct vrx_http_session session = {};
    http_frame_raise_session_begin(g_ctx, nullptr, &session, 0);
    http_frame_raise_event(g_ctx, nullptr, &session, HTTP_EVENT_REQ_HDR, nullptr, 0, 0);
    http_frame_raise_event(g_ctx, nullptr, &session, HTTP_EVENT_REQ_END, nullptr, 0, 0);
    http_frame_raise_event(g_ctx, nullptr, &session, HTTP_EVENT_RESP_HDR, nullptr, 0, 0);
    http_frame_raise_event(g_ctx, nullptr, &session, HTTP_EVENT_RESP_END, nullptr, 0, 0);
    EXPECT_EQ(nullptr, http_frame_current_plugin_status(g_ctx)); // only set while a callback runs
    EXPECT_EQ(0, http_frame_currect_plugin_preempt(g_ctx));
    http_frame_raise_session_end(g_ctx, nullptr, &session, 0);
    // The numbers in the expected strings are the four event constants, in the order the test
    // raises them. Plugin 2 has no data callback, so it appears only in begin and end.
    std::vector<std::string> expect = {
        "begin:0",     "begin:1",    "begin:2",                      //
        "event:0:1",                                                  // hidden from plugin 1 by -1
        "event:0:16",  "event:1:16",                                  // the next event reaches both
        "event:0:32",  "event:1:32",                                  // plugin 0 detaches here
        "event:1:512",                                                //
        "end:0",       "end:1",      "end:2",                        // detached plugins still end
    };
    EXPECT_EQ(expect, g_seen);
}

} // namespace
