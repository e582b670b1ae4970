// The TLS contexts of the two legs and the callbacks they carry.
//
// Building an OpenSSL context is expensive (in OpenSSL 3.0 it fetches every
// algorithm from the providers, under locks every thread shares), so each
// worker builds one context per leg once and every flow of that worker gets
// its connection object from it. Whatever varies between flows (cipher list,
// protocol versions, SNI, ALPN offer, certificate and chain, resumed
// session) is set on the connection object; the callbacks find the flow's
// leg through it.
#include <string.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "ssl_chello.h"
#include "ssl_sess_cache.h"
#include "ssl_sess_ticket.h"
#include "ssl_stream_internal.h"
#include "ssl_utils.h"
#include "vexo_log.h"

namespace {

constexpr const char *kModuleUp = "upstream_ossl_init";
constexpr const char *kModuleDown = "downstream_ossl_init";
constexpr const char *kModuleTicket = "ossl_session_ticket_key_callback";

// Bumped by ssl_stream_contexts_flush: every worker then builds afresh.
std::atomic<uint64_t> g_generation{1};

// Server-side contexts kept per distinct cipher offer of clients (the
// offer's suite bytes): turning an offer into OpenSSL's cipher list costs
// a few hundred thousand instructions per flow, while clients of one kind
// send the same offer every time. Bounded; past the bound, or for an offer
// OpenSSL refuses, the flow's connection gets its list set on its own.
constexpr size_t kMaxOfferContexts = 32;

struct worker_contexts {
    const struct ssl_mgr *owner = nullptr;
    uint64_t generation = 0;
    SSL_CTX *up = nullptr;
    SSL_CTX *down = nullptr;
    std::unordered_map<std::string, SSL_CTX *> up_by_offer; // null: use `up`

    void reset()
    {
        SSL_CTX_free(up);
        SSL_CTX_free(down);
        for (auto &entry : up_by_offer) {
            SSL_CTX_free(entry.second);
        }
        up_by_offer.clear();
        up = down = nullptr;
        owner = nullptr;
    }
    ~worker_contexts() { reset(); }
};

// One per worker thread; a connection object keeps its own reference to the
// context it came from, so a reset never pulls a context from under a flow.
thread_local worker_contexts t_contexts;

worker_contexts &__contexts_for(const struct ssl_mgr *mgr)
{
    uint64_t gen = g_generation.load(std::memory_order_acquire);
    if (t_contexts.owner != mgr || t_contexts.generation != gen) {
        t_contexts.reset();
        t_contexts.owner = mgr;
        t_contexts.generation = gen;
    }
    return t_contexts;
}

struct ssl_mgr *__mgr_of_ctx(SSL_CTX *ctx)
{
    return static_cast<struct ssl_mgr *>(SSL_CTX_get_app_data(ctx));
}

struct ssl_stream *__leg_of(const SSL *ssl)
{
    struct ssl_mgr *mgr = __mgr_of_ctx(SSL_get_SSL_CTX(ssl));
    return mgr != nullptr ? ssl_stream_of(ssl, mgr) : nullptr;
}

// Options both legs add to the shared ones. A peer that closes its socket
// without a close notification ends the leg with an end of file (libevent
// then reports an end of file, dirty shutdowns being allowed), as it did
// before OpenSSL 3.0 made that a protocol error.
void __set_leg_options(SSL_CTX *ctx, struct ssl_mgr *mgr)
{
    sslctx_set_opts(ctx, mgr);
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
}

void __attach_mgr(SSL_CTX *ctx, struct ssl_mgr *mgr)
{
    SSL_CTX_set_app_data(ctx, mgr);
    if (mgr->sslctx_ex_index >= 0) {
        SSL_CTX_set_ex_data(ctx, mgr->sslctx_ex_index, mgr);
    }
}

// TLS 1.3 secrets are caught here while key logging is on; up to TLS 1.2
// the session's master key is written instead, once the handshake is done.
void __keylog_cb(const SSL *ssl, const char *line)
{
    struct ssl_stream *s = __leg_of(ssl);
    if (s == nullptr || s->keylog_lines == nullptr || strncmp(line, "CLIENT_RANDOM ", 14) == 0) {
        return;
    }
    s->keylog_lines->append(line);
    s->keylog_lines->push_back('\n');
}

// ---- upstream ------------------------------------------------------------------

// The server asks for a client certificate: none is sent, and the service
// is remembered as one that authenticates its clients.
int __client_cert_cb(SSL *ssl, X509 **, EVP_PKEY **)
{
    struct ssl_stream *s = __leg_of(ssl);
    if (s != nullptr) {
        s->svc_status.is_mutual_auth = 1;
        ssl_stream_svc_write(s);
    }
    return 0;
}

// A TLS 1.3 server hands its session over after the handshake, with its
// ticket; up to TLS 1.2 the leg stores the session when it connects.
int __up_new_session_cb(SSL *ssl, SSL_SESSION *session)
{
    struct ssl_stream *s = __leg_of(ssl);
    if (s == nullptr || s->mgr->no_session_cache || s->mgr->up_sess_cache == nullptr ||
        SSL_version(ssl) < TLS1_3_VERSION || s->action != SSL_ACTION_INTERCEPT || !s->is_valid ||
        s->peer_addrlen == 0) {
        return 0;
    }
    up_session_set(s->mgr->up_sess_cache, reinterpret_cast<const struct sockaddr *>(&s->peer_addr), s->peer_addrlen,
                   ssl_stream_sni(s), SSL_version(ssl), session);
    return 0;
}

SSL_CTX *__build_upstream_ctx(struct ssl_mgr *mgr)
{
    SSL_CTX *ctx = SSL_CTX_new(mgr->sslmethod);
    if (ctx == nullptr) {
        return nullptr;
    }
    __set_leg_options(ctx, mgr);
    // The chain is judged after the handshake, against the trusted store.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_client_cert_cb(ctx, __client_cert_cb);
    if (mgr->no_session_cache) {
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    } else {
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(ctx, __up_new_session_cb);
    }
    if (SSL_CTX_set_cipher_list(ctx, mgr->default_ciphers) != 1) {
        ERR_clear_error();
    }
    // The groups clients get are offered to servers too, in the same order.
    if (mgr->ssl_groups[0] != '\0' && SSL_CTX_set1_groups_list(ctx, mgr->ssl_groups) != 1) {
        ERR_clear_error();
    }
    if (mgr->log_master_key) {
        SSL_CTX_set_keylog_callback(ctx, __keylog_cb);
    }
    __attach_mgr(ctx, mgr);
    return ctx;
}

// The upstream context whose cipher list is the client's offer, built the
// first time this worker meets that offer; null when the flow's connection
// must set its list itself (no offer, too many offers, a refused list).
SSL_CTX *__upstream_ctx_for_offer(struct ssl_mgr *mgr, worker_contexts &wc, const struct ssl_chello *ch)
{
    if (ch == nullptr || ch->cipher_suites == nullptr || ch->cipher_suites_len == 0) {
        return nullptr;
    }
    std::string offer(reinterpret_cast<const char *>(ch->cipher_suites), ch->cipher_suites_len);
    auto found = wc.up_by_offer.find(offer);
    if (found != wc.up_by_offer.end()) {
        return found->second;
    }
    if (wc.up_by_offer.size() >= kMaxOfferContexts) {
        return nullptr;
    }
    char tls12[2048] = "";
    char tls13[512] = "";
    ssl_cipher_suites_to_name(ch->cipher_suites, ch->cipher_suites_len, tls12, sizeof tls12, tls13, sizeof tls13);
    SSL_CTX *ctx = tls12[0] != '\0' ? __build_upstream_ctx(mgr) : nullptr;
    if (ctx != nullptr && SSL_CTX_set_cipher_list(ctx, tls12) != 1) {
        SSL_CTX_free(ctx);
        ctx = nullptr;
    }
    ERR_clear_error();
    wc.up_by_offer.emplace(std::move(offer), ctx);
    return ctx;
}

// The client's offer, as far as OpenSSL can make it ours.
void __set_upstream_ciphers(struct ssl_mgr *mgr, struct ssl_stream *s, SSL *ssl)
{
    const struct ssl_chello *ch = s->chello;
    char tls12[2048] = "";
    char tls13[512] = "";
    if (ch != nullptr && ch->cipher_suites != nullptr && ch->cipher_suites_len > 0) {
        ssl_cipher_suites_to_name(ch->cipher_suites, ch->cipher_suites_len, tls12, sizeof tls12, tls13,
                                  sizeof tls13);
    }
    const char *list = tls12[0] != '\0' ? tls12 : mgr->default_ciphers;
    if (SSL_set_cipher_list(ssl, list) != 1) {
        ERR_clear_error();
        if (list != mgr->default_ciphers) {
            Vexo_runtime_log(mgr->logger, VEXO_LOG_INFO, kModuleUp, "ssl ctx set cipher list %s failed.", list);
        }
        // A refused list may have replaced the connection's list already.
        if (SSL_set_cipher_list(ssl, mgr->default_ciphers) != 1) {
            ERR_clear_error();
        }
    }
}

// ---- downstream ----------------------------------------------------------------

int __down_new_session_cb(SSL *ssl, SSL_SESSION *session)
{
    // A TLS 1.3 session issued with a ticket travels inside the ticket:
    // OpenSSL never looks it up by ID, and storing it would serialise it
    // (once per ticket, two per handshake) into an entry nobody reads.
    if (SSL_version(ssl) >= TLS1_3_VERSION && (SSL_get_options(ssl) & SSL_OP_NO_TICKET) == 0) {
        return 0;
    }
    struct ssl_stream *s = __leg_of(ssl);
    if (s != nullptr && !s->mgr->no_session_cache && s->mgr->down_sess_cache != nullptr) {
        down_session_set(s->mgr->down_sess_cache, session);
    }
    return 0;
}

SSL_SESSION *__down_get_session_cb(SSL *ssl, const unsigned char *id, int id_len, int *copy)
{
    *copy = 0;
    struct ssl_stream *s = __leg_of(ssl);
    if (s == nullptr || s->mgr->no_session_cache || s->mgr->down_sess_cache == nullptr) {
        return nullptr;
    }
    return down_session_get(s->mgr->down_sess_cache, id, id_len);
}

void __down_remove_session_cb(SSL_CTX *ctx, SSL_SESSION *session)
{
    struct ssl_mgr *mgr = __mgr_of_ctx(ctx);
    if (mgr != nullptr && !mgr->no_session_cache && mgr->down_sess_cache != nullptr) {
        down_session_del(mgr->down_sess_cache, session);
    }
}

int __ticket_crypto_init(void *logger, const struct sess_ticket_key *key, unsigned char *iv, EVP_CIPHER_CTX *cctx,
                         EVP_MAC_CTX *hctx, int enc)
{
    OSSL_PARAM params[3];
    params[0] = OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char *>(key->hmac_secret),
                                                  sizeof key->hmac_secret);
    params[1] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>("SHA256"), 0);
    params[2] = OSSL_PARAM_construct_end();
    if (enc) {
        if (EVP_EncryptInit_ex(cctx, EVP_aes_256_cbc(), nullptr, key->aes_key, iv) != 1) {
            Vexo_runtime_log(logger, VEXO_LOG_FATAL, kModuleTicket, "EVP_EncryptInit_ex() failed");
            return -1;
        }
        if (EVP_MAC_CTX_set_params(hctx, params) != 1) {
            Vexo_runtime_log(logger, VEXO_LOG_FATAL, kModuleTicket, "HMAC_Init_ex() failed");
            return -1;
        }
        return 0;
    }
    if (EVP_MAC_CTX_set_params(hctx, params) != 1) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, kModuleTicket, "HMAC_Init_ex() failed");
        return -1;
    }
    if (EVP_DecryptInit_ex(cctx, EVP_aes_256_cbc(), nullptr, key->aes_key, iv) != 1) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, kModuleTicket, "EVP_DecryptInit_ex() failed");
        return -1;
    }
    return 0;
}

// A client without SNI gets tickets under a key that exists for that one
// ticket and is never accepted back: what a context of its own per
// connection gave it, now that connections share their worker's context.
int __ticket_throwaway(void *logger, unsigned char key_name[16], unsigned char *iv, EVP_CIPHER_CTX *cctx,
                       EVP_MAC_CTX *hctx, int enc)
{
    if (!enc) {
        return 0;
    }
    struct sess_ticket_key key;
    key.size = SESS_TICKET_KEY_LEN;
    if (RAND_bytes(key.name, SESS_TICKET_KEY_LEN) != 1 || RAND_bytes(iv, EVP_MAX_IV_LENGTH) != 1) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, kModuleTicket, "Session Ticket RAND_bytes() failed");
        return -1;
    }
    int ret = __ticket_crypto_init(logger, &key, iv, cctx, hctx, 1);
    memcpy(key_name, key.name, SESS_TICKET_KEY_NAME_LEN);
    OPENSSL_cleanse(&key, sizeof key);
    return ret < 0 ? -1 : 1;
}

int __ticket_key_cb(SSL *ssl, unsigned char key_name[16], unsigned char *iv, EVP_CIPHER_CTX *cctx,
                    EVP_MAC_CTX *hctx, int enc)
{
    struct ssl_stream *s = __leg_of(ssl);
    if (s == nullptr || s->mgr->stek_box == nullptr) {
        return enc ? -1 : 0;
    }
    struct ssl_mgr *mgr = s->mgr;
    const char *sni = ssl_stream_sni(s);
    if (sni == nullptr) {
        return __ticket_throwaway(mgr->logger, key_name, iv, cctx, hctx, enc);
    }
    ssl_mgr_stat_add(mgr, SSL_STAT_DTKT_QUERY, 1);
    struct sess_ticket_key key;
    int ret;
    if (enc) {
        if (sess_ticket_box_get_key_for_enc(mgr->stek_box, sni, &key) != 0) {
            return -1;
        }
        if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) != 1) {
            Vexo_runtime_log(mgr->logger, VEXO_LOG_FATAL, kModuleTicket, "Session Ticket RAND_bytes() failed");
            OPENSSL_cleanse(&key, sizeof key);
            return -1;
        }
        ret = __ticket_crypto_init(mgr->logger, &key, iv, cctx, hctx, 1);
        if (ret == 0) {
            memcpy(key_name, key.name, SESS_TICKET_KEY_NAME_LEN);
            ssl_mgr_stat_add(mgr, SSL_STAT_DTKT_NEW, 1);
            ret = 1;
        }
        OPENSSL_cleanse(&key, sizeof key);
        return ret;
    }
    int which = sess_ticket_box_get_key_for_dec(mgr->stek_box, sni, key_name, &key);
    if (which == 0) {
        char hex[2 * SESS_TICKET_KEY_NAME_LEN + 1];
        for (int i = 0; i < SESS_TICKET_KEY_NAME_LEN; i++) {
            snprintf(hex + 2 * i, 3, "%02x", key_name[i]);
        }
        Vexo_runtime_log(mgr->logger, VEXO_LOG_INFO, kModuleTicket, "ssl session stek_box decrypt, key: \"%*s\" not found",
                         2 * SESS_TICKET_KEY_NAME_LEN, hex);
        ssl_mgr_stat_add(mgr, SSL_STAT_DTKT_NOTFND, 1);
        return 0;
    }
    ret = __ticket_crypto_init(mgr->logger, &key, iv, cctx, hctx, 0);
    OPENSSL_cleanse(&key, sizeof key);
    if (ret < 0) {
        return -1;
    }
    ssl_mgr_stat_add(mgr, SSL_STAT_DTKT_REUSE, 1);
    // A ticket of the previous key is accepted and replaced by a fresh one.
    return which == 1 ? 1 : 2;
}

// Offers the client the one protocol the server chose, if the client asked
// for it; otherwise the client leg goes on without ALPN.
int __alpn_select_cb(SSL *ssl, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
                     unsigned int inlen, void *)
{
    struct ssl_stream *s = __leg_of(ssl);
    const struct ssl_stream *up = s != nullptr ? s->peer : nullptr;
    if (up == nullptr || !up->alpn_allowed || up->alpn_selected[0] == 0) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    unsigned char *chosen = nullptr;
    int ret = SSL_select_next_proto(&chosen, outlen, up->alpn_selected, (unsigned)up->alpn_selected[0] + 1, in, inlen);
    if (ret != OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// The temporary DH callback and the single ECDH curve take the objects
// OpenSSL 3.0 deprecated. With ssl_groups set (the shipped default) clients
// get the groups they send key shares for first (X25519 for browsers and
// curl), so a TLS 1.3 handshake needs no HelloRetryRequest round trip; an
// empty ssl_groups keeps the single curve.
int __set_key_exchange(SSL_CTX *ctx, struct ssl_mgr *mgr)
{
    if (mgr->dh != nullptr) {
        SSL_CTX_set_tmp_dh(ctx, mgr->dh);
    } else {
        SSL_CTX_set_tmp_dh_callback(ctx, ssl_tmp_dh_callback);
    }
    if (mgr->ssl_groups[0] != '\0') {
        return SSL_CTX_set1_groups_list(ctx, mgr->ssl_groups) == 1 ? 0 : -1;
    }
    EC_KEY *ec = ssl_ec_by_name(mgr->ecdhcurve);
    if (ec == nullptr) {
        return -1;
    }
    long ok = SSL_CTX_set_tmp_ecdh(ctx, ec);
    EC_KEY_free(ec);
    return ok == 1 ? 0 : -1;
}
#pragma GCC diagnostic pop

SSL_CTX *__build_downstream_ctx(struct ssl_mgr *mgr)
{
    SSL_CTX *ctx = SSL_CTX_new(mgr->sslmethod);
    if (ctx == nullptr) {
        return nullptr;
    }
    __set_leg_options(ctx, mgr);
    if (SSL_CTX_set_cipher_list(ctx, mgr->default_ciphers) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_sess_set_new_cb(ctx, __down_new_session_cb);
    SSL_CTX_sess_set_remove_cb(ctx, __down_remove_session_cb);
    SSL_CTX_sess_set_get_cb(ctx, __down_get_session_cb);
    if (!mgr->no_session_ticket && mgr->stek_box != nullptr) {
        SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, __ticket_key_cb);
    }
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
    if (SSL_CTX_set_session_id_context(ctx, mgr->sess_id_ctx, sizeof mgr->sess_id_ctx) != 1 ||
        __set_key_exchange(ctx, mgr) < 0) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_alpn_select_cb(ctx, __alpn_select_cb, nullptr);
    if (mgr->log_master_key) {
        SSL_CTX_set_keylog_callback(ctx, __keylog_cb);
    }
    __attach_mgr(ctx, mgr);
    return ctx;
}

SSL *__ssl_new(SSL_CTX *ctx, struct ssl_mgr *mgr, struct ssl_stream *s)
{
    SSL *ssl = SSL_new(ctx);
    if (ssl == nullptr) {
        return nullptr;
    }
    SSL_set_ex_data(ssl, mgr->ssl_ex_index, s);
    ssl_stream_read_ahead(ssl);
    if (mgr->log_master_key && s->keylog_lines == nullptr) {
        s->keylog_lines = new (std::nothrow) std::string();
    }
    return ssl;
}

// A cached session is offered to the server only with its cipher suite in
// the hello: a server may not resume a session whose suite the client left
// out (an OpenSSL server answers with an illegal_parameter alert, and the
// flow fails). The suites offered mirror the client's, so two flows to the
// same server may offer different ones. TLS 1.3 suites are not mirrored.
bool __session_suite_offered(SSL *ssl, SSL_SESSION *session)
{
    if (SSL_SESSION_get_protocol_version(session) >= TLS1_3_VERSION) {
        return true;
    }
    const SSL_CIPHER *suite = SSL_SESSION_get0_cipher(session);
    STACK_OF(SSL_CIPHER) *offered = SSL_get_ciphers(ssl);
    for (int i = 0; suite != nullptr && i < sk_SSL_CIPHER_num(offered); i++) {
        if (SSL_CIPHER_get_id(sk_SSL_CIPHER_value(offered, i)) == SSL_CIPHER_get_id(suite)) {
            return true;
        }
    }
    return false;
}

bool __set_versions(void *logger, const char *module, SSL *ssl, int min_version, int max_version)
{
    if (SSL_set_min_proto_version(ssl, min_version) != 1) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, module, "ssl set min proto version failed %d.", min_version);
        ERR_clear_error();
        return false;
    }
    if (SSL_set_max_proto_version(ssl, max_version) != 1) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, module, "ssl set max proto version failed %d.", max_version);
        ERR_clear_error();
        return false;
    }
    return true;
}

} // namespace

struct ssl_stream *ssl_stream_of(const SSL *ssl, const struct ssl_mgr *mgr)
{
    return static_cast<struct ssl_stream *>(SSL_get_ex_data(ssl, mgr->ssl_ex_index));
}

SSL *ssl_stream_upstream_ssl_new(struct ssl_mgr *mgr, struct ssl_stream *s)
{
    worker_contexts &wc = __contexts_for(mgr);
    if (wc.up == nullptr && (wc.up = __build_upstream_ctx(mgr)) == nullptr) {
        Vexo_runtime_log(mgr->logger, VEXO_LOG_FATAL, kModuleUp, "ssl ctx new failed.");
        ERR_clear_error();
        return nullptr;
    }
    SSL_CTX *offer_ctx = __upstream_ctx_for_offer(mgr, wc, s->chello);
    SSL *ssl = __ssl_new(offer_ctx != nullptr ? offer_ctx : wc.up, mgr, s);
    if (ssl == nullptr) {
        Vexo_runtime_log(mgr->logger, VEXO_LOG_FATAL, kModuleUp, "ssl new failed.");
        ERR_clear_error();
        return nullptr;
    }
    if (offer_ctx == nullptr) {
        __set_upstream_ciphers(mgr, s, ssl);
    }
    if (!__set_versions(mgr->logger, kModuleUp, ssl, s->min_version, s->max_version)) {
        SSL_free(ssl);
        return nullptr;
    }
    const char *sni = ssl_stream_sni(s);
    if (!mgr->no_session_cache && mgr->up_sess_cache != nullptr && s->peer_addrlen > 0) {
        // A bound of 0 means none.
        int max_version = s->max_version != 0 ? s->max_version : TLS1_3_VERSION;
        SSL_SESSION *session = up_session_get(mgr->up_sess_cache, reinterpret_cast<struct sockaddr *>(&s->peer_addr),
                                              s->peer_addrlen, sni, s->min_version, max_version);
        if (session != nullptr) {
            if (__session_suite_offered(ssl, session) && SSL_set_session(ssl, session) == 1) {
                s->offered_session = session;
            }
            SSL_SESSION_free(session);
        }
    }
    if (sni != nullptr) {
        SSL_set_tlsext_host_name(ssl, sni);
    }
    const char *alpn = s->chello != nullptr ? s->chello->alpn : nullptr;
    if (alpn != nullptr && alpn[0] != '\0' && s->alpn_allowed) {
        SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char *>(alpn), (unsigned)strlen(alpn));
    }
    SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
    ERR_clear_error();
    return ssl;
}

SSL *ssl_stream_downstream_ssl_new(struct ssl_mgr *mgr, struct ssl_stream *s)
{
    worker_contexts &wc = __contexts_for(mgr);
    if (wc.down == nullptr && (wc.down = __build_downstream_ctx(mgr)) == nullptr) {
        Vexo_runtime_log(mgr->logger, VEXO_LOG_FATAL, kModuleDown, "ssl ctx new failed.");
        ERR_clear_error();
        return nullptr;
    }
    SSL *ssl = __ssl_new(wc.down, mgr, s);
    if (ssl == nullptr) {
        Vexo_runtime_log(mgr->logger, VEXO_LOG_FATAL, kModuleDown, "ssl new failed.");
        ERR_clear_error();
        return nullptr;
    }
    const struct ssl_stream *up = s->peer;
    int min_version = mgr->ssl_min_version;
    int max_version = mgr->ssl_max_version;
    if (up != nullptr && up->version != 0) {
        // The client gets the kind of TLS the server speaks.
        min_version = max_version = up->version;
    }
    bool ok = __set_versions(mgr->logger, kModuleDown, ssl, min_version, max_version);
    struct keyring *kyr = s->keyring;
    ok = ok && kyr != nullptr && SSL_use_certificate(ssl, kyr->cert) == 1 && SSL_use_PrivateKey(ssl, kyr->key) == 1;
    for (int i = 0; ok && kyr->chain != nullptr && i < sk_X509_num(kyr->chain); i++) {
        ok = SSL_add1_chain_cert(ssl, sk_X509_value(kyr->chain, i)) == 1;
    }
    if (!ok) {
        Vexo_runtime_log(mgr->logger, VEXO_LOG_FATAL, kModuleDown, "ssl set certificate of keyring failed.");
        ERR_clear_error();
        SSL_free(ssl);
        return nullptr;
    }
    SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
    return ssl;
}

extern "C" void ssl_stream_contexts_flush(void)
{
    g_generation.fetch_add(1, std::memory_order_acq_rel);
}
