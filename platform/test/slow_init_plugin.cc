// A test-only plugin for the engine process vrx_slow_init (never linked into
// vrx): its init holds start-up until the file named by VRX_TEST_INIT_GATE
// exists, so that a test can hand flows over while start-up is still
// running. It then fails start-up if any flow was taken before it returned:
// the intake must wait until every plugin is initialised. It registers itself
// from a static initialiser, so it comes first, ahead of the process's own
// plugins (registered in main).
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "vexo_log.h"
#include "vrx_plugin.h"
#include "vrx_proxy.h"

namespace {

constexpr int kGateWaitMs = 60000;
constexpr int kPollMs = 10;

int __slow_init(struct vrx_proxy *proxy)
{
    const char *gate = getenv("VRX_TEST_INIT_GATE");
    if (gate == nullptr) {
        return 0;
    }
    void *logger = vrx_proxy_get_error_logger();
    Vexo_runtime_log(logger, VEXO_LOG_FATAL, "slow_init", "slow_init: waiting for %s", gate);
    int waited = 0;
    while (access(gate, F_OK) != 0) {
        if (waited >= kGateWaitMs) {
            Vexo_runtime_log(logger, VEXO_LOG_FATAL, "slow_init", "slow_init: %s never appeared", gate);
            return -1;
        }
        struct timespec pause = {0, kPollMs * 1000000L};
        nanosleep(&pause, nullptr);
        waited += kPollMs;
    }
    int64_t opened = vrx_proxy_stat_get(proxy, VRX_STAT_STM_OPEN);
    if (opened != 0) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, "slow_init", "slow_init: %lld flows taken during start-up",
                         (long long)opened);
        return -1;
    }
    Vexo_runtime_log(logger, VEXO_LOG_FATAL, "slow_init", "slow_init: released");
    return 0;
}

struct vrx_plugin g_slow_init = {"slow_init", VRX_PLUGIN_TYPE_BUSINESS, __slow_init, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr};

__attribute__((constructor)) void __register_slow_init()
{
    vrx_plugin_register(&g_slow_init);
}

} // namespace
