// The limiter handle: options, statistics, the producer thread and granting.
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>

#include "ratelimiter_internal.h"
#include "vexo_log.h"

namespace {

// Used by ratelimiter_max_get when max_get is 0: it caps what one successful fetch adds to the
// bucket, although the fetch still empties the key in redis.
constexpr uint64_t kDefaultMaxGet = 65011712;
// Used by ratelimiter_min_token when min_token is 0: it is the amount the producer adds in a round
// whose fetch from redis failed.
constexpr uint64_t kDefaultMinToken = 1048576;
// The producer's pause between rounds; Ratelimiter_stop cuts a pause short through the condition
// variable.
constexpr auto kRound = std::chrono::milliseconds(50);
constexpr const char *kModule = "RATELIMITER";
// Indexed by ratelimiter_stat_field, so the order must match the enum; Ratelimiter_stat_init
// registers entry i into stat_ids[i].
constexpr const char *kStatNames[RL_STAT_FIELDS] = {"R_token_sum", "R_token_faild", "C_token_sum", "C_token_faild"};

const char *instance_name(const Ratelimiter *r)
{
    // An empty name means the instance is unnamed; callers then build names without a suffix.
    return r->name[0] != '\0' ? r->name : nullptr;
}

// "RateLimiter_<name>", or "RateLimiter" for an unnamed instance.
void app_name(const Ratelimiter *r, char *buf, size_t size)
{
    if (instance_name(r))
        snprintf(buf, size, "RateLimiter_%s", r->name);
    else
        snprintf(buf, size, "RateLimiter");
}

// Only exactly sizeof(int) bytes are accepted; memcpy reads the value without assuming the
// caller's pointer is aligned for an int.
bool read_int(const void *value, size_t length, int *out)
{
    if (value == nullptr || length != sizeof(int))
        return false;
    memcpy(out, value, sizeof(int));
    return true;
}

// A refused value leaves the field as it was.
bool read_count(const void *value, size_t length, int *out)
{
    // Negative values are refused, so the int fields filled here and the uint64_t fields set from
    // them always hold 0 or more.
    int v;
    if (!read_int(value, length, &v) || v < 0)
        return false;
    *out = v;
    return true;
}

// Two accepted forms: a 2-byte uint16_t taken as it is, or an int from 0 to 65535. For example
// 6380 with length 2 is accepted, 70000 with length 4 is refused, and length 3 fails both forms.
bool read_port(const void *value, size_t length, int *out)
{
    if (value != nullptr && length == sizeof(uint16_t)) {
        uint16_t port;
        memcpy(&port, value, sizeof port);
        *out = port;
        return true;
    }
    int v;
    if (!read_count(value, length, &v) || v > 65535)
        return false;
    *out = v;
    return true;
}

// Bytes up to the first NUL, when they fit in a field of `size` with its end.
bool read_text(const void *value, size_t length, char *field, size_t size)
{
    // Length is the byte count the caller offers, so at most size - 1 bytes may be offered; n is
    // at most length, so the terminator always lands inside the field. With redis_host (65 bytes),
    // 64 bytes are accepted and 65 refused. When there is no NUL within length, all length bytes
    // are copied.
    if (value == nullptr || length > size - 1)
        return false;
    size_t n = strnlen(static_cast<const char *>(value), length);
    memcpy(field, value, n);
    field[n] = '\0';
    return true;
}

// Waits one round; false once the limiter is being stopped.
bool wait_round(Ratelimiter *r)
{
    std::unique_lock<std::mutex> lock(r->mutex);
    // The predicate runs under the mutex that guards stopping, so a stop signalled just before the
    // wait is still seen. wait_for returns true when stopping is set, which ends the loop, and
    // false after a plain 50 ms timeout.
    return !r->wake.wait_for(lock, kRound, [r] { return r->stopping; });
}

// Clamps a negative bucket to 0 and returns what it holds.
int64_t read_bucket(Ratelimiter *r)
{
    int64_t v = r->tokens.load();
    // On failure compare_exchange_weak reloads v, and the test runs again; a value that has
    // meanwhile become non-negative is returned unchanged.
    while (v < 0 && !r->tokens.compare_exchange_weak(v, 0)) {
    }
    return std::max<int64_t>(v, 0);
}

void produce(Ratelimiter *r)
{
    char name[96];
    app_name(r, name, sizeof name);
    // For example "RateLimiter_meter" becomes "RateLimiter_met", which fits the 16-byte buffer
    // that pthread_setname_np accepts, terminator included.
    name[15] = '\0'; // the kernel keeps 15 characters of a thread name
    pthread_setname_np(pthread_self(), name);

    // The local limit, compared as an unsigned number: -1 (no "ratelimit_max")
    // never stops fetching.
    int64_t limit = 0;
    // Counts rounds skipped because the bucket stood above the limit; any skip makes the next
    // fetching round read "ratelimit_max" again.
    uint64_t skipped = 0;
    // do-while: the first fetch happens at once, before any wait.
    do {
        // With limit 5, a bucket of 10 skips the round and a bucket of 4 fetches. The first round
        // starts with limit 0 and an empty bucket, so it fetches.
        if (static_cast<uint64_t>(read_bucket(r)) > static_cast<uint64_t>(limit)) {
            skipped++;
            continue; // full enough: look again next round
        }
        int64_t got = get_token_from_redis(r);
        uint64_t add;
        if (got >= 0) {
            // A fetch that took more than the cap still emptied the key. For example, 100000000
            // taken with the default cap adds only 65011712, and the rest is kept nowhere.
            add = std::min<uint64_t>(got, ratelimiter_max_get(r));
        } else {
            // Redis is out of reach: keep metered traffic going at a low rate.
            add = ratelimiter_min_token(r);
            // The fallback amount becomes the limit, so the bucket fills by one amount per round
            // until it holds more than that amount, then rounds are skipped until callers drain
            // it.
            limit = static_cast<int64_t>(add);
            ratelimiter_count(r, RL_STAT_R_TOKEN_FAILD, add);
        }
        // The limit is read after this round's fetch, so it governs later rounds only. A readable
        // value of 0 keeps it at 0, so the key is read again on the next fetching round. A missing
        // or non-numeric key leaves max at -1, which lifts the limit.
        if (limit == 0 || skipped > 0) {
            int64_t max = -1;
            // A redis that cannot be asked leaves the limit as it is; only a
            // missing key lifts it.
            if (ratelimiter_redis_get_max(r, &max) >= 0)
                limit = max;
            skipped = 0;
        }
        // add may be 0, when the key held nothing or the transaction did not run.
        r->tokens.fetch_add(static_cast<int64_t>(add));
        ratelimiter_count(r, RL_STAT_R_TOKEN_SUM, add);
    } while (wait_round(r));
    // The producer owns the connection while it runs, so the producer closes it on the way out.
    ratelimiter_redis_close(r);
}

} // namespace

uint64_t ratelimiter_min_token(const Ratelimiter *r)
{
    // Zero means unset, including a 0 passed through RATELIMITER_OPT_MIN_TOKEN, which restores the
    // default.
    return r->min_token ? r->min_token : kDefaultMinToken;
}

uint64_t ratelimiter_max_get(const Ratelimiter *r)
{
    return r->max_get ? r->max_get : kDefaultMaxGet;
}

void ratelimiter_count(Ratelimiter *r, ratelimiter_stat_field field, uint64_t amount)
{
    // Nothing is counted until Ratelimiter_stat_init has stored a started handle, nor when
    // statistics are disabled.
    if (r->stat_enabled && r->stat)
        FS_operate(r->stat, r->stat_ids[field], 0, FS_OP_ADD, static_cast<long long>(amount));
}

extern "C" Ratelimiter *Ratelimiter_create(const char *key, void *log)
{
    // key has 64 bytes, so 63 characters plus the terminator is the most it takes. Other fields
    // keep the struct's initial values, such as port 6379 and database 0.
    if (key == nullptr || strlen(key) > 63)
        return nullptr;
    // nothrow keeps allocation failure from throwing out through this C entry point; it is
    // reported as nullptr instead.
    auto *r = new (std::nothrow) Ratelimiter;
    if (r == nullptr)
        return nullptr;
    snprintf(r->key, sizeof r->key, "%s", key);
    r->log = log;
    return r;
}

// Returns 0 when the value was taken and -1 otherwise, unknown option numbers included, since
// there is no default case. Each reader writes its field only on success, so a refused value
// changes nothing.
extern "C" int Ratelimiter_set_opt(Ratelimiter *r, int option, const void *value, size_t length)
{
    if (r == nullptr)
        return -1;
    int n = 0;
    bool ok = false;
    switch (option) {
    case RATELIMITER_OPT_INTERVAL:
        ok = read_count(value, length, &r->interval);
        break;
    case RATELIMITER_OPT_MIN_TOKEN:
        if ((ok = read_count(value, length, &n)))
            r->min_token = static_cast<uint64_t>(n);
        break;
    case RATELIMITER_OPT_MAX_GET:
        if ((ok = read_count(value, length, &n)))
            r->max_get = static_cast<uint64_t>(n);
        break;
    case RATELIMITER_OPT_REDIS_HOST:
        ok = read_text(value, length, r->redis_host, sizeof r->redis_host);
        break;
    case RATELIMITER_OPT_REDIS_PORT:
        ok = read_port(value, length, &r->redis_port);
        break;
    case RATELIMITER_OPT_REDIS_DB:
        ok = read_count(value, length, &r->redis_db);
        break;
    case RATELIMITER_OPT_NAME:
        // The length is clamped to 63, so an over-long name is cut rather than refused: a 100-byte
        // name keeps its first 63 bytes.
        ok = value != nullptr && read_text(value, std::min(length, sizeof r->name - 1), r->name, sizeof r->name);
        break;
    case RATELIMITER_OPT_STAT_ENABLED:
        // Any int is accepted; every non-zero value enables statistics.
        ok = read_int(value, length, &r->stat_enabled);
        break;
    case RATELIMITER_OPT_STAT_DIR:
        ok = read_text(value, length, r->stat_dir, sizeof r->stat_dir);
        break;
    case RATELIMITER_OPT_STAT_SERVER:
        ok = read_text(value, length, r->stat_server, sizeof r->stat_server);
        break;
    case RATELIMITER_OPT_STAT_PORT:
        ok = read_port(value, length, &r->stat_port);
        break;
    }
    return ok ? 0 : -1;
}

extern "C" int Ratelimiter_stat_init(Ratelimiter *r)
{
    if (r == nullptr)
        return -1;
    // Returns 0 without doing anything when statistics are disabled or a handle already exists, so
    // a repeated call is harmless.
    if (!r->stat_enabled || r->stat != nullptr)
        return 0;
    char app[96], file[256];
    // An unnamed limiter with no stat_dir writes "log/fs2_RateLimiter.status"; the name "meter"
    // with folder D gives "D/fs2_RateLimiter_meter.status".
    app_name(r, app, sizeof app);
    // Unset, the status file goes with the other logs of the working folder.
    snprintf(file, sizeof file, "%s/fs2_%s.status", r->stat_dir[0] ? r->stat_dir : "log", app);
    screen_stat_handle_t h = FS_create_handle();
    if (h == nullptr)
        return -1;
    // Each value is passed by address with its size; text lengths include the terminator.
    auto set_int = [h](int option, int value) { FS_set_para(h, option, &value, sizeof value); };
    auto set_text = [h](int option, const char *value) {
        FS_set_para(h, option, value, static_cast<int>(strlen(value) + 1));
    };
    set_text(APP_NAME, app);
    set_int(FLUSH_BY_DATE, 0);
    set_text(OUTPUT_DEVICE, file);
    set_int(PRINT_MODE, 1);
    set_int(CREATE_THREAD, 1);
    set_int(STAT_CYCLE, 2);
    // The statistics server is configured only when one was set; stat_port is used only then.
    if (r->stat_server[0] != '\0') {
        set_text(STATS_SERVER_IP, r->stat_server);
        set_int(STATS_SERVER_PORT, r->stat_port);
    }
    // Registration follows the enum, so stat_ids[field] is the id of kStatNames[field]. On any
    // failure the handle is stopped and r->stat stays null, so counting stays off.
    for (int i = 0; i < RL_STAT_FIELDS; i++) {
        r->stat_ids[i] = FS_register(h, FS_STYLE_FIELD, FS_CALC_CURRENT, kStatNames[i]);
        if (r->stat_ids[i] < 0) {
            FS_stop(&h);
            return -1;
        }
    }
    if (FS_start(h) < 0) {
        FS_stop(&h);
        return -1;
    }
    // Stored only after a successful start, which is what turns ratelimiter_count on.
    r->stat = h;
    return 0;
}

extern "C" int Ratelimiter_start(Ratelimiter *r)
{
    // A joinable producer means the limiter was already started, so a second start is refused.
    if (r == nullptr || r->producer.joinable())
        return -1;
    // The first connection is tried on the caller's thread and only decides the return value: 1
    // when redis answered, 0 when not. Either way the producer runs, and it connects again on its
    // own.
    const bool reached = ratelimiter_redis_connect(r);
    try {
        // The new thread sees the connection made above, since constructing a std::thread
        // synchronizes with the start of that thread.
        r->producer = std::thread(produce, r);
    } catch (const std::system_error &e) {
        Vexo_runtime_log(r->log, VEXO_LOG_FATAL, kModule, "Unable to start the producer thread: %s", e.what());
        // With no producer the connection has no owner, so it is closed here.
        ratelimiter_redis_close(r);
        return -1;
    }
    return reached ? 1 : 0;
}

extern "C" uint64_t Ratelimiter_customer_factory(Ratelimiter *r, uint64_t need)
{
    // All or nothing: the result is either need or 0. For example, with a bucket of 1000, asking
    // for 1001 returns 0 and takes nothing, while asking for 1000 returns 1000 and leaves 0.
    if (r == nullptr)
        return 0;
    int64_t have = read_bucket(r);
    // A bucket holding exactly the fallback amount, as after one failed fetch into an empty
    // bucket, is logged.
    if (static_cast<uint64_t>(have) == ratelimiter_min_token(r))
        Vexo_runtime_log(r->log, VEXO_LOG_DEBUG, kModule, "Unable to get token, send with minimum token %llu",
                         static_cast<unsigned long long>(ratelimiter_min_token(r)));
    // Check and take in one step, so that callers on several threads never
    // take the same tokens twice or drive the bucket below zero.
    for (;;) {
        if (have < 0)
            have = 0;
        if (static_cast<uint64_t>(have) < need) {
            // The whole refused amount is counted, not the shortfall.
            ratelimiter_count(r, RL_STAT_C_TOKEN_FAILD, need);
            Vexo_runtime_log(r->log, VEXO_LOG_DEBUG, kModule, "Need the token %llu, read the token %llu ",
                             static_cast<unsigned long long>(need), static_cast<unsigned long long>(have));
            return 0;
        }
        // On failure have is reloaded with the current count, and the check against need runs
        // again on it.
        if (r->tokens.compare_exchange_weak(have, have - static_cast<int64_t>(need)))
            break;
    }
    ratelimiter_count(r, RL_STAT_C_TOKEN_SUM, need);
    return need;
}

extern "C" int64_t Ratelimiter_tokens(const Ratelimiter *r)
{
    // A snapshot only; the producer and other callers may change it at once.
    return r ? r->tokens.load() : 0;
}

extern "C" void Ratelimiter_stop(Ratelimiter *r)
{
    // A null handle is ignored.
    if (r == nullptr)
        return;
    if (r->producer.joinable()) {
        {
            std::lock_guard<std::mutex> lock(r->mutex);
            // Set under the mutex so the producer's wait predicate cannot miss it between its
            // check and its sleep.
            r->stopping = true;
        }
        // Wakes a producer waiting between rounds; a producer inside a redis call finishes that
        // round first.
        r->wake.notify_all();
        r->producer.join(); // nothing below may be freed while it runs
    }
    // Closes any connection left by a start that never produced a thread; after the producer
    // closed its own, the pointer is already null.
    ratelimiter_redis_close(r);
    if (r->stat)
        FS_stop(&r->stat);
    // The handle is freed, so it must not be used after this call, nor stopped twice.
    delete r;
}
