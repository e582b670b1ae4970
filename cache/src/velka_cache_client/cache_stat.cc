// Client statistics: with LOG_FSSTAT_TRIG on, one field_stat2 handle per
// parameter, fed by each instance's timer with what changed in its period.
#include <cstring>
#include <ctime>

#include "field_stat2.h"
#include "vexo_log.h"
#include "vexo_profile.h"
#include "velka_cache_internal.h"

namespace {

// A field per reported value; the totals are sums of two counters.
struct StatField {
    const char *name;
    // Indexes into the instance counter array; b is added to a only for the totals.
    int a, b; // counter indexes; b < 0 for a plain counter
    // Gauges report their current value each period; the other fields report the change since the
    // previous period.
    bool gauge;
};

// The order matters: field f is registered as fs_ids[f], and the timer indexes both by the same f.
constexpr StatField kFields[] = {
    {"GET_RECV", CNT_GET_RECV, -1, false},
    {"GET_S_TOTAL", CNT_GET_SUCC_HTTP, CNT_GET_SUCC_REDIS, false},
    {"GET_S_HTTP", CNT_GET_SUCC_HTTP, -1, false},
    {"GET_S_REDIS", CNT_GET_SUCC_REDIS, -1, false},
    {"GET_MISS", CNT_GET_MISS, -1, false},
    {"GET_E_TOTAL", CNT_GET_ERR_HTTP, CNT_GET_ERR_REDIS, false},
    {"GET_E_HTTP", CNT_GET_ERR_HTTP, -1, false},
    {"GET_E_REDIS", CNT_GET_ERR_REDIS, -1, false},
    {"PUT_RECV", CNT_PUT_RECV, -1, false},
    {"PUT_S_TOTAL", CNT_PUT_SUCC_HTTP, CNT_PUT_SUCC_REDIS, false},
    {"PUT_S_HTTP", CNT_PUT_SUCC_HTTP, -1, false},
    {"PUT_S_REDIS", CNT_PUT_SUCC_REDIS, -1, false},
    {"PUT_E_TOTAL", CNT_PUT_ERR_HTTP, CNT_PUT_ERR_REDIS, false},
    {"PUT_E_HTTP", CNT_PUT_ERR_HTTP, -1, false},
    {"PUT_E_REDIS", CNT_PUT_ERR_REDIS, -1, false},
    {"DEL_RECV", CNT_DEL_RECV, -1, false},
    {"DEL_SUCC", CNT_DEL_SUCC, -1, false},
    {"DEL_ERROR", CNT_DEL_ERR, -1, false},
    {"TOTAL_DROP", CNT_DROP, -1, false},
    {"MEM_USED", CNT_MEM_USED, -1, true},
    {"SESSION_HTTP", CNT_SESSION_HTTP, -1, true},
    {"SESSION_REDIS", CNT_SESSION_REDIS, -1, true},
};
constexpr int kFieldCount = sizeof(kFields) / sizeof(kFields[0]);
static_assert(kFieldCount <= 32, "room for every field id");

// Each firing reads the 18 counters once. For each plain field it adds the change since the
// instance's previous reading, and it sets each gauge to its current value. It then stores the
// reading as the next baseline and re-arms itself. For example, GET_S_TOTAL with HTTP going from
// 40 to 55 and redis from 10 to 12 adds 17.
void __on_stat_timer(evutil_socket_t, short, void *arg)
{
    auto *inst = static_cast<velka_cache_instance *>(arg);
    velka_cache_parameter *p = inst->param;
    long long now[18];
    for (int i = 0; i < 18; i++)
        now[i] = inst->cnt.v[i].load(std::memory_order_relaxed);
    for (int f = 0; f < kFieldCount; f++) {
        const StatField &sf = kFields[f];
        if (sf.gauge) {
            FS_operate(p->fs_handle, p->fs_ids[f], 0, FS_OP_SET, now[sf.a]);
            continue;
        }
        long long diff = now[sf.a] - inst->snapshot[sf.a];
        if (sf.b >= 0)
            diff += now[sf.b] - inst->snapshot[sf.b];
        FS_operate(p->fs_handle, p->fs_ids[f], 0, FS_OP_ADD, diff);
    }
    memcpy(inst->snapshot, now, sizeof(now));
    struct timeval tv = {static_cast<time_t>(p->fs_interval), 0};
    // The timer is not persistent, so it is re-added here. After the first aligned firing it runs
    // fs_interval seconds after each callback.
    evtimer_add(inst->stat_timer, &tv);
}

// Wraps FS_set_para and logs the option's name on failure; the || chain in vc_stat_setup stops at
// the first option that fails.
bool __set(velka_cache_parameter *p, int option, const void *value, int size, const char *what)
{
    if (FS_set_para(p->fs_handle, option, value, size) >= 0)
        return true;
    Vexo_runtime_log(p->log, VEXO_LOG_FATAL, VELKA_LOG_MODULE, "%s:%d, FS_set_para %s failed.", VELKA_CLIENT_SRC,
                     __LINE__, what);
    return false;
}

} // namespace

// Every key is read even when LOG_FSSTAT_TRIG is off, and in that case no handle is made and setup
// succeeds. With it on, an interval of 0 becomes 10, because vc_stat_start divides by it. Fields
// are registered in kFields order, then the histogram. A failing option, histogram or FS_start
// fails setup, leaving the handle for __parameter_free to stop.
bool vc_stat_setup(velka_cache_parameter *p, const char *profile, const char *section)
{
    char app[16], file[256], ip[64], bins[256];
    int port = 8125;
    Vexo_prof_load_string(profile, section, "LOG_FSSTAT_APPNAME", app, sizeof(app), "VELKA_CACHE");
    Vexo_prof_load_string(profile, section, "LOG_FSSTAT_FILEPATH", file, sizeof(file), "./log/velkacache_fsstat.log");
    Vexo_prof_load_uint(profile, section, "LOG_FSSTAT_INTERVAL", &p->fs_interval, 10);
    Vexo_prof_load_uint(profile, section, "LOG_FSSTAT_TRIG", &p->fs_trig, 0);
    Vexo_prof_load_string(profile, section, "LOG_FSSTAT_DST_IP", ip, sizeof(ip), "127.0.0.1");
    Vexo_prof_load_int(profile, section, "LOG_FSSTAT_DST_PORT", &port, 8125);
    Vexo_prof_load_string(profile, section, "LOG_FSSTAT_HISTBINS", bins, sizeof(bins), "");
    if (!p->fs_trig)
        return true;
    if (p->fs_interval == 0)
        p->fs_interval = 10;
    p->fs_handle = FS_create_handle();
    int one = 1, two = 2;
    if (!__set(p, OUTPUT_DEVICE, file, static_cast<int>(strlen(file) + 1), "OUTPUT_DEVICE") ||
        !__set(p, APP_NAME, app, static_cast<int>(strlen(app) + 1), "APP_NAME") ||
        !__set(p, PRINT_MODE, &one, sizeof(one), "PRINT_MODE") || !__set(p, STAT_CYCLE, &two, sizeof(two), "STAT_CYCLE") ||
        !__set(p, CREATE_THREAD, &one, sizeof(one), "CREATE_THREAD") ||
        !__set(p, STATS_SERVER_IP, ip, static_cast<int>(strlen(ip) + 1), "STATS_SERVER_IP") ||
        !__set(p, STATS_SERVER_PORT, &port, sizeof(port), "STATS_SERVER_PORT"))
        return false;
    if (bins[0] != '\0' && !__set(p, HISTOGRAM_GLOBAL_BINS, bins, static_cast<int>(strlen(bins) + 1), "HISTOGRAM_GLOBAL_BINS"))
        return false;
    for (int f = 0; f < kFieldCount; f++)
        p->fs_ids[f] = FS_register(p->fs_handle, kFields[f].gauge ? FS_STYLE_STATUS : FS_STYLE_FIELD, FS_CALC_CURRENT,
                                   kFields[f].name);
    // A negative histogram id fails setup here, and vc_stat_upload_size checks the id again before
    // each sample.
    p->fs_hist_id = FS_register_histogram(p->fs_handle, FS_CALC_CURRENT, "length(bytes)", 1, 17179869184LL, 3);
    if (p->fs_hist_id < 0) {
        Vexo_runtime_log(p->log, VEXO_LOG_FATAL, VELKA_LOG_MODULE, "%s:%d, FS_register_histogram failed.",
                         VELKA_CLIENT_SRC, __LINE__);
        return false;
    }
    return FS_start(p->fs_handle) >= 0;
}

// First firing on the next multiple of the interval, so that every
// instance's periods line up.
void vc_stat_start(velka_cache_instance *inst)
{
    velka_cache_parameter *p = inst->param;
    if (!p->fs_trig || p->fs_handle == nullptr)
        return;
    inst->stat_timer = evtimer_new(inst->base, __on_stat_timer, inst);
    time_t now = time(nullptr);
    // For example, with an interval of 10 and now % 10 equal to 3, the first firing comes in 7 s;
    // exactly on a multiple, it waits a full 10 s.
    struct timeval tv = {static_cast<time_t>(p->fs_interval - now % p->fs_interval), 0};
    evtimer_add(inst->stat_timer, &tv);
}

// Adds one sample of the given size to the length histogram; does nothing when statistics are off.
void vc_stat_upload_size(velka_cache_instance *inst, size_t size)
{
    velka_cache_parameter *p = inst->param;
    if (p->fs_handle != nullptr && p->fs_hist_id >= 0)
        FS_operate(p->fs_handle, p->fs_hist_id, 0, FS_OP_ADD, static_cast<long long>(size));
}
