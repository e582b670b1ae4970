// Loading of the engine's configuration from a profile in a temporary
// working directory: the worker and CPU checks and what is read.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "vrx_proxy_internal.h"

using namespace vrx_test;

namespace {

// Tests vrx_proxy_config by writing a profile into a temporary working directory and loading it
// into a zeroed vrx_proxy, then checking the return value, the engine log and the fields read.
// Each case goes through load, which rewrites conf/vrx/vrx.conf and resets the proxy first, so
// several cases can run in one test. The cases cover the worker count bounds, the worker limit
// under CPU affinity, the entries of the affinity mask, and the defaults and relay keys.
class ProxyConfig : public ::testing::Test {
protected:
    TempDir dir;
    struct vrx_proxy proxy = {};
    // Read once per test; the affinity tests skip below 3 processors because the worker limit is
    // the processor count minus two.
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);

    // The checks on logged messages read the engine log, so the global logger must point at the
    // test logger before any load.
    void SetUp() override { g_vrx_logger = test_logger(); }

    int load(const std::string &profile)
    {
        dir.write("conf/vrx/vrx.conf", profile);
        // Zeroed before each load so that a field set by an earlier case cannot pass for one read
        // now.
        proxy = {};
        return vrx_proxy_config(&proxy, dir.file("conf/vrx/vrx.conf").c_str());
    }

    // "1,2,...": count entries starting at first.
    static std::string mask(unsigned first, unsigned count)
    {
        // mask(1, 3) gives "1,2,3"; mask(4, 1) gives "4".
        std::string s;
        for (unsigned i = 0; i < count; i++) {
            s += (i ? "," : "") + std::to_string(first + i);
        }
        return s;
    }
};

struct WorkerCountCase {
    const char *value;
    int expect;
};

TEST_F(ProxyConfig, WorkerCountMustBeOneTo128)
{
    // Both bounds are accepted and the values just outside them are refused with -1.
    const WorkerCountCase cases[] = {{"0", -1}, {"1", 0}, {"128", 0}, {"129", -1}};
    for (const auto &c : cases) {
        EXPECT_EQ(c.expect, load(std::string("[system]\nnr_worker_threads = ") + c.value + "\n")) << c.value;
    }
    EXPECT_NE(std::string::npos, read_engine_log().find("'nr_worker_threads' is invalid, only support [1, 128]."));
}

TEST_F(ProxyConfig, AffinityLimitsWorkersToOnlineProcessorsMinusTwo)
{
    if (cpus < 3) {
        GTEST_SKIP() << "needs at least 3 processors";
    }
    // With 8 online processors ok is 6, and the mask is mask(1, 7), seven entries "1,...,7"; the
    // mask takes one entry more than the worker count, as the refused one-entry case in the next
    // test shows, so entry 6 holds 7.
    unsigned ok = (unsigned)cpus - 2;
    std::string base = "[system]\nenable_cpu_affinity = 1\n";
    EXPECT_EQ(0, load(base + "nr_worker_threads = " + std::to_string(ok) + "\ncpu_affinity_mask = " +
                      mask(1, ok + 1) + "\n"));
    EXPECT_EQ(ok + 1, (unsigned)proxy.cpu_affinity_mask[ok] + 0u);
    // Seven workers with 8 processors exceeds cpus - 2 and is refused even though the mask has
    // enough entries.
    EXPECT_EQ(-1, load(base + "nr_worker_threads = " + std::to_string(ok + 1) + "\ncpu_affinity_mask = " +
                       mask(1, ok + 1) + "\n"));
    EXPECT_NE(std::string::npos, read_engine_log().find("'nr_worker_threads' is invalid, suggest [1, cpu_cores - 2]."));
}

TEST_F(ProxyConfig, AffinityMaskEntriesMustNameOnlineCpusOtherThanZero)
{
    if (cpus < 3) {
        GTEST_SKIP() << "needs at least 3 processors";
    }
    std::string base = "[system]\nenable_cpu_affinity = 1\nnr_worker_threads = 1\n";
    std::string n = std::to_string(cpus);
    // With 4 processors an entry must lie in [1, 3]: "1,3" passes, "1,4" and any entry 0 fail, and
    // one worker needs two entries.
    const struct {
        std::string mask;
        int expect;
    } cases[] = {
        {"1,1", 0},
        {"1," + std::to_string(cpus - 1), 0},
        {"0,1", -1},
        {"1,0", -1},
        {"1," + n, -1},
        {"1", -1}, // the worker has no entry
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.expect, load(base + "cpu_affinity_mask = " + c.mask + "\n")) << c.mask;
    }
    EXPECT_NE(std::string::npos,
              read_engine_log().find("'cpu_affinity_mask' is invalid, only support [1, " + n + "]."));
}

TEST_F(ProxyConfig, WithoutAffinityTheMaskIsNotChecked)
{
    // enable_cpu_affinity is left out, so a mask holding 0 is accepted.
    EXPECT_EQ(0, load("[system]\nnr_worker_threads = 4\ncpu_affinity_mask = 0,0\n"));
}

TEST_F(ProxyConfig, DefaultsAndRelayKeys)
{
    // An empty [system] section yields one worker, load balancing on, TCP passthrough and rate
    // limiting off, and every TCP option at -1.
    ASSERT_EQ(0, load("[system]\n"));
    EXPECT_EQ(1u, proxy.nr_worker_threads);
    EXPECT_EQ(1u, proxy.load_balance);
    EXPECT_EQ(0u, proxy.passthrough_all_tcp);
    EXPECT_EQ(0u, proxy.rate_limit_options.enable);
    for (int v : proxy.tcp_options) {
        EXPECT_EQ(-1, v);
    }

    // Setting only write_burst also turns rate limiting on; TTL upstream, not given, stays -1
    // while its neighbours are set.
    ASSERT_EQ(0, load("[system]\nload_balance = 0\n[debug]\npassthrough_all_tcp = 1\n"
                      "[ratelimit]\nwrite_burst = 4096\n"
                      "[tcp]\nenable_overwrite = 1\ntcp_nodelay = 0\ntcp_ttl_downstream = 33\n"));
    EXPECT_EQ(0u, proxy.load_balance);
    EXPECT_EQ(1u, proxy.passthrough_all_tcp);
    EXPECT_EQ(1u, proxy.rate_limit_options.enable);
    EXPECT_EQ(4096u, proxy.rate_limit_options.write_burst);
    EXPECT_EQ(1, proxy.tcp_options[VRX_TCP_ENABLE_OVERWRITE]);
    EXPECT_EQ(0, proxy.tcp_options[VRX_TCP_NODELAY]);
    EXPECT_EQ(33, proxy.tcp_options[VRX_TCP_TTL_DOWNSTREAM]);
    EXPECT_EQ(-1, proxy.tcp_options[VRX_TCP_TTL_UPSTREAM]);
}

} // namespace
