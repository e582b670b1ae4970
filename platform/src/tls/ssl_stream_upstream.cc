// The server-side leg: peek the client's ClientHello, consult the service
// cache and the decryption policy, then open a TLS session toward the server
// that mirrors the client's offer, verify the server's certificate and
// report the flow's action to the stream layer.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <new>

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/bufferevent_ssl.h>
#include <openssl/err.h>

#include "ssl_sess_cache.h"
#include "ssl_stream_internal.h"
#include "vexo_log.h"

namespace {

// Module names under which this file's log lines are written: the first for the set-up as a whole,
// the second for the server handshake's outcome.
constexpr const char *kModule = "ssl_async_upstream_create";
constexpr const char *kModuleConnected = "ssl_server_connected_eventcb";

// State of one upstream creation, held as the promise's context from the entry point on. On
// success it becomes the promise's result, read by the release functions below; whatever it still
// holds afterwards is freed by __ctx_free.
struct ssl_connect_server_ctx {
    struct bufferevent *bev;
    struct ssl_stream *s_stream;
    struct ssl_mgr *mgr;
    struct sockaddr_storage addr;
    socklen_t addrlen;
    int fd_upstream;
    int fd_downstream;
    const struct tls_side_flow *flow;
    struct future *f_peek;
    struct timespec peek_done;
    struct event_base *evbase;
    enum ssl_stream_action action;
    // The consumer's time-out for the whole operation: the peek gets it, the
    // server handshake what is left of it (deadline timer).
    bool has_timeout;
    struct timeval timeout;
    struct timespec started;
    struct event *deadline;
};

// Frees what the context still holds; ssl_upstream_create_result_release_stream nulls s_stream, so
// a leg handed to the stream layer is not freed here.
void __ctx_free(void *arg)
{
    auto *ctx = static_cast<struct ssl_connect_server_ctx *>(arg);
    if (ctx == nullptr) {
        return;
    }
    if (ctx->f_peek != nullptr) {
        future_destroy(ctx->f_peek);
    }
    if (ctx->deadline != nullptr) {
        event_free(ctx->deadline);
    }
    if (ctx->bev != nullptr) {
        // Left over after a failure (or not taken): no close notification on
        // a leg that never served, and its socket belongs to the stream.
        ssl_stream_bev_silence(ctx->bev);
        bufferevent_free(ctx->bev);
    }
    ssl_stream_free(ctx->s_stream, nullptr, nullptr);
    delete ctx;
}

// Every failure path ends here: the context is detached before the promise is failed and is freed
// right after, so the caller must not touch ctx once this returns.
void __fail(struct promise *p, struct ssl_connect_server_ctx *ctx, const char *what,
            enum e_future_error err = FUTURE_ERR_FAILED)
{
    promise_dettach_ctx(p);
    promise_failed(p, err, what);
    __ctx_free(ctx);
}

// The context is passed as the result, so the release functions must be called while
// promise_success runs; what they leave in ctx is freed on return.
void __succeed(struct promise *p, struct ssl_connect_server_ctx *ctx)
{
    promise_dettach_ctx(p);
    promise_success(p, ctx);
    __ctx_free(ctx);
}

// Maps the cached status to the pinning value written for the flow: JA3 state 0 gives 0 (and is
// counted as an app without pinning), 1 gives 1, and any other JA3 state defers to pinning_state;
// e.g. JA3 state 2 with pinning_state 1 writes 1.
void __write_pinning_state(struct ssl_connect_server_ctx *ctx)
{
    struct ssl_stream *s = ctx->s_stream;
    int64_t pinning;
    if (s->svc_status.ja3_pinning_state == 0) {
        ssl_service_cache_count_app_no_pinning(ctx->mgr->svc_cache);
        pinning = 0;
    } else if (s->svc_status.ja3_pinning_state == 1) {
        pinning = 1;
    } else {
        pinning = s->svc_status.pinning_state;
    }
    ssl_stream_cmsg_set_int(ctx->flow, VRX_CMSG_SSL_PINNING_STATE, pinning);
}

// Intercept unless the consumer's callback says otherwise; a key store found unavailable more than
// three times forces passthrough over any answer of the callback, e.g. a count of 4 gives
// PASSTHROUGH.
enum ssl_stream_action __decide(struct ssl_connect_server_ctx *ctx)
{
    struct ssl_mgr *mgr = ctx->mgr;
    enum ssl_stream_action action = SSL_ACTION_INTERCEPT;
    if (mgr->new_upstream_cb != nullptr) {
        action = mgr->new_upstream_cb(ctx->s_stream, mgr->new_upstream_cb_arg);
    }
    if (key_keeper_store_unavailable(mgr->key_keeper) > 3) {
        Vexo_runtime_log(mgr->logger, VEXO_LOG_FATAL, kModule, "CertStore is unavailable, PASSTHROUGH");
        action = SSL_ACTION_PASSTHROUGH;
    }
    return action;
}

// Sets is_valid and the host match; only a full verification updates the EV and CT flags and
// writes the service cache. With no_cert_verify set every server counts as valid and host-matched.
void __verify(struct ssl_connect_server_ctx *ctx)
{
    struct ssl_stream *s = ctx->s_stream;
    struct ssl_mgr *mgr = ctx->mgr;
    if (SSL_session_reused(s->ssl) || mgr->no_cert_verify) {
        // A resumed session was verified when it was made.
        s->is_valid = 1;
        s->verify_result.is_hostmatched = 1;
        return;
    }
    // Filled by the trust store only when verification fails; empty otherwise.
    char error_text[1024] = "";
    s->is_valid = ssl_trusted_cert_storage_verify_conn(mgr->trust_store, s->ssl, ssl_stream_sni(s), &s->verify_param,
                                                       error_text, sizeof error_text, &s->verify_result);
    s->svc_status.is_ev = s->verify_result.is_ev;
    s->svc_status.is_ct = s->verify_result.is_ct;
    ssl_stream_svc_write(s);
    Vexo_runtime_log(mgr->logger, VEXO_LOG_DEBUG, kModuleConnected, "stream:%s sni:%s hostmatch:%d, ct:%d, ev:%d",
                     ssl_stream_addr_text(s), ssl_stream_sni_text(s), s->verify_result.is_hostmatched,
                     s->verify_result.is_ct, s->verify_result.is_ev);
    if (!s->is_valid) {
        ssl_mgr_stat_add(mgr, SSL_STAT_SSL_FK_CRT, 1);
        Vexo_runtime_log(mgr->logger, VEXO_LOG_INFO, kModuleConnected, "Fake Cert %s %s : %s",
                         ssl_stream_addr_text(s), ssl_stream_sni_text(s), error_text);
    }
}

// Keeps the server's choice only when it is http/1.1 or h2, in wire form: "h2" becomes {2, 'h',
// '2'}. Any other protocol leaves alpn_selected[0] at 0, as if none was chosen.
void __record_alpn(struct ssl_stream *s)
{
    const unsigned char *alpn = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(s->ssl, &alpn, &len);
    s->alpn_selected[0] = 0;
    if (alpn == nullptr) {
        return;
    }
    if ((len == 8 && memcmp(alpn, "http/1.1", 8) == 0) || (len == 2 && memcmp(alpn, "h2", 2) == 0)) {
        s->alpn_selected[0] = (unsigned char)len;
        memcpy(s->alpn_selected + 1, alpn, len);
    }
}

// The handshake is done: the leg is finished, checked and described, then handed over through
// __succeed.
void __on_connected(struct promise *p, struct ssl_connect_server_ctx *ctx)
{
    struct ssl_stream *s = ctx->s_stream;
    struct ssl_mgr *mgr = ctx->mgr;
    // The stream layer takes the bufferevent over.
    ssl_stream_bev_silence(ctx->bev);
    ssl_stream_handshake_timed(s, &ctx->peek_done, ctx->flow, VRX_CMSG_SSL_SERVER_SIDE_LATENCY, "server",
                               kModuleConnected);

    __verify(ctx);
    // A blocked fake certificate includes a valid chain for the wrong host: is_valid 1 with
    // is_hostmatched 0 still gives SHUTDOWN when block_fake_cert is set.
    if ((!s->is_valid || !s->verify_result.is_hostmatched) && s->block_fake_cert) {
        ctx->action = SSL_ACTION_SHUTDOWN;
    }
    s->action = ctx->action;
    s->version = SSL_version(s->ssl);
    // A resumed session counts as verified: only a verified one is kept.
    // One resumed as it was offered is in the cache already (serialising
    // it again costs about as much as the rest of the server leg's set-up);
    // a session OpenSSL replaced, with a new ticket, is stored.
    bool cached = SSL_session_reused(s->ssl) && SSL_get0_session(s->ssl) == s->offered_session;
    // Only valid, intercepted sessions below TLS 1.3 with a known server address are stored, keyed
    // by that address, the SNI and the version.
    if (s->is_valid && !mgr->no_session_cache && mgr->up_sess_cache != nullptr &&
        ctx->action == SSL_ACTION_INTERCEPT && s->version < TLS1_3_VERSION && ctx->addrlen > 0 && !cached) {
        up_session_set(mgr->up_sess_cache, reinterpret_cast<struct sockaddr *>(&ctx->addr), ctx->addrlen,
                       ssl_stream_sni(s), s->version, SSL_get0_session(s->ssl));
    }
    ssl_stream_key_log(s);
    __record_alpn(s);
    ssl_stream_cmsg_set_text(ctx->flow, VRX_CMSG_SSL_SERVER_SIDE_VERSION, SSL_get_version(s->ssl));
    ssl_stream_cmsg_set_int(ctx->flow, VRX_CMSG_SSL_CERT_VERIFY, s->is_valid);
    ERR_clear_error();
    __succeed(p, ctx);
}

// Only the connected, error, end-of-file and time-out events matter; others are ignored. When
// several bits are set, error wins over end of file, which wins over time-out.
void __server_connected_eventcb(struct bufferevent *bev, short what, void *arg)
{
    auto *p = static_cast<struct promise *>(arg);
    auto *ctx = static_cast<struct ssl_connect_server_ctx *>(promise_get_ctx(p));
    if (what & BEV_EVENT_CONNECTED) {
        __on_connected(p, ctx);
        return;
    }
    if (!(what & (BEV_EVENT_ERROR | BEV_EVENT_EOF | BEV_EVENT_TIMEOUT))) {
        return;
    }
    struct ssl_stream *s = ctx->s_stream;
    ssl_mgr_stat_add(ctx->mgr, SSL_STAT_USSL_ERR, 1);
    enum e_future_error err = FUTURE_ERR_FAILED;
    if (what & BEV_EVENT_ERROR) {
        ssl_stream_process_error(s, ssl_stream_log_error(s, bev));
        s->error = SSL_STREAM_R_SERVER_PROTOCOL_ERROR;
    } else if (what & BEV_EVENT_EOF) {
        s->error = SSL_STREAM_R_SERVER_CLOSED;
    } else {
        ssl_mgr_stat_add(ctx->mgr, SSL_STAT_SSL_HS_TMO, 1);
        s->error = SSL_STREAM_R_SERVER_TIMEOUT;
        // Only a time-out fails the promise as timed out, so the consumer can tell it apart from a
        // refused or broken handshake.
        err = FUTURE_ERR_TIMED_OUT;
    }
    // Out of the loop before the stream layer closes the socket.
    const char *reason = ssl_stream_handshake_failed(s, bev, ctx->flow);
    char what_text[512];
    snprintf(what_text, sizeof what_text, "%s, sni=%s", reason, ssl_stream_sni_text(s));
    __fail(p, ctx, what_text, err);
}

// The time left of the operation's time-out ran out during the server
// handshake.
void __server_deadline_cb(evutil_socket_t, short, void *arg)
{
    auto *p = static_cast<struct promise *>(arg);
    auto *ctx = static_cast<struct ssl_connect_server_ctx *>(promise_get_ctx(p));
    // The deadline is armed only after the bufferevent opened, so ctx->bev is set here; the
    // time-out runs through the same failure path as a bufferevent time-out.
    __server_connected_eventcb(ctx->bev, BEV_EVENT_TIMEOUT, p);
}

// What is left of the consumer's time-out bounds the server handshake.
int __arm_server_deadline(struct promise *p, struct ssl_connect_server_ctx *ctx)
{
    // Without a consumer time-out the handshake is bounded only by the bufferevent, and 0 means
    // success.
    if (!ctx->has_timeout) {
        return 0;
    }
    ctx->deadline = evtimer_new(ctx->evbase, __server_deadline_cb, p);
    if (ctx->deadline == nullptr) {
        return -1;
    }
    // Counted from the start of the whole operation: with a 5 s time-out and a peek that took 3.2
    // s, the handshake gets 1.8 s; a time already spent gives 1 ms, so it fires at once.
    struct timeval left = ssl_stream_timeout_left(&ctx->timeout, &ctx->started);
    return ssl_stream_timer_add(ctx->deadline, ctx->evbase, &left);
}

// ctx->bev stays null when no connection object could be made (the context is zero-initialised),
// so one check covers both failures.
void __start_handshake(struct promise *p, struct ssl_connect_server_ctx *ctx)
{
    struct ssl_stream *s = ctx->s_stream;
    s->ssl = ssl_stream_upstream_ssl_new(ctx->mgr, s);
    if (s->ssl != nullptr) {
        ctx->bev = ssl_stream_bev_open(ctx->evbase, ctx->fd_upstream, s->ssl, BUFFEREVENT_SSL_CONNECTING,
                                       __server_connected_eventcb, p);
    }
    if (ctx->bev == nullptr || __arm_server_deadline(p, ctx) < 0) {
        ERR_clear_error();
        __fail(p, ctx, "upstream ossl init failed");
        return;
    }
    // Nulled so that __ctx_free does not destroy the peek future a second time.
    future_destroy(ctx->f_peek);
    ctx->f_peek = nullptr;
}

// The ClientHello is in: the leg is built from it, the policy decides, and passthrough ends here
// with no server handshake and no bufferevent in the result.
void __peek_ok(void *result, void *user)
{
    auto *p = static_cast<struct promise *>(user);
    auto *ctx = static_cast<struct ssl_connect_server_ctx *>(promise_get_ctx(p));
    struct ssl_mgr *mgr = ctx->mgr;
    struct ssl_chello *chello = ssl_peek_client_hello_release_chello(result);
    if (chello == nullptr) {
        ssl_mgr_stat_add(mgr, SSL_STAT_SSL_NO_CHLO, 1);
        __fail(p, ctx, "upstream create failed for no client hello in downstream.");
        return;
    }
    if (chello->sni == nullptr) {
        // A missing SNI is only counted; the flow goes on and logs it as "null".
        ssl_mgr_stat_add(mgr, SSL_STAT_SSL_NO_SNI, 1);
    }
    // The server handshake's latency is counted from here, not from the start of the operation.
    clock_gettime(CLOCK_MONOTONIC, &ctx->peek_done);
    ctx->s_stream = ssl_stream_new(mgr, ctx->fd_upstream, CONN_DIR_UPSTREAM, chello, nullptr, nullptr, ctx->flow);
    if (ctx->s_stream == nullptr) {
        // ssl_stream_new takes nothing over when it fails, so the ClientHello is freed here.
        ssl_chello_free(chello);
        __fail(p, ctx, "upstream ossl init failed");
        return;
    }
    struct ssl_stream *s = ctx->s_stream;
    // A flow the service cache knows nothing about keeps the zeroes of a new
    // leg, JA3 state included.
    if (mgr->svc_cache != nullptr &&
        ssl_service_cache_read_flow(mgr->svc_cache, chello, ctx->flow->stream->addr_str, ctx->flow->cmsg, &s->svc_status) == 1) {
        const struct ssl_service_status *st = &s->svc_status;
        Vexo_runtime_log(mgr->logger, VEXO_LOG_DEBUG, kModule,
                         "%s %s service status pinning:%d, mauth:%d, err:%d, ct:%d, ev:%d, ja3_pinning_status:%d",
                         ssl_stream_addr_text(s), ssl_stream_sni_text(s), st->pinning_state, st->is_mutual_auth,
                         st->has_protocol_errors, st->is_ct, st->is_ev, st->ja3_pinning_state);
    }
    __write_pinning_state(ctx);
    ctx->action = __decide(ctx);
    s->action = ctx->action;
    ssl_stream_cmsg_set_int(ctx->flow, VRX_CMSG_SSL_INTERCEPT_STATE, ctx->action);
    if (ctx->action == SSL_ACTION_PASSTHROUGH) {
        __succeed(p, ctx);
        return;
    }
    __start_handshake(p, ctx);
}

// Both ways the peek can fail count as no ClientHello; a time-out is also counted as a handshake
// time-out and blamed on the client in the flow's error message.
void __peek_fail(enum e_future_error err, const char *, void *user)
{
    auto *p = static_cast<struct promise *>(user);
    auto *ctx = static_cast<struct ssl_connect_server_ctx *>(promise_get_ctx(p));
    ssl_mgr_stat_add(ctx->mgr, SSL_STAT_SSL_NO_CHLO, 1);
    if (err == FUTURE_ERR_TIMED_OUT) {
        // The client never completed its ClientHello in time.
        ssl_mgr_stat_add(ctx->mgr, SSL_STAT_SSL_HS_TMO, 1);
        const char *reason = ssl_stream_get_error_string(SSL_STREAM_R_CLIENT_TIMEOUT);
        ssl_stream_cmsg_set_text(ctx->flow, VRX_CMSG_SSL_ERROR, reason);
        char what_text[512];
        snprintf(what_text, sizeof what_text, "%s, sni=null", reason);
        __fail(p, ctx, what_text, err);
        return;
    }
    __fail(p, ctx, "upstream create failed for no client hello in downstream.");
}

} // namespace

extern "C" void ssl_async_upstream_create(struct future *f, struct ssl_mgr *mgr, int fd_upstream, int fd_downstream,
                                          const struct tls_side_flow *flow)
{
    struct promise *p = future_to_promise(f);
    if (p == nullptr) {
        return;
    }
    struct sockaddr_storage addr;
    socklen_t addrlen = sizeof addr;
    // getpeername both checks that the upstream socket is still connected and gives the server
    // address the session cache is keyed by.
    if (mgr == nullptr || flow == nullptr ||
        getpeername(fd_upstream, reinterpret_cast<struct sockaddr *>(&addr), &addrlen) < 0) {
        // Cleared so the failed getpeername leaves no errno for the caller to misread.
        errno = 0;
        promise_failed(p, FUTURE_ERR_FAILED, "upstream fd closed");
        return;
    }
    auto *ctx = new (std::nothrow) ssl_connect_server_ctx{};
    if (ctx == nullptr) {
        promise_failed(p, FUTURE_ERR_FAILED, "upstream ossl init failed");
        return;
    }
    ctx->mgr = mgr;
    ctx->addr = addr;
    ctx->addrlen = addrlen;
    ctx->fd_upstream = fd_upstream;
    ctx->fd_downstream = fd_downstream;
    ctx->flow = flow;
    ctx->evbase = flow->worker->evbase;
    // The consumer's time-out covers the peek and the server handshake together; started marks its
    // beginning.
    ctx->has_timeout = promise_get_timeout(p, &ctx->timeout) == 1;
    clock_gettime(CLOCK_MONOTONIC, &ctx->started);
    // Set before the peek future exists, so every later failure can go through __fail with the
    // context attached.
    promise_set_ctx(p, ctx, __ctx_free);
    ctx->f_peek = future_create("peek_sni", __peek_ok, __peek_fail, p);
    if (ctx->f_peek == nullptr) {
        __fail(p, ctx, "upstream create failed for no client hello in downstream.");
        return;
    }
    if (ctx->has_timeout) {
        future_set_timeout(ctx->f_peek, ctx->timeout);
    }
    // The peek may end at once (a socket that cannot be watched): the
    // context is gone then, so nothing follows this call.
    ssl_async_peek_client_hello(ctx->f_peek, fd_downstream, ctx->evbase, mgr->logger, (int)mgr->ssl_ja3_debug);
}

// Valid only on a successful result; for passthrough the stream layer relays without either leg's
// TLS.
extern "C" enum ssl_stream_action ssl_upstream_create_result_release_action(void *result)
{
    return static_cast<struct ssl_connect_server_ctx *>(result)->action;
}

// The upstream socket, as given to ssl_async_upstream_create; the context never closes it.
extern "C" int ssl_upstream_create_result_release_fd(void *result)
{
    return static_cast<struct ssl_connect_server_ctx *>(result)->fd_upstream;
}

extern "C" struct ssl_stream *ssl_upstream_create_result_release_stream(void *result)
{
    // Ownership of the leg passes to the caller: nulling the field keeps __ctx_free from freeing
    // it after promise_success returns.
    auto *ctx = static_cast<struct ssl_connect_server_ctx *>(result);
    struct ssl_stream *s = ctx->s_stream;
    ctx->s_stream = nullptr;
    return s;
}

extern "C" struct bufferevent *ssl_upstream_create_result_release_bev(void *result)
{
    // The server leg's bufferevent, still silenced since __on_connected; null for passthrough or
    // when already taken.
    return ssl_stream_bev_take(&static_cast<struct ssl_connect_server_ctx *>(result)->bev);
}
