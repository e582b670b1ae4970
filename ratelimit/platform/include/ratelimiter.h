// Token-bucket rate limiter over a budget shared through redis. A redis key
// holds tokens that some outside party replenishes; each limiter runs one
// producer thread that moves tokens from that key into a local bucket, and
// callers take tokens from the local bucket without waiting or touching redis.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Ratelimiter Ratelimiter;

// Options of Ratelimiter_set_opt. The value points at an int (4 bytes) or, for
// ports, at a 16-bit or 32-bit number; texts are given with their length.
enum RATELIMITER_INIT_OPT {
    RATELIMITER_OPT_INTERVAL = 1,     // int >= 0; stored, not used
    RATELIMITER_OPT_MIN_TOKEN = 2,    // int >= 0: tokens added when a fetch fails; 0 means 1048576
    RATELIMITER_OPT_MAX_GET = 3,      // int >= 0: most tokens added per fetch; 0 means 65011712
    RATELIMITER_OPT_REDIS_HOST = 4,   // at most 64 bytes: host name or address, or a unix socket path ("/...")
    RATELIMITER_OPT_REDIS_PORT = 5,   // 2 or 4 bytes
    RATELIMITER_OPT_REDIS_DB = 6,     // int >= 0: database selected after connecting
    RATELIMITER_OPT_NAME = 7,         // text of any length, cut to 63 bytes; empty means "RateLimiter"
    RATELIMITER_OPT_STAT_ENABLED = 8, // int: statistics on when non-zero
    RATELIMITER_OPT_STAT_DIR = 9,     // at most 64 bytes: folder of the status file; "log" when unset
    RATELIMITER_OPT_STAT_SERVER = 10, // at most 64 bytes: statsd server
    RATELIMITER_OPT_STAT_PORT = 11,   // 2 or 4 bytes: statsd port
};

// A limiter for the tokens of redis key `key` (at most 63 characters), logging
// through the Vexo runtime-log handle `log` (may be null). Null on failure.
Ratelimiter *Ratelimiter_create(const char *key, void *log);

// 0, or -1 when the option, the length or the value is not accepted.
int Ratelimiter_set_opt(Ratelimiter *limiter, int option, const void *value, size_t length);

// Sets up the statistics output ("<stat_dir>/fs2_<name>.status" and statsd)
// when statistics are enabled. 0, or -1 when the output cannot be set up.
int Ratelimiter_stat_init(Ratelimiter *limiter);

// Launches the producer thread. 1 when it runs and redis was reached; 0 when
// it runs but redis could not be reached yet (it keeps trying, and meanwhile
// adds the minimum tokens as after any failed fetch); -1 when the thread
// could not be created (nothing is ever granted) or it was started already.
int Ratelimiter_start(Ratelimiter *limiter);

// Takes `need` tokens from the local bucket: returns need when the bucket held
// that many, else 0 (and the bucket is unchanged). Never blocks.
uint64_t Ratelimiter_customer_factory(Ratelimiter *limiter, uint64_t need);

// Tokens in the local bucket now.
int64_t Ratelimiter_tokens(const Ratelimiter *limiter);

// Ends the producer thread (waiting for it) and frees the limiter.
void Ratelimiter_stop(Ratelimiter *limiter);

// Reads section `section` of `profile` ("enable", "redis_server",
// "redis_port", "token_name", "redis_db_index", "interval_sec", "field_stat",
// "stat_server", "stat_port") and, when "enable" is 1, creates, configures and
// starts a limiter (kept whatever the start returns; statistics under "log").
// Null when not enabled or on failure.
Ratelimiter *Ratelimiter_create_from_profile(const char *profile, const char *section, void *log);

#ifdef __cplusplus
}
#endif
