// Peeking the ClientHello from the downstream socket without consuming it:
// the downstream TLS leg reads the same bytes later through OpenSSL.
#include <event2/event.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ssl_chello.h"
#include "ssl_ja3.h"
#include "vexo_log.h"
#include "vrx_utils.h"

namespace {

constexpr const char *kModule = "peek_client_hello_cb";
// Retries after an incomplete hello: the counter's value before the increase
// may be at most this, so 51 retries in all.
constexpr uint8_t kMaxRetries = 50;
constexpr timeval kRetryDelay = {0, 100};

void peek_client_hello_cb(evutil_socket_t fd, short what, void *arg);

void free_ctx(void *arg) {
    auto *ctx = static_cast<peek_client_hello_ctx *>(arg);
    if (!ctx) return;
    if (ctx->ev) event_free(ctx->ev);
    if (ctx->deadline) event_free(ctx->deadline);
    ssl_chello_free(ctx->chello);
    std::free(ctx);
}

// Replaces the event in use: a one-shot read event (no time-out), or a pure
// timer on the same socket when a delay is given.
int arm(peek_client_hello_ctx *ctx, promise *p, evutil_socket_t fd, const timeval *delay) {
    if (ctx->ev) event_free(ctx->ev);
    ctx->ev = event_new(ctx->evbase, fd, delay ? 0 : EV_READ, peek_client_hello_cb, p);
    if (!ctx->ev) return -1;
    return event_add(ctx->ev, delay);
}

// The first look: the hello is nearly always in the socket already when the
// flow is handed over, so the look runs in this turn of the loop without
// entering its poll set (which costs an epoll_ctl to add the socket and one
// to remove it again); a socket still empty then arms the read event.
int look_now(peek_client_hello_ctx *ctx, promise *p, evutil_socket_t fd) {
    ctx->ev = event_new(ctx->evbase, fd, EV_READ, peek_client_hello_cb, p);
    if (!ctx->ev) return -1;
    event_active(ctx->ev, EV_READ, 1);
    return 0;
}

// The context leaves the promise before the promise ends, and is freed (with
// its event) once the consumer's callback has returned.
void finish_failed(promise *p, peek_client_hello_ctx *ctx, const char *what,
                   e_future_error err = FUTURE_ERR_FAILED) {
    promise_dettach_ctx(p);
    promise_failed(p, err, what);
    free_ctx(ctx);
}

// A client that never completes its ClientHello would otherwise hold the
// peek, and with it the flow, for as long as it keeps the socket open.
void peek_deadline_cb(evutil_socket_t, short, void *arg) {
    auto *p = static_cast<promise *>(arg);
    finish_failed(p, static_cast<peek_client_hello_ctx *>(promise_get_ctx(p)), "peek timed out",
                  FUTURE_ERR_TIMED_OUT);
}

// 0 when no time-out was asked for or its timer is armed.
int arm_deadline(peek_client_hello_ctx *ctx, promise *p) {
    timeval timeout;
    if (promise_get_timeout(p, &timeout) == 0) return 0;
    ctx->deadline = evtimer_new(ctx->evbase, peek_deadline_cb, p);
    if (!ctx->deadline) return -1;
    // The loop's cached time may lag by a busy round: counted from it, the
    // time-out would end early.
    event_base_update_cache_time(ctx->evbase);
    return evtimer_add(ctx->deadline, &timeout);
}

void finish_ok(promise *p, peek_client_hello_ctx *ctx, ssl_chello *chello) {
    promise_dettach_ctx(p);
    ctx->chello = chello;
    promise_success(p, ctx);
    free_ctx(ctx);
}

void log_ja3(const peek_client_hello_ctx *ctx, evutil_socket_t fd, const unsigned char *bytes, size_t n) {
    ssl_ja3 *fp = ssl_ja3_generate_fingerprint(bytes, n);
    char *addr = vrx_string_addr_create_by_fd(fd, CONN_DIR_DOWNSTREAM);
    Vexo_runtime_log(ctx->logger, VEXO_LOG_INFO, kModule, "ja3:%s, hash:%s addr:%s\n", fp ? fp->ja3 : "null",
                     fp ? fp->ja3_hash : "null", addr ? addr : "null");
    std::free(addr);
    ssl_ja3_free(fp);
}

void peek_client_hello_cb(evutil_socket_t fd, short, void *arg) {
    auto *p = static_cast<promise *>(arg);
    auto *ctx = static_cast<peek_client_hello_ctx *>(promise_get_ctx(p));

    // One whole record at most: large hellos (post-quantum key shares, many
    // extensions) still fit, and the socket keeps every byte.
    unsigned char buf[SSL_CHELLO_PEEK_MAX];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
            // A wake-up without data: wait for the data, as the first time.
            errno = 0;
            if (arm(ctx, p, fd, nullptr) == 0) return;
        }
        char *addr = vrx_string_addr_create_by_fd(fd, CONN_DIR_DOWNSTREAM);
        Vexo_runtime_log(ctx->logger, VEXO_LOG_FATAL, kModule,
                         "Error peeking on fd, aborting connection, addr_string is %s, errno is %d, errmsg is %s\n",
                         addr ? addr : "null", err, std::strerror(err));
        std::free(addr);
        errno = 0;
        finish_failed(p, ctx, nullptr);
        return;
    }
    if (n == 0) {
        finish_failed(p, ctx, nullptr);
        return;
    }

    chello_parse_result result;
    ssl_chello *chello = ssl_chello_parse(buf, static_cast<size_t>(n), &result);
    if (result == CHELLO_OK) {
        if (ctx->ja3_debug) log_ja3(ctx, fd, buf, static_cast<size_t>(n));
        finish_ok(p, ctx, chello);
        return;
    }
    ssl_chello_free(chello);
    if (result == CHELLO_INVALID) {
        Vexo_runtime_log(ctx->logger, VEXO_LOG_FATAL, kModule,
                         "Peeking did not yield a (truncated) ClientHello message, aborting connection\n");
        finish_failed(p, ctx, "see no client hello");
        return;
    }
    // Incomplete: the rest is on its way; look again shortly.
    if (ctx->retry_times++ <= kMaxRetries && arm(ctx, p, fd, &kRetryDelay) == 0) return;
    Vexo_runtime_log(ctx->logger, VEXO_LOG_FATAL, kModule, "Peek failed due to too many retries\n");
    finish_failed(p, ctx, "too many peek retries");
}

} // namespace

extern "C" int ssl_async_peek_client_hello(future *f, evutil_socket_t fd, event_base *evbase, void *logger,
                                           int ja3_debug) {
    promise *p = future_to_promise(f);
    if (!p) return -22;
    auto *ctx = static_cast<peek_client_hello_ctx *>(std::calloc(1, sizeof(peek_client_hello_ctx)));
    if (!ctx) {
        promise_failed(p, FUTURE_ERR_FAILED, "peek context allocation failed");
        return -22;
    }
    ctx->evbase = evbase;
    ctx->logger = logger;
    ctx->ja3_debug = ja3_debug;
    promise_set_ctx(p, ctx, free_ctx);
    if (!evbase || fd < 0 || look_now(ctx, p, fd) != 0 || arm_deadline(ctx, p) != 0) {
        finish_failed(p, ctx, "peek event setup failed");
        return -22;
    }
    return 0;
}

extern "C" ssl_chello *ssl_peek_client_hello_release_chello(void *result) {
    auto *ctx = static_cast<peek_client_hello_ctx *>(result);
    if (!ctx) return nullptr;
    ssl_chello *chello = ctx->chello;
    ctx->chello = nullptr;
    return chello;
}
