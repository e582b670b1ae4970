// The web cache statistics: thirty fields in "log/cache.fs2", fed every half
// second from the handle's counters and the client instances' totals.
#include <string.h>

#include <event2/event.h>

#include "field_stat2.h"
#include "vexo_profile.h"
#include "web_cache_internal.h"

namespace {

// Indexed by the STAT_ values, so the order must follow that enum: each name is registered at init
// as the label of the field at the same index.
constexpr const char *kStatNames[STAT_MAX] = {
    "cache_read",  "read_forbid", "read_verify", "hit_num",      "read(MB)",     "or_read",
    "or_hit",      "or_read(MB)", "read_err",    "read_throt",   "reading",      "pending",
    "ply_match",   "ply_effect",  "cache_write", "write_bypass", "or_write",     "write_forbid",
    "write_throt", "write_cancel", "write_err",  "write(MB)",    "writing",      "buffer(MB)",
    "sess_http",   "sess_redis",  "or_hit_obj(KB)", "hit_obj_sz(KB)", "wr_obj_sz(KB)", "or_obj_sz(KB)"};

bool __is_histogram(int i)
{
    // Every index from STAT_HIST_OR_HIT_OBJ up is registered as a histogram and skipped by the
    // timer. This holds only while the histogram entries close the enum.
    return i >= STAT_HIST_OR_HIT_OBJ;
}

bool __is_megabytes(int i)
{
    // These four counters accumulate bytes and are shown in whole megabytes. For example,
    // 3,500,000 bytes divided by 1048576 shows as 3.
    return i == STAT_READ_BYTES || i == STAT_OR_READ_BYTES || i == STAT_WRITE_BYTES || i == STAT_BUFFER_BYTES;
}

void __set_int(void *fs, int option, int value)
{
    // FS_set_para takes an address and a length, so the int goes in through a local copy.
    FS_set_para(fs, option, &value, sizeof(value));
}

void __set_str(void *fs, int option, const char *value)
{
    // The length counts the terminating NUL, so the whole C string is handed over.
    FS_set_para(fs, option, value, (int)strlen(value) + 1);
}

// The client instances' totals, summed over workers: the fields they feed.
void __client_totals(const struct cache_handle *h, long long out[STAT_MAX])
{
    for (struct velka_cache_instance *inst : h->instances) {
        // Zeroed, so any field the call leaves unset adds nothing to the totals.
        struct cache_statistics st = {};
        velka_cache_get_statistics(inst, &st);
        out[STAT_CACHE_READ] += st.get_recv_num;
        // HTTP and redis successes count together as hits; the same merge applies to read and
        // write errors below.
        out[STAT_HIT_NUM] += st.get_succ_http + st.get_succ_redis;
        out[STAT_READ_ERR] += st.get_err_http + st.get_err_redis;
        out[STAT_CACHE_WRITE] += st.put_recv_num;
        out[STAT_WRITE_THROT] += st.totaldrop_num;
        out[STAT_WRITE_ERR] += st.put_err_http + st.put_err_redis;
        out[STAT_BUFFER_BYTES] += st.memory_used;
        out[STAT_SESS_HTTP] += st.session_http;
    }
}

// Runs on the housekeeping thread while workers read and write the client
// counters: each is a 64-bit value read whole, and a total a moment old is
// good enough for statistics.
void web_cache_stat_cb(evutil_socket_t, short, void *arg)
{
    auto *h = static_cast<struct cache_handle *>(arg);
    // Must start at zero because __client_totals only adds into it.
    long long client[STAT_MAX] = {};
    __client_totals(h, client);
    for (int i = 0; i < STAT_MAX; i++) {
        if (__is_histogram(i)) {
            // Histograms receive values by FS_OP_ADD as events happen, as the write path does for
            // object sizes; a SET here would overwrite them.
            continue;
        }
        // Set even when 0: the in-flight fields (reading, writing...) fall
        // back to 0 when their operations end, and must show it.
        long long v = h->counters[i].load(std::memory_order_relaxed) + client[i];
        // The handle's own counter plus the summed client total. For example, 10 reads counted
        // here and 5 by the clients set cache_read to 15.
        FS_operate(h->fs, h->stat_ids[i], 0, FS_OP_SET, __is_megabytes(i) ? v / 1048576 : v);
    }
    // CREATE_THREAD is 0, so output is produced only by this call on each tick.
    FS_passive_output(h->fs);
}

} // namespace

int web_cache_stat_init(struct cache_handle *h, const char *profile, const char *section, struct event_base *gc_base)
{
    char bins[64] = "", statsd[64] = "";
    int port = 0;
    // When the profile does not set the bins, these four values are used.
    Vexo_prof_load_string(profile, section, "histogram_bins", bins, sizeof(bins), "0.5,0.8,0.9,0.95");
    Vexo_prof_load_string(profile, section, "statsd_server", statsd, sizeof(statsd), "");
    Vexo_prof_load_int(profile, section, "statsd_port", &port, 0);
    h->fs = FS_create_handle();
    if (h->fs == nullptr) {
        return -1;
    }
    __set_str(h->fs, OUTPUT_DEVICE, "log/cache.fs2");
    __set_int(h->fs, PRINT_MODE, 1);
    __set_int(h->fs, CREATE_THREAD, 0);
    __set_str(h->fs, APP_NAME, "vrx_cache");
    __set_str(h->fs, HISTOGRAM_GLOBAL_BINS, bins);
    // The statsd target is set only when both a server and a nonzero port are given.
    if (statsd[0] != '\0' && port != 0) {
        __set_str(h->fs, STATS_SERVER_IP, statsd);
        __set_int(h->fs, STATS_SERVER_PORT, port);
    }
    for (int i = 0; i < STAT_MAX; i++) {
        h->stat_ids[i] = __is_histogram(i)
                             ? FS_register_histogram(h->fs, FS_CALC_CURRENT, kStatNames[i], 1, 10485760, 2)
                             : FS_register(h->fs, FS_STYLE_FIELD, FS_CALC_CURRENT, kStatNames[i]);
        // Any failed registration fails the whole init.
        if (h->stat_ids[i] < 0) {
            return -1;
        }
    }
    // cache_hit is shown as hit_num over cache_read; or_hit below pairs or_hit with or_read in the
    // same way.
    h->ratio_hit_id = FS_register_ratio(h->fs, h->stat_ids[STAT_HIT_NUM], h->stat_ids[STAT_CACHE_READ], 1,
                                        FS_STYLE_STATUS, FS_CALC_CURRENT, "cache_hit");
    h->ratio_or_hit_id = FS_register_ratio(h->fs, h->stat_ids[STAT_OR_HIT], h->stat_ids[STAT_OR_READ], 1,
                                           FS_STYLE_STATUS, FS_CALC_CURRENT, "or_hit");
    // Without an event base no timer is created and 0 is returned whatever FS_start gave; with a
    // base, a failed start returns -1.
    if (FS_start(h->fs) < 0 || gc_base == nullptr) {
        return gc_base == nullptr ? 0 : -1;
    }
    // With fd -1 and EV_PERSIST this is a pure timer that re-arms itself, calling
    // web_cache_stat_cb with h every half second.
    h->stat_timer = event_new(gc_base, -1, EV_PERSIST, web_cache_stat_cb, h);
    struct timeval half = {0, 500000};
    return h->stat_timer != nullptr && event_add(h->stat_timer, &half) == 0 ? 0 : -1;
}
