// An instance: one libcurl multi handle driven by libevent (socket and timer
// callbacks), the redis-cluster connection, admission and counters.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "vexo_log.h"
#include "velka_cache_internal.h"

// Defined in the statistics file. velka_cache_instance_new calls it last, only after every other
// setup step has succeeded.
void vc_stat_start(velka_cache_instance *inst);

namespace {

// Per-socket state handed to libcurl through curl_multi_assign, so that each later socket callback
// for that descriptor gets back the libevent event watching it.
struct SockWatch {
    velka_cache_instance *inst;
    struct event *ev;
};

// Drains libcurl's completion queue after every socket action. For each finished transfer it reads
// back the context stored as the easy handle's private data and the HTTP status. It then detaches
// and frees the easy handle and its header list and clears the context's transfer state. Only then
// does it pass the context and the libcurl result to vc_transfer_done, so that callback sees a
// context with no live handle. Messages other than CURLMSG_DONE are skipped.
void __check_done(velka_cache_instance *inst)
{
    CURLMsg *msg;
    int left;
    while ((msg = curl_multi_info_read(inst->multi, &left)) != nullptr) {
        if (msg->msg != CURLMSG_DONE)
            continue;
        CURL *easy = msg->easy_handle;
        CURLcode code = msg->data.result;
        velka_cache_ctx *ctx = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char **>(&ctx));
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &ctx->status);
        // libcurl needs the easy handle removed from the multi handle before curl_easy_cleanup.
        curl_multi_remove_handle(inst->multi, easy);
        curl_easy_cleanup(easy);
        // Erased here, so velka_cache_instance_free never drops a context that has already
        // completed.
        inst->in_transfer.erase(ctx);
        ctx->curl = nullptr;
        ctx->in_flight = false;
        curl_slist_free_all(ctx->headers);
        ctx->headers = nullptr;
        vc_transfer_done(ctx, code);
    }
}

// The one entry into libcurl for both socket readiness and timeouts. The running count libcurl
// reports replaces CNT_SESSION_HTTP, so the increments made in vc_start_transfer and the
// decrements in vc_drop_transfer only last until the next action.
void __socket_action(velka_cache_instance *inst, curl_socket_t fd, int flags)
{
    int running = 0;
    curl_multi_socket_action(inst->multi, fd, flags, &running);
    inst->cnt.v[CNT_SESSION_HTTP].store(running, std::memory_order_relaxed);
    __check_done(inst);
}

void __on_socket_event(evutil_socket_t fd, short what, void *arg)
{
    auto *inst = static_cast<velka_cache_instance *>(arg);
    // Maps libevent readiness bits onto libcurl's. For example, EV_READ|EV_WRITE gives
    // CURL_CSELECT_IN|CURL_CSELECT_OUT.
    int flags = ((what & EV_READ) ? CURL_CSELECT_IN : 0) | ((what & EV_WRITE) ? CURL_CSELECT_OUT : 0);
    __socket_action(inst, fd, flags);
}

void __on_timer_event(evutil_socket_t, short, void *arg)
{
    __socket_action(static_cast<velka_cache_instance *>(arg), CURL_SOCKET_TIMEOUT, 0);
}

// libcurl calls this whenever its interest in a socket changes. Each change frees the old event
// and builds a new one with the new READ/WRITE bits. REMOVE frees the watch and clears the
// assignment, so a reused descriptor starts with no watch. The event's argument is the instance,
// not the watch.
int __curl_socket_cb(CURL *, curl_socket_t fd, int what, void *userp, void *socketp)
{
    auto *inst = static_cast<velka_cache_instance *>(userp);
    auto *w = static_cast<SockWatch *>(socketp);
    if (what == CURL_POLL_REMOVE) {
        if (w != nullptr) {
            event_free(w->ev);
            delete w;
            curl_multi_assign(inst->multi, fd, nullptr);
        }
        return 0;
    }
    // EV_PERSIST keeps the event armed after it fires; without it the socket would be watched for
    // a single readiness only.
    short kind = EV_PERSIST | ((what & CURL_POLL_IN) ? EV_READ : 0) | ((what & CURL_POLL_OUT) ? EV_WRITE : 0);
    if (w == nullptr) {
        w = new SockWatch{inst, nullptr};
        curl_multi_assign(inst->multi, fd, w);
    } else {
        event_free(w->ev);
    }
    w->ev = event_new(inst->base, fd, kind, __on_socket_event, inst);
    event_add(w->ev, nullptr);
    return 0;
}

int __curl_timer_cb(CURLM *, long timeout_ms, void *userp)
{
    auto *inst = static_cast<velka_cache_instance *>(userp);
    // A negative timeout means libcurl wants no timer at all.
    if (timeout_ms < 0) {
        evtimer_del(inst->curl_timer);
        return 0;
    }
    // Zero too goes through the loop: acting from inside libcurl's own call
    // would re-enter it.
    struct timeval tv = {timeout_ms / 1000, static_cast<suseconds_t>((timeout_ms % 1000) * 1000)};
    // For example, 1500 ms gives tv {1, 500000}; adding an already pending timer reschedules it.
    evtimer_add(inst->curl_timer, &tv);
    return 0;
}

} // namespace

// Formats into a 1024-byte buffer, so longer messages are truncated, and logs at FATAL level.
// Nothing is formatted when there is no log handle or FATAL is disabled.
void vc_log(velka_cache_instance *inst, const char *fmt, ...)
{
    if (inst->log == nullptr || !Vexo_runtime_log_enabled(inst->log, VEXO_LOG_FATAL))
        return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    Vexo_runtime_log(inst->log, VEXO_LOG_FATAL, VELKA_LOG_MODULE, "%s", buf);
}

void vc_count(velka_cache_instance *inst, int which, long long delta)
{
    inst->cnt.v[which].fetch_add(delta, std::memory_order_relaxed);
}

// Counts one drop and keeps its code for velka_cache_get_last_error; the latest drop overwrites
// earlier ones.
void vc_drop(velka_cache_instance *inst, int err)
{
    vc_count(inst, CNT_DROP, 1);
    inst->last_error.store(err, std::memory_order_relaxed);
}

// The comparison is strict: with max_sessions 100, the hundredth running transfer blocks the next
// one.
bool vc_admit_http(velka_cache_instance *inst)
{
    return inst->cnt.v[CNT_SESSION_HTTP].load(std::memory_order_relaxed) < inst->param->max_sessions;
}

bool vc_admit_redis(velka_cache_instance *inst)
{
    return inst->cnt.v[CNT_SESSION_REDIS].load(std::memory_order_relaxed) < inst->param->max_sessions;
}

// On failure the easy handle is freed here and the context's pointer is cleared, so the caller
// must not clean it up again. The header list stays with the context.
int vc_start_transfer(velka_cache_ctx *ctx)
{
    velka_cache_instance *inst = ctx->inst;
    if (curl_multi_add_handle(inst->multi, ctx->curl) != CURLM_OK) {
        curl_easy_cleanup(ctx->curl);
        ctx->curl = nullptr;
        return -1;
    }
    ctx->in_flight = true;
    inst->in_transfer.insert(ctx);
    // Counted now, so that admission sees it before libcurl's next report.
    vc_count(inst, CNT_SESSION_HTTP, 1);
    return 0;
}

// Cancels a transfer without reporting it. Unlike __check_done it does not call vc_transfer_done.
// A context whose handle is already gone is left alone, so a second call does nothing.
void vc_drop_transfer(velka_cache_ctx *ctx)
{
    if (ctx->curl == nullptr)
        return;
    curl_multi_remove_handle(ctx->inst->multi, ctx->curl);
    curl_easy_cleanup(ctx->curl);
    ctx->inst->in_transfer.erase(ctx);
    ctx->curl = nullptr;
    ctx->in_flight = false;
    curl_slist_free_all(ctx->headers);
    ctx->headers = nullptr;
    vc_count(ctx->inst, CNT_SESSION_HTTP, -1);
}

extern "C" {

void velka_cache_global_init(void)
{
    curl_global_init(CURL_GLOBAL_ALL);
}

// Returns null on a null parameter or base, or when any setup step fails, freeing whatever was
// made so far. The parameter, base and log are kept by pointer, so they must outlive the instance.
struct velka_cache_instance *velka_cache_instance_new(struct velka_cache_parameter *param, struct event_base *base,
                                                      void *log)
{
    if (param == nullptr || base == nullptr)
        return nullptr;
    auto *inst = new velka_cache_instance;
    inst->base = base;
    inst->param = param;
    inst->log = log;
    for (auto &c : inst->cnt.v)
        c.store(0);
    inst->multi = curl_multi_init();
    inst->curl_timer = evtimer_new(base, __on_timer_event, inst);
    if (inst->multi == nullptr || inst->curl_timer == nullptr) {
        if (inst->multi != nullptr)
            curl_multi_cleanup(inst->multi);
        if (inst->curl_timer != nullptr)
            event_free(inst->curl_timer);
        delete inst;
        return nullptr;
    }
    curl_multi_setopt(inst->multi, CURLMOPT_PIPELINING, 3L);
    curl_multi_setopt(inst->multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(param->max_conns_per_host));
    curl_multi_setopt(inst->multi, CURLMOPT_MAX_PIPELINE_LENGTH, static_cast<long>(param->max_pipeline));
    curl_multi_setopt(inst->multi, CURLMOPT_SOCKETFUNCTION, __curl_socket_cb);
    curl_multi_setopt(inst->multi, CURLMOPT_SOCKETDATA, inst);
    curl_multi_setopt(inst->multi, CURLMOPT_TIMERFUNCTION, __curl_timer_cb);
    curl_multi_setopt(inst->multi, CURLMOPT_TIMERDATA, inst);
    // A redis connection is made only for store ways other than CACHE_ALL_HOS.
    if (param->store_way != CACHE_ALL_HOS && vc_redis_connect(inst) != 0) {
        vc_log(inst, "%s:%d, redis_asyn_connect_init %s failed.", VELKA_REDIS_SRC, __LINE__, param->redis_seeds.c_str());
        curl_multi_cleanup(inst->multi);
        event_free(inst->curl_timer);
        delete inst;
        return nullptr;
    }
    vc_stat_start(inst);
    return inst;
}

void velka_cache_instance_free(struct velka_cache_instance *inst)
{
    if (inst == nullptr)
        return;
    // Whatever is still at the store fails now, reported like any failure.
    std::unordered_set<velka_cache_ctx *> left;
    // The set is swapped out first because vc_drop_transfer erases from in_transfer; erasing from
    // the set being iterated would break the loop.
    left.swap(inst->in_transfer);
    for (velka_cache_ctx *ctx : left) {
        vc_drop_transfer(ctx);
        vc_abandon(ctx, CACHE_ERR_INTERNAL);
    }
    redis_cluster_free(inst->redis);
    // Cached connections are closed here, and their events freed through
    // the socket callback.
    curl_multi_cleanup(inst->multi);
    event_free(inst->curl_timer);
    if (inst->stat_timer != nullptr)
        event_free(inst->stat_timer);
    delete inst;
}

const char *velka_cache_get_errstring(enum CACHE_ERR_CODE code)
{
    switch (code) {
    case CACHE_CACHE_MISS: return "cache not hit";
    case CACHE_CACHE_STALE: return "cache not fresh";
    case CACHE_OUTOF_MEMORY: return "outof memory";
    case CACHE_ERR_DROVOLB: return "drovolb error";
    case CACHE_ERR_SOCKPAIR: return "socketpair error";
    case CACHE_ERR_INTERNAL: return "internal error";
    case CACHE_ERR_REDIS_JSON: return "parse redis json error";
    case CACHE_ERR_REDIS_CONNECT: return "redis is not connected";
    case CACHE_ERR_REDIS_EXEC: return "redis command reply error";
    case CACHE_OUTOF_SESSION: return "two many curl sessions";
    case CACHE_ERR_EVBUFFER: return "evbuffer read write error";
    case CACHE_UPDATE_CANCELED: return "update was canceled";
    default: return "";
    }
}

enum CACHE_ERR_CODE velka_cache_get_last_error(const struct velka_cache_instance *inst)
{
    return static_cast<CACHE_ERR_CODE>(inst->last_error.load(std::memory_order_relaxed));
}

// Each counter is read with its own relaxed load, so the copy is not a consistent snapshot across
// counters.
void velka_cache_get_statistics(const struct velka_cache_instance *inst, struct cache_statistics *out)
{
    long long v[18];
    for (int i = 0; i < 18; i++)
        v[i] = inst->cnt.v[i].load(std::memory_order_relaxed);
    static_assert(sizeof(cache_statistics) == sizeof(v), "one counter per field, in order");
    memcpy(out, v, sizeof(v));
}

} // extern "C"
