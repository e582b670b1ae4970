// Business resources read from a profile in a scratch working directory, the
// way the engine reads "./conf/vrx/vrx.conf" from its own.
#include "vrx_business_resource.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "vrx_business_resource_internal.h"
#include "kafka_mock.h"
#include "nork.h"
#include "vexo_log.h"
#include "vrx_test_support.h"

namespace fs = std::filesystem;

namespace {

// Relative on purpose: SetUp changes into a scratch directory, so this resolves there, and the
// same text appears in the log messages the tests expect.
constexpr const char *kProfile = "./conf/vrx/vrx.conf";

void write_file(const std::string &path, const std::string &text)
{
    // Parents are created so nested paths such as "./conf/vrx/vrx.conf" or "rules/static.json" can
    // be written in an empty directory.
    fs::path parent = fs::path(path).parent_path();
    if (!parent.empty())
        fs::create_directories(parent);
    // The temporary stream truncates any earlier content and is closed at the end of this
    // statement, so the file is complete before the code under test reads it.
    std::ofstream(path, std::ios::binary) << text;
}

// Runs each test in a fresh working directory so that relative paths (the
// profile, the rule files, "./torvi_files") land in it.
class ResourceTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Saved before the change so TearDown can return to it.
        old_cwd_ = fs::current_path();
        dir_ = tmp_.path();
        fs::current_path(dir_);
        Vexo_set_verbose(1);
    }

    void TearDown() override
    {
        // Drops whatever a start-up step built; a second start-up is refused while resources exist
        // (see EveryResourceIsBuiltAndFound), so without this the next test's init would fail.
        vrx_bussiness_resouce_destroy();
        // Restored here, before the fixture and tmp_ are destroyed, so the scratch directory is no
        // longer the working directory when it goes away.
        fs::current_path(old_cwd_);
    }

    // Starts capturing what the resources log (echoed to stderr).
    void capture() { testing::internal::CaptureStderr(); }
    // Ends the capture begun by capture(), so each call must follow one capture().
    std::string captured() { return testing::internal::GetCapturedStderr(); }

    vrx_test_support::TempDir tmp_{"vrx-resources"};
    fs::path old_cwd_, dir_;
};

// Accepts "N" or "A-B" with both ends between 1 and 65535 and A <= B, with no spaces, sign or
// extra characters; anything else gives -1. A range picks from [A, B), so "1-2" can only give 1,
// while equal ends such as "7000-7000" give that port.
TEST(RedisPortRange, SingleEqualAndRangedPorts)
{
    struct {
        const char *text;
        int port;
    } cases[] = {
        {"6379", 6379},  {"7000-7000", 7000}, {"1-2", 1},     {"", -1},      {"redis", -1},   {"7010-7000", -1},
        {"0", -1},       {"65536", -1},       {"6379x", -1},  {"-6379", -1}, {"7000-", -1},   {"7000-7001-7002", -1},
        {" 6379", -1},   {"7000 - 7010", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(nork_redis_port_choose(c.text), c.port) << c.text;
    // Repeated because a range choice can differ between calls; every pick must stay in [7000,
    // 7010).
    for (int i = 0; i < 20; i++) {
        int port = nork_redis_port_choose("7000-7010");
        EXPECT_GE(port, 7000);
        EXPECT_LT(port, 7010);
    }
}

// create_device_id takes device_id_filepath from [kafka], parses that file as JSON and uses its
// "sn" text. A missing key, missing file, non-JSON text or non-text "sn" logs its own reason and
// falls back to the default id, so a non-null string comes back in every case here.
TEST_F(ResourceTest, DeviceIdFromFileOrDefault)
{
    const std::string dft = "DFT2201925000001";
    struct {
        const char *name;
        std::string kafka_section; // lines of [kafka]
        const char *device_file;   // written to ./device.json when not null
        std::string id;
        std::string message;
    } cases[] = {
        {"serial", "device_id_filepath = ./device.json\n", R"({"sn":"X1","model":"g5"})", "X1",
         "vrx device id        : X1\n"},
        {"no key", "", nullptr, dft,
         "Invalid device parameter: device_id_filepath not existed in profile ./conf/vrx/vrx.conf section kafka.\n"},
        {"no file", "device_id_filepath = ./device.json\n", nullptr, dft,
         "Invalid device parameter: device sn file not existed.\n"},
        {"not json", "device_id_filepath = ./device.json\n", "sn=X1", dft,
         "Invalid device parameter: ./device.json invalid json format\n"},
        {"sn not text", "device_id_filepath = ./device.json\n", R"({"sn":42})", dft,
         "Invalid device parameter: ./device.json invalid json format\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Removed first so a file left by an earlier case cannot satisfy the "no file" case.
        fs::remove("device.json");
        write_file(kProfile, "[kafka]\n" + c.kafka_section);
        if (c.device_file != nullptr)
            write_file("device.json", c.device_file);
        capture();
        char *id = create_device_id(kProfile, nullptr);
        std::string log = captured();
        ASSERT_NE(id, nullptr);
        EXPECT_EQ(id, c.id);
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        // Each fallback also logs the default id it used.
        if (c.id == dft) {
            EXPECT_NE(log.find("vrx use default device id        : DFT2201925000001\n"), std::string::npos);
        }
        // The returned id is owned by the caller.
        free(id);
    }
}

// The data center comes from the ACCEPT_TAGS line of [nork] in the file named by accept_path in
// [NORK]. Its "tags" array is scanned for entries whose "tag" equals the key (data_center, or
// accept_tag_key when set) and whose "value" is text; the last such entry wins, e.g. dc-east then
// dc-west gives dc-west. Entries lacking "tag" or "value", or with a number as value, are skipped.
TEST_F(ResourceTest, DataCenterIsTheLastMatchingTag)
{
    struct {
        const char *name;
        std::string nork_section; // lines of [NORK]
        const char *tags;         // ACCEPT_TAGS of ./accept.conf when not null
        const char *data_center;  // expected, null for none
        const char *message;
    } cases[] = {
        {"last wins", "accept_path = ./accept.conf\n",
         R"({"tags":[{"tag":"data_center","value":"dc-east"},{"tag":"device_id","value":"d1"},)"
         R"({"tag":"data_center","value":"dc-west"}]})",
         "dc-west", "vrx data center      : dc-west\n"},
        {"incomplete entries skipped", "accept_path = ./accept.conf\n",
         R"({"tags":[{"tag":"data_center","value":"dc1"},{"tag":"data_center"},{"value":"x"},)"
         R"({"tag":"data_center","value":7}]})",
         "dc1", nullptr},
        {"other key", "accept_path = ./accept.conf\naccept_tag_key = region\n",
         R"({"tags":[{"tag":"data_center","value":"dc1"},{"tag":"region","value":"north"}]})", "north", nullptr},
        {"no match", "accept_path = ./accept.conf\n", R"({"tags":[{"tag":"device_id","value":"d1"}]})", nullptr,
         nullptr},
        {"no accept path", "", R"({"tags":[{"tag":"data_center","value":"dc1"}]})", nullptr, nullptr},
        {"no tags in file", "accept_path = ./accept.conf\n", nullptr, nullptr, nullptr},
        {"no tags array", "accept_path = ./accept.conf\n", R"({"tag":"data_center","value":"dc1"})", nullptr,
         "Invalid tags parameter: {\"tag\":\"data_center\",\"value\":\"dc1\"} invalid json format\n"},
        {"not json", "accept_path = ./accept.conf\n", "{tags", nullptr,
         "Invalid tags parameter: {tags invalid json format\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(kProfile, "[NORK]\n" + c.nork_section);
        // Always rewritten, empty when no tags are given, so the "no tags in file" case sees a
        // file without ACCEPT_TAGS rather than the previous case's file.
        write_file("accept.conf", c.tags != nullptr ? std::string("[nork]\nACCEPT_TAGS = ") + c.tags + "\n" : "");
        capture();
        char *dc = create_data_center(kProfile, nullptr);
        std::string log = captured();
        // A null expectation means no data center was produced.
        if (c.data_center == nullptr) {
            EXPECT_EQ(dc, nullptr);
        } else {
            EXPECT_STREQ(dc, c.data_center);
        }
        if (c.message != nullptr) {
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
        }
        // free is also reached with null, which is a no-op.
        free(dc);
    }
}

TEST_F(ResourceTest, KafkaLoggerNeedsBrokersEvenWhenDisabled)
{
    // Brokers are checked before anything else, even with enable = 0.
    write_file(kProfile, "[kafka]\nenable = 0\nNIC_NAME = lo\n");
    capture();
    EXPECT_EQ(create_kafka_logger(kProfile, nullptr), nullptr);
    std::string log = captured();
    EXPECT_NE(log.find("vrx kafka init failed, no brokerlist in profile ./conf/vrx/vrx.conf section kafka.\n"),
              std::string::npos)
        << log;

    write_file(kProfile, "[kafka]\nenable = 0\nKAFKA_BROKERLIST = 127.0.0.1:9092\n");
    capture();
    vrx_kafka_logger_t *kl = create_kafka_logger(kProfile, nullptr);
    log = captured();
    ASSERT_NE(kl, nullptr);
    // A disabled logger is still built, with the default topic set.
    EXPECT_EQ(kl->enable, 0);
    EXPECT_STREQ(kl->topic_name, "POLICY-EVENT-LOG");
    EXPECT_NE(log.find("vrx kafka logger     : DISABLE\n"), std::string::npos) << log;
    EXPECT_NE(log.find("vrx kafka brokerlist : 127.0.0.1:9092\n"), std::string::npos) << log;
    // Released here because this logger is not part of the start-up resources TearDown destroys.
    vrx_kafka_logger_destroy(kl);

    // No enable = 0 this time, and the interface named does not exist; creation then fails with
    // the generic message.
    write_file(kProfile, "[kafka]\nNIC_NAME = no-such-nic0\nKAFKA_BROKERLIST = 127.0.0.1:9092\n");
    capture();
    EXPECT_EQ(create_kafka_logger(kProfile, nullptr), nullptr);
    log = captured();
    EXPECT_NE(log.find("vrx kafka init failed, error to create kafka logger.\n"), std::string::npos) << log;
}

// ---- the whole start-up step ---------------------------------------------

using profile_t = std::map<std::string, std::map<std::string, std::string>>;

// Sections and keys come out in std::map order, each key as "key = value" under its "[section]"
// line.
std::string profile_text(const profile_t &p)
{
    std::string out;
    for (const auto &[section, keys] : p) {
        out += "[" + section + "]\n";
        for (const auto &[k, v] : keys)
            out += k + " = " + v + "\n";
    }
    return out;
}

// The five address-attribute tables, each with one rule that an exact value
// hits, so that a scan through each registered id shows which table it is.
constexpr const char *kTableInfo = "# name                            kind\n"
                                   "ZTQ_COMPILE                         compile\n"
                                   "ZTQ_SECURITY_SOURCE_ASN             string\n"
                                   "ZTQ_SECURITY_DESTINATION_ASN        string\n"
                                   "ZTQ_SECURITY_SOURCE_LOCATION        string\n"
                                   "ZTQ_SECURITY_DESTINATION_LOCATION   string\n"
                                   "ZTQ_OBJ_SUBSCRIBER_ID               string\n";

struct table_probe {
    TABLE_TYPE type;
    int charset;
    const char *value;
    int rule_id;
};
// Each probe value is the exact pattern of the single rule in its table, with a distinct rule id;
// the location tables are scanned as GBK, the others as UTF-8.
constexpr table_probe kProbes[] = {
    {TABLE_SECURITY_SOURCE_ASN, NORK_CHARSET_UTF8, "AS4134", 101},
    {TABLE_SECURITY_DESTINATION_ASN, NORK_CHARSET_UTF8, "AS15169", 102},
    {TABLE_SECURITY_SOURCE_LOCATION, NORK_CHARSET_GBK, "China.Beijing.", 103},
    {TABLE_SECURITY_DESTINATION_LOCATION, NORK_CHARSET_GBK, "United States.Mountain View.", 104},
    {TABLE_OBJ_SUBSCRIBER_ID, NORK_CHARSET_UTF8, "sub-42", 105},
};
// Paired with kProbes by index in rules_json, so both arrays must stay in the same order.
constexpr const char *kProbeTables[] = {"ZTQ_SECURITY_SOURCE_ASN", "ZTQ_SECURITY_DESTINATION_ASN",
                                        "ZTQ_SECURITY_SOURCE_LOCATION", "ZTQ_SECURITY_DESTINATION_LOCATION",
                                        "ZTQ_OBJ_SUBSCRIBER_ID"};

// For i = 0 this yields the compile row "101\t0\t16\t1\t1\t\t\t1" and
// "ZTQ_SECURITY_SOURCE_ASN":["1\t101\t1\texact\t0\t\tAS4134\t1"]; the item id is i + 1 and the
// rule id ties the string row to its compile row. The "\\t" in the C++ text becomes the JSON
// escape for a tab.
std::string rules_json()
{
    // Compile row: id, service, action, do_log, groups, tags, user region, valid.
    // String row: item, rule, group, match, nocase, district, pattern, valid.
    std::string compile, tables;
    for (size_t i = 0; i < std::size(kProbes); i++) {
        std::string id = std::to_string(kProbes[i].rule_id);
        // A comma only before the second and later compile rows.
        compile += std::string(i ? "," : "") + "\"" + id + "\\t0\\t16\\t1\\t1\\t\\t\\t1\"";
        tables += std::string(",\"") + kProbeTables[i] + "\":[\"" + std::to_string(i + 1) + "\\t" + id +
                  "\\t1\\texact\\t0\\t\\t" + kProbes[i].value + "\\t1\"]";
    }
    return "{\"tables\":{\"ZTQ_COMPILE\":[" + compile + "]" + tables + "}}";
}

// Every file the start-up step needs is written in SetUp; a test edits profile_ and then calls
// init(), which writes the profile and runs the start-up step.
class StartupTest : public ResourceTest {
  protected:
    void SetUp() override
    {
        ResourceTest::SetUp();
        write_file("rules/table_info.conf", kTableInfo);
        write_file("rules/static.json", rules_json());
        write_file("device.json", R"({"sn":"X1"})");
        write_file("accept.conf", "[nork]\nACCEPT_TAGS = {\"tags\":[{\"tag\":\"data_center\",\"value\":\"dc-1\"}]}\n");
        // Mode 0 loads rules from json_cfg_file; the failure cases show mode 1 needs a redis
        // server and port range, and mode 2 needs full and incremental directories.
        profile_ = {
            {"NORK",
             {{"nork_input_mode", "0"},
              {"table_info", "./rules/table_info.conf"},
              {"json_cfg_file", "./rules/static.json"},
              {"stat_file", "./nork_static.status"},
              {"effect_interval_s", "1"}}},
            {"kafka",
             {{"enable", "0"},
              {"NIC_NAME", "lo"},
              {"KAFKA_BROKERLIST", "127.0.0.1:9092"},
              {"device_id_filepath", "./device.json"}}},
        };
    }

    int init()
    {
        write_file(kProfile, profile_text(profile_));
        return vrx_bussiness_resouce_init_from(kProfile, 2, nullptr);
    }

    profile_t profile_;
};

TEST_F(StartupTest, EveryResourceIsBuiltAndFound)
{
    vrx_test::MockKafka mock;
    ASSERT_TRUE(mock.ok());
    // The logger is enabled and pointed at the mock broker so a sent record can be read back.
    profile_["kafka"]["enable"] = "1";
    profile_["kafka"]["KAFKA_BROKERLIST"] = mock.bootstraps();
    profile_["NORK"]["accept_path"] = "./accept.conf";
    capture();
    int rc = init();
    std::string log = captured();
    ASSERT_EQ(rc, 0) << log;
    EXPECT_NE(log.find("vrx accept tags\t  : {\"tags\":[{\"tag\":\"data_center\",\"value\":\"dc-1\"}]}\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("vrx kafka logger     : ENABLE\n"), std::string::npos) << log;
    EXPECT_NE(log.find("vrx kafka topic      : POLICY-EVENT-LOG\n"), std::string::npos) << log;

    auto nork = static_cast<Nork_feather_t>(vrx_bussiness_resouce_get(STATIC_NORK));
    ASSERT_NE(nork, nullptr);
    // Each table's only rule has its own id, so exactly one hit carrying the probe's rule id
    // proves the registered table id belongs to that table type.
    for (const auto &p : kProbes) {
        SCOPED_TRACE(p.value);
        int table = vrx_bussiness_tableid_get(p.type);
        ASSERT_GE(table, 0);
        Nork_rule_t hits[16];
        Nork_scan_status_t status = nullptr;
        int n = Nork_full_scan_string(nork, table, p.charset, p.value, static_cast<int>(strlen(p.value)), hits, 16,
                                      &status, 0);
        // Cleaned before the assertions so a failed ASSERT does not skip the release.
        Nork_clean_status(&status);
        ASSERT_EQ(n, 1);
        EXPECT_EQ(hits[0].config_id, p.rule_id);
    }
    // Out-of-range table types give -1.
    EXPECT_EQ(vrx_bussiness_tableid_get(TABLE_TYPE_MAX), -1);

    EXPECT_STREQ(static_cast<const char *>(vrx_bussiness_resouce_get(DEVICE_ID)), "X1");
    EXPECT_STREQ(static_cast<const char *>(vrx_bussiness_resouce_get(DATA_CENTER)), "dc-1");
    // A type value with no resource behind it gives null.
    EXPECT_EQ(vrx_bussiness_resouce_get(static_cast<RESOURCE_TYPE>(4)), nullptr);

    auto *kl = static_cast<vrx_kafka_logger_t *>(vrx_bussiness_resouce_get(KAFKA_LOGGER));
    ASSERT_NE(kl, nullptr);
    const std::string record = R"({"common_device_id":"X1"})";
    EXPECT_EQ(vrx_kafka_logger_send(kl, record.data(), static_cast<int>(record.size())), 0);
    // The record reaches the broker byte for byte, on the topic the logger was built with.
    EXPECT_EQ(mock.consume(1), std::vector<std::string>{record});

    // Built once: a second start-up step is refused and changes nothing.
    EXPECT_EQ(init(), -1);
    EXPECT_EQ(vrx_bussiness_resouce_get(STATIC_NORK), nork);
}

TEST_F(StartupTest, FailuresNameTheirCauseAndLeaveNothing)
{
    // Each case changes one thing in an otherwise valid profile; every failure must return -1, log
    // its cause and leave no resource or table id behind.
    struct {
        const char *name;
        std::map<std::string, std::map<std::string, std::string>> set; // value "-" removes the key
        const char *message;
    } cases[] = {
        {"redis without server", {{"NORK", {{"nork_input_mode", "1"}}}},
         "Invalid nork_redis_server, NORK init failed.\n"},
        {"redis bad ports",
         {{"NORK", {{"nork_input_mode", "1"}, {"nork_redis_server", "127.0.0.1"}, {"nork_redis_port_range", "7010-7000"}}}},
         "Invalid redis port range 7010-7000, NORK init failed.\n"},
        {"directories without full", {{"NORK", {{"nork_input_mode", "2"}, {"inc_cfg_dir", "./inc"}}}},
         "Invalid ful_cfg_dir, NORK init failed.\n"},
        {"directories without inc", {{"NORK", {{"nork_input_mode", "2"}, {"full_cfg_dir", "./full"}}}},
         "Invalid inc_cfg_dir, NORK init failed.\n"},
        {"json without file", {{"NORK", {{"json_cfg_file", "-"}}}}, "Invalid json_cfg_file, NORK init failed.\n"},
        {"unknown mode", {{"NORK", {{"nork_input_mode", "3"}}}}, "Invalid NORK Input Mode: 3.\n"},
        {"rule file missing", {{"NORK", {{"json_cfg_file", "./rules/none.json"}}}},
         "create_nork_feather NORK init failed.\n"},
        {"table info missing", {{"NORK", {{"table_info", "./rules/none.conf"}}}},
         "create_nork_feather NORK init failed.\n"},
        {"no brokers while disabled", {{"kafka", {{"KAFKA_BROKERLIST", "-"}}}},
         "vrx kafka init failed, no brokerlist in profile ./conf/vrx/vrx.conf section kafka.\n"},
        {"table not declared", {{"NORK", {{"table_info", "./rules/four_tables.conf"}}}},
         "Nork table ZTQ_OBJ_SUBSCRIBER_ID register failed.\n"},
    };
    std::string four(kTableInfo);
    // erase(pos) cuts from the subscriber line to the end; that line is last, so the other four
    // tables stay declared.
    four.erase(four.find("ZTQ_OBJ_SUBSCRIBER_ID"));
    write_file("rules/four_tables.conf", four);
    // Restored before each case so edits do not build up across cases.
    const profile_t base = profile_;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        profile_ = base;
        for (const auto &[section, keys] : c.set)
            for (const auto &[k, v] : keys) {
                if (v == "-")
                    profile_[section].erase(k);
                else
                    profile_[section][k] = v;
            }
        capture();
        int rc = init();
        std::string log = captured();
        EXPECT_EQ(rc, -1);
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_EQ(vrx_bussiness_resouce_get(STATIC_NORK), nullptr);
        EXPECT_EQ(vrx_bussiness_resouce_get(DEVICE_ID), nullptr);
        EXPECT_EQ(vrx_bussiness_tableid_get(TABLE_SECURITY_SOURCE_ASN), -1);
    }
    // The same profile without the fault starts.
    profile_ = base;
    EXPECT_EQ(init(), 0);
}

// Needs VRX_SOURCE_DIR to point at a tree with conf and resource directories; both are copied into
// the scratch directory and started in mode 1.
TEST_F(ResourceTest, ShippedProfileAndRulesStart)
{
    const char *src = getenv("VRX_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    fs::copy(fs::path(src) / "conf", "conf", fs::copy_options::recursive);
    fs::copy(fs::path(src) / "resource", "resource", fs::copy_options::recursive);
    capture();
    int rc = vrx_bussiness_resouce_init_from(kProfile, 1, nullptr);
    std::string log = captured();
    ASSERT_EQ(rc, 0) << log;
    for (int t = 0; t < TABLE_TYPE_MAX; t++)
        EXPECT_GE(vrx_bussiness_tableid_get(static_cast<TABLE_TYPE>(t)), 0);
    // With the shipped profile the device file gives no id, so the default is used and no data
    // center is found.
    EXPECT_STREQ(static_cast<const char *>(vrx_bussiness_resouce_get(DEVICE_ID)), "DFT2201925000001");
    EXPECT_EQ(vrx_bussiness_resouce_get(DATA_CENTER), nullptr);
}

} // namespace
