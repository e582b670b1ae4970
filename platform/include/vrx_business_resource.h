// Resources shared by the business parts: the shared rule instance with its
// address-attribute tables, the Kafka logger of policy events, the device id
// and the data-centre name. Created once at start-up on the main thread and
// read-only afterwards.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum RESOURCE_TYPE {
    STATIC_NORK = 0,  // the shared Nork instance
    KAFKA_LOGGER = 1, // struct vrx_kafka_logger_s *
    DEVICE_ID = 2,    // const char *, never null after init
    DATA_CENTER = 3,  // const char * or null
};

// Tables registered in the shared instance, in this order.
enum TABLE_TYPE {
    TABLE_SECURITY_SOURCE_ASN = 0,           // "ZTQ_SECURITY_SOURCE_ASN"
    TABLE_SECURITY_DESTINATION_ASN = 1,      // "ZTQ_SECURITY_DESTINATION_ASN"
    TABLE_SECURITY_SOURCE_LOCATION = 2,      // "ZTQ_SECURITY_SOURCE_LOCATION"
    TABLE_SECURITY_DESTINATION_LOCATION = 3, // "ZTQ_SECURITY_DESTINATION_LOCATION"
    TABLE_OBJ_SUBSCRIBER_ID = 4,             // "ZTQ_OBJ_SUBSCRIBER_ID"
    TABLE_TYPE_MAX = 5,
};

struct rd_kafka_s;
struct rd_kafka_topic_s;

typedef struct vrx_kafka_logger_s {
    int enable;              // 0: sends do nothing and no Kafka handle exists
    uint32_t local_ip;       // IPv4 address of the configured interface, network order
    char local_ip_str[64];   // its dotted text
    char topic_name[2048];
    char brokerlist[2048];
    struct rd_kafka_s *kafka;
    struct rd_kafka_topic_s *topic;
} vrx_kafka_logger_t;

// Step 15 of start-up: reads "./conf/vrx/vrx.conf" with the engine's worker
// count and default runtime log. 0 or -1.
int vrx_bussiness_resouce_init(void);

// The same from any profile, with the worker count and log given; what
// vrx_bussiness_resouce_init() calls. Fails if resources already exist.
int vrx_bussiness_resouce_init_from(const char *profile, int worker_count, void *logger);

// Releases everything init created so that it may run again (tests, orderly
// exits). Not to be called while any thread still uses the resources.
void vrx_bussiness_resouce_destroy(void);

// The resource, or null for an unknown type (or before init).
void *vrx_bussiness_resouce_get(enum RESOURCE_TYPE type);

// The table id registered for that table; -1 for an unknown type.
int vrx_bussiness_tableid_get(enum TABLE_TYPE type);

// The redis port of nork_redis_port_range: "6379" is that port; "7000-7010" a
// random port from 7000 up to, not including, 7010 (seeded with the time);
// "7000-7000" is 7000. -1 for anything else, or a port outside 1..65535.
int nork_redis_port_choose(const char *range);

// With enable 0 the logger exists but holds no Kafka handle. Null on failure.
vrx_kafka_logger_t *vrx_kafka_logger_create(int enable, const char *nic_name, const char *brokerlist,
                                            const char *topic, void *logger);

// Queues one record (the payload is copied). 0 queued (or nothing to do:
// null or disabled logger), -1 not queued. Safe from any thread.
int vrx_kafka_logger_send(vrx_kafka_logger_t *kafka_logger, const char *data, int length);

void vrx_kafka_logger_destroy(vrx_kafka_logger_t *kafka_logger);

#ifdef __cplusplus
}
#endif
