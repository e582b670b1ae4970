// Business resources read from a profile in a scratch working directory, the
// way the engine reads "./conf/vrx/vrx.conf" from its own.
#include "vrx_business_resource.h"

#include <arpa/inet.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../src/vrx_business_resource_internal.h"
#include "nork.h"
#include "vexo_log.h"

namespace fs = std::filesystem;

namespace {

constexpr const char *kProfile = "./conf/vrx/vrx.conf";

void write_file(const std::string &path, const std::string &text)
{
    fs::path parent = fs::path(path).parent_path();
    if (!parent.empty())
        fs::create_directories(parent);
    std::ofstream(path, std::ios::binary) << text;
}

// Runs each test in a fresh working directory so that relative paths (the
// profile, the rule files, "./torvi_files") land in it.
class ResourceTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        old_cwd_ = fs::current_path();
        char tmpl[] = "/tmp/vrx-resources-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::current_path(dir_);
        Vexo_set_verbose(1);
    }

    void TearDown() override
    {
        vrx_bussiness_resouce_destroy();
        fs::current_path(old_cwd_);
        fs::remove_all(dir_);
    }

    // Starts capturing what the resources log (echoed to stderr).
    void capture() { testing::internal::CaptureStderr(); }
    std::string captured() { return testing::internal::GetCapturedStderr(); }

    fs::path old_cwd_, dir_;
};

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
    for (int i = 0; i < 20; i++) {
        int port = nork_redis_port_choose("7000-7010");
        EXPECT_GE(port, 7000);
        EXPECT_LT(port, 7010);
    }
}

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
        if (c.id == dft) {
            EXPECT_NE(log.find("vrx use default device id        : DFT2201925000001\n"), std::string::npos);
        }
        free(id);
    }
}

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
        write_file("accept.conf", c.tags != nullptr ? std::string("[nork]\nACCEPT_TAGS = ") + c.tags + "\n" : "");
        capture();
        char *dc = create_data_center(kProfile, nullptr);
        std::string log = captured();
        if (c.data_center == nullptr) {
            EXPECT_EQ(dc, nullptr);
        } else {
            EXPECT_STREQ(dc, c.data_center);
        }
        if (c.message != nullptr) {
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
        }
        free(dc);
    }
}

TEST_F(ResourceTest, KafkaLoggerNeedsBrokersEvenWhenDisabled)
{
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
    EXPECT_EQ(kl->enable, 0);
    EXPECT_STREQ(kl->topic_name, "POLICY-EVENT-LOG");
    EXPECT_NE(log.find("vrx kafka logger     : DISABLE\n"), std::string::npos) << log;
    EXPECT_NE(log.find("vrx kafka brokerlist : 127.0.0.1:9092\n"), std::string::npos) << log;
    vrx_kafka_logger_destroy(kl);

    write_file(kProfile, "[kafka]\nNIC_NAME = no-such-nic0\nKAFKA_BROKERLIST = 127.0.0.1:9092\n");
    capture();
    EXPECT_EQ(create_kafka_logger(kProfile, nullptr), nullptr);
    log = captured();
    EXPECT_NE(log.find("vrx kafka init failed, error to create kafka logger.\n"), std::string::npos) << log;
}

} // namespace
