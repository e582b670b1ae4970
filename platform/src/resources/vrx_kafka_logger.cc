// Kafka producer for policy event logs. Records are queued and forgotten: a
// worker never waits for a broker, and the producer handle is shared by all
// workers (librdkafka's handles are thread-safe).
#include "vrx_business_resource.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <librdkafka/rdkafka.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vexo_log.h"

namespace {

// How long destroying a logger waits for records still queued.
constexpr int kDestroyFlushMs = 2000;

// Closes the socket on every return path of __nic_ipv4_address; a negative fd from a failed
// socket() is left alone.
struct fd_closer {
    int fd;
    ~fd_closer()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Looks up the IPv4 address of the named interface with SIOCGIFADDR. It writes the address in
// network byte order to *ip and as dotted text to text, returning 0, or -1 on any failure.
int __nic_ipv4_address(const char *nic_name, uint32_t *ip, char *text, size_t text_size)
{
    // Names of IFNAMSIZ bytes or more are rejected, so the copy below always leaves the zero from
    // memset as the terminator of ifr_name.
    if (nic_name == nullptr || nic_name[0] == '\0' || strlen(nic_name) >= IFNAMSIZ)
        return -1;
    fd_closer sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0)
        return -1;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, nic_name, strlen(nic_name));
    // An interface with no IPv4 address, or one that reports another family, counts as a failure.
    if (ioctl(sock.fd, SIOCGIFADDR, &ifr) < 0 || ifr.ifr_addr.sa_family != AF_INET)
        return -1;
    struct sockaddr_in sin;
    memcpy(&sin, &ifr.ifr_addr, sizeof(sin));
    *ip = sin.sin_addr.s_addr;
    if (inet_ntop(AF_INET, &sin.sin_addr, text, text_size) == nullptr)
        return -1;
    return 0;
}

// librdkafka's own diagnostics go to the runtime log instead of stderr.
void __kafka_log_cb(const rd_kafka_t *rk, int level, const char *fac, const char *buf)
{
    // The brokers are added right after the handle is made, not through
    // "bootstrap.servers", so this warning at creation is always wrong.
    if (strcmp(fac, "CONFWARN") == 0 && strstr(buf, "bootstrap.servers") != nullptr)
        return;
    // The opaque is the caller's logger, set on the conf in create_kafka_handle.
    void *logger = rd_kafka_opaque(rk);
    // librdkafka levels follow syslog numbering: 0 to 3 become fatal, 4 and 5 info, 6 and 7 debug.
    // For example, a level-4 warning is logged as info.
    int vexo_level = level <= 3 ? VEXO_LOG_FATAL : level <= 5 ? VEXO_LOG_INFO : VEXO_LOG_DEBUG;
    Vexo_runtime_log(logger, vexo_level, "rdkafka", "%s: %s", fac, buf);
}

// Sets one config key. On failure it logs the key with librdkafka's error text and returns false,
// leaving conf for the caller to destroy.
bool __set_conf(rd_kafka_conf_t *conf, const char *key, const char *value, void *logger)
{
    char errstr[512] = "";
    if (rd_kafka_conf_set(conf, key, value, errstr, sizeof(errstr)) == RD_KAFKA_CONF_OK)
        return true;
    Vexo_runtime_log(logger, VEXO_LOG_FATAL, "create_kafka_handle", "Error to set kafka \"%s\", %s.", key, errstr);
    return false;
}

rd_kafka_t *create_kafka_handle(const char *brokerlist, void *logger)
{
    rd_kafka_conf_t *conf = rd_kafka_conf_new();
    // Any rejected key stops creation; conf is destroyed here because no handle has taken it over
    // yet.
    if (!__set_conf(conf, "queue.buffering.max.messages", "1000000", logger) ||
        !__set_conf(conf, "topic.metadata.refresh.interval.ms", "600000", logger) ||
        !__set_conf(conf, "security.protocol", "plaintext", logger)) {
        rd_kafka_conf_destroy(conf);
        return nullptr;
    }
    // Both must be set before rd_kafka_new, which takes the conf over on success.
    rd_kafka_conf_set_opaque(conf, logger);
    rd_kafka_conf_set_log_cb(conf, __kafka_log_cb);

    char errstr[512] = "";
    // On success rd_kafka_new owns conf; on failure it is still ours.
    rd_kafka_t *kafka = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof(errstr));
    if (kafka == nullptr) {
        rd_kafka_conf_destroy(conf);
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, "create_kafka_handle", "Error to new kafka, %s.", errstr);
        return nullptr;
    }
    // rd_kafka_brokers_add returns how many brokers it added; 0 means nothing in brokerlist was
    // usable, and the handle is destroyed.
    if (rd_kafka_brokers_add(kafka, brokerlist) == 0) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, "create_kafka_handle", "Error to add kakfa bokers.");
        rd_kafka_destroy(kafka);
        return nullptr;
    }
    return kafka;
}

} // namespace

// Builds the logger state. With enable 0 it returns a zeroed record that holds only the copied
// names and no handle; send and destroy both accept that record. Otherwise it needs the NIC's IPv4
// address, a producer handle and the topic. On each failure it logs, frees what was built and
// returns null.
extern "C" vrx_kafka_logger_t *vrx_kafka_logger_create(int enable, const char *nic_name, const char *brokerlist,
                                                       const char *topic, void *logger)
{
    auto *kl = static_cast<vrx_kafka_logger_t *>(calloc(1, sizeof(vrx_kafka_logger_t)));
    if (kl == nullptr)
        return nullptr;
    kl->enable = enable;
    // snprintf cuts names longer than the fixed fields; a null topic or broker list becomes an
    // empty string.
    snprintf(kl->topic_name, sizeof(kl->topic_name), "%s", topic != nullptr ? topic : "");
    snprintf(kl->brokerlist, sizeof(kl->brokerlist), "%s", brokerlist != nullptr ? brokerlist : "");
    if (enable == 0)
        return kl;

    if (__nic_ipv4_address(nic_name, &kl->local_ip, kl->local_ip_str, sizeof(kl->local_ip_str)) < 0) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, "vrx_kafka_logger_create", "Error to get NIC_NAME: %s.",
                         nic_name != nullptr ? nic_name : "");
        free(kl);
        return nullptr;
    }
    kl->kafka = create_kafka_handle(kl->brokerlist, logger);
    if (kl->kafka == nullptr) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, "vrx_kafka_logger_create",
                         "Error to creat kafka handler with brokerlist: %s.", kl->brokerlist);
        free(kl);
        return nullptr;
    }
    // A null conf gives the topic librdkafka's default settings.
    kl->topic = rd_kafka_topic_new(kl->kafka, kl->topic_name, nullptr);
    if (kl->topic == nullptr) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, "vrx_kafka_logger_create", "Error to creat kafka topic: %s.",
                         kl->topic_name);
        // Only the handle and the record exist at this point, so only those are freed.
        rd_kafka_destroy(kl->kafka);
        free(kl);
        return nullptr;
    }
    return kl;
}

// Queues one record. It returns 0 when the logger is null or disabled, so records are dropped
// silently in that case. It returns -1 for a missing topic or a bad length. Otherwise it returns
// rd_kafka_produce's own result, which is -1 when, for example, the local queue already holds its
// limit of records.
extern "C" int vrx_kafka_logger_send(vrx_kafka_logger_t *kafka_logger, const char *data, int length)
{
    if (kafka_logger == nullptr || kafka_logger->enable == 0)
        return 0;
    if (kafka_logger->topic == nullptr || length < 0 || (data == nullptr && length > 0))
        return -1;
    // RD_KAFKA_MSG_F_COPY makes librdkafka copy the payload, so the caller may reuse data as soon
    // as this returns. RD_KAFKA_PARTITION_UA leaves the choice of partition to the partitioner.
    return rd_kafka_produce(kafka_logger->topic, RD_KAFKA_PARTITION_UA, RD_KAFKA_MSG_F_COPY,
                            const_cast<char *>(data), static_cast<size_t>(length), nullptr, 0, nullptr);
}

extern "C" void vrx_kafka_logger_destroy(vrx_kafka_logger_t *kafka_logger)
{
    if (kafka_logger == nullptr)
        return;
    if (kafka_logger->kafka != nullptr) {
        // Records already accepted are not thrown away silently, but a dead
        // broker does not hold the caller for long either.
        rd_kafka_flush(kafka_logger->kafka, kDestroyFlushMs);
        // The topic is destroyed before the handle it was made from.
        if (kafka_logger->topic != nullptr)
            rd_kafka_topic_destroy(kafka_logger->topic);
        rd_kafka_destroy(kafka_logger->kafka);
    }
    free(kafka_logger);
}
