// The leg object both TLS operations share: creation and release, the
// option table of the decryption policy, the access-log text, the TLS error
// log and what a failure teaches the service cache, the key log, and the
// close of a leg the stream layer holds.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <new>

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/bufferevent_ssl.h>
#include <openssl/err.h>

#include "ssl_stream_internal.h"
#include "vexo_log.h"

namespace {

// Creates and releases the per-leg TLS object used on both the server-facing (upstream) and
// client-facing (downstream) sides. A downstream leg keeps a pointer to its upstream peer and
// reads that leg's client hello, SNI, verify result and service status through it. Failures are
// logged, counted into manager statistics by OpenSSL reason code, and turned into service-cache
// writes on the upstream leg (protocol errors, pinning state). Closing takes two steps:
// ssl_stream_close_conn quiets the bufferevent, sends the close notification and frees the
// underlying bufferevent. __free_object then releases the SSL, keyring, client hello, key-log
// buffer and, when owned, the peer leg.
constexpr const char *kModuleError = "ssl_stream_log_error";
constexpr const char *kModuleClose = "ssl_stream_free";
constexpr const char *kModuleZeroEof = "ssl_stream_process_zero_eof";

// A leg without a manager logs to a null logger, which is passed unchanged to Vexo_runtime_log.
void *__logger(const struct ssl_stream *s)
{
    return s->mgr != nullptr ? s->mgr->logger : nullptr;
}

// Used by ssl_stream_dump_info; a version of 0, as on a leg that has not negotiated, and any value
// not listed give "unknown".
const char *__version_name(int version)
{
    switch (version) {
    case SSL3_VERSION:
        return "SSLv3";
    case TLS1_VERSION:
        return "TLSv1";
    case TLS1_1_VERSION:
        return "TLSv1.1";
    case TLS1_2_VERSION:
        return "TLSv1.2";
    case TLS1_3_VERSION:
        return "TLSv1.3";
    default:
        return "unknown";
    }
}

// Reasons of a client that refused our certificate ("unknown certificate
// type", "bad certificate", "unsupported certificate", "certificate unknown",
// "unknown ca").
bool __is_cert_rejection(int reason)
{
    return reason == 247 || reason == 1042 || reason == 1043 || reason == 1046 || reason == 1048;
}

// Checked only for upstream legs, by __count_reason, to count cipher failures against the server.
bool __is_upstream_cipher_error(int reason)
{
    return reason == 181 || reason == 191 || reason == 257 || reason == 258 || reason == 259 || reason == 329;
}

// An upstream leg counts only cipher reasons. A downstream leg counts two reasons, each into its
// own counter. Every other reason, 0 included, counts nothing.
void __count_reason(struct ssl_stream *s, int reason)
{
    if (s->dir == CONN_DIR_UPSTREAM) {
        if (__is_upstream_cipher_error(reason)) {
            ssl_mgr_stat_add(s->mgr, SSL_STAT_USSL_E_CIPH, 1);
        }
    } else if (reason == 373) {
        ssl_mgr_stat_add(s->mgr, SSL_STAT_DSSL_E_FB, 1);
    } else if (reason == 1046) {
        ssl_mgr_stat_add(s->mgr, SSL_STAT_DSSL_E_CERT, 1);
    }
}

// The OpenSSL string lookups return null for codes they do not know; this keeps a null pointer out
// of the %s fields of the error lines.
const char *__or_dash(const char *text)
{
    return text != nullptr ? text : "-";
}

void __free_object(struct ssl_stream *s)
{
    ssl_stream_io_stop(s);
    if (s->ssl != nullptr) {
        SSL_free(s->ssl);
    }
    if (s->dir == CONN_DIR_DOWNSTREAM) {
        if (s->keyring != nullptr) {
            key_keeper_free_keyring(s->keyring);
        }
        ssl_mgr_stat_add(s->mgr, SSL_STAT_DSSL_CLSD, 1);
        // An upstream leg the stream layer closed first lives on with us:
        // our callbacks and failures still read it.
        if (s->owns_peer && s->peer != nullptr) {
            // The upstream branch never recurses, so this goes one level deep when the peer is an
            // upstream leg; without owns_peer the peer is left to whoever holds it.
            __free_object(s->peer);
        }
    } else {
        ssl_chello_free(s->chello);
        ssl_mgr_stat_add(s->mgr, SSL_STAT_USSL_CLSD, 1);
    }
    if (s->keylog_lines != nullptr) {
        if (!s->keylog_lines->empty()) {
            OPENSSL_cleanse(&(*s->keylog_lines)[0], s->keylog_lines->size());
        }
        delete s->keylog_lines;
    }
    delete s;
}

// A socket error worth reporting: not the leftover of a read that would
// have blocked, which libevent meets on every idle socket.
bool __socket_error_pending()
{
    return errno != 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != EINPROGRESS;
}

} // namespace

// The object starts zero-initialised. Allocation failure returns null and counts nothing. An
// upstream leg narrows its versions to the bounds the client offered: a hello spanning TLS 1.2 to
// 1.3 makes the server leg offer only those. A failed getpeername leaves peer_addrlen at 0, and
// that disables both the lookup and the storing of upstream sessions.
struct ssl_stream *ssl_stream_new(struct ssl_mgr *mgr, int fd, enum vrx_conn_dir dir, struct ssl_chello *chello,
                                  struct keyring *keyring, struct ssl_stream *peer, const struct tls_side_flow *flow)
{
    auto *s = new (std::nothrow) ssl_stream{};
    if (s == nullptr) {
        return nullptr;
    }
    s->dir = dir;
    s->mgr = mgr;
    s->fd = fd;
    s->flow = flow;
    s->min_version = mgr->ssl_min_version;
    s->max_version = mgr->ssl_max_version;
    s->peer_addrlen = sizeof(s->peer_addr);
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&s->peer_addr), &s->peer_addrlen) < 0) {
        s->peer_addrlen = 0;
    }
    if (dir == CONN_DIR_UPSTREAM) {
        ssl_mgr_stat_add(mgr, SSL_STAT_USSL_NEW, 1);
        s->chello = chello;
        if (chello != nullptr) {
            s->min_version = chello->min_version.ossl_format;
            s->max_version = chello->max_version.ossl_format;
        }
    } else {
        ssl_mgr_stat_add(mgr, SSL_STAT_DSSL_NEW, 1);
        s->keyring = keyring;
        s->peer = peer;
    }
    return s;
}

// A downstream leg has no client hello of its own, so it reads its peer's. The result is null when
// there is no peer, no hello, or a hello without SNI.
const char *ssl_stream_sni(const struct ssl_stream *s)
{
    const struct ssl_stream *up = s->dir == CONN_DIR_UPSTREAM ? s : s->peer;
    return up != nullptr && up->chello != nullptr ? up->chello->sni : nullptr;
}

const char *ssl_stream_sni_text(const struct ssl_stream *s)
{
    const char *sni = ssl_stream_sni(s);
    return sni != nullptr ? sni : "null";
}

const char *ssl_stream_addr_text(const struct ssl_stream *s)
{
    const struct vrx_stream *stream = s->flow != nullptr ? s->flow->stream : nullptr;
    return stream != nullptr && stream->addr_str != nullptr ? stream->addr_str : "-";
}

// The value always travels as the full 8 bytes of an int64_t.
void ssl_stream_cmsg_set_int(const struct tls_side_flow *flow, uint16_t type, int64_t value)
{
    struct vrx_cmsg *cmsg = flow != nullptr ? flow->cmsg : nullptr;
    if (cmsg != nullptr) {
        vrx_cmsg_set(cmsg, type, &value, sizeof(value));
    }
}

// Text is stored without its terminating NUL and cut at 1024 bytes, so a 1500-byte reason keeps
// its first 1024. Null text stores nothing.
void ssl_stream_cmsg_set_text(const struct tls_side_flow *flow, uint16_t type, const char *text)
{
    struct vrx_cmsg *cmsg = flow != nullptr ? flow->cmsg : nullptr;
    if (cmsg != nullptr && text != nullptr) {
        size_t n = strlen(text);
        vrx_cmsg_set(cmsg, type, text, (uint16_t)(n > 1024 ? 1024 : n));
    }
}

// Without a service cache, flow or stream, status changes stay only on the leg. The write sends
// up's current svc_status keyed by its client hello and address.
void ssl_stream_svc_write(struct ssl_stream *up)
{
    if (up != nullptr && up->mgr->svc_cache != nullptr && up->flow != nullptr && up->flow->stream != nullptr) {
        ssl_service_cache_write_flow(up->mgr->svc_cache, up->chello, ssl_stream_addr_text(up), up->flow->cmsg,
                                     &up->svc_status);
    }
}

// Monotonic, so clock changes do not skew it. The nanosecond part may be negative: since 1.900 s
// and now 2.100 s gives 1000 + (-800) = 200 ms.
long ssl_stream_elapsed_ms(const struct timespec *since)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long)(now.tv_sec - since->tv_sec) * 1000 + (now.tv_nsec - since->tv_nsec) / 1000000;
}

// Refreshes libevent's cached time first, so the timeout counts from now rather than from the
// start of the current loop pass.
int ssl_stream_timer_add(struct event *timer, struct event_base *evbase, const struct timeval *timeout)
{
    event_base_update_cache_time(evbase);
    return evtimer_add(timer, timeout);
}

// A 5 s timeout with 4200 ms already spent gives {0, 800000}. An overrun is clamped to 1 ms, so
// the timer still fires at once instead of getting a zero or negative wait.
struct timeval ssl_stream_timeout_left(const struct timeval *timeout, const struct timespec *since)
{
    long long left = (long long)timeout->tv_sec * 1000 + timeout->tv_usec / 1000 - ssl_stream_elapsed_ms(since);
    if (left < 1) {
        left = 1;
    }
    struct timeval tv = {(time_t)(left / 1000), (suseconds_t)(left % 1000) * 1000};
    return tv;
}

// The socket is attached to the SSL before the bufferevent exists; either failure returns null.
// Only the event callback is installed. Dirty shutdowns are allowed, so a peer that closes without
// a close notification ends as an end of file.
struct bufferevent *ssl_stream_bev_open(struct event_base *evbase, int fd, SSL *ssl, enum bufferevent_ssl_state state,
                                        bufferevent_event_cb eventcb, void *arg)
{
    if (ssl_stream_attach_socket(ssl, fd) != 0) {
        return nullptr;
    }
    struct bufferevent *bev =
        bufferevent_openssl_socket_new(evbase, fd, ssl, state, BEV_OPT_THREADSAFE | BEV_OPT_DEFER_CALLBACKS);
    if (bev == nullptr) {
        return nullptr;
    }
    bufferevent_openssl_set_allow_dirty_shutdown(bev, 1);
    bufferevent_setcb(bev, nullptr, nullptr, eventcb, arg);
    bufferevent_enable(bev, EV_READ | EV_WRITE);
    return bev;
}

// The bufferevent stays allocated; it only stops delivering events and I/O.
void ssl_stream_bev_silence(struct bufferevent *bev)
{
    bufferevent_setcb(bev, nullptr, nullptr, nullptr, nullptr);
    bufferevent_disable(bev, EV_READ | EV_WRITE);
}

// Leaves the slot null, so the caller becomes the one holder of the bufferevent.
struct bufferevent *ssl_stream_bev_take(struct bufferevent **slot)
{
    struct bufferevent *bev = *slot;
    *slot = nullptr;
    return bev;
}

// The duration is always stored into the flow's cmsg; over 1000 ms it is also logged as a warning
// at fatal level.
void ssl_stream_handshake_timed(struct ssl_stream *s, const struct timespec *since, const struct tls_side_flow *flow,
                                uint16_t cmsg_type, const char *side, const char *module)
{
    s->handshake_ms = ssl_stream_elapsed_ms(since);
    if (s->handshake_ms > 1000) {
        Vexo_runtime_log(__logger(s), VEXO_LOG_FATAL, module, "Warning: ssl connect %s latency %ld ms: addr=%s, sni=%s",
                         side, s->handshake_ms, ssl_stream_addr_text(s), ssl_stream_sni_text(s));
    }
    ssl_stream_cmsg_set_int(flow, cmsg_type, s->handshake_ms);
}

// Silencing comes first so no further event reaches the failing leg. The reason text comes from
// s->error, not from the OpenSSL queue, which is cleared.
const char *ssl_stream_handshake_failed(struct ssl_stream *s, struct bufferevent *bev, const struct tls_side_flow *flow)
{
    ssl_stream_bev_silence(bev);
    ERR_clear_error();
    const char *reason = ssl_stream_get_error_string(s->error);
    ssl_stream_cmsg_set_text(flow, VRX_CMSG_SSL_ERROR, reason);
    return reason;
}

// Below TLS 1.3 the manager's writer records the session's master key. From TLS 1.3 the lines
// gathered by the key-log callback are written under one "#time dir addr" header. The trailing
// newline is dropped because the format adds one. The buffer is wiped and cleared, so a second
// call writes nothing. A leg whose buffer could not be allocated logs nothing.
void ssl_stream_key_log(struct ssl_stream *s)
{
    struct ssl_mgr *mgr = s->mgr;
    if (!mgr->log_master_key || mgr->key_log == nullptr || s->ssl == nullptr) {
        return;
    }
    // Up to TLS 1.2 the session's master key decrypts the connection; a
    // TLS 1.3 connection needs its traffic secrets, caught during the
    // handshake, in the same record.
    if (SSL_version(s->ssl) < TLS1_3_VERSION) {
        ssl_manager_key_log_write(mgr, s->dir, ssl_stream_addr_text(s), s->ssl);
        return;
    }
    if (s->keylog_lines == nullptr || s->keylog_lines->empty()) {
        return;
    }
    char when[64];
    time_t now = time(nullptr);
    if (vrx_thread_safe_ctime(&now, when, sizeof when) == nullptr) {
        when[0] = '\0';
    }
    std::string &lines = *s->keylog_lines;
    if (lines.back() == '\n') {
        lines.pop_back();
    }
    fprintf(mgr->key_log, "#%s %s %s\n%s\n", when, vrx_stream_conn_dir_to_str(s->dir), ssl_stream_addr_text(s),
            lines.c_str());
    OPENSSL_cleanse(&lines[0], lines.size());
    lines.clear();
}

// errno is read before any other call can change it, and reset to 0 at the end so a later
// __socket_error_pending does not report the same error again. Reason 1040 is logged at fatal
// level with the handshake wording; every other reason is logged as info. The returned reason, 0
// when OpenSSL queued nothing, is meant for ssl_stream_process_error.
int ssl_stream_log_error(struct ssl_stream *s, struct bufferevent *bev)
{
    int err = errno;
    unsigned long sslerr = ssl_stream_take_error(s, bev);
    int reason = sslerr != 0 ? ERR_GET_REASON(sslerr) : 0;
    void *logger = __logger(s);
    __count_reason(s, reason);

    if (err == 0 && sslerr == 0) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, kModuleError,
                         "Warning: Spurious error from bufferevent (errno=0, sslerr=0)\n");
    } else {
        // Heap string, freed below; a null result prints as "-".
        char *addr = vrx_string_addr_create_by_fd(s->fd, s->dir);
        const char *format = reason == 1040
                                 ? "Handshake Error from bufferevent of ssl %s %s: %i:%s %lu:%i:%s:%i:%s:%i:%s"
                                 : "Error from bufferevent of ssl %s %s: %i:%s %lu:%i:%s:%i:%s:%i:%s";
        Vexo_runtime_log(logger, reason == 1040 ? VEXO_LOG_FATAL : VEXO_LOG_INFO, kModuleError, format,
                         vrx_stream_conn_dir_to_str(s->dir), addr != nullptr ? addr : "-", err,
                         err != 0 ? strerror(err) : "-", sslerr, reason,
                         __or_dash(sslerr != 0 ? ERR_reason_error_string(sslerr) : nullptr),
                         sslerr != 0 ? ERR_GET_LIB(sslerr) : 0,
                         __or_dash(sslerr != 0 ? ERR_lib_error_string(sslerr) : nullptr), 0, "-");
        free(addr);
    }
    if (bev != nullptr) {
        unsigned long more;
        // Drains every error still queued on the bufferevent, so none is left behind for a later
        // flow.
        while ((more = bufferevent_get_openssl_error(bev)) != 0) {
            Vexo_runtime_log(logger, VEXO_LOG_INFO, kModuleError, "Additional SSL error: %lu:%i:%s:%i:%s:%i:%s", more,
                             ERR_GET_REASON(more), __or_dash(ERR_reason_error_string(more)), ERR_GET_LIB(more),
                             __or_dash(ERR_lib_error_string(more)), 0, "-");
        }
    }
    errno = 0;
    return reason;
}

// An upstream leg flags any nonzero reason as a protocol error of its own service. A downstream
// leg records into its peer: a certificate rejection after a verified, host-matched server sets
// pinning. For example, reason 373 always becomes a protocol error, while 1046 against an
// unverified server changes nothing.
void ssl_stream_process_error(struct ssl_stream *s, int reason)
{
    if (s == nullptr) {
        return;
    }
    if (s->dir == CONN_DIR_UPSTREAM) {
        if (reason != 0) {
            s->svc_status.has_protocol_errors = 1;
            ssl_stream_svc_write(s);
        }
        return;
    }
    struct ssl_stream *up = s->peer;
    if (up == nullptr) {
        return;
    }
    bool changed = false;
    if (__is_cert_rejection(reason) && up->is_valid && up->verify_result.is_hostmatched) {
        // The client refused a forged certificate for a genuine server.
        up->svc_status.pinning_state = SSL_PINNING_YES;
        changed = true;
    } else if (reason != 1046 && reason != 0) {
        up->svc_status.has_protocol_errors = 1;
        changed = true;
    }
    if (changed) {
        ssl_stream_svc_write(up);
    }
}

// Only a downstream leg acts. A verified, host-matched server followed by the client's zero-length
// end of file marks pinning as suspected. The leg's error becomes CLIENT_CLOSED whatever the
// server leg's state.
void ssl_stream_process_zero_eof(struct ssl_stream *s)
{
    if (s == nullptr || s->dir == CONN_DIR_UPSTREAM) {
        return;
    }
    struct ssl_stream *up = s->peer;
    if (up != nullptr && up->is_valid && up->verify_result.is_hostmatched) {
        Vexo_runtime_log(__logger(s), VEXO_LOG_DEBUG, kModuleZeroEof,
                         "sni:%s cert verify passed and hit zero eof, set pinning:2, next use app_not_pinning to "
                         "correct",
                         ssl_stream_sni_text(s));
        up->svc_status.pinning_state = SSL_PINNING_SUSPECTED;
        ssl_stream_svc_write(up);
    }
    s->error = SSL_STREAM_R_CLIENT_CLOSED;
}

// Steps of closing a leg that leave the object itself alone.
void ssl_stream_close_conn(struct ssl_stream *s, struct bufferevent *bev)
{
    // With no bufferevent nothing is closed, not even I/O stopped; ssl_stream_free still frees the
    // object.
    if (bev == nullptr) {
        return;
    }
    ssl_stream_io_stop(s);
    if (s->dir == CONN_DIR_UPSTREAM) {
        const uint64_t *rx = s->flow != nullptr ? s->flow->bytes_upstream : nullptr;
        Vexo_runtime_log(__logger(s), VEXO_LOG_DEBUG, kModuleClose, "ssl up stream close, rx_offset:%d, sni:%s",
                         rx != nullptr ? (int)*rx : 0, ssl_stream_sni_text(s));
    }
    // Only an errno left by a real socket failure is logged and fed to the service cache here.
    if (__socket_error_pending()) {
        ssl_stream_process_error(s, ssl_stream_log_error(s, bev));
    }
    bufferevent_setcb(bev, nullptr, nullptr, nullptr, nullptr);
    if (s->ssl != nullptr) {
        // Whatever the peer still has to say is not waited for: our close
        // notification goes out at once (once only).
        SSL_set_shutdown(s->ssl, SSL_get_shutdown(s->ssl) | SSL_RECEIVED_SHUTDOWN);
        // A leg closed in the middle of its handshake leaves errors in this
        // thread's queue; this clears them, the next flow's must not be
        // mixed with them.
        ssl_stream_send_close_notify(s->ssl);
    }
    bufferevent_disable(bev, EV_READ | EV_WRITE);
    // The underlying socket bufferevent is detached from the fd before it is freed, so freeing it
    // leaves the socket open; the SSL bufferevent itself is not freed here.
    struct bufferevent *under = bufferevent_get_underlying(bev);
    if (under != nullptr) {
        bufferevent_disable(under, EV_READ | EV_WRITE);
        bufferevent_setfd(under, -1);
        bufferevent_setcb(under, nullptr, nullptr, nullptr, nullptr);
        bufferevent_free(under);
    }
}

// A null leg is a no-op. The event base argument is unused.
extern "C" void ssl_stream_free(struct ssl_stream *s, struct event_base *, struct bufferevent *bev)
{
    if (s == nullptr) {
        return;
    }
    ssl_stream_close_conn(s, bev);
    __free_object(s);
}

// Returns 1 for a known option and 0 for an unknown one or a null leg. The four verify flags are
// stored as booleans; the others are stored as given. Version bounds set here replace those
// ssl_stream_new took from the manager or the client hello, as long as they are set before the SSL
// object is built.
extern "C" int ssl_stream_set_integer_opt(struct ssl_stream *s, int option, int value)
{
    if (s == nullptr) {
        return 0;
    }
    switch (option) {
    case SSL_STREAM_OPT_NO_VERIFY_SELF_SIGNED:
        s->verify_param.allow_self_signed = value != 0;
        return 1;
    case SSL_STREAM_OPT_NO_VERIFY_COMMON_NAME:
        s->verify_param.ignore_host_mismatch = value != 0;
        return 1;
    case SSL_STREAM_OPT_NO_VERIFY_ISSUER:
        s->verify_param.allow_untrusted_issuer = value != 0;
        return 1;
    case SSL_STREAM_OPT_NO_VERIFY_EXPIRY_DATE:
        s->verify_param.allow_expired = value != 0;
        return 1;
    case SSL_STREAM_OPT_BLOCK_FAKE_CERT:
        s->block_fake_cert = value;
        return 1;
    case SSL_STREAM_OPT_PROTOCOL_MIN_VERSION:
        s->min_version = value;
        return 1;
    case SSL_STREAM_OPT_PROTOCOL_MAX_VERSION:
        s->max_version = value;
        return 1;
    case SSL_STREAM_OPT_ENABLE_ALPN:
        s->alpn_allowed = value;
        return 1;
    case SSL_STREAM_OPT_KEYRING_ID:
        s->keyring_id = value;
        return 1;
    default:
        return 0;
    }
}

// Returns 0 on success and -1 for a null argument, an unknown option, or a policy id that is
// missing or stored with a size other than 4 bytes.
extern "C" int ssl_stream_get_integer_opt(struct ssl_stream *s, int option, int *value)
{
    if (s == nullptr || value == nullptr) {
        return -1;
    }
    switch (option) {
    case SSL_STREAM_OPT_POLICY_ID: {
        struct vrx_cmsg *cmsg = s->flow != nullptr ? s->flow->cmsg : nullptr;
        uint32_t id = 0;
        uint16_t size = 0;
        if (cmsg == nullptr || vrx_cmsg_get_value(cmsg, VRX_CMSG_POLICY_ID, &id, sizeof(id), &size) < 0 ||
            size != sizeof(id)) {
            return -1;
        }
        *value = (int)id;
        return 0;
    }
    case SSL_STREAM_OPT_IS_EV_CERT:
        *value = s->svc_status.is_ev;
        return 0;
    case SSL_STREAM_OPT_IS_CT_CERT:
        *value = s->svc_status.is_ct;
        return 0;
    case SSL_STREAM_OPT_IS_MUTUAL_AUTH:
        *value = s->svc_status.is_mutual_auth;
        return 0;
    case SSL_STREAM_OPT_PINNING_STATUS:
        *value = s->svc_status.pinning_state;
        return 0;
    case SSL_STREAM_OPT_JA3_PINNING_STATUS:
        *value = s->svc_status.ja3_pinning_state;
        return 0;
    case SSL_STREAM_OPT_HAS_PROTOCOL_ERRORS:
        *value = s->svc_status.has_protocol_errors;
        return 0;
    default:
        return -1;
    }
}

// snprintf cuts long text to size - 1 bytes and always terminates it. A leg without SNI gives
// "null", one without an address gives "-".
extern "C" int ssl_stream_get_string_opt(struct ssl_stream *s, int option, char *buffer, size_t size)
{
    if (s == nullptr || buffer == nullptr || size == 0) {
        return -1;
    }
    switch (option) {
    case SSL_STREAM_OPT_SNI:
        snprintf(buffer, size, "%s", ssl_stream_sni_text(s));
        return 0;
    case SSL_STREAM_OPT_ADDR:
        snprintf(buffer, size, "%s", ssl_stream_addr_text(s));
        return 0;
    default:
        return -1;
    }
}

// Unlike ssl_stream_sni, only an upstream leg's own hello is read, so a downstream leg always
// shows "-". The return value is the length written, capped on truncation: with size 8,
// "TLSv1.2:a.example" leaves "TLSv1.2" and returns 7.
extern "C" int ssl_stream_dump_info(struct ssl_stream *s, char *buffer, size_t size)
{
    if (s == nullptr || buffer == nullptr || size == 0) {
        return 0;
    }
    const char *sni = s->dir == CONN_DIR_UPSTREAM && s->chello != nullptr ? s->chello->sni : nullptr;
    // "-" for a leg without an SNI: the text lands in the access line, whose
    // readers expect a word in every field.
    int n = snprintf(buffer, size, "%s:%s", __version_name(s->version), sni != nullptr && sni[0] != '\0' ? sni : "-");
    return n < 0 ? 0 : (size_t)n < size ? n : (int)size - 1;
}

// These accessors take no null check; s must be a live leg.
extern "C" enum vrx_conn_dir ssl_stream_get_dir(const struct ssl_stream *s)
{
    return s->dir;
}

extern "C" enum ssl_stream_error ssl_stream_get_error(const struct ssl_stream *s)
{
    return s->error;
}

extern "C" SSL *ssl_stream_get_ssl(const struct ssl_stream *s)
{
    return s->ssl;
}
