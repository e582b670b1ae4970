// The cache I/O thread: its own event base and client instance, fed with
// prepared operations through a Unix socket pair. Records are freed, and
// operation contexts ended, only on the I/O thread, except for operations
// that never reached it.
#include "cache_evbase_internal.h"

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "vexo_log.h"
#include "velka_cache_internal.h"

#define EVBASE_SRC "cache/src/cache_evbase_client"

struct cache_evbase_instance {
    velka_cache_instance *client = nullptr;
    struct event_base *base = nullptr;
    struct event *read_ev = nullptr;
    int fds[2] = {-1, -1}; // [0] read by the I/O thread, [1] written by callers
    void *log = nullptr;
    // Several callers write records; each record's bytes stay together.
    std::mutex write_lock;
    // A record address read in pieces is assembled here before use.
    unsigned char partial[sizeof(void *)] = {};
    size_t partial_len = 0;
};

namespace {

void __free_owned(const void *, size_t, void *data)
{
    free(data);
}

void __free_notify(cache_evbase_notify *n)
{
    free(n->data);
    if (n->evbuf != nullptr)
        evbuffer_free(n->evbuf);
    delete n;
}

void __start_failed(velka_cache_ctx *ctx, const char *text)
{
    vc_fail(ctx, CACHE_ERR_INTERNAL, text);
    vc_ctx_end(ctx);
}

// One record on the I/O thread.
void __execute(cache_evbase_instance *inst, cache_evbase_notify *n)
{
    cache_evbase_ctx *e = n->ectx;
    velka_cache_ctx *ctx = e != nullptr ? e->ctx : nullptr;
    // Which wrapper outlives its record: one-shot operations (fetch, head, delete, once uploads)
    // and an upload's end or cancel delete the cache_evbase_ctx after the switch, while an
    // upload's start and fragments keep it for the records that follow.
    bool free_ectx = true;
    switch (n->cmd) {
    case CACHE_EVBASE_FETCH:
    case CACHE_EVBASE_HEAD:
        // A start that fails is failed and ended right here, so its future still reports once.
        if (vc_read_start(ctx) != 0)
            __start_failed(ctx, n->cmd == CACHE_EVBASE_FETCH ? "CACHE_ASYN_FETCH failed" : "CACHE_ASYN_HEAD failed");
        break;
    case CACHE_EVBASE_DELETE:
        if (vc_delete_start(ctx) != 0)
            __start_failed(ctx, "CACHE_ASYN_DELETE failed");
        break;
    case CACHE_EVBASE_ONCE_DATA: {
        struct evbuffer *buf = evbuffer_new();
        // The bytes now belong to the evbuffer, whose cleanup __free_owned frees them when the
        // chain is released. Clearing n->data keeps __free_notify from freeing them a second time.
        evbuffer_add_reference(buf, n->data, n->len, __free_owned, n->data);
        n->data = nullptr;
        vc_once_start(ctx, buf);
        evbuffer_free(buf);
        break;
    }
    case CACHE_EVBASE_ONCE_EVBUF:
        // The caller already moved its contents into this evbuffer; __free_notify frees the
        // evbuffer once vc_once_start has returned.
        vc_once_start(ctx, n->evbuf);
        break;
    case CACHE_EVBASE_UPDATE_START:
        // The upload itself was started on the caller's thread by velka_cache_update_start; on
        // this thread its start only resets last_error.
        inst->client->last_error.store(0, std::memory_order_relaxed);
        free_ectx = false;
        break;
    case CACHE_EVBASE_FRAG_DATA:
        // The record's bytes are freed by __free_notify after this call returns.
        velka_cache_update_frag_data(ctx, n->data, n->len);
        free_ectx = false;
        break;
    case CACHE_EVBASE_FRAG_EVBUF:
        velka_cache_update_frag_evbuf(ctx, EVBUFFER_MOVE_WAY, n->evbuf);
        free_ectx = false;
        break;
    case CACHE_EVBASE_UPDATE_END:
        // No path is asked for here, because cache_evbase_update_end already wrote it on the
        // caller's thread.
        velka_cache_update_end(ctx, nullptr, 0);
        break;
    case CACHE_EVBASE_UPDATE_CANCEL:
        // An upload whose hand-over failed ends with that failure.
        if (e->failed)
            vc_fail(ctx, CACHE_ERR_SOCKPAIR);
        velka_cache_update_cancel(ctx);
        break;
    default:
        free_ectx = false; // unknown: ignored
        break;
    }
    // The record is freed in every case; the wrapper only as free_ectx decides.
    if (free_ectx && e != nullptr)
        delete e;
    __free_notify(n);
}

// Rebuilds record addresses from the stream and runs each one. Each read asks only for the bytes
// still missing from the current address, so it never takes bytes of the next one. With 8-byte
// pointers, a read of 5 bytes is followed by a read of at most 3.
void __on_readable(evutil_socket_t fd, short, void *arg)
{
    auto *inst = static_cast<cache_evbase_instance *>(arg);
    for (;;) {
        ssize_t got = read(fd, inst->partial + inst->partial_len, sizeof(inst->partial) - inst->partial_len);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // EAGAIN means the socket is drained, and any partial address is kept for the next
            // readable event. Other errors are logged as fatal.
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                Vexo_runtime_log(inst->log, VEXO_LOG_FATAL, VELKA_LOG_MODULE, "%s:%d, read pipe error: %s.", EVBASE_SRC,
                                 __LINE__, strerror(errno));
            return;
        }
        // A read of 0 means end of stream: the writing end is closed.
        if (got == 0)
            return;
        inst->partial_len += static_cast<size_t>(got);
        if (inst->partial_len < sizeof(inst->partial))
            continue;
        cache_evbase_notify *n;
        // The full pointer value is reassembled, and partial_len is reset before the record runs.
        memcpy(&n, inst->partial, sizeof(n));
        inst->partial_len = 0;
        __execute(inst, n);
    }
}

void __thread_main(cache_evbase_instance *inst)
{
    pthread_setname_np(pthread_self(), "velka_cache");
    // The persistent read event keeps the base busy, so the dispatch below returns only on a
    // libevent error or when the event is removed.
    event_add(inst->read_ev, nullptr);
    event_base_dispatch(inst->base);
    printf("Libevent dispath error, should not run here.\n");
    Vexo_runtime_log(inst->log, VEXO_LOG_FATAL, VELKA_LOG_MODULE, "%s:%d, Libevent dispath error, should not run here.",
                     EVBASE_SRC, __LINE__);
}

// A hand-over that failed: the operation never reached the I/O thread, so
// it is reported and freed here.
int __handover_failed(cache_evbase_instance *inst, cache_evbase_notify *n)
{
    // The error is recorded on the instance for cache_evbase_get_last_error. The prepared context
    // is abandoned with CACHE_ERR_SOCKPAIR, and the wrapper and record are freed because the I/O
    // thread never saw them. The -2 becomes the public call's result.
    inst->client->last_error.store(CACHE_ERR_SOCKPAIR, std::memory_order_relaxed);
    if (n->ectx != nullptr) {
        vc_abandon(n->ectx->ctx, CACHE_ERR_SOCKPAIR);
        delete n->ectx;
    }
    __free_notify(n);
    return -2;
}

int __send_new(cache_evbase_instance *inst, velka_cache_ctx *ctx, int cmd, int where, char *data, size_t len,
               struct evbuffer *evbuf)
{
    // The fields follow cache_evbase_notify's order (data, len, evbuf, cmd, where, ectx). The new
    // wrapper starts with handed 0 and failed false.
    auto *n = new cache_evbase_notify{data, len, evbuf, cmd, where, new cache_evbase_ctx{ctx, inst, 0, false}};
    return cache_evbase_send(inst, n) == 0 ? 0 : __handover_failed(inst, n);
}

// Bytes for a record: owned ones are taken, others copied.
char *__take(int way, const char *data, size_t size)
{
    // Owned bytes are passed on as they are, so a null owned pointer comes back null and is
    // treated like a failed allocation. Copies take at least one byte, so a zero size still yields
    // a non-null pointer and null can only mean malloc failed.
    if (way == PUT_MEMORY_COPY_WAY)
        return const_cast<char *>(data);
    char *copy = static_cast<char *>(malloc(size > 0 ? size : 1));
    if (copy != nullptr && size > 0)
        memcpy(copy, data, size);
    return copy;
}

// Once an upload is failed, no later fragment is sent: its record is freed and -2 returned. handed
// counts only bytes whose record reached the socket; for example, fragments of 100 and 200 bytes
// give 300.
int __upload_frag(cache_evbase_ctx *e, char *data, size_t len, struct evbuffer *evbuf, int cmd)
{
    auto *n = new cache_evbase_notify{data, len, evbuf, cmd, 0, e};
    if (e->failed || cache_evbase_send(e->inst, n) != 0) {
        // Later bytes are dropped; the end reports the failure.
        e->failed = true;
        __free_notify(n);
        return -2;
    }
    e->handed += len;
    return 0;
}

} // namespace

// Writes the record's pointer value itself. The lock keeps all of its bytes contiguous in the
// stream, so the reader's reassembly stays aligned. Each attempt waits up to 2 s for the socket to
// be writable. A timeout, a select error or an exceptional condition gives -1, and a short send
// continues from where it stopped.
int cache_evbase_send(struct cache_evbase_instance *inst, struct cache_evbase_notify *n)
{
    std::lock_guard<std::mutex> guard(inst->write_lock);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(&n);
    size_t sent = 0;
    while (sent < sizeof(n)) {
        fd_set wfds, efds;
        FD_ZERO(&wfds);
        FD_ZERO(&efds);
        FD_SET(inst->fds[1], &wfds);
        FD_SET(inst->fds[1], &efds);
        // The timeout is set again on every pass because select on Linux may change it.
        struct timeval tv = {2, 0};
        int res = select(inst->fds[1] + 1, nullptr, &wfds, &efds, &tv);
        if (res < 0 && errno == EINTR)
            continue;
        if (res <= 0) {
            fprintf(stderr, "log_error: select io res=%d, error: %s\n", res, strerror(errno));
            return -1;
        }
        if (FD_ISSET(inst->fds[1], &efds)) {
            fprintf(stderr, "log_error: select io is in efds, error: %s\n", strerror(errno));
            return -1;
        }
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
        ssize_t w = send(inst->fds[1], p + sent, sizeof(n) - sent, MSG_NOSIGNAL);
        // EAGAIN after select reported the socket writable loops back through select again.
        if (w < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (w <= 0)
            return -1;
        sent += static_cast<size_t>(w);
    }
    return 0;
}

extern "C" {

void cache_evbase_global_init(void)
{
    velka_cache_global_init();
}

struct velka_cache_parameter *cache_evbase_parameter_new(const char *profile, const char *section, void *log)
{
    return velka_cache_parameter_new(profile, section, log);
}

struct cache_evbase_instance *cache_evbase_instance_new(struct velka_cache_parameter *param, void *log)
{
    auto *inst = new cache_evbase_instance;
    inst->log = log;
    // Both ends are non-blocking: callers wait in select, and the reader stops at EAGAIN.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, inst->fds) != 0) {
        delete inst;
        return nullptr;
    }
    inst->base = event_base_new();
    // Each step runs only if the one before it succeeded, so the single null check on read_ev
    // covers the base, the client and the event alike. The branch below then unwinds whatever was
    // made.
    inst->client = inst->base != nullptr ? velka_cache_instance_new(param, inst->base, log) : nullptr;
    inst->read_ev = inst->client != nullptr ? event_new(inst->base, inst->fds[0], EV_READ | EV_PERSIST, __on_readable, inst)
                                            : nullptr;
    if (inst->read_ev == nullptr) {
        velka_cache_instance_free(inst->client);
        if (inst->base != nullptr)
            event_base_free(inst->base);
        close(inst->fds[0]);
        close(inst->fds[1]);
        delete inst;
        return nullptr;
    }
    // Nothing stops the I/O thread: it serves for the life of the process.
    std::thread(__thread_main, inst).detach();
    return inst;
}

int cache_evbase_upload_once_data(struct cache_evbase_instance *inst, struct future *f, int way, char *data,
                                  size_t size, const struct velka_cache_meta_put *meta, char *path, size_t pathsize)
{
    // Preparation (admission, naming) runs on the caller's thread with the announced size. On
    // refusal, owned bytes are freed here, as the header promises.
    velka_cache_ctx *ctx = inst != nullptr ? vc_once_prepare(inst->client, f, meta, size, path, pathsize) : nullptr;
    if (ctx == nullptr) {
        if (way == PUT_MEMORY_COPY_WAY)
            free(data);
        return -1;
    }
    char *bytes = __take(way, data, size);
    if (bytes == nullptr) {
        // The prepared context is abandoned with CACHE_OUTOF_MEMORY, and -1 is returned.
        vc_abandon(ctx, CACHE_OUTOF_MEMORY);
        return -1;
    }
    return __send_new(inst, ctx, CACHE_EVBASE_ONCE_DATA, 0, bytes, size, nullptr);
}

int cache_evbase_upload_once_evbuf(struct cache_evbase_instance *inst, struct future *f, struct evbuffer *evbuf,
                                   const struct velka_cache_meta_put *meta, char *path, size_t pathsize)
{
    // Refused calls leave evbuf untouched; its contents are moved out only after preparation
    // succeeds, leaving the caller's buffer empty.
    if (inst == nullptr || evbuf == nullptr)
        return -1;
    velka_cache_ctx *ctx = vc_once_prepare(inst->client, f, meta, evbuffer_get_length(evbuf), path, pathsize);
    if (ctx == nullptr)
        return -1;
    struct evbuffer *moved = evbuffer_new();
    evbuffer_add_buffer(moved, evbuf);
    return __send_new(inst, ctx, CACHE_EVBASE_ONCE_EVBUF, 0, nullptr, 0, moved);
}

struct cache_evbase_ctx *cache_evbase_update_start(struct cache_evbase_instance *inst, struct future *f,
                                                   const struct velka_cache_meta_put *meta)
{
    if (inst == nullptr)
        return nullptr;
    velka_cache_ctx *ctx = velka_cache_update_start(inst->client, f, meta);
    if (ctx == nullptr)
        return nullptr;
    auto *e = new cache_evbase_ctx{ctx, inst, 0, false};
    auto *n = new cache_evbase_notify{nullptr, 0, nullptr, CACHE_EVBASE_UPDATE_START, 0, e};
    // If the hand-over fails, the prepared context is abandoned and null is returned, so the
    // caller has no context to end.
    if (cache_evbase_send(inst, n) != 0) {
        __handover_failed(inst, n);
        return nullptr;
    }
    return e;
}

int cache_evbase_update_frag_data(struct cache_evbase_ctx *ctx, int way, const char *data, size_t size)
{
    if (ctx == nullptr) {
        if (way == PUT_MEMORY_COPY_WAY)
            free(const_cast<char *>(data));
        return -2;
    }
    // A failed upload refuses every later fragment, still freeing owned bytes.
    if (ctx->failed) {
        if (way == PUT_MEMORY_COPY_WAY)
            free(const_cast<char *>(data));
        return -2;
    }
    char *bytes = __take(way, data, size);
    if (bytes == nullptr) {
        // A failed copy marks the upload failed, so cache_evbase_update_end later returns -1.
        ctx->failed = true;
        return -2;
    }
    return __upload_frag(ctx, bytes, size, nullptr, CACHE_EVBASE_FRAG_DATA);
}

int cache_evbase_update_frag_evbuf(struct cache_evbase_ctx *ctx, struct evbuffer *evbuf)
{
    // A refused fragment leaves evbuf untouched. The length is read before the move so that handed
    // counts it.
    if (ctx == nullptr || evbuf == nullptr || ctx->failed)
        return -2;
    size_t len = evbuffer_get_length(evbuf);
    struct evbuffer *moved = evbuffer_new();
    evbuffer_add_buffer(moved, evbuf);
    return __upload_frag(ctx, nullptr, len, moved, CACHE_EVBASE_FRAG_EVBUF);
}

int cache_evbase_update_end(struct cache_evbase_ctx *ctx, char *path, size_t pathsize)
{
    if (ctx == nullptr)
        return -2;
    cache_evbase_instance *inst = ctx->inst;
    // On failure a cancel record is sent. The I/O thread sees failed, reports CACHE_ERR_SOCKPAIR
    // on the future and cancels. If even that record cannot be sent, the context is only logged
    // and stays allocated.
    if (ctx->failed) {
        // The I/O thread ends it with the hand-over's failure.
        auto *n = new cache_evbase_notify{nullptr, 0, nullptr, CACHE_EVBASE_UPDATE_CANCEL, 0, ctx};
        if (cache_evbase_send(inst, n) != 0) {
            Vexo_runtime_log(inst->log, VEXO_LOG_FATAL, VELKA_LOG_MODULE,
                             "%s:%d, upload context left behind: the I/O thread cannot be reached.", EVBASE_SRC,
                             __LINE__);
            __free_notify(n);
        }
        return -1;
    }
    if (path != nullptr && pathsize > 0)
        vc_path_for(ctx->ctx, vc_upload_location(inst->client, ctx->handed), path, pathsize);
    auto *n = new cache_evbase_notify{nullptr, 0, nullptr, CACHE_EVBASE_UPDATE_END, 0, ctx};
    if (cache_evbase_send(inst, n) != 0) {
        ctx->failed = true;
        delete n;
        // If the end record cannot be sent, failed is set, so the recursive call takes the cancel
        // branch; either way the caller gets -2.
        return cache_evbase_update_end(ctx, nullptr, 0) == -1 ? -2 : -2;
    }
    return 0;
}

void cache_evbase_update_cancel(struct cache_evbase_ctx *ctx)
{
    if (ctx == nullptr)
        return;
    // The I/O thread cancels the upload and deletes ctx; if the record cannot be sent, ctx is kept
    // and logged.
    auto *n = new cache_evbase_notify{nullptr, 0, nullptr, CACHE_EVBASE_UPDATE_CANCEL, 0, ctx};
    if (cache_evbase_send(ctx->inst, n) != 0) {
        Vexo_runtime_log(ctx->inst->log, VEXO_LOG_FATAL, VELKA_LOG_MODULE,
                         "%s:%d, upload context left behind: the I/O thread cannot be reached.", EVBASE_SRC, __LINE__);
        __free_notify(n);
    }
}

int cache_evbase_fetch_object(struct cache_evbase_instance *inst, struct future *f,
                              const struct velka_cache_meta_get *meta, enum OBJECT_LOCATION where)
{
    // Preparation runs on the caller's thread; -1 means it refused, and __send_new gives 0 or -2.
    velka_cache_ctx *ctx = inst != nullptr ? vc_read_prepare(inst->client, f, meta, CACHE_REQUEST_GET, where) : nullptr;
    if (ctx == nullptr)
        return -1;
    return __send_new(inst, ctx, CACHE_EVBASE_FETCH, where, nullptr, 0, nullptr);
}

int cache_evbase_head_object(struct cache_evbase_instance *inst, struct future *f,
                             const struct velka_cache_meta_get *meta)
{
    velka_cache_ctx *ctx =
        inst != nullptr ? vc_read_prepare(inst->client, f, meta, CACHE_REQUEST_HEAD, OBJECT_IN_UNKNOWN) : nullptr;
    if (ctx == nullptr)
        return -1;
    return __send_new(inst, ctx, CACHE_EVBASE_HEAD, 0, nullptr, 0, nullptr);
}

int cache_evbase_delete_object(struct cache_evbase_instance *inst, struct future *f, const char *key,
                               const char *hostaddr, const char *bucket)
{
    velka_cache_ctx *ctx = inst != nullptr ? vc_delete_prepare(inst->client, f, key, hostaddr, bucket) : nullptr;
    if (ctx == nullptr)
        return -1;
    return __send_new(inst, ctx, CACHE_EVBASE_DELETE, 0, nullptr, 0, nullptr);
}

void cache_evbase_get_statistics(const struct cache_evbase_instance *inst, struct cache_statistics *out)
{
    // inst is dereferenced directly, so it must not be null; the same holds for the two calls
    // below.
    velka_cache_get_statistics(inst->client, out);
}

enum CACHE_ERR_CODE cache_evbase_get_last_error(const struct cache_evbase_instance *inst)
{
    return velka_cache_get_last_error(inst->client);
}

enum CACHE_ERR_CODE cache_evbase_ctx_error(const struct cache_evbase_ctx *ctx)
{
    // Only a hand-over failure is known on the caller's thread; the upload's own outcome is
    // reported through its future.
    return ctx->failed ? CACHE_ERR_SOCKPAIR : CACHE_OK;
}

const struct velka_cache_result *cache_evbase_read_result(const void *result)
{
    return velka_cache_read_result(result);
}

} // extern "C"
