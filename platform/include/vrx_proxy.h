// The process-wide engine object, its worker threads and the accessors the
// rest of the engine and the plugins reach it through.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "vrx_cmsg.h"

#ifdef __cplusplus
extern "C" {
#endif

struct event;
struct event_base;
struct evdns_base;
struct evhttp_connection;
struct ssl_mgr;
struct key_keeper;
struct sender_scm;
struct watchdog_dov;
struct acceptor_dov_v1;
struct acceptor_dov_v2;
struct acceptor_dov_v3;

#define VRX_MAX_WORKER_THREADS 128
#define VRX_PROXY_NAME_SIZE 32

// Engine counters: published under these names, in this order, by the
// statistics timer of the main thread.
enum vrx_proxy_stat {
    VRX_STAT_SIGPIPE = 0,
    VRX_STAT_FD_RX,
    VRX_STAT_FD_RX_ERR,
    VRX_STAT_FD_INST_CLS,
    VRX_STAT_STM_OPEN,
    VRX_STAT_STM_CLS,
    VRX_STAT_DSTM_EOF,
    VRX_STAT_USTM_EOF,
    VRX_STAT_DSTM_ERR,
    VRX_STAT_USTM_ERR,
    VRX_STAT_STM_KILL,
    VRX_STAT_STM_INCPT,
    VRX_STAT_STM_BYP,
    VRX_STAT_STM_INCPT_B,
    VRX_STAT_DSTM_INCPT_B,
    VRX_STAT_USTM_INCPT_B,
    VRX_STAT_PLAIN,
    VRX_STAT_SSL,
    VRX_STAT_NFQ_PKT_ERR,
    VRX_STAT_MAX,
};

// The eleven keys of the profile section "tcp", in this order (-1: unset).
enum vrx_proxy_tcp_option {
    VRX_TCP_SZ_RCV_BUFFER = 0,
    VRX_TCP_SZ_SND_BUFFER,
    VRX_TCP_ENABLE_OVERWRITE,
    VRX_TCP_NODELAY,
    VRX_TCP_SO_KEEPALIVE,
    VRX_TCP_KEEPIDLE,
    VRX_TCP_KEEPINTVL,
    VRX_TCP_KEEPCNT,
    VRX_TCP_USER_TIMEOUT,
    VRX_TCP_TTL_UPSTREAM,
    VRX_TCP_TTL_DOWNSTREAM,
    VRX_TCP_OPTION_MAX,
};

struct vrx_proxy_rate_limit_options {
    unsigned enable; // set when any of the four values is non-zero
    unsigned read_rate;
    unsigned read_burst;
    unsigned write_rate;
    unsigned write_burst;
};

// One worker thread. Allocated before any worker runs and never freed.
struct vrx_thread_ctx {
    struct vrx_proxy *proxy;
    pthread_t thread;
    unsigned thread_id;
    int load; // live streams bound to this worker; atomic access only
    struct event_base *evbase;
    struct evdns_base *dnsbase;
    // The key keeper's HTTP client of this worker (null in local CA mode).
    struct evhttp_connection *evhttp;
    unsigned char running;
};

struct vrx_proxy {
    char name[VRX_PROXY_NAME_SIZE];
    struct event_base *main_evbase;
    struct event *signal_events[3]; // SIGHUP, SIGPIPE, SIGUSR1
    struct event *gc_event;
    void *logger;
    void *fs_handle;
    unsigned nr_worker_threads;
    struct vrx_thread_ctx *work_threads[VRX_MAX_WORKER_THREADS];
    struct ssl_mgr *ssl_mgr;
    void *ssl_policy_enforcer;
    struct key_keeper *key_keeper;
    unsigned enable_dov_v1;
    unsigned enable_dov_v2;
    unsigned enable_dov_v3;
    struct acceptor_dov_v1 *dov_v1_acceptor;
    struct acceptor_dov_v2 *dov_v2_acceptor;
    struct acceptor_dov_v3 *dov_v3_acceptor;
    struct sender_scm *scm_sender;
    struct watchdog_dov *dov_watchdog;
    unsigned passthrough_all_tcp;
    int tcp_options[VRX_TCP_OPTION_MAX];
    struct vrx_proxy_rate_limit_options rate_limit_options;
    int64_t stat_values[VRX_STAT_MAX];
    int stat_field_ids[VRX_STAT_MAX];
    void *breakpad;
    unsigned enable_cpu_affinity;
    unsigned cpu_affinity_mask[VRX_MAX_WORKER_THREADS];
    unsigned load_balance;
};

// The one engine object of the process (null before start-up creates it).
extern struct vrx_proxy *g_vrx_proxy;

// Counters are shared by every thread: only atomic additions and loads.
static inline void vrx_proxy_stat_add(struct vrx_proxy *proxy, enum vrx_proxy_stat which, int64_t n)
{
    __atomic_fetch_add(&proxy->stat_values[which], n, __ATOMIC_RELAXED);
}

static inline int64_t vrx_proxy_stat_get(const struct vrx_proxy *proxy, enum vrx_proxy_stat which)
{
    return __atomic_load_n(&proxy->stat_values[which], __ATOMIC_RELAXED);
}

const char *vrx_version(void);

unsigned vrx_proxy_get_work_thread_count(void);
struct event_base *vrx_proxy_get_work_thread_evbase(unsigned i);
struct evdns_base *vrx_proxy_get_work_thread_dnsbase(unsigned i);
struct evhttp_connection *vrx_proxy_get_work_thread_evhttp(unsigned i);
struct event_base *vrx_proxy_get_gc_evbase(void);
void *vrx_proxy_get_fs_handle(void);
void *vrx_proxy_get_error_logger(void);
void vrx_proxy_loopbreak(void);
void vrx_proxy_free(struct vrx_proxy *proxy);

// Workers.
int vrx_proxy_work_thread_create_ctx(struct vrx_proxy *proxy);
int vrx_proxy_work_thread_run(struct vrx_proxy *proxy);
struct vrx_thread_ctx *vrx_proxy_thread_ctx_acquire(struct vrx_proxy *proxy);
void vrx_proxy_thread_ctx_release(struct vrx_thread_ctx *ctx);
// Pins the calling thread to one CPU; 22 (EINVAL) for a CPU that is not online.
int vrx_thread_set_affinity(int cpu);

// Trusted-store changes routed to the TLS manager (ssl_manager_add_trust_ca
// and its siblings) with their results; the path names a PEM file. -1 (add
// and del) or 0 (resets) while the engine has no TLS manager.
int vrx_proxy_ssl_add_trust_ca(const char *pem_file);
int vrx_proxy_ssl_del_trust_ca(const char *pem_file);
int vrx_proxy_ssl_add_crl(const char *pem_file);
int vrx_proxy_ssl_del_crl(const char *pem_file);
int vrx_proxy_ssl_reset_trust_ca(void);
int vrx_proxy_ssl_reset_trust_ca_finish(void);

#ifdef __cplusplus
}
#endif
