// Worker choice, CPU pinning and the worker threads themselves.
#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "vrx_proxy.h"

using namespace vrx_test;

namespace {

// Engine objects live as long as the process, as in the engine.
struct vrx_proxy *g_proxies[8];
// Counts the contexts created; taking it modulo 8 reuses the slots once eight engines exist.
unsigned g_nr_proxies = 0;

struct vrx_proxy *contexts_only(unsigned n, unsigned load_balance)
{
    // Only the logger, worker count and balance mode are set; every other field stays zero as
    // calloc left it.
    auto *proxy = static_cast<struct vrx_proxy *>(calloc(1, sizeof(struct vrx_proxy)));
    proxy->logger = test_logger();
    proxy->nr_worker_threads = n;
    proxy->load_balance = load_balance;
    EXPECT_EQ(0, vrx_proxy_work_thread_create_ctx(proxy));
    // Stored globally so the engine stays reachable for the rest of the process.
    g_proxies[g_nr_proxies++ % 8] = proxy;
    return proxy;
}

int load_of(struct vrx_proxy *p, unsigned i)
{
    return __atomic_load_n(&p->work_threads[i]->load, __ATOMIC_RELAXED);
}

// Runs first in this process: the round robin starts with the first flow.
TEST(WorkerChoice, RoundRobinStartsAtWorkerOne)
{
    struct vrx_proxy *p = contexts_only(4, 1);
    // With four workers, six acquisitions go to 1, 2, 3, 0, 1, 2. Worker 1 is chosen twice, so its
    // load is 2, and worker 0 once, so its load is 1.
    unsigned expect[] = {1, 2, 3, 0, 1, 2};
    for (unsigned e : expect) {
        EXPECT_EQ(e, vrx_proxy_thread_ctx_acquire(p)->thread_id);
    }
    EXPECT_EQ(2, load_of(p, 1));
    EXPECT_EQ(1, load_of(p, 0));
}

TEST(WorkerChoice, LeastLoadedTakesTheLowestIndexOnATie)
{
    // Loads {3,1,1,2}: the first pick is worker 1, the lowest index among the two at 1, and its
    // load becomes 2. The next pick is worker 2, at 1. After the release, worker 1 is back to 1
    // and is the lightest again.
    struct vrx_proxy *p = contexts_only(4, 0);
    int loads[] = {3, 1, 1, 2};
    for (unsigned i = 0; i < 4; i++) {
        // Written directly, without atomics, because no worker thread is using these contexts.
        p->work_threads[i]->load = loads[i];
    }
    struct vrx_thread_ctx *first = vrx_proxy_thread_ctx_acquire(p);
    EXPECT_EQ(1u, first->thread_id);
    EXPECT_EQ(2u, vrx_proxy_thread_ctx_acquire(p)->thread_id);
    // Releasing gives the load back: worker 1 is again among the lightest.
    vrx_proxy_thread_ctx_release(first);
    EXPECT_EQ(1, load_of(p, 1));
    EXPECT_EQ(1u, vrx_proxy_thread_ctx_acquire(p)->thread_id);
}

cpu_set_t current_affinity()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
    return set;
}

TEST(WorkerAffinity, CpuOutsideTheOnlineRangeIsRefusedAndChangesNothing)
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t before = current_affinity();
    EXPECT_EQ(EINVAL, vrx_thread_set_affinity(-1));
    // Online CPUs are numbered 0 to n-1, so n is the first index past the end.
    EXPECT_EQ(EINVAL, vrx_thread_set_affinity((int)n));
    cpu_set_t after = current_affinity();
    EXPECT_TRUE(CPU_EQUAL(&before, &after));

    // A valid CPU pins this thread to it alone.
    std::thread t([n] {
        int cpu = (int)n - 1;
        EXPECT_EQ(0, vrx_thread_set_affinity(cpu));
        cpu_set_t set = current_affinity();
        EXPECT_EQ(1, CPU_COUNT(&set));
        EXPECT_TRUE(CPU_ISSET(cpu, &set));
    });
    t.join();
}

// Thread name and CPU list of every thread of this process.
std::map<std::string, std::string> threads_by_name()
{
    std::map<std::string, std::string> out;
    DIR *d = opendir("/proc/self/task");
    // Each entry is one thread of this process; the "." and ".." entries are skipped.
    while (struct dirent *e = d != nullptr ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.') {
            continue;
        }
        std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string name, line, cpus;
        std::getline(std::ifstream(base + "/comm"), name);
        std::ifstream status(base + "/status");
        while (std::getline(status, line)) {
            if (line.rfind("Cpus_allowed_list:", 0) == 0) {
                // 18 is the length of "Cpus_allowed_list:". Two threads with the same name leave
                // only the last one read in the map.
                cpus = line.substr(line.find_first_not_of(" \t", 18));
            }
        }
        out[name] = cpus;
    }
    if (d != nullptr) {
        closedir(d);
    }
    return out;
}

TEST(WorkerThreads, NamedAndPinnedToTheirMaskEntries)
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // Pinning is tried only with at least five online CPUs, because the mask uses CPU 4.
    bool pin = n >= 5;
    struct vrx_proxy *p = make_engine(2, [pin](struct vrx_proxy *proxy) {
        if (pin) {
            proxy->enable_cpu_affinity = 1;
            proxy->cpu_affinity_mask[0] = 2; // the DOV acceptor's
            proxy->cpu_affinity_mask[1] = 3;
            // Worker i takes mask entry i+1, so worker-0 is expected on CPU 3 and worker-1 on CPU
            // 4.
            proxy->cpu_affinity_mask[2] = 4;
        }
    });
    ASSERT_NE(nullptr, p);
    EXPECT_TRUE(wait_for([&] { return p->work_threads[0]->running && p->work_threads[1]->running; }));
    std::map<std::string, std::string> threads;
    EXPECT_TRUE(wait_for([&] {
        threads = threads_by_name();
        return threads.count("vrx:worker-0") && threads.count("vrx:worker-1") &&
               (!pin || (threads["vrx:worker-0"] == "3" && threads["vrx:worker-1"] == "4"));
    })) << "worker-0 cpus " << threads["vrx:worker-0"];
    EXPECT_NE(nullptr, p->work_threads[0]->dnsbase);
    EXPECT_EQ(nullptr, vrx_proxy_get_work_thread_evhttp(0));
    EXPECT_EQ(2u, vrx_proxy_get_work_thread_count());
    EXPECT_EQ(p->work_threads[1]->evbase, vrx_proxy_get_work_thread_evbase(1));
}

} // namespace
