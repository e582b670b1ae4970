// Worker threads: one event loop each; every stream lives on exactly one.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <new>

#include <event2/dns.h>
#include <event2/event.h>

#include "breakpad.h"
#include "key_keeper.h"
#include "vexo_log.h"
#include "vrx_proxy.h"

namespace {

// Only the intake thread picks workers, one flow at a time.
unsigned g_acquire_counter = 0;

void __dummy_cb(evutil_socket_t, short, void *)
{
}

// The worker's own socket writes carry MSG_NOSIGNAL. Those it leaves to
// libevent (output a socket did not take at once, the certificate store's
// HTTP client) and splice(2), which has no such flag, would still raise
// SIGPIPE on a connection the peer has reset: a signal delivered, the main
// thread woken and a log line, for what the write's EPIPE already reports to
// the flow. The worker blocks it; SIGPIPE sent to the process still reaches
// the main thread, which counts it.
void __block_sigpipe()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void *__work_thread(void *arg)
{
    auto *ctx = static_cast<struct vrx_thread_ctx *>(arg);
    struct vrx_proxy *proxy = ctx->proxy;
    // Keeps the loop alive while the worker has no stream yet.
    struct event *dummy = event_new(ctx->evbase, -1, EV_PERSIST, __dummy_cb, nullptr);
    struct timeval minute = {60, 0};
    if (dummy == nullptr || event_add(dummy, &minute) < 0) {
        Vexo_runtime_log(proxy->logger, VEXO_LOG_FATAL, "vrx_work_thread", "Failed at creating dummy event for thread %u",
                         ctx->thread_id);
        exit(1);
    }
    __atomic_store_n(&ctx->running, 1, __ATOMIC_RELEASE);
    __block_sigpipe();
    char name[32];
    snprintf(name, sizeof(name), "vrx:worker-%d", (int)ctx->thread_id);
    prctl(PR_SET_NAME, name);
    // A stack overflow here must still leave a crash file.
    breakpad_thread_init();

    char affinity[32] = "";
    if (proxy->enable_cpu_affinity) {
        int cpu = (int)proxy->cpu_affinity_mask[ctx->thread_id + 1];
        vrx_thread_set_affinity(cpu);
        snprintf(affinity, sizeof(affinity), "affinity cpu%d", cpu);
    }
    Vexo_runtime_log(proxy->logger, VEXO_LOG_INFO, "vrx_work_thread", "Work thread %u %s is running...", ctx->thread_id,
                     affinity);
    event_base_dispatch(ctx->evbase);
    event_free(dummy);
    Vexo_runtime_log(proxy->logger, VEXO_LOG_FATAL, "vrx_work_thread", "Work thread %u is exit...", ctx->thread_id);
    return nullptr;
}

} // namespace

extern "C" int vrx_proxy_work_thread_create_ctx(struct vrx_proxy *proxy)
{
    for (unsigned i = 0; i < proxy->nr_worker_threads && i < VRX_MAX_WORKER_THREADS; i++) {
        auto *ctx = new (std::nothrow) vrx_thread_ctx{};
        if (ctx == nullptr) {
            return -1;
        }
        ctx->thread_id = i;
        ctx->evbase = event_base_new();
        // A worker without its loop could never serve a flow handed to it.
        if (ctx->evbase == nullptr) {
            Vexo_runtime_log(proxy->logger, VEXO_LOG_FATAL, "vrx_proxy_work_thread_create_ctx",
                             "Failed at creating evbase for thread %u", i);
            delete ctx;
            return -1;
        }
        ctx->dnsbase = evdns_base_new(ctx->evbase, EVDNS_BASE_INITIALIZE_NAMESERVERS);
        // Null without a certificate store (local CA mode): nothing asks it.
        ctx->evhttp = key_keeper_evhttp_init(ctx->evbase, ctx->dnsbase, proxy->key_keeper);
        ctx->proxy = proxy;
        proxy->work_threads[i] = ctx;
    }
    return 0;
}

extern "C" int vrx_proxy_work_thread_run(struct vrx_proxy *proxy)
{
    for (unsigned i = 0; i < proxy->nr_worker_threads; i++) {
        struct vrx_thread_ctx *ctx = proxy->work_threads[i];
        int ret = pthread_create(&ctx->thread, nullptr, __work_thread, ctx);
        if (ret != 0) {
            Vexo_runtime_log(proxy->logger, VEXO_LOG_FATAL, "vrx_proxy_work_thread_run",
                             "Failed at pthread_create() for thread %d, error %d: %s", (int)i, ret, strerror(ret));
            return -1;
        }
    }
    return 0;
}

extern "C" struct vrx_thread_ctx *vrx_proxy_thread_ctx_acquire(struct vrx_proxy *proxy)
{
    unsigned n = proxy->nr_worker_threads;
    g_acquire_counter++;
    unsigned chosen = 0;
    if (proxy->load_balance != 0) {
        chosen = g_acquire_counter % n;
    } else {
        int best = __atomic_load_n(&proxy->work_threads[0]->load, __ATOMIC_RELAXED);
        for (unsigned i = 1; i < n; i++) {
            int load = __atomic_load_n(&proxy->work_threads[i]->load, __ATOMIC_RELAXED);
            if (load < best) {
                best = load;
                chosen = i;
            }
        }
    }
    struct vrx_thread_ctx *ctx = proxy->work_threads[chosen];
    __atomic_fetch_add(&ctx->load, 1, __ATOMIC_RELAXED);
    return ctx;
}

extern "C" void vrx_proxy_thread_ctx_release(struct vrx_thread_ctx *ctx)
{
    __atomic_fetch_sub(&ctx->load, 1, __ATOMIC_RELAXED);
}

extern "C" int vrx_thread_set_affinity(int cpu)
{
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (cpu < 0 || cpu >= online) {
        return EINVAL;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}
