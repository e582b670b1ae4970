// The Kafka logger against librdkafka's mock cluster (brokers on loopback):
// what vrx_kafka_logger_send queues is read back with a consumer.
#include "vrx_business_resource.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kafka_mock.h"
#include "vexo_log.h"

namespace {

using vrx_test::kTopic;
using vrx_test::MockKafka;

// The logger is created enabled on interface "lo" against the mock's brokers, and the fields it
// filled in are checked before anything is sent.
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

    // Three payloads cover JSON text, 14 bytes with an embedded NUL (so the length, not strlen,
    // must be used) and an empty record.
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
    // A negative length is refused with -1 and nothing is queued, so the consumer below still
    // expects exactly three records.
    EXPECT_EQ(vrx_kafka_logger_send(kl, "x", -1), -1);

    // Reading back exactly records.size() messages and comparing the vectors checks content, byte
    // count and order at once.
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
    // Sending through a null logger is accepted as a no-op, as for a disabled one.
    EXPECT_EQ(vrx_kafka_logger_send(nullptr, "record", 6), 0);
    vrx_kafka_logger_destroy(kl);
    // Destroying a null logger must be a no-op.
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
    // Turned on before capturing, since the checks below need the creation errors to reach stderr.
    Vexo_set_verbose(1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.nic);
        testing::internal::CaptureStderr();
        vrx_kafka_logger_t *kl = vrx_kafka_logger_create(1, c.nic, c.brokers, kTopic, nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(kl, nullptr);
        // Each expected line is searched for on its own, so the order of the two messages for the
        // empty broker list is not checked.
        for (const auto &m : c.messages)
            EXPECT_NE(err.find(m + "\n"), std::string::npos) << err;
    }
}

} // namespace
