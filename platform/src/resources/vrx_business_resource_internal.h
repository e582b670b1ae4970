// Steps of building the business resources, reachable by the tests.
#pragma once

#include "vrx_business_resource.h"

#ifdef __cplusplus
extern "C" {
#endif

// The Kafka logger of the profile's "kafka" section; null (logged) when the
// broker list is empty, even with the logger disabled, or creation fails.
vrx_kafka_logger_t *create_kafka_logger(const char *profile, void *logger);

// The "sn" of the device file named in the profile, or the built-in default
// when it cannot be had. Never null (unless out of memory); free() it.
char *create_device_id(const char *profile, void *logger);

// The value of the last accept tag named accept_tag_key, or null when there
// is none. free() it.
char *create_data_center(const char *profile, void *logger);

#ifdef __cplusplus
}
#endif
