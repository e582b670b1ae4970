// The engine's statistics instance: 19 counters kept as atomics by every
// thread and copied into field_stat2 by the main thread's timer.
#include <string.h>

#include "field_stat2.h"
#include "vexo_profile.h"
#include "vrx_proxy_internal.h"

namespace {

// One name per enum vrx_proxy_stat value, in the same order. The index is both the counter and its
// slot in stat_field_ids.
const char *const g_stat_names[VRX_STAT_MAX] = {
    "SIGPIPE",  "fd_rx",    "fd_rx_err", "fd_inst_cls", "stm_open",    "stm_cls",      "dstm_eof",
    "ustm_eof", "dstm_err", "ustm_err",  "stm_kill",    "stm_incpt",   "stm_byp",      "stm_incpt_B",
    "dstm_incpt_B", "ustm_incpt_B", "plain", "ssl", "nfq_pkt_err",
};

void __fs_set_string(screen_stat_handle_t h, int option, const char *value)
{
    // The length passed includes the terminating zero.
    FS_set_para(h, option, value, (int)strlen(value) + 1);
}

void __fs_set_int(screen_stat_handle_t h, int option, int value)
{
    // Passes the address of this call's own copy of the value, which lives only until the call
    // returns.
    FS_set_para(h, option, &value, (int)sizeof(value));
}

} // namespace

int vrx_proxy_stat_init(struct vrx_proxy *proxy, const char *profile)
{
    char server[64];
    char bins[64];
    int port = 0;
    int format = 1;
    Vexo_prof_load_string(profile, "STAT", "statsd_server", server, sizeof(server), "");
    Vexo_prof_load_int(profile, "STAT", "statsd_port", &port, 0);
    Vexo_prof_load_int(profile, "STAT", "statsd_format", &format, 1);
    // Any format other than 1 or 2, for example 3, falls back to 1.
    if (format != 1 && format != 2) {
        format = 1;
    }
    Vexo_prof_load_string(profile, "STAT", "histogram_bins", bins, sizeof(bins), "0.5,0.8,0.9,0.95");

    screen_stat_handle_t h = FS_create_handle();
    __fs_set_string(h, OUTPUT_DEVICE, VRX_STAT_FILE);
    __fs_set_string(h, APP_NAME, proxy->name);
    __fs_set_int(h, METRIS_FORMAT, 1);
    __fs_set_int(h, PRINT_MODE, 1);
    // No output thread is requested; output is produced when vrx_proxy_gc_collect calls
    // FS_passive_output from the main thread's timer.
    __fs_set_int(h, CREATE_THREAD, 0);
    // The statsd target is set only when both a non-empty server and a non-zero port are
    // configured; otherwise only the file device is set.
    if (server[0] != '\0' && port != 0) {
        __fs_set_string(h, STATS_SERVER_IP, server);
        __fs_set_int(h, STATS_SERVER_PORT, port);
        __fs_set_int(h, STATS_FORMAT, format);
    }
    __fs_set_string(h, HISTOGRAM_GLOBAL_BINS, bins);
    for (int i = 0; i < VRX_STAT_MAX; i++) {
        proxy->stat_field_ids[i] = FS_register(h, FS_STYLE_FIELD, FS_CALC_CURRENT, g_stat_names[i]);
    }
    FS_start(h);
    proxy->fs_handle = h;
    return 0;
}

void vrx_proxy_gc_collect(struct vrx_proxy *proxy)
{
    for (int i = 0; i < VRX_STAT_MAX; i++) {
        // Each counter is read atomically and set as the field's current value, not added to it,
        // so the published figure is the running total since start.
        FS_operate(proxy->fs_handle, proxy->stat_field_ids[i], 0, FS_OP_SET,
                   vrx_proxy_stat_get(proxy, (enum vrx_proxy_stat)i));
    }
    FS_passive_output(proxy->fs_handle);
}
