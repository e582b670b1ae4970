// kafka_mock_cluster TOPIC: a librdkafka mock cluster of one broker on
// loopback for the end-to-end tests. Prints "bootstraps <brokers>" once the
// topic exists, then every record produced to the topic, one per line
// (records are expected to hold no line break), until SIGTERM or SIGINT.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <csignal>
#include <cstdio>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void __on_signal(int)
{
    g_stop = 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s TOPIC\n", argv[0]);
        return 2;
    }
    std::signal(SIGTERM, __on_signal);
    std::signal(SIGINT, __on_signal);
    char errstr[256];
    rd_kafka_conf_t *conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "2", errstr, sizeof(errstr));
    rd_kafka_t *owner = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof(errstr));
    if (owner == nullptr) {
        fprintf(stderr, "kafka: %s\n", errstr);
        return 1;
    }
    rd_kafka_mock_cluster_t *cluster = rd_kafka_mock_cluster_new(owner, 1);
    if (cluster == nullptr || rd_kafka_mock_topic_create(cluster, argv[1], 1, 1) != RD_KAFKA_RESP_ERR_NO_ERROR) {
        fprintf(stderr, "kafka: no mock cluster\n");
        return 1;
    }
    const char *bootstraps = rd_kafka_mock_cluster_bootstraps(cluster);

    rd_kafka_conf_t *cconf = rd_kafka_conf_new();
    rd_kafka_conf_set(cconf, "bootstrap.servers", bootstraps, errstr, sizeof(errstr));
    rd_kafka_conf_set(cconf, "log_level", "2", errstr, sizeof(errstr));
    rd_kafka_t *consumer = rd_kafka_new(RD_KAFKA_CONSUMER, cconf, errstr, sizeof(errstr));
    if (consumer == nullptr) {
        fprintf(stderr, "kafka: %s\n", errstr);
        return 1;
    }
    rd_kafka_topic_t *topic = rd_kafka_topic_new(consumer, argv[1], nullptr);
    rd_kafka_consume_start(topic, 0, RD_KAFKA_OFFSET_BEGINNING);
    printf("bootstraps %s\n", bootstraps);
    fflush(stdout);
    while (!g_stop) {
        rd_kafka_message_t *m = rd_kafka_consume(topic, 0, 200);
        if (m == nullptr)
            continue;
        if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
            fwrite(m->payload, 1, m->len, stdout);
            fputc('\n', stdout);
            fflush(stdout);
        }
        rd_kafka_message_destroy(m);
    }
    rd_kafka_consume_stop(topic, 0);
    rd_kafka_topic_destroy(topic);
    rd_kafka_destroy(consumer);
    rd_kafka_mock_cluster_destroy(cluster);
    rd_kafka_destroy(owner);
    return 0;
}
