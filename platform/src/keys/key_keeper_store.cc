// Certificate-store mode: the request for a keyring and the reading of the
// store's reply. The request is one POST of the server certificate's PEM to
// "/ca" with the keyring id, the SNI and the validity flag in the query; the
// reply is a JSON object with the leaf, its key and the chain.
#include <cjson/cJSON.h>
#include <event2/http.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "key_keeper_internal.h"
#include "ssl_utils.h"
#include "vexo_log.h"
#include "vrx_rpc.h"

namespace {

constexpr const char *kReplyModule = "key_keeper_store_reply";
// A keyring is a few kilobytes; anything far larger is not a keyring.
constexpr size_t kMaxReplyBody = 1 << 20;
constexpr size_t kMaxReplyHeaders = 64 * 1024;
// What the log shows of a peer's text at most.
constexpr size_t kMaxLoggedText = 4096;

struct malloc_free {
    void operator()(void *p) const { free(p); }
};
struct cjson_free {
    void operator()(cJSON *p) const { cJSON_Delete(p); }
};
struct bio_free {
    void operator()(BIO *p) const { BIO_free(p); }
};

// Encrypted PEM keys are refused rather than prompting on a terminal.
int __no_passphrase(char *, int, int, void *)
{
    return 0;
}

X509 *__pem_to_x509(const char *pem)
{
    std::unique_ptr<BIO, bio_free> bio(BIO_new_mem_buf(pem, -1));
    return bio ? PEM_read_bio_X509(bio.get(), nullptr, __no_passphrase, nullptr) : nullptr;
}

EVP_PKEY *__pem_to_key(const char *pem)
{
    std::unique_ptr<BIO, bio_free> bio(BIO_new_mem_buf(pem, -1));
    return bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, __no_passphrase, nullptr) : nullptr;
}

std::string __printed(const cJSON *item)
{
    std::unique_ptr<char, malloc_free> text(cJSON_PrintUnformatted(item));
    return text ? redact_private_keys(text.get(), strlen(text.get())) : std::string("(unprintable)");
}

// What a log line shows of a value meant to be a secret: its size, never
// its text.
std::string __key_shown(const char *key_text)
{
    return "[private key removed, " + std::to_string(strlen(key_text)) + " bytes]";
}

void __reply_defect(struct key_keeper *kk, const char *fmt, const std::string &shown)
{
    Vexo_runtime_log(kk->logger, VEXO_LOG_FATAL, kReplyModule, fmt, shown.c_str());
}

STACK_OF(X509) *__chain_from_reply(struct key_keeper *kk, const cJSON *array)
{
    STACK_OF(X509) *chain = sk_X509_new_null();
    if (chain == nullptr)
        return nullptr;
    const cJSON *entry = nullptr;
    cJSON_ArrayForEach(entry, array)
    {
        X509 *crt = cJSON_IsString(entry) ? __pem_to_x509(entry->valuestring) : nullptr;
        if (crt == nullptr || !sk_X509_push(chain, crt)) {
            __reply_defect(kk, "Transform certificate chain entry to X509 failed: %s", __printed(entry));
            X509_free(crt);
            sk_X509_pop_free(chain, X509_free);
            return nullptr;
        }
    }
    return chain;
}

void __store_reply_ok(void *result, void *user)
{
    auto *p = static_cast<struct promise *>(user);
    auto *ctx = static_cast<struct key_keeper_ask_ctx *>(promise_get_ctx(p));
    struct key_keeper *kk = ctx->kk;
    future_destroy(ctx->store_future);
    ctx->store_future = nullptr;

    struct vrx_rpc_response_result *reply = vrx_rpc_release(result);
    if (reply->status_code != 200) {
        std::string text = reply->status_line != nullptr ? reply->status_line : std::to_string(reply->status_code);
        promise_failed(p, FUTURE_ERR_FAILED, text.c_str());
        return;
    }
    struct keyring_private *kyr = store_keyring_from_reply(kk, reply->data, reply->len);
    if (kyr == nullptr) {
        promise_failed(p, FUTURE_ERR_FAILED, "get_keyring_from_response failed");
        return;
    }
    ask_deliver_new(p, ctx, kyr);
}

void __store_reply_fail(enum e_future_error err, const char *what, void *user)
{
    auto *p = static_cast<struct promise *>(user);
    auto *ctx = static_cast<struct key_keeper_ask_ctx *>(promise_get_ctx(p));
    Vexo_runtime_log(ctx->logger, VEXO_LOG_FATAL, kReplyModule, "certstore rpc failed, what is %s", what);
    future_destroy(ctx->store_future);
    ctx->store_future = nullptr;
    promise_failed(p, err, what);
}

} // namespace

std::string redact_private_keys(const char *text, size_t len)
{
    static const std::string kBegin = "-----BEGIN ";
    static const std::string kEnd = "-----END ";
    static const std::string kDashes = "-----";
    std::string in(text, len), out;
    size_t pos = 0;
    while (pos < in.size()) {
        size_t begin = in.find(kBegin, pos);
        size_t label_end = begin == std::string::npos ? begin : in.find(kDashes, begin + kBegin.size());
        if (label_end == std::string::npos)
            break;
        if (in.substr(begin, label_end - begin).find("PRIVATE KEY") == std::string::npos) {
            // The closing dashes may open the next block: scan on from them.
            out.append(in, pos, label_end - pos);
            pos = label_end;
            continue;
        }
        out.append(in, pos, begin - pos);
        out += "[private key removed]";
        // Everything up to the end line goes; a block that never ends takes
        // the rest of the text with it. Should another block open first, the
        // scan goes on from there so that it is judged on its own.
        size_t next = in.find(kBegin, label_end);
        size_t end = in.find(kEnd, label_end);
        size_t close = end == std::string::npos ? end : in.find(kDashes, end + kEnd.size());
        size_t stop = close == std::string::npos ? in.size() : close + kDashes.size();
        pos = next != std::string::npos && next < stop ? next : stop;
    }
    if (pos < in.size())
        out.append(in, pos, std::string::npos);
    if (out.size() > kMaxLoggedText) {
        out.resize(kMaxLoggedText);
        out += "...";
    }
    return out;
}

struct keyring_private *store_keyring_from_reply(struct key_keeper *kk, const char *body, size_t len)
{
    std::unique_ptr<cJSON, cjson_free> root(cJSON_ParseWithLength(body, len));
    if (!root || !cJSON_IsObject(root.get())) {
        __reply_defect(kk, "Illegal JSON format: %s", redact_private_keys(body, len));
        return nullptr;
    }
    const cJSON *crt_item = cJSON_GetObjectItemCaseSensitive(root.get(), "CERTIFICATE");
    const cJSON *key_item = cJSON_GetObjectItemCaseSensitive(root.get(), "PRIVATE_KEY");
    const cJSON *chain_item = cJSON_GetObjectItemCaseSensitive(root.get(), "CERTIFICATE_CHAIN");
    const char *missing = crt_item == nullptr     ? "Illegal JSON format, No CERTIFICATE section: %s"
                          : key_item == nullptr   ? "Illegal JSON format, No PRIVATE_KEY section: %s"
                          : chain_item == nullptr ? "Illegal JSON format, No CERTIFICATE_CHAIN section: %s"
                                                  : nullptr;
    if (missing != nullptr) {
        __reply_defect(kk, missing, redact_private_keys(body, len));
        return nullptr;
    }
    if (!cJSON_IsString(crt_item)) {
        __reply_defect(kk, "Illegal JSON format, No CERTIFICATE value: %s", __printed(crt_item));
        return nullptr;
    }
    if (!cJSON_IsString(key_item)) {
        __reply_defect(kk, "Illegal JSON format, No PRIVATE_KEY value: %s", __printed(key_item));
        return nullptr;
    }
    X509 *cert = __pem_to_x509(crt_item->valuestring);
    if (cert == nullptr) {
        __reply_defect(kk, "Transform certificate to X509 failed: %s",
                       redact_private_keys(crt_item->valuestring, strlen(crt_item->valuestring)));
        return nullptr;
    }
    EVP_PKEY *key = __pem_to_key(key_item->valuestring);
    if (key == nullptr) {
        __reply_defect(kk, "Transform PRIVATE KEY to EVP failed: %s", __key_shown(key_item->valuestring));
        X509_free(cert);
        return nullptr;
    }
    // A key that is not the certificate's would fail every client handshake
    // for as long as the keyring stays cached.
    if (X509_check_private_key(cert, key) != 1) {
        ERR_clear_error();
        __reply_defect(kk, "PRIVATE KEY does not match the CERTIFICATE: %s", __key_shown(key_item->valuestring));
        X509_free(cert);
        EVP_PKEY_free(key);
        return nullptr;
    }
    if (!cJSON_IsArray(chain_item)) {
        Vexo_runtime_log(kk->logger, VEXO_LOG_FATAL, kReplyModule,
                         "Illegal JSON format, empty CERTIFICATE_CHAIN value.");
        X509_free(cert);
        EVP_PKEY_free(key);
        return nullptr;
    }
    STACK_OF(X509) *chain = __chain_from_reply(kk, chain_item);
    struct keyring_private *kyr = chain != nullptr ? keyring_new(key, cert, chain) : nullptr;
    if (kyr == nullptr) {
        X509_free(cert);
        EVP_PKEY_free(key);
        sk_X509_pop_free(chain, X509_free);
    }
    return kyr;
}

void store_ask(struct key_keeper *kk, struct promise *p, struct key_keeper_ask_ctx *ctx, const char *sni,
               int keyring_id, X509 *server_cert, int is_valid, struct event_base *evbase,
               struct evdns_base *dnsbase, struct evhttp_connection *evhttp)
{
    char *pem = ssl_x509_to_pem(server_cert);
    if (pem == nullptr) {
        promise_failed(p, FUTURE_ERR_FAILED, "transform origin_cert to pem failed");
        return;
    }
    std::string url;
    char head[128];
    snprintf(head, sizeof head, "http://%s:%d/ca?keyring_id=%d", kk->cert_store_host,
             static_cast<int>(kk->cert_store_port), keyring_id);
    url = head;
    if (sni != nullptr && sni[0] != '\0') {
        // The SNI comes from the client: escaped, it cannot add to the query.
        std::unique_ptr<char, malloc_free> escaped(evhttp_uriencode(sni, -1, 0));
        if (!escaped) {
            free(pem);
            promise_failed(p, FUTURE_ERR_FAILED, "transform origin_cert to pem failed");
            return;
        }
        url += "&sni=";
        url += escaped.get();
    }
    url += "&is_valid=" + std::to_string(is_valid);
    Vexo_runtime_log(kk->logger, VEXO_LOG_DEBUG, "key_keeper_async_ask", "CertStore query: %.100s", url.c_str());

    // The store's future answers into the caller's promise; the caller's
    // context owns it until the reply (or the failure) has been handled.
    ctx->store_future = future_create("crt_store", __store_reply_ok, __store_reply_fail, p);
    if (ctx->store_future == nullptr) {
        free(pem);
        promise_failed(p, FUTURE_ERR_FAILED, "make request failed!");
        return;
    }
    vrx_rpc_async_ask(ctx->store_future, url.c_str(), VRX_RPC_POST, VRX_RPC_WHOLE_REPLY, pem, strlen(pem), evbase,
                      dnsbase, evhttp);
}

extern "C" struct evhttp_connection *key_keeper_evhttp_init(struct event_base *evbase, struct evdns_base *dnsbase,
                                                             struct key_keeper *kk)
{
    if (evbase == nullptr || kk == nullptr || kk->mode != KEY_KEEPER_CERT_STORE || kk->cert_store_host[0] == '\0')
        return nullptr;
    struct evhttp_connection *evcon = evhttp_connection_base_new(
        evbase, dnsbase, kk->cert_store_host, static_cast<unsigned short>(kk->cert_store_port));
    if (evcon == nullptr)
        return nullptr;
    // Requests take turns on a worker's connection: a store that does not
    // answer would hold every new TLS flow of the worker for libevent's
    // default of about 50 s.
    if (kk->cert_store_timeout_ms > 0) {
        struct timeval tv = {static_cast<time_t>(kk->cert_store_timeout_ms / 1000),
                             static_cast<suseconds_t>(kk->cert_store_timeout_ms % 1000) * 1000};
        evhttp_connection_set_timeout_tv(evcon, &tv);
    }
    evhttp_connection_set_max_body_size(evcon, kMaxReplyBody);
    evhttp_connection_set_max_headers_size(evcon, kMaxReplyHeaders);
    return evcon;
}
