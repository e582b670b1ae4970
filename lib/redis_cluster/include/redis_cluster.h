// An asynchronous redis-cluster connection on a libevent base, built on the
// hiredis async API (which has no cluster client of its own). Commands are
// routed by the slot of their key (CRC16 with hash tags) through the slot map
// read with CLUSTER SLOTS; MOVED and ASK redirections are followed; a node
// whose connection dropped is reconnected on its next command and the slot
// map is read again. A seed without cluster support serves every slot
// (single-node fallback).
#pragma once

#include <stddef.h>

#include <hiredis/hiredis.h>

#ifdef __cplusplus
extern "C" {
#endif

struct event_base;
struct redis_cluster;

enum redis_cluster_state {
    REDIS_CLUSTER_FAILED = 0,       // no seed answered
    REDIS_CLUSTER_CONNECTING = 1,   // the slot map is not known yet
    REDIS_CLUSTER_CONNECTED = 2,
    REDIS_CLUSTER_DISCONNECTED = 3, // every node connection is gone
};

enum redis_cluster_event {
    REDIS_CLUSTER_EV_CONNECTED = 0,
    REDIS_CLUSTER_EV_CONNECT_FAILED = 1,
    REDIS_CLUSTER_EV_DISCONNECTED = 2,       // closed on request
    REDIS_CLUSTER_EV_DISCONNECT_ERROR = 3,   // lost
};

// reply is null when there was none (connection lost, node unreachable,
// too many redirections); it is valid only during the call.
typedef void redis_cluster_reply_cb(struct redis_cluster *rc, redisReply *reply, void *priv);
// err is null unless the event is a failure.
typedef void redis_cluster_event_cb(struct redis_cluster *rc, const char *host, int port, int event, const char *err,
                                    void *user);

struct redis_cluster_options {
    const char *seeds;    // "host:port" items joined by ','
    const char *password; // AUTH on every new connection when not null or empty
    int max_redirects;    // 0 means 5
    int retry_after_ms;   // a node whose connect failed is not tried again before this; 0 means 1000
    redis_cluster_event_cb *on_event;
    void *user;
};

// Null when the seed list holds no usable item; connecting starts at once.
struct redis_cluster *redis_cluster_new(struct event_base *base, const struct redis_cluster_options *opt);
// Every command still waiting gets its callback with a null reply.
void redis_cluster_free(struct redis_cluster *rc);
int redis_cluster_state(const struct redis_cluster *rc);

// Sends a printf-style redis command (hiredis format: %s, %b) routed by key.
// 0 when queued; -1 when it cannot be sent now (bad format, the node of its
// slot is down or unknown); the callback then never runs.
int redis_cluster_command(struct redis_cluster *rc, redis_cluster_reply_cb *cb, void *priv, const char *key,
                          size_t key_len, const char *fmt, ...);
// The same for an already formatted command (taken as is).
int redis_cluster_formatted_command(struct redis_cluster *rc, redis_cluster_reply_cb *cb, void *priv,
                                    const char *key, size_t key_len, const char *cmd, size_t cmd_len);

// Commands sent and not answered yet.
size_t redis_cluster_pending(const struct redis_cluster *rc);

// The slot of a key: CRC16 (XMODEM) of the key, or of the text between the
// first '{' and the next '}' when that is not empty, modulo 16384.
unsigned redis_cluster_key_slot(const char *key, size_t len);

// Parses "MOVED <slot> <host>:<port>" or "ASK <slot> <host>:<port>".
// 0 and the parts (host cut to host_size - 1), -1 for anything else.
int redis_cluster_parse_redirect(const char *err, size_t len, int *ask, unsigned *slot, char *host, size_t host_size,
                                 int *port);

// Walks a CLUSTER SLOTS reply; calls fn for each well-formed range with the
// master's address (an empty host means the node that answered). Returns the
// number of ranges, or -1 when the reply is not a CLUSTER SLOTS array.
typedef void redis_cluster_range_fn(unsigned first, unsigned last, const char *host, int port, void *arg);
int redis_cluster_parse_slots(const redisReply *reply, redis_cluster_range_fn *fn, void *arg);

// Bounds the array replies a reader accepts to REDIS_CLUSTER_MAX_ARRAY_ELEMENTS
// elements: a larger count fails the reader (as an allocation failure)
// instead of allocating its element table. Every connection of the client
// has it; callers reading replies with a reader of their own call it too.
#define REDIS_CLUSTER_MAX_ARRAY_ELEMENTS ((size_t)1 << 20)
void redis_cluster_bound_reader(redisReader *reader);

#ifdef __cplusplus
}
#endif
