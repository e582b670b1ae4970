// DrovoLB: chooses, for a key, one server of a group. With the override
// flag set the group is a static list of servers and a key always maps to
// the same server of that list (rendezvous hashing: removing a server moves
// only the keys it held). Without the override the group would be learnt
// from the configuration service, which this build does not speak: init
// then fails.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct drovoLB;
typedef struct drovoLB drovoLB_t;

enum drovoLB_role {
    DROVOLB_CONSUMER = 0,
    DROVOLB_PRODUCER = 1,
};

enum drovoLB_option {
    DROVOLB_OPT_HEALTH_PORT = 1,   // unsigned: port of the health service
    DROVOLB_OPT_OVERRIDE = 2,      // unsigned: 1 = use the static server list
    DROVOLB_OPT_DATACENTER = 3,    // text: data center of the group
    DROVOLB_OPT_SERVER_LIST = 4,   // text: servers separated by ';', ',' or blanks; "host" or "host:port"
    DROVOLB_OPT_SERVER_PORT = 5,   // unsigned: port of list items that name none
};

struct drovoLB_server {
    char address[64];
    unsigned port;
};

// Null when topic or group is null or empty.
drovoLB_t *drovoLB_create(const char *topic, const char *group, int role);
// 0, or -1 for an unknown option or a value of the wrong size.
int drovoLB_set_opt(drovoLB_t *lb, int option, const void *value, size_t size);
// 0 once the lookup can answer; -1 when no usable server is known.
int drovoLB_init(drovoLB_t *lb);
// 0 and the chosen server in out; -1 when the handle is not initialised.
// Safe from several threads once init has returned.
int drovoLB_lookup(const drovoLB_t *lb, const void *key, size_t len, struct drovoLB_server *out);
// The number of usable servers after init.
size_t drovoLB_server_count(const drovoLB_t *lb);
void drovoLB_destroy(drovoLB_t *lb);

#ifdef __cplusplus
}
#endif
