// The I/O thread's records and hand-over, shared with its tests.
#pragma once

#include <cstddef>

#include "cache_evbase_client.h"

struct velka_cache_ctx;

enum cache_evbase_cmd {
    CACHE_EVBASE_FETCH = 0,
    CACHE_EVBASE_ONCE_DATA = 1,
    CACHE_EVBASE_ONCE_EVBUF = 2,
    CACHE_EVBASE_UPDATE_START = 3,
    CACHE_EVBASE_FRAG_DATA = 4,
    CACHE_EVBASE_FRAG_EVBUF = 5,
    CACHE_EVBASE_UPDATE_END = 6,
    CACHE_EVBASE_UPDATE_CANCEL = 7,
    CACHE_EVBASE_DELETE = 8,
    CACHE_EVBASE_HEAD = 9,
};

struct cache_evbase_ctx {
    struct velka_cache_ctx *ctx;
    struct cache_evbase_instance *inst;
    size_t handed;   // bytes of a streamed upload handed over so far (caller's thread)
    bool failed;     // a hand-over of this upload failed (caller's thread)
};

// Heap-allocated by the caller, freed by the I/O thread; only its address
// travels through the socket.
struct cache_evbase_notify {
    char *data;
    size_t len;
    struct evbuffer *evbuf;
    int cmd;
    int where;
    struct cache_evbase_ctx *ectx;
};

// Sends the record's address; 0, or -1 when the socket did not take it in
// time (the record stays the caller's).
int cache_evbase_send(struct cache_evbase_instance *inst, struct cache_evbase_notify *n);
