// The limiter record and the redis side of the producer, shared by the
// library's files and its tests.
#pragma once

#include <hiredis/hiredis.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "field_stat2.h"
#include "ratelimiter.h"

// Statistics fields, in registration order.
enum ratelimiter_stat_field {
    RL_STAT_R_TOKEN_SUM,    // tokens the producer added
    RL_STAT_R_TOKEN_FAILD,  // of those, added after a failed fetch
    RL_STAT_C_TOKEN_SUM,    // tokens granted to callers
    RL_STAT_C_TOKEN_FAILD,  // tokens asked for and refused
    RL_STAT_FIELDS,
};

struct Ratelimiter {
    void *log = nullptr;
    char redis_host[65] = {};
    int redis_port = 6379;
    int redis_db = 0;
    char name[64] = {};
    char key[64] = {};
    int interval = 0;
    std::atomic<int64_t> tokens{0};
    uint64_t max_get = 0;
    uint64_t min_token = 0;
    int stat_enabled = 0;
    char stat_dir[65] = {};
    char stat_server[65] = {};
    int stat_port = 0;
    screen_stat_handle_t stat = nullptr;
    int stat_ids[RL_STAT_FIELDS] = {};

    std::thread producer;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false; // under mutex

    // Owned by the producer once it runs.
    redisContext *redis = nullptr;
    bool reported_down = false; // the lost connection was logged already

    // Test seam: called between reading the key and the transaction that
    // takes its tokens.
    void (*after_get)(Ratelimiter *limiter, void *arg) = nullptr;
    void *after_get_arg = nullptr;
};

uint64_t ratelimiter_min_token(const Ratelimiter *r);
uint64_t ratelimiter_max_get(const Ratelimiter *r);
void ratelimiter_count(Ratelimiter *r, ratelimiter_stat_field field, uint64_t amount);

// Connects (and selects the database). False, logged once per outage, when
// redis cannot be reached.
bool ratelimiter_redis_connect(Ratelimiter *r);
void ratelimiter_redis_close(Ratelimiter *r);
// Moves the key's tokens out of redis: the count taken (0 when the key held
// none or another client changed it meanwhile), or -1 when it could not be
// read. A connection lost on the way is re-established and the whole
// transaction run once more.
int64_t get_token_from_redis(Ratelimiter *r);
// The value of "ratelimit_max": 1 with *out set, 0 when the key is missing,
// -1 when redis could not be asked.
int ratelimiter_redis_get_max(Ratelimiter *r, int64_t *out);
