// TLS statistics: the 37 counters and 3 ratios registered on the engine's
// statistics instance, and the 0.5 s timer of the main thread that gathers
// the shared stores' figures into the counters and publishes them.
#include <event2/event.h>

#include "field_stat2.h"
#include "key_keeper.h"
#include "ssl_manager_internal.h"
#include "ssl_service_cache.h"
#include "ssl_sess_cache.h"

namespace {

// Keeps the manager's TLS counters published. At init every counter name is registered on the
// statistics handle, skipping the ticket counters when session tickets are off, and three hit
// ratios are built from pairs of them. Then a persistent 0.5 s libevent timer is armed. Each tick
// calls ssl_manager_stat_collect, which copies the session caches', key keeper's and service
// cache's own figures into the counter array, sets every registered field from that array, and
// flushes the key log. kStatNames is indexed by enum ssl_mgr_stat, so its order must follow that
// enum.
constexpr const char *kStatNames[SSL_STAT_MAX] = {
    "ussl_new",    "ussl_err",     "ussl_e_ciph",  "ussl_e_prt",     "ussl_clsing",      "ussl_clsd",
    "ussl_dt_cls", "usess_cache",  "usess_query",  "usess_hitn",     "dssl_new",         "dssl_err",
    "dssl_e_cert", "dssl_e_fb",    "dssl_clsing",  "dssl_clsd",      "dssl_dt_cls",      "dsess_cache",
    "dcache_query", "dsess_hitn",  "dtkt_new",     "dtkt_reuse",     "dtkt_notfnd",      "dtkt_query",
    "ssl_no_chlo", "ssl_no_sni",   "ssl_fk_crt",   "kyr_cache",      "kyr_ask",          "kyr_new",
    "ssl_pinning", "ssl_mauth",    "ssl_ct_crt",   "ssl_ev_crt",     "app_no_pinning",   "trusted_cert_nums",
    "ssl_hs_tmo",
};

// Each published ratio divides the numerator counter's field by the denominator's, so 30
// usess_hitn against 120 usess_query reads as 0.25. The ratio exists only when both counters are
// registered.
struct ratio_def {
    enum ssl_mgr_ratio which;
    enum ssl_mgr_stat numerator;
    enum ssl_mgr_stat denominator;
    const char *name;
};

constexpr ratio_def kRatios[SSL_RATIO_MAX] = {
    {SSL_RATIO_USESS_HIT, SSL_STAT_USESS_HITN, SSL_STAT_USESS_QUERY, "usess_hit"},
    {SSL_RATIO_DSESS_HIT, SSL_STAT_DSESS_HITN, SSL_STAT_DCACHE_QUERY, "dsess_hit"},
    {SSL_RATIO_DTKT_HIT, SSL_STAT_DTKT_REUSE, SSL_STAT_DTKT_QUERY, "dtkt_hit"},
};

constexpr long kTimerMicroseconds = 500 * 1000;

// The ticket counters are a contiguous range of the enum, DTKT_NEW through DTKT_QUERY; a new
// ticket counter must sit inside that range to be skipped when tickets are off.
bool __is_ticket_stat(int i)
{
    return i >= SSL_STAT_DTKT_NEW && i <= SSL_STAT_DTKT_QUERY;
}

// Relaxed order is enough: each counter stands alone and is read back only as a snapshot by the
// next publish.
void __stat_set(struct ssl_mgr *mgr, enum ssl_mgr_stat which, int64_t value)
{
    __atomic_store_n(&mgr->stat_val[which], value, __ATOMIC_RELAXED);
}

// Skipped counters keep the stat_id they already held; a negative id is what both the ratio loop
// here and ssl_manager_stat_collect treat as unregistered.
void __register_fields(struct ssl_mgr *mgr)
{
    for (int i = 0; i < SSL_STAT_MAX; i++) {
        if (__is_ticket_stat(i) && mgr->no_session_ticket)
            continue;
        mgr->stat_id[i] = FS_register(mgr->fs_handle, FS_STYLE_FIELD, FS_CALC_CURRENT, kStatNames[i]);
    }
    for (const auto &r : kRatios) {
        int num = mgr->stat_id[r.numerator];
        int den = mgr->stat_id[r.denominator];
        if (num < 0 || den < 0)
            continue; // the ticket ratio without tickets
        // The sources stay published too (option 5 only marks them).
        FS_set_para(mgr->fs_handle, ID_MASKED, &num, sizeof num);
        FS_set_para(mgr->fs_handle, ID_MASKED, &den, sizeof den);
        mgr->ratio_id[r.which] = FS_register_ratio(mgr->fs_handle, num, den, 1, FS_STYLE_STATUS, FS_CALC_CURRENT,
                                                   r.name);
    }
}

// These counters mirror totals the stores keep themselves, so each tick overwrites them instead of
// adding; a store that is off or absent leaves its counters as they were.
void __gather_store_figures(struct ssl_mgr *mgr)
{
    if (!mgr->no_session_cache) {
        long long entries = 0, queries = 0, hits = 0;
        ssl_sess_cache_stat(mgr->up_sess_cache, &entries, &queries, &hits);
        __stat_set(mgr, SSL_STAT_USESS_CACHE, entries);
        __stat_set(mgr, SSL_STAT_USESS_QUERY, queries);
        __stat_set(mgr, SSL_STAT_USESS_HITN, hits);
        // Reset so that a call which leaves its outputs untouched reports zeros rather than
        // repeating the upstream cache's figures.
        entries = queries = hits = 0;
        ssl_sess_cache_stat(mgr->down_sess_cache, &entries, &queries, &hits);
        __stat_set(mgr, SSL_STAT_DSESS_CACHE, entries);
        __stat_set(mgr, SSL_STAT_DCACHE_QUERY, queries);
        __stat_set(mgr, SSL_STAT_DSESS_HITN, hits);
    }
    if (mgr->key_keeper != nullptr) {
        struct key_keeper_statistics kk{};
        key_keeper_statistic(mgr->key_keeper, &kk);
        __stat_set(mgr, SSL_STAT_KYR_ASK, kk.requests);
        __stat_set(mgr, SSL_STAT_KYR_NEW, kk.new_keyrings);
        __stat_set(mgr, SSL_STAT_KYR_CACHE, kk.cached);
    }
    if (mgr->svc_cache != nullptr) {
        struct ssl_service_stat svc{};
        ssl_service_cache_stat(mgr->svc_cache, &svc);
        __stat_set(mgr, SSL_STAT_SSL_PINNING, svc.ssl_pinning);
        __stat_set(mgr, SSL_STAT_SSL_MAUTH, svc.ssl_mauth);
        __stat_set(mgr, SSL_STAT_SSL_CT_CRT, svc.ssl_ct_crt);
        __stat_set(mgr, SSL_STAT_SSL_EV_CRT, svc.ssl_ev_crt);
        __stat_set(mgr, SSL_STAT_APP_NO_PINNING, svc.app_no_pinning);
        __stat_set(mgr, SSL_STAT_TRUSTED_CERT_NUMS, svc.trusted_cert_nums);
    }
}

void ssl_stream_gc_cb(evutil_socket_t, short, void *arg)
{
    ssl_manager_stat_collect(static_cast<struct ssl_mgr *>(arg));
}

} // namespace

// Without a statistics handle the store figures are still copied into the counter array, but
// nothing is published; the key log flush rides on the same 0.5 s tick.
extern "C" void ssl_manager_stat_collect(struct ssl_mgr *mgr)
{
    if (mgr == nullptr)
        return;
    __gather_store_figures(mgr);
    if (mgr->fs_handle != nullptr) {
        for (int i = 0; i < SSL_STAT_MAX; i++) {
            if (mgr->stat_id[i] >= 0)
                FS_operate(mgr->fs_handle, mgr->stat_id[i], 0, FS_OP_SET,
                           ssl_mgr_stat_get(mgr, static_cast<enum ssl_mgr_stat>(i)));
        }
    }
    if (mgr->log_master_key && mgr->key_log != nullptr)
        fflush(mgr->key_log);
}

// Fields are registered before the timer is armed, so the first tick already finds their ids. On
// either failure gc_event is left null, which ssl_manager_stat_fini treats as nothing to free.
int ssl_manager_stat_init(struct ssl_mgr *mgr)
{
    if (mgr->fs_handle != nullptr)
        __register_fields(mgr);
    mgr->gc_event = event_new(mgr->evbase, -1, EV_PERSIST, ssl_stream_gc_cb, mgr);
    if (mgr->gc_event == nullptr)
        return -1;
    struct timeval period = {0, kTimerMicroseconds};
    if (event_add(mgr->gc_event, &period) != 0) {
        event_free(mgr->gc_event);
        mgr->gc_event = nullptr;
        return -1;
    }
    return 0;
}

void ssl_manager_stat_fini(struct ssl_mgr *mgr)
{
    if (mgr->gc_event != nullptr) {
        event_free(mgr->gc_event);
        mgr->gc_event = nullptr;
    }
}
