// Attribute scans against the real shared rule instance, built by the
// business resources from a profile and a JSON rule file in a scratch
// working directory.
#include "vrx_attribute_scan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "nork.h"
#include "vexo_log.h"
#include "vrx_business_resource.h"
#include "vrx_cmsg.h"
#include "vrx_test_support.h"

namespace fs = std::filesystem;
using vrx_test_support::write_file;

namespace {

// Each line gives a table name and its kind. The category table is integer-valued and declared
// conjoined with ZTQ_FIELD_HTTP_HOST, and the category scans below are given the host table's id.
constexpr const char *kTableInfo = "ZTQ_COMPILE                         compile\n"
                                   "ZTQ_SECURITY_SOURCE_ASN             string\n"
                                   "ZTQ_SECURITY_DESTINATION_ASN        string\n"
                                   "ZTQ_SECURITY_SOURCE_LOCATION        string\n"
                                   "ZTQ_SECURITY_DESTINATION_LOCATION   string\n"
                                   "ZTQ_OBJ_SUBSCRIBER_ID               string\n"
                                   "ZTQ_FIELD_HTTP_HOST                 string\n"
                                   "ZTQ_FIELD_HTTP_HOST_CATEGORY        integer  conjoin=ZTQ_FIELD_HTTP_HOST\n";

// 2048 bytes: the longest subscriber id that TextsAreBoundedAndTerminated shows being kept whole
// and matched (rule 209).
const std::string kLongSubId(2048, 'L');

// Each compile row is the rule id, ten times the id, 16, and then fixed fields. For example, 201
// gives "201\t2010\t16\t1\t1\t\t\t1", which the scans report as service_id 2010 and action 16.
// Tabs are written as \\t, so the JSON holds \t escapes that its parser turns into tabs. Item
// numbers run on from 1 across the string rows and the category rows.
std::string rules_json()
{
    struct {
        int id;
        const char *table;
        const char *pattern;
    } strings[] = {
        {201, "ZTQ_OBJ_SUBSCRIBER_ID", "sub-src"},
        {202, "ZTQ_OBJ_SUBSCRIBER_ID", "sub-dst"},
        {203, "ZTQ_SECURITY_DESTINATION_LOCATION", "United States.."},
        {204, "ZTQ_SECURITY_SOURCE_LOCATION", "China.Beijing."},
        {205, "ZTQ_SECURITY_DESTINATION_ASN", "AS15169"},
        {206, "ZTQ_SECURITY_SOURCE_ASN", "AS4134"},
        {209, "ZTQ_OBJ_SUBSCRIBER_ID", kLongSubId.c_str()},
    };
    struct {
        int id;
        int category;
    } categories[] = {{207, 7}, {208, 9}, {210, 11}, {211, 0}};
    std::string compile, tables;
    int item = 1;
    auto rule = [&](int id) {
        compile += std::string(compile.empty() ? "" : ",") + "\"" + std::to_string(id) + "\\t" +
                   std::to_string(id * 10) + "\\t16\\t1\\t1\\t\\t\\t1\"";
    };
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto &s : strings) {
        rule(s.id);
        rows.emplace_back(s.table, std::to_string(item++) + "\\t" + std::to_string(s.id) + "\\t1\\texact\\t0\\t\\t" +
                                       s.pattern + "\\t1");
    }
    for (const auto &c : categories) {
        rule(c.id);
        rows.emplace_back("ZTQ_FIELD_HTTP_HOST_CATEGORY", std::to_string(item++) + "\\t" + std::to_string(c.id) +
                                                              "\\t1\\t" + std::to_string(c.category) + "\\t" +
                                                              std::to_string(c.category) + "\\t1");
    }
    // Every table is listed, even one with no rows such as ZTQ_FIELD_HTTP_HOST, which gets an
    // empty array. Each entry begins with a comma because the compile table is always written
    // first.
    for (const char *table : {"ZTQ_SECURITY_SOURCE_ASN", "ZTQ_SECURITY_DESTINATION_ASN", "ZTQ_SECURITY_SOURCE_LOCATION",
                              "ZTQ_SECURITY_DESTINATION_LOCATION", "ZTQ_OBJ_SUBSCRIBER_ID", "ZTQ_FIELD_HTTP_HOST",
                              "ZTQ_FIELD_HTTP_HOST_CATEGORY"}) {
        std::string list;
        for (const auto &[t, row] : rows)
            if (t == table)
                list += std::string(list.empty() ? "" : ",") + "\"" + row + "\"";
        tables += std::string(",\"") + table + "\":[" + list + "]";
    }
    return "{\"tables\":{\"ZTQ_COMPILE\":[" + compile + "]" + tables + "}}";
}

// Owns one control message and destroys it at scope exit. An ASSERT failure inside text or raw
// returns only from that helper, not from the test. Value sizes are cast to 16 bits.
struct cmsg_owner {
    struct vrx_cmsg *m = vrx_cmsg_init();
    ~cmsg_owner() { vrx_cmsg_destroy(m); }
    void text(uint16_t type, const std::string &value)
    {
        ASSERT_EQ(vrx_cmsg_set(m, type, value.data(), static_cast<uint16_t>(value.size())), 0);
    }
    void raw(uint16_t type, const void *value, size_t size)
    {
        ASSERT_EQ(vrx_cmsg_set(m, type, value, static_cast<uint16_t>(size)), 0);
    }
};

// Reads config_id from count results starting at index from. The caller keeps from + count within
// the array.
std::vector<int> ids(const Nork_rule_t *result, int from, int count)
{
    std::vector<int> out;
    for (int i = from; i < from + count; i++)
        out.push_back(result[i].config_id);
    return out;
}

class AttributeScanTest : public ::testing::Test {
  protected:
    // The config names its files with relative ./ paths, so the working directory is moved into
    // the scratch directory before the files are written and the resources are loaded. The
    // resources are loaded once for the whole suite.
    static void SetUpTestSuite()
    {
        tmp_ = new vrx_test_support::TempDir("vrx-attr-scan");
        old_cwd_ = fs::current_path();
        fs::current_path(tmp_->path());
        Vexo_set_verbose(1);
        write_file("rules/table_info.conf", kTableInfo);
        write_file("rules/static.json", rules_json());
        write_file("conf/vrx/vrx.conf", "[NORK]\nnork_input_mode = 0\ntable_info = ./rules/table_info.conf\n"
                                        "json_cfg_file = ./rules/static.json\nstat_switch = 0\n"
                                        "[kafka]\nenable = 0\nKAFKA_BROKERLIST = 127.0.0.1:9092\n");
        ASSERT_EQ(vrx_bussiness_resouce_init_from("./conf/vrx/vrx.conf", 2, nullptr), 0);
    }
    static void TearDownTestSuite()
    {
        vrx_bussiness_resouce_destroy();
        fs::current_path(old_cwd_);
        delete tmp_;
    }
    // Each scan may fill status_, which starts null for every test. It is released here, so
    // leftover state from one test never reaches the next.
    void TearDown() override { Nork_clean_status(&status_); }

    // The shared static rule instance built by the resource initialisation. host_table registers
    // the host table by name on it to get the id that the category scan needs.
    static Nork_feather_t feather() { return static_cast<Nork_feather_t>(vrx_bussiness_resouce_get(STATIC_NORK)); }
    static int host_table() { return Nork_table_register(feather(), "ZTQ_FIELD_HTTP_HOST"); }

    static vrx_test_support::TempDir *tmp_;
    static fs::path old_cwd_;
    cmsg_owner cmsg_;
    Nork_rule_t result_[VRX_SCAN_RESULT_MAX] = {};
    Nork_scan_status_t status_ = nullptr;
};
vrx_test_support::TempDir *AttributeScanTest::tmp_ = nullptr;
fs::path AttributeScanTest::old_cwd_;

TEST_F(AttributeScanTest, SubscriberIdsBothHitSourceFirst)
{
    cmsg_.text(VRX_CMSG_SRC_SUB_ID, "sub-src");
    cmsg_.text(VRX_CMSG_DST_SUB_ID, "sub-dst");
    // Two hits already held: the scan writes after them.
    int n = vrx_cmsg_scan_subscribe_id(cmsg_.m, result_, 2, &status_, 0, nullptr, "a");
    // Both hits are written from index 2 on, source first. The two slots before them stay
    // untouched.
    ASSERT_EQ(n, 2);
    EXPECT_EQ(ids(result_, 2, 2), (std::vector<int>{201, 202}));
    EXPECT_EQ(result_[2].service_id, 2010);
    EXPECT_EQ(result_[2].action, 16);
}

TEST_F(AttributeScanTest, LocationKeysAndTexts)
{
    cmsg_.text(VRX_CMSG_DST_COUNTRY, "United States");
    cmsg_.text(VRX_CMSG_DST_PROVINCE, "California");
    cmsg_.text(VRX_CMSG_SRC_COUNTRY, "China");
    cmsg_.text(VRX_CMSG_SRC_PROVINCE, "Beijing");
    cmsg_.text(VRX_CMSG_SRC_CITY, "Beijing");
    // Both texts come back as heap strings that the test frees. Each is city, province and country
    // joined by commas, so the destination's missing city leaves a leading comma.
    char *client = nullptr, *server = nullptr;
    // The destination's empty city gives "United States..", scanned first.
    int n = vrx_cmsg_scan_ip_location(cmsg_.m, result_, 0, &status_, 0, nullptr, "a", &client, &server);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(ids(result_, 0, 2), (std::vector<int>{203, 204}));
    ASSERT_NE(client, nullptr);
    ASSERT_NE(server, nullptr);
    EXPECT_STREQ(server, ",California,United States");
    EXPECT_STREQ(client, "Beijing,Beijing,China");
    free(client);
    free(server);
}

TEST_F(AttributeScanTest, AsnDestinationFirstWithTexts)
{
    cmsg_.text(VRX_CMSG_DST_ASN, "AS15169");
    cmsg_.text(VRX_CMSG_DST_ORG, "Google");
    cmsg_.text(VRX_CMSG_SRC_ASN, "AS4134");
    char *client = nullptr, *server = nullptr;
    // Destination is scanned before source. Each ASN text is the number with the organisation in
    // parentheses, and the parentheses stay empty when no organisation was sent.
    int n = vrx_cmsg_scan_ip_asn(cmsg_.m, result_, 0, &status_, 0, nullptr, "a", &client, &server);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(ids(result_, 0, 2), (std::vector<int>{205, 206}));
    EXPECT_STREQ(server, "AS15169(Google)");
    EXPECT_STREQ(client, "AS4134()");
    free(client);
    free(server);
}

TEST_F(AttributeScanTest, AbsentAttributesScanNothing)
{
    char *client = nullptr, *server = nullptr;
    // With no attributes present each scan returns 0 hits, and the text pointers stay null, so
    // nothing has to be freed.
    EXPECT_EQ(vrx_cmsg_scan_subscribe_id(cmsg_.m, result_, 0, &status_, 0, nullptr, "a"), 0);
    EXPECT_EQ(vrx_cmsg_scan_ip_location(cmsg_.m, result_, 0, &status_, 0, nullptr, "a", &client, &server), 0);
    EXPECT_EQ(vrx_cmsg_scan_ip_asn(cmsg_.m, result_, 0, &status_, 0, nullptr, "a", &client, &server), 0);
    EXPECT_EQ(vrx_cmsg_scan_fqdn_cat(cmsg_.m, feather(), host_table(), result_, 0, &status_, 0, nullptr, "a"), 0);
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(server, nullptr);
    // No control message at all: empty values, no scans.
    EXPECT_EQ(vrx_cmsg_scan_subscribe_id(nullptr, result_, 0, &status_, 0, nullptr, "a"), 0);
    EXPECT_EQ(vrx_cmsg_scan_fqdn_cat(nullptr, feather(), host_table(), result_, 0, &status_, 0, nullptr, "a"), 0);
}

TEST_F(AttributeScanTest, CategoryIdsAreBoundedByTheArrayTheyComeWith)
{
    // Rules exist for categories 7, 9, 11 and 0, giving 207, 208, 210 and 211; category 5 has no
    // rule. The scan reads as many ids as the smaller of the count and the array allows. A count
    // of 3 over 4 ids reads 7, 5, 9 and hits 207 and 208. A count of 1 reads only 7.
    const uint32_t cats[] = {7, 5, 9, 11};
    struct {
        const char *name;
        uint32_t count;
        size_t array_ids;
        std::vector<int> hits;
    } cases[] = {
        {"count as sent", 3, 4, {207, 208}},
        // A count larger than the array: only the ids the array holds (id 0,
        // which a rule names, is not read from beyond it).
        {"count beyond the array", 100000, 2, {207}},
        {"count below the array", 1, 4, {207}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cmsg_owner m;
        // The count is sent as four raw bytes in host order.
        m.raw(VRX_CMSG_FQDN_CAT_ID_NUM, &c.count, sizeof(c.count));
        m.raw(VRX_CMSG_FQDN_CAT_ID_VAL, cats, c.array_ids * sizeof(uint32_t));
        Nork_scan_status_t status = nullptr;
        Nork_rule_t result[VRX_SCAN_RESULT_MAX] = {};
        int n = vrx_cmsg_scan_fqdn_cat(m.m, feather(), host_table(), result, 0, &status, 1, nullptr, "a");
        Nork_clean_status(&status);
        EXPECT_EQ(ids(result, 0, n), c.hits);
    }
}

TEST_F(AttributeScanTest, HitsNeverRunPastTheArray)
{
    const uint32_t cats[] = {7, 9, 11};
    const uint32_t count = 3;
    cmsg_.raw(VRX_CMSG_FQDN_CAT_ID_NUM, &count, sizeof(count));
    cmsg_.raw(VRX_CMSG_FQDN_CAT_ID_VAL, cats, sizeof(cats));
    // One slot left: one rule is written, the others wait for room.
    int n = vrx_cmsg_scan_fqdn_cat(cmsg_.m, feather(), host_table(), result_, VRX_SCAN_RESULT_MAX - 1, &status_, 0,
                                   nullptr, "a");
    EXPECT_EQ(n, 1);
    EXPECT_EQ(result_[VRX_SCAN_RESULT_MAX - 1].config_id, 207);
    // A full array (or a hit count past it) gets nothing written at all.
    cmsg_owner sub;
    sub.text(VRX_CMSG_SRC_SUB_ID, "sub-src");
    Nork_rule_t full[VRX_SCAN_RESULT_MAX] = {};
    EXPECT_EQ(vrx_cmsg_scan_subscribe_id(sub.m, full, 40, &status_, 0, nullptr, "a"), 0);
    EXPECT_EQ(vrx_cmsg_scan_subscribe_id(sub.m, full, VRX_SCAN_RESULT_MAX, &status_, 0, nullptr, "a"), 0);
}

TEST_F(AttributeScanTest, TextsAreBoundedAndTerminated)
{
    // A 2048-byte id is kept whole; bytes after a zero byte are not part of
    // the text; an element over the bound is refused and logged, and the
    // other side is still scanned.
    struct {
        const char *name;
        std::string src, dst;
        std::vector<int> hits;
        const char *message;
    } cases[] = {
        {"longest id", kLongSubId, "", {209}, nullptr},
        {"zero byte inside", std::string("sub-src\0junk", 12), "", {201}, nullptr},
        {"over the bound", std::string(3000, 'x'), "sub-dst", {202},
         "fetch src sub id from cmsg failed, ret: -105 addr: a\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cmsg_owner m;
        m.text(VRX_CMSG_SRC_SUB_ID, c.src);
        // An empty destination means the element is not set at all, rather than set to an empty
        // text.
        if (!c.dst.empty())
            m.text(VRX_CMSG_DST_SUB_ID, c.dst);
        Nork_scan_status_t status = nullptr;
        Nork_rule_t result[VRX_SCAN_RESULT_MAX] = {};
        testing::internal::CaptureStderr();
        int n = vrx_cmsg_scan_subscribe_id(m.m, result, 0, &status, 0, nullptr, "a");
        std::string log = testing::internal::GetCapturedStderr();
        Nork_clean_status(&status);
        EXPECT_EQ(ids(result, 0, n), c.hits);
        if (c.message != nullptr) {
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
        }
    }
}

} // namespace
