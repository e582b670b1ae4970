// The engine's own configuration: workers, CPU pinning, relay modes, rate
// limit and socket options.
#include <unistd.h>

#include "vexo_log.h"
#include "vexo_profile.h"
#include "vrx_proxy_internal.h"

namespace {

// Indexed by enum vrx_proxy_tcp_option, so each key lands in tcp_options at its enum position. A
// value added to the enum needs its key at the same place here.
const char *const g_tcp_keys[VRX_TCP_OPTION_MAX] = {
    "sz_rcv_buffer", "sz_snd_buffer",    "enable_overwrite", "tcp_nodelay",      "so_keepalive",      "tcp_keepidle",
    "tcp_keepintvl", "tcp_keepcnt",      "tcp_user_timeout", "tcp_ttl_upstream", "tcp_ttl_downstream",
};

int __config_check_affinity(struct vrx_proxy *proxy, void *logger)
{
    // Online CPUs are counted at start-up. With 8 online, at most 6 workers pass, and every
    // checked mask entry must lie in 1..7.
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // CPU 0 is left to the system, and one more CPU to the DOV acceptor. The
    // mask holds the acceptor's CPU and then one per worker, so 128 workers
    // leave no room for it.
    if ((long)proxy->nr_worker_threads > n - 2 || proxy->nr_worker_threads >= VRX_MAX_WORKER_THREADS) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, "vrx_proxy_config",
                         "'nr_worker_threads' is invalid, suggest [1, cpu_cores - 2].");
        return -1;
    }
    // Checks entries 0 through nr_worker_threads inclusive, one more than the worker count,
    // because entry 0 is the acceptor's CPU. The bound test above keeps the last index at 127 or
    // below.
    for (unsigned i = 0; i <= proxy->nr_worker_threads; i++) {
        unsigned cpu = proxy->cpu_affinity_mask[i];
        if (cpu < 1 || (long)cpu >= n) {
            Vexo_runtime_log(logger, VEXO_LOG_FATAL, "vrx_proxy_config",
                             "'cpu_affinity_mask' is invalid, only support [1, %d].", (int)n);
            return -1;
        }
    }
    return 0;
}

} // namespace

int vrx_proxy_config(struct vrx_proxy *proxy, const char *profile)
{
    void *logger = vrx_proxy_get_error_logger();
    Vexo_prof_load_uint(profile, "system", "nr_worker_threads", &proxy->nr_worker_threads, 1);
    Vexo_prof_load_uint(profile, "system", "enable_cpu_affinity", &proxy->enable_cpu_affinity, 0);
    Vexo_prof_load_uint_array(profile, "system", "cpu_affinity_mask", proxy->cpu_affinity_mask,
                              VRX_MAX_WORKER_THREADS);
    Vexo_prof_load_uint(profile, "system", "load_balance", &proxy->load_balance, 1);

    // A configured 0 or anything above 128 ends start-up here, and the affinity check runs only
    // once this bound holds.
    if (proxy->nr_worker_threads < 1 || proxy->nr_worker_threads > VRX_MAX_WORKER_THREADS) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, "vrx_proxy_config", "'nr_worker_threads' is invalid, only support [1, %d].",
                         VRX_MAX_WORKER_THREADS);
        return -1;
    }
    if (proxy->enable_cpu_affinity && __config_check_affinity(proxy, logger) < 0) {
        return -1;
    }

    Vexo_prof_load_uint(profile, "debug", "passthrough_all_tcp", &proxy->passthrough_all_tcp, 0);

    struct vrx_proxy_rate_limit_options *rl = &proxy->rate_limit_options;
    Vexo_prof_load_uint(profile, "ratelimit", "read_rate", &rl->read_rate, 0);
    Vexo_prof_load_uint(profile, "ratelimit", "read_burst", &rl->read_burst, 0);
    Vexo_prof_load_uint(profile, "ratelimit", "write_rate", &rl->write_rate, 0);
    Vexo_prof_load_uint(profile, "ratelimit", "write_burst", &rl->write_burst, 0);
    // Any one non-zero value turns limiting on. The other three stay as loaded, so an unset rate
    // may sit beside a set burst.
    rl->enable = (rl->read_rate || rl->read_burst || rl->write_rate || rl->write_burst) ? 1 : 0;

    for (int i = 0; i < VRX_TCP_OPTION_MAX; i++) {
        // Keys missing from the profile stay -1, which the header defines as unset.
        Vexo_prof_load_int(profile, "tcp", g_tcp_keys[i], &proxy->tcp_options[i], -1);
    }
    return 0;
}
