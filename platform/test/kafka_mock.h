// A librdkafka mock cluster of one broker on loopback, with one topic (the
// policy-event topic unless told otherwise), and a consumer that reads back
// what was produced to it.
#pragma once

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <chrono>
#include <string>
#include <vector>

namespace vrx_test {

inline constexpr const char *kTopic = "POLICY-EVENT-LOG";

class MockKafka {
  public:
    explicit MockKafka(const char *topic = kTopic) : topic_(topic)
    {
        char errstr[256];
        rd_kafka_conf_t *conf = rd_kafka_conf_new();
        rd_kafka_conf_set(conf, "log_level", "2", errstr, sizeof(errstr));
        owner_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof(errstr));
        if (owner_ == nullptr)
            return;
        cluster_ = rd_kafka_mock_cluster_new(owner_, 1);
        if (cluster_ != nullptr)
            rd_kafka_mock_topic_create(cluster_, topic_.c_str(), 1, 1);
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
        rd_kafka_topic_t *topic = rd_kafka_topic_new(consumer, topic_.c_str(), nullptr);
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
    std::string topic_;
    rd_kafka_t *owner_ = nullptr;
    rd_kafka_mock_cluster_t *cluster_ = nullptr;
};

} // namespace vrx_test
