// Futures and promises: one refcounted object seen from the consumer and
// from the producer. Callbacks run synchronously in the producer's call; the
// object lives until both sides have let go. Per operation name, a latency
// histogram and a failure counter are kept in field_stat2.
#include "future.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "field_stat2.h"
#include "vexo_htable.h"
#include "vexo_profile.h"

namespace {

// Names kept in a future are cut to 63 characters plus the terminator, while statistics
// registration uses the caller's full name.
constexpr size_t kNameSize = 64;
// Used when no profile is given or the profile lacks histogram_bins; future_promise_library_init
// copies it in before any profile is read.
constexpr const char *kDefaultBins = "0.50,0.80,0.9,0.95,0.99";
constexpr const char *kStatSection = "STAT";
constexpr const char *kOutputFile = "log/future.fs2";
constexpr const char *kAppName = "FP";

// Ids copied from the name table at creation (both -1 when statistics are off), a success count so
// a streaming producer is timed once, and the monotonic creation time that latency is measured
// from.
struct _future_promise_debug {
    int32_t latency_id;
    int32_t fail_id;
    int64_t successes;
    struct timespec created;
};

// The statistics ids of one operation name, as stored in the name table.
struct fp_name_stat {
    int32_t latency_id;
    int32_t fail_id;
};

// Filled by future_promise_library_init; names maps an operation name to its fp_name_stat, and
// futures_id counts live futures created with statistics on.
struct fp_library {
    bool initialised;
    bool no_stats;
    char statsd_server[256];
    int statsd_port;
    int statsd_cycle;
    int statsd_format;
    char histogram_bins[256];
    Vexo_htable_t *names;
    screen_stat_handle_t fs;
    int futures_id;
};

fp_library g_fp;

// Registration of a new name happens once per name for the whole process;
// this lock only keeps two threads from registering the same name twice.
std::mutex g_register_lock;

// Checked only in future_create; each future keeps the answer in has_stats for its completions and
// its release.
bool __stats_on()
{
    return g_fp.initialised && !g_fp.no_stats && g_fp.fs != nullptr && g_fp.names != nullptr;
}

void __name_stat_free(void *data)
{
    free(data);
}

} // namespace

struct future {
    void *user;
    char name[kNameSize];
    struct timeval timeout;
    future_success_cb *on_success;
    future_failed_cb *on_fail;
    bool cancelled;
    void *ctx;
    bool has_timeout;
    // Starts at 1 for the consumer; future_to_promise adds one per call; future_destroy, a
    // single-shot completion and promise_finish each drop one, and zero frees the object.
    int refcount;
    // When set, neither success nor failure drops the producer's reference; only promise_finish
    // does.
    bool many_successes;
    bool has_stats; // statistics were on when the future was created
    promise_ctx_destroy_cb *ctx_free;
    _future_promise_debug debug;
};

namespace {

// A promise is the same object seen from the producer; the type only says
// which side holds the pointer and is never itself defined.
struct future *__of(struct promise *p)
{
    return reinterpret_cast<struct future *>(p);
}

// The value is copied inside the callback, so no pointer into the table is kept; true only when
// found comes back as 1, the callback's return after a copy.
bool __name_stat_lookup(const char *name, fp_name_stat *out)
{
    auto *key = reinterpret_cast<const unsigned char *>(name);
    auto len = static_cast<unsigned>(strlen(name));
    // Copied under the table's lock: the value belongs to the table.
    long found = 0;
    Vexo_htable_search_cb(
        g_fp.names, key, len,
        [](void *data, const unsigned char *, unsigned, void *arg) -> long {
            if (data == nullptr)
                return 0;
            *static_cast<fp_name_stat *>(arg) = *static_cast<fp_name_stat *>(data);
            return 1;
        },
        out, &found);
    return found == 1;
}

// Looks up without the lock, then again under g_register_lock, so a name another thread registered
// in between is reused. A name "dns" registers a histogram "dns(ms)" and a field "dns_fail". If
// storing fails, the ids still serve this future.
fp_name_stat __name_stat_get(const char *name)
{
    fp_name_stat stat{-1, -1};
    if (__name_stat_lookup(name, &stat))
        return stat;

    std::lock_guard<std::mutex> guard(g_register_lock);
    if (__name_stat_lookup(name, &stat))
        return stat;
    std::string latency_name = std::string(name) + "(ms)";
    std::string fail_name = std::string(name) + "_fail";
    stat.latency_id = FS_register_histogram(g_fp.fs, FS_CALC_CURRENT, latency_name.c_str(), 1, 30000, 3);
    stat.fail_id = FS_register(g_fp.fs, FS_STYLE_FIELD, FS_CALC_CURRENT, fail_name.c_str());

    auto *stored = static_cast<fp_name_stat *>(malloc(sizeof(fp_name_stat)));
    if (stored != nullptr) {
        *stored = stat;
        if (Vexo_htable_add(g_fp.names, reinterpret_cast<const unsigned char *>(name),
                            static_cast<unsigned>(strlen(name)), stored) < 0)
            free(stored);
    }
    return stat;
}

// A success adds to successes, a failure adds 1 to the name's failure field. Latency is recorded
// while successes is at most 1: the single success, or a failure before any success.
void __fp_stat_latency(struct future *f, bool success)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (success)
        f->debug.successes++;
    else if (f->debug.fail_id >= 0)
        FS_operate(g_fp.fs, f->debug.fail_id, 0, FS_OP_ADD, 1);

    // Only the first completion of a streaming producer is timed.
    if (f->debug.successes > 1 || f->debug.latency_id < 0)
        return;
    // Seconds and nanoseconds are summed together, so a smaller current nanosecond part works out:
    // created 10.900 s and now 12.100 s give 2000 + (-800) = 1200 ms.
    long long ms = static_cast<long long>(now.tv_sec - f->debug.created.tv_sec) * 1000 +
                   (now.tv_nsec - f->debug.created.tv_nsec) / 1000000;
    FS_operate(g_fp.fs, f->debug.latency_id, 0, FS_OP_ADD, ms);
}

// Runs the context destructor if one is still attached, takes one off the live count only for a
// future that added one, and zeroes the memory before freeing.
void __future_free(struct future *f)
{
    if (f->ctx_free != nullptr)
        f->ctx_free(f->ctx);
    if (f->has_stats)
        FS_operate(g_fp.fs, g_fp.futures_id, 0, FS_OP_ADD, -1);
    memset(f, 0, sizeof(*f));
    free(f);
}

void __future_release(struct future *f)
{
    if (--f->refcount <= 0)
        __future_free(f);
}

void __fs_set_int(int option, int value)
{
    FS_set_para(g_fp.fs, option, &value, sizeof(value));
}

void __fs_set_str(int option, const char *value)
{
    FS_set_para(g_fp.fs, option, value, static_cast<int>(strlen(value) + 1));
}

// Missing keys take the defaults given here, such as cycle 2 and format 1; port 0 or an empty
// server leaves statsd off in __create_stat_handle.
void __load_profile(const char *profile)
{
    int no_stats = 0, print_diff = 1;
    Vexo_prof_load_int(profile, kStatSection, "no_stats", &no_stats, 0);
    g_fp.no_stats = no_stats != 0;
    Vexo_prof_load_string(profile, kStatSection, "statsd_server", g_fp.statsd_server, sizeof(g_fp.statsd_server), "");
    Vexo_prof_load_int(profile, kStatSection, "statsd_port", &g_fp.statsd_port, 0);
    Vexo_prof_load_int(profile, kStatSection, "statsd_cycle", &g_fp.statsd_cycle, 2);
    Vexo_prof_load_int(profile, kStatSection, "statsd_format", &g_fp.statsd_format, 1);
    Vexo_prof_load_string(profile, kStatSection, "histogram_bins", g_fp.histogram_bins, sizeof(g_fp.histogram_bins),
                          kDefaultBins);
    // Read for compatibility with existing profiles; it has no effect.
    Vexo_prof_load_int(profile, kStatSection, "print_diff", &print_diff, 1);
}

// Options are set before Vexo_htable_mature; a table that fails to mature is destroyed and names
// reset to null, which keeps __stats_on false.
bool __create_name_table()
{
    g_fp.names = Vexo_htable_born();
    if (g_fp.names == nullptr)
        return false;
    int auto_update = 0, thread_safe = 1, mutexes = 16, slots = 1024;
    Vexo_htable_set_opt(g_fp.names, VEXO_HTABLE_OPT_AUTO_UPDATE, &auto_update, sizeof(int));
    Vexo_htable_set_opt(g_fp.names, VEXO_HTABLE_OPT_THREAD_SAFE, &thread_safe, sizeof(int));
    Vexo_htable_set_opt(g_fp.names, VEXO_HTABLE_OPT_MUTEX_NUM, &mutexes, sizeof(int));
    Vexo_htable_set_opt(g_fp.names, VEXO_HTABLE_OPT_SLOT_SIZE, &slots, sizeof(int));
    Vexo_htable_data_free_t *free_cb = __name_stat_free;
    Vexo_htable_set_opt(g_fp.names, VEXO_HTABLE_OPT_DATA_FREE, &free_cb, sizeof(free_cb));
    if (Vexo_htable_mature(g_fp.names) < 0) {
        Vexo_htable_destroy(g_fp.names, nullptr);
        g_fp.names = nullptr;
        return false;
    }
    return true;
}

// futures_id is registered before FS_start; statsd options are set only when both a server and a
// nonzero port are given. A false return makes init set no_stats.
bool __create_stat_handle()
{
    g_fp.fs = FS_create_handle();
    if (g_fp.fs == nullptr)
        return false;
    __fs_set_str(APP_NAME, kAppName);
    __fs_set_int(METRIS_FORMAT, 1);
    __fs_set_int(FLUSH_BY_DATE, 0);
    __fs_set_str(OUTPUT_DEVICE, kOutputFile);
    __fs_set_int(PRINT_MODE, 1);
    __fs_set_int(CREATE_THREAD, 1);
    __fs_set_int(STAT_CYCLE, g_fp.statsd_cycle);
    if (g_fp.statsd_server[0] != '\0' && g_fp.statsd_port != 0) {
        __fs_set_str(STATS_SERVER_IP, g_fp.statsd_server);
        __fs_set_int(STATS_SERVER_PORT, g_fp.statsd_port);
        __fs_set_int(STATS_FORMAT, g_fp.statsd_format);
    }
    __fs_set_str(HISTOGRAM_GLOBAL_BINS, g_fp.histogram_bins);
    g_fp.futures_id = FS_register(g_fp.fs, FS_STYLE_FIELD, FS_CALC_CURRENT, "futures");
    return FS_start(g_fp.fs) >= 0;
}

} // namespace

extern "C" {

// Only the first call does work. State is reset and default bins set before the profile is read;
// with no profile the zeroed settings stand, so cycle is 0 and there is no statsd server.
void future_promise_library_init(const char *profile)
{
    if (g_fp.initialised)
        return;
    g_fp = fp_library{};
    g_fp.futures_id = -1;
    snprintf(g_fp.histogram_bins, sizeof(g_fp.histogram_bins), "%s", kDefaultBins);

    if (profile != nullptr) {
        __load_profile(profile);
        if (g_fp.no_stats) {
            g_fp.initialised = true;
            return;
        }
    }
    // Any other format, including the 0 left when no profile is read, becomes 1.
    if (g_fp.statsd_format != 1 && g_fp.statsd_format != 2)
        g_fp.statsd_format = 1;

    // Statistics that cannot be set up are dropped, never the futures.
    if (!__create_name_table() || !__create_stat_handle())
        g_fp.no_stats = true;
    g_fp.initialised = true;
}

// calloc leaves every flag false and ctx empty; null is returned on allocation failure, and a null
// name is stored as the empty string.
struct future *future_create(const char *name, future_success_cb *on_success, future_failed_cb *on_fail, void *user)
{
    auto *f = static_cast<struct future *>(calloc(1, sizeof(struct future)));
    if (f == nullptr)
        return nullptr;
    f->user = user;
    f->on_success = on_success;
    f->on_fail = on_fail;
    f->refcount = 1;
    if (name == nullptr)
        name = "";
    // Bounded and always terminated: the name may be shown in logs.
    snprintf(f->name, sizeof(f->name), "%s", name);
    f->debug.latency_id = -1;
    f->debug.fail_id = -1;

    if (__stats_on()) {
        f->has_stats = true;
        clock_gettime(CLOCK_MONOTONIC, &f->debug.created);
        fp_name_stat stat = __name_stat_get(name);
        f->debug.latency_id = stat.latency_id;
        f->debug.fail_id = stat.fail_id;
        FS_operate(g_fp.fs, g_fp.futures_id, 0, FS_OP_ADD, 1);
    }
    return f;
}

// Each call adds a reference, so each returned promise needs its own completion or promise_finish.
struct promise *future_to_promise(struct future *f)
{
    if (f == nullptr)
        return nullptr;
    f->refcount++;
    return reinterpret_cast<struct promise *>(f);
}

void future_destroy(struct future *f)
{
    if (f == nullptr)
        return;
    // The producer may still hold its reference: from now on it completes
    // into the void, and its completion frees the object.
    f->cancelled = true;
    __future_release(f);
}

void future_set_timeout(struct future *f, struct timeval timeout)
{
    if (f == nullptr)
        return;
    f->timeout = timeout;
    f->has_timeout = true;
}

const char *future_get_name(const struct future *f)
{
    return f != nullptr ? f->name : nullptr;
}

// Returns 1 and copies the timeout when one was set (timeout may be null just to test), else 0,
// also for a null promise.
int promise_get_timeout(struct promise *p, struct timeval *timeout)
{
    if (p == nullptr || !__of(p)->has_timeout)
        return 0;
    if (timeout != nullptr)
        *timeout = __of(p)->timeout;
    return 1;
}

// Statistics are counted even for a cancelled future. A single-shot producer's reference is
// dropped after the callback and may free the object, so p must not be used afterwards.
void promise_success(struct promise *p, void *result)
{
    if (p == nullptr)
        return;
    struct future *f = __of(p);
    if (f->has_stats)
        __fp_stat_latency(f, true);
    if (!f->cancelled && f->on_success != nullptr)
        f->on_success(result, f->user);
    if (!f->many_successes)
        __future_release(f);
}

void promise_failed(struct promise *p, enum e_future_error err, const char *what)
{
    if (p == nullptr)
        return;
    struct future *f = __of(p);
    if (f->has_stats)
        __fp_stat_latency(f, false);
    if (!f->cancelled && f->on_fail != nullptr)
        f->on_fail(err, what, f->user);
    if (!f->many_successes)
        __future_release(f);
}

// Drops the producer's reference whatever many_successes says; it ends a streaming producer, while
// a single-shot producer's reference is already dropped by its completion.
void promise_finish(struct promise *p)
{
    if (p != nullptr)
        __future_release(__of(p));
}

// Takes effect only before the first completion, since a single-shot completion releases the
// producer's reference.
void promise_allow_many_successes(struct promise *p)
{
    if (p != nullptr)
        __of(p)->many_successes = true;
}

// A context already attached is replaced without its destructor running; ctx_free runs once, when
// the object is freed.
void promise_set_ctx(struct promise *p, void *ctx, promise_ctx_destroy_cb *ctx_free)
{
    if (p == nullptr)
        return;
    __of(p)->ctx = ctx;
    __of(p)->ctx_free = ctx_free;
}

void *promise_get_ctx(struct promise *p)
{
    return p != nullptr ? __of(p)->ctx : nullptr;
}

// Clears both fields, so __future_free no longer destroys the context and the caller owns it.
void *promise_dettach_ctx(struct promise *p)
{
    if (p == nullptr)
        return nullptr;
    void *ctx = __of(p)->ctx;
    __of(p)->ctx = nullptr;
    __of(p)->ctx_free = nullptr;
    return ctx;
}

} // extern "C"
