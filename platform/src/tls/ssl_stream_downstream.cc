// The client-side leg: a certificate for the server's names from the key
// keeper, then the client's handshake on the downstream socket, whose
// ClientHello is still unread there (it was only peeked). The client gets
// the protocol version and application protocol the server chose.
#include <stdio.h>
#include <time.h>

#include <new>

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/bufferevent_ssl.h>
#include <openssl/err.h>

#include "ssl_stream_internal.h"
#include "vrx_proxy.h"

namespace {

constexpr const char *kModuleConnected = "ssl_client_connected_eventcb";

struct ssl_connect_client_ctx {
    const struct tls_side_flow *flow;
    struct ssl_stream *upstream;
    X509 *origin_cert; // one reference
    int is_origin_valid;
    struct ssl_mgr *mgr;
    int fd_downstream;
    struct future *f_keyring;
    struct bufferevent *bev;
    struct ssl_stream *downstream;
    struct timespec keyring_done;
    struct event_base *evbase;
    struct event *deadline; // the consumer's time-out, keyring and handshake included
};

void __ctx_free(void *arg)
{
    auto *ctx = static_cast<struct ssl_connect_client_ctx *>(arg);
    if (ctx == nullptr) {
        return;
    }
    X509_free(ctx->origin_cert);
    if (ctx->f_keyring != nullptr) {
        future_destroy(ctx->f_keyring);
    }
    if (ctx->deadline != nullptr) {
        event_free(ctx->deadline);
    }
    if (ctx->bev != nullptr) {
        ssl_stream_bev_silence(ctx->bev);
        bufferevent_free(ctx->bev);
    }
    ssl_stream_free(ctx->downstream, nullptr, nullptr);
    delete ctx;
}

void __fail(struct promise *p, struct ssl_connect_client_ctx *ctx, enum e_future_error err, const char *what)
{
    promise_dettach_ctx(p);
    promise_failed(p, err, what);
    __ctx_free(ctx);
}

void __on_connected(struct promise *p, struct ssl_connect_client_ctx *ctx)
{
    struct ssl_stream *s = ctx->downstream;
    ssl_stream_handshake_timed(s, &ctx->keyring_done, ctx->flow, VRX_CMSG_SSL_CLIENT_SIDE_LATENCY, "client",
                               kModuleConnected);
    ssl_stream_bev_silence(ctx->bev);
    ssl_stream_key_log(s);
    s->version = SSL_version(s->ssl);
    ssl_stream_cmsg_set_text(ctx->flow, VRX_CMSG_SSL_CLIENT_SIDE_VERSION, SSL_get_version(s->ssl));
    ERR_clear_error();
    promise_dettach_ctx(p);
    promise_success(p, ctx);
    __ctx_free(ctx);
}

void __client_connected_eventcb(struct bufferevent *bev, short what, void *arg)
{
    auto *p = static_cast<struct promise *>(arg);
    auto *ctx = static_cast<struct ssl_connect_client_ctx *>(promise_get_ctx(p));
    if (what & BEV_EVENT_CONNECTED) {
        __on_connected(p, ctx);
        return;
    }
    if (!(what & (BEV_EVENT_ERROR | BEV_EVENT_EOF | BEV_EVENT_TIMEOUT))) {
        return;
    }
    struct ssl_stream *s = ctx->downstream;
    ssl_mgr_stat_add(ctx->mgr, SSL_STAT_DSSL_ERR, 1);
    enum e_future_error err = FUTURE_ERR_FAILED;
    if (what & BEV_EVENT_ERROR) {
        ssl_stream_process_error(s, ssl_stream_log_error(s, bev));
        s->error = SSL_STREAM_R_CLIENT_PROTOCOL_ERROR;
    } else if (what & BEV_EVENT_EOF) {
        // A client that hangs up on a forged certificate for a genuine
        // server may be pinning it.
        ssl_stream_process_zero_eof(s);
        s->error = SSL_STREAM_R_CLIENT_CLOSED;
    } else {
        ssl_mgr_stat_add(ctx->mgr, SSL_STAT_SSL_HS_TMO, 1);
        s->error = SSL_STREAM_R_CLIENT_TIMEOUT;
        err = FUTURE_ERR_TIMED_OUT;
    }
    const char *reason = ssl_stream_handshake_failed(s, bev, ctx->flow);
    char what_text[512];
    snprintf(what_text, sizeof what_text, "%s : sni=%s", reason, ssl_stream_sni_text(s));
    __fail(p, ctx, err, what_text);
}

// The consumer's time-out ran out: during the client's handshake it ends
// as a handshake time-out; while the keyring is still awaited (a
// certificate store that accepted the request and never answers) it is the
// key keeper's failure, and its answer is let go (it completes into the
// void).
void __client_deadline_cb(evutil_socket_t, short, void *arg)
{
    auto *p = static_cast<struct promise *>(arg);
    auto *ctx = static_cast<struct ssl_connect_client_ctx *>(promise_get_ctx(p));
    if (ctx->bev != nullptr) {
        __client_connected_eventcb(ctx->bev, BEV_EVENT_TIMEOUT, p);
        return;
    }
    ssl_mgr_stat_add(ctx->mgr, SSL_STAT_SSL_HS_TMO, 1);
    const char *reason = ssl_stream_get_error_string(SSL_STREAM_R_KEY_KEEPER_FAILED);
    ssl_stream_cmsg_set_text(ctx->flow, VRX_CMSG_SSL_ERROR, reason);
    char what_text[512];
    snprintf(what_text, sizeof what_text, "%s : sni=%s", reason, ssl_stream_sni_text(ctx->upstream));
    __fail(p, ctx, FUTURE_ERR_TIMED_OUT, what_text);
}

int __arm_client_deadline(struct promise *p, struct ssl_connect_client_ctx *ctx)
{
    struct timeval timeout;
    if (promise_get_timeout(p, &timeout) == 0) {
        return 0;
    }
    ctx->deadline = evtimer_new(ctx->evbase, __client_deadline_cb, p);
    return ctx->deadline != nullptr ? ssl_stream_timer_add(ctx->deadline, ctx->evbase, &timeout) : -1;
}

// Runs inside the key keeper's answer (for a cache hit, under its cache
// lock): builds the leg and starts the handshake, nothing more.
void __keyring_ok(void *result, void *user)
{
    auto *p = static_cast<struct promise *>(user);
    auto *ctx = static_cast<struct ssl_connect_client_ctx *>(promise_get_ctx(p));
    struct keyring *kyr = key_keeper_release_keyring(result);
    clock_gettime(CLOCK_MONOTONIC, &ctx->keyring_done);
    ctx->downstream =
        ssl_stream_new(ctx->mgr, ctx->fd_downstream, CONN_DIR_DOWNSTREAM, nullptr, kyr, ctx->upstream, ctx->flow);
    if (ctx->downstream == nullptr) {
        if (kyr != nullptr) {
            key_keeper_free_keyring(kyr);
        }
        __fail(p, ctx, FUTURE_ERR_FAILED, "downstream ossl init failed");
        return;
    }
    struct ssl_stream *s = ctx->downstream;
    s->ssl = kyr != nullptr ? ssl_stream_downstream_ssl_new(ctx->mgr, s) : nullptr;
    if (s->ssl != nullptr) {
        ctx->bev = ssl_stream_bev_open(ctx->evbase, ctx->fd_downstream, s->ssl, BUFFEREVENT_SSL_ACCEPTING,
                                       __client_connected_eventcb, p);
    }
    if (ctx->bev == nullptr) {
        ERR_clear_error();
        __fail(p, ctx, FUTURE_ERR_FAILED, "downstream ossl init failed");
        return;
    }
    future_destroy(ctx->f_keyring);
    ctx->f_keyring = nullptr;
}

// No handshake with the client took place: the flow is recorded (returned
// control message, close record) as the key keeper's failure, not the
// client's.
void __keyring_fail(enum e_future_error err, const char *what, void *user)
{
    auto *p = static_cast<struct promise *>(user);
    auto *ctx = static_cast<struct ssl_connect_client_ctx *>(promise_get_ctx(p));
    ssl_stream_cmsg_set_text(ctx->flow, VRX_CMSG_SSL_ERROR, ssl_stream_get_error_string(SSL_STREAM_R_KEY_KEEPER_FAILED));
    __fail(p, ctx, err, what);
}

} // namespace

extern "C" void ssl_async_downstream_create(struct future *f, struct ssl_mgr *mgr, struct ssl_stream *upstream,
                                            int fd_downstream, const struct tls_side_flow *flow)
{
    struct promise *p = future_to_promise(f);
    if (p == nullptr) {
        return;
    }
    auto *ctx = new (std::nothrow) ssl_connect_client_ctx{};
    if (ctx == nullptr || mgr == nullptr || upstream == nullptr || flow == nullptr) {
        delete ctx;
        promise_failed(p, FUTURE_ERR_FAILED, "downstream ossl init failed");
        return;
    }
    ctx->flow = flow;
    ctx->upstream = upstream;
    ctx->mgr = mgr;
    ctx->fd_downstream = fd_downstream;
    ctx->origin_cert = upstream->ssl != nullptr ? SSL_get1_peer_certificate(upstream->ssl) : nullptr;
    ctx->is_origin_valid = upstream->is_valid;
    ctx->evbase = flow->worker->evbase;
    promise_set_ctx(p, ctx, __ctx_free);

    ctx->f_keyring = future_create("ask_kyr", __keyring_ok, __keyring_fail, p);
    if (ctx->f_keyring == nullptr || __arm_client_deadline(p, ctx) < 0) {
        __fail(p, ctx, FUTURE_ERR_FAILED, "downstream ossl init failed");
        return;
    }
    const struct vrx_thread_ctx *worker = flow->worker;
    // The answer may come at once (cache hit, local forge, failure): the
    // context may be gone when this returns.
    // The client leg speaks the server leg's version: whether the client
    // can take an ECDSA leaf is judged for that version.
    int accepts_ecdsa = ssl_chello_accepts_ecdsa(upstream->chello, upstream->version);
    key_keeper_async_ask_leaf(ctx->f_keyring, mgr->key_keeper, ssl_stream_sni(upstream), upstream->keyring_id,
                              ctx->origin_cert, ctx->is_origin_valid, accepts_ecdsa, ctx->evbase, worker->dnsbase,
                              worker->evhttp);
}

extern "C" struct ssl_stream *ssl_downstream_create_result_release_stream(void *result)
{
    auto *ctx = static_cast<struct ssl_connect_client_ctx *>(result);
    struct ssl_stream *s = ctx->downstream;
    ctx->downstream = nullptr;
    return s;
}

extern "C" struct bufferevent *ssl_downstream_create_result_release_bev(void *result)
{
    return ssl_stream_bev_take(&static_cast<struct ssl_connect_client_ctx *>(result)->bev);
}
