// The Kafka logger against librdkafka's mock cluster (brokers on loopback):
// what vrx_kafka_logger_send queues is read back with a consumer.
#include "vrx_business_resource.h"

#include <arpa/inet.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "vexo_log.h"

namespace {

constexpr const char *kTopic = "POLICY-EVENT-LOG";

class MockKafka {
  public:
    MockKafka()
    {
        char errstr[256];
        rd_kafka_conf_t *conf = rd_kafka_conf_new();
        rd_kafka_conf_set(conf, "log_level", "2", errstr, sizeof(errstr));
        owner_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof(errstr));
        if (owner_ == nullptr)
            return;
        cluster_ = rd_kafka_mock_cluster_new(owner_, 1);
        if (cluster_ != nullptr)
            rd_kafka_mock_topic_create(cluster_, kTopic, 1, 1);
    }
    ~MockKafka()
    {
        if (cluster_ != nullptr)
            rd_kafka_mock_cluster_destroy(cluster_);
        if (owner_ != nullptr)
            rd_kafka_destroy(owner_);
    }
    bool ok() const { return cluster_ != nullptr; }
    const char *bootstraps() const { return rd_kafka_mock_cluster_bootstraps(cluster_); }

    // Reads partition 0 of the topic from the beginning until `want` records
    // arrived or the time is up.
    std::vector<std::string> consume(size_t want, std::chrono::seconds limit = std::chrono::seconds(15)) const
    {
        std::vector<std::string> got;
        char errstr[256];
        rd_kafka_conf_t *conf = rd_kafka_conf_new();
        rd_kafka_conf_set(conf, "bootstrap.servers", bootstraps(), errstr, sizeof(errstr));
        rd_kafka_conf_set(conf, "log_level", "2", errstr, sizeof(errstr));
        rd_kafka_t *consumer = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof(errstr));
        if (consumer == nullptr)
            return got;
        rd_kafka_topic_t *topic = rd_kafka_topic_new(consumer, kTopic, nullptr);
        rd_kafka_consume_start(topic, 0, RD_KAFKA_OFFSET_BEGINNING);
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
            rd_kafka_message_t *m = rd_kafka_consume(topic, 0, 200);
            if (m == nullptr)
                continue;
            if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR)
                got.emplace_back(m->len > 0 ? static_cast<const char *>(m->payload) : "", m->len);
            rd_kafka_message_destroy(m);
        }
        rd_kafka_consume_stop(topic, 0);
        rd_kafka_topic_destroy(topic);
        rd_kafka_destroy(consumer);
        return got;
    }

  private:
    rd_kafka_t *owner_ = nullptr;
    rd_kafka_mock_cluster_t *cluster_ = nullptr;
};

TEST(KafkaLogger, SentRecordsReachTheBroker)
{
    MockKafka mock;
    ASSERT_TRUE(mock.ok());
    vrx_kafka_logger_t *kl = vrx_kafka_logger_create(1, "lo", mock.bootstraps(), kTopic, nullptr);
    ASSERT_NE(kl, nullptr);
    EXPECT_STREQ(kl->local_ip_str, "127.0.0.1");
    EXPECT_EQ(kl->local_ip, htonl(INADDR_LOOPBACK));
    EXPECT_STREQ(kl->topic_name, kTopic);
    EXPECT_STREQ(kl->brokerlist, mock.bootstraps());

    const std::vector<std::string> records = {
        R"({"common_policy_id":1,"common_action":48})",
        std::string("binary\0payload", 14),
        "",
    };
    for (const auto &r : records) {
        std::string buf = r;
        EXPECT_EQ(vrx_kafka_logger_send(kl, buf.data(), static_cast<int>(buf.size())), 0);
        buf.assign(buf.size(), 'X'); // the record was copied: the caller's buffer is free at once
    }
    EXPECT_EQ(vrx_kafka_logger_send(kl, "x", -1), -1);

    std::vector<std::string> got = mock.consume(records.size());
    EXPECT_EQ(got, records);
    vrx_kafka_logger_destroy(kl);
}

TEST(KafkaLogger, DisabledLoggerHasNoHandleAndSendsNothing)
{
    // Neither the interface nor the brokers are looked at.
    vrx_kafka_logger_t *kl = vrx_kafka_logger_create(0, "no-such-nic0", "127.0.0.1:1", kTopic, nullptr);
    ASSERT_NE(kl, nullptr);
    EXPECT_EQ(kl->enable, 0);
    EXPECT_EQ(kl->kafka, nullptr);
    EXPECT_EQ(kl->topic, nullptr);
    EXPECT_EQ(vrx_kafka_logger_send(kl, "record", 6), 0);
    EXPECT_EQ(vrx_kafka_logger_send(nullptr, "record", 6), 0);
    vrx_kafka_logger_destroy(kl);
    vrx_kafka_logger_destroy(nullptr);
}

TEST(KafkaLogger, CreationFailuresAreExplained)
{
    struct {
        const char *nic, *brokers;
        std::vector<std::string> messages;
    } cases[] = {
        {"no-such-nic0", "127.0.0.1:9092", {"Error to get NIC_NAME: no-such-nic0."}},
        {"an-interface-name-too-long-for-the-kernel", "127.0.0.1:9092",
         {"Error to get NIC_NAME: an-interface-name-too-long-for-the-kernel."}},
        {"lo", "", {"Error to add kakfa bokers.", "Error to creat kafka handler with brokerlist: ."}},
    };
    Vexo_set_verbose(1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.nic);
        testing::internal::CaptureStderr();
        vrx_kafka_logger_t *kl = vrx_kafka_logger_create(1, c.nic, c.brokers, kTopic, nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(kl, nullptr);
        for (const auto &m : c.messages)
            EXPECT_NE(err.find(m + "\n"), std::string::npos) << err;
    }
}

} // namespace
