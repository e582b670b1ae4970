// Key keeper: configuration, the two modes and the request entry point.
// Local CA mode forges the keyring on the calling worker with a key from the
// pool; certificate-store mode asks the store over the worker's own HTTP
// connection. Both cache what they make under the certificate's fingerprint.
#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "key_keeper_internal.h"
#include "ssl_utils.h"
#include "vexo_log.h"
#include "vexo_profile.h"

namespace {

constexpr const char *kModule = "key_keeper_init";

struct malloc_free {
    void operator()(char *p) const { free(p); }
};

void __ca_free(key_keeper_ca *ca)
{
    X509_free(ca->cert);
    EVP_PKEY_free(ca->key);
    ca->cert = nullptr;
    ca->key = nullptr;
}

// Certificate and key from one PEM file; both or neither.
bool __ca_load(key_keeper_ca *ca, const char *path)
{
    ca->cert = ssl_x509_load(path);
    ca->key = ssl_key_load(path);
    if (ca->cert != nullptr && ca->key != nullptr)
        return true;
    __ca_free(ca);
    return false;
}

// Why a CA file could not be used, in words an operator can act on: the
// bare "failed" left them guessing between a wrong working directory, file
// modes and a file that holds only the certificate.
std::string __ca_failure_reason(const char *path)
{
    std::string why;
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        why = strerror(errno);
    } else {
        fclose(f);
        X509 *cert = ssl_x509_load(path);
        EVP_PKEY *key = ssl_key_load(path);
        why = cert == nullptr ? "no PEM certificate in it" : "no PEM private key in it";
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    return "(" + why + "; run scripts/gen-ca.sh in the working directory to create the gateway's CAs)";
}

constexpr const char *kKeyTypeNames[] = {"rsa", "ec", "auto"};

bool __parse_key_type(const char *text, enum key_keeper_key_type *out)
{
    for (int t = KEY_TYPE_RSA; t <= KEY_TYPE_AUTO; t++) {
        if (strcasecmp(text, kKeyTypeNames[t]) == 0) {
            *out = static_cast<enum key_keeper_key_type>(t);
            return true;
        }
    }
    return false;
}

// Whether leaves of this kind can be asked for under the configured key type.
bool __uses_pool(const struct key_keeper *kk, enum key_pool_type type)
{
    if (kk->key_type == KEY_TYPE_AUTO)
        return true;
    return type == (kk->key_type == KEY_TYPE_EC ? KEY_POOL_EC_P256 : KEY_POOL_RSA2048);
}

// The kind of leaf key one client gets.
enum key_pool_type __leaf_type(const struct key_keeper *kk, int client_accepts_ecdsa)
{
    switch (kk->key_type) {
    case KEY_TYPE_EC:
        return KEY_POOL_EC_P256;
    case KEY_TYPE_AUTO:
        return client_accepts_ecdsa ? KEY_POOL_EC_P256 : KEY_POOL_RSA2048;
    case KEY_TYPE_RSA:
        break;
    }
    return KEY_POOL_RSA2048;
}

int __load_config(struct key_keeper *kk, const char *profile, const char *section)
{
    Vexo_prof_load_string(profile, section, "mode", kk->mode_text, sizeof kk->mode_text, "debug");
    kk->mode = strcasecmp(kk->mode_text, "debug") == 0 ? KEY_KEEPER_LOCAL_CA : KEY_KEEPER_CERT_STORE;
    Vexo_prof_load_string(profile, section, "ca_path", kk->ca_path, sizeof kk->ca_path,
                          "./resource/vrx/vexolab-ca.pem");
    Vexo_prof_load_string(profile, section, "untrusted_ca_path", kk->untrusted_ca_path, sizeof kk->untrusted_ca_path,
                          "./resource/vrx/vexolab-ca-untrust.pem");
    Vexo_prof_load_string(profile, section, "cert_store_host", kk->cert_store_host, sizeof kk->cert_store_host, "");
    Vexo_prof_load_uint(profile, section, "cert_store_port", &kk->cert_store_port, 80);
    Vexo_prof_load_uint(profile, section, "cert_store_timeout_ms", &kk->cert_store_timeout_ms, 5000);
    Vexo_prof_load_uint(profile, section, "enable_health_check", &kk->enable_health_check, 1);
    Vexo_prof_load_int(profile, section, "cert_expire_time", &kk->cert_expire_time, 24);
    Vexo_prof_load_uint(profile, section, "no_cache", &kk->no_cache, 0);
    if (!kk->no_cache) {
        Vexo_prof_load_uint(profile, section, "hash_expire_seconds", &kk->hash_expire_seconds, 300);
        Vexo_prof_load_uint(profile, section, "hash_slot_size", &kk->hash_slot_size, 131072);
    }

    char key_type[16];
    Vexo_prof_load_string(profile, section, "key_type", key_type, sizeof key_type, "rsa");
    Vexo_prof_load_uint(profile, section, "key_pool_size", &kk->key_pool_size, 128);
    Vexo_prof_load_uint(profile, section, "key_pool_threads", &kk->key_pool_threads, 2);

    // A forged certificate must be valid for some time: 0 hours or a negative
    // window would hand clients certificates that are already dead.
    if (kk->cert_expire_time != -1 && kk->cert_expire_time < 1) {
        Vexo_runtime_log(kk->logger, VEXO_LOG_FATAL, kModule,
                         "'cert_expire_time' is invalid: %d, only -1 or a number of hours above 0.",
                         kk->cert_expire_time);
        return -1;
    }
    if (!__parse_key_type(key_type, &kk->key_type)) {
        Vexo_runtime_log(kk->logger, VEXO_LOG_FATAL, kModule, "'key_type' is invalid: %s, only rsa, ec or auto.",
                         key_type);
        return -1;
    }
    if (kk->cert_store_port > 65535) {
        Vexo_runtime_log(kk->logger, VEXO_LOG_FATAL, kModule, "'cert_store_port' is invalid: %u.",
                         kk->cert_store_port);
        return -1;
    }

    if (kk->cert_expire_time != -1) {
        // Cached certificates are never handed out with less than half of
        // their validity left.
        long long half_life = static_cast<long long>(kk->cert_expire_time) * 1800;
        if (half_life < kk->hash_expire_seconds)
            kk->hash_expire_seconds = static_cast<unsigned>(half_life);
    }
    long long max_elem = static_cast<long long>(kk->hash_slot_size) * 4;
    kk->max_elem_num = max_elem > INT_MAX ? INT_MAX : static_cast<int>(max_elem);
    kk->del_elem_num_once_when_full = kk->max_elem_num / 10;
    if (kk->del_elem_num_once_when_full < 1)
        kk->del_elem_num_once_when_full = 1;
    return 0;
}

int __init_modes(struct key_keeper *kk)
{
    if (strcmp(kk->ca_path, kk->untrusted_ca_path) == 0)
        Vexo_runtime_log(kk->logger, VEXO_LOG_FATAL, kModule,
                         "Warnning: Trusted and Untrusted Root CA share the same path %s .", kk->ca_path);

    if (kk->mode == KEY_KEEPER_LOCAL_CA) {
        if (!__ca_load(&kk->trusted, kk->ca_path)) {
            Vexo_runtime_log(kk->logger, VEXO_LOG_FATAL, kModule, "Load Trusted Root CA %s failed. %s", kk->ca_path,
                             __ca_failure_reason(kk->ca_path).c_str());
            return -1;
        }
        if (!__ca_load(&kk->untrusted, kk->untrusted_ca_path)) {
            Vexo_runtime_log(kk->logger, VEXO_LOG_FATAL, kModule, "Load Untrusted Root CA %s failed. %s",
                             kk->untrusted_ca_path, __ca_failure_reason(kk->untrusted_ca_path).c_str());
            return -1;
        }
        for (int t = 0; t < KEY_POOL_TYPES && kk->key_pool_size > 0 && kk->key_pool_threads > 0; t++) {
            auto type = static_cast<enum key_pool_type>(t);
            if (!__uses_pool(kk, type))
                continue;
            kk->pools[t] = key_pool::create(type, kk->key_pool_size, kk->key_pool_threads);
            if (!kk->pools[t]) {
                Vexo_runtime_log(kk->logger, VEXO_LOG_FATAL, kModule, "Failed at starting the key pool threads.");
                return -1;
            }
        }
        return 0;
    }
    if (kk->enable_health_check && health_check_start(kk) < 0)
        return -1;
    return 0;
}

// A fresh key for one forged certificate: from the pool when it has one,
// otherwise made here (the slow path the pool exists to avoid).
EVP_PKEY *__take_key(struct key_keeper *kk, enum key_pool_type type)
{
    if (kk->pools[type]) {
        EVP_PKEY *key = kk->pools[type]->take();
        if (key != nullptr)
            return key;
    }
    kk->stat_pool_fallback.fetch_add(1, std::memory_order_relaxed);
    return key_pool_generate(type);
}

struct keyring_private *__forge(struct key_keeper *kk, X509 *server_cert, int is_valid, enum key_pool_type type)
{
    const key_keeper_ca &ca = is_valid ? kk->trusted : kk->untrusted;
    EVP_PKEY *key = __take_key(kk, type);
    if (key == nullptr)
        return nullptr;
    X509 *cert = ssl_x509_forge(ca.cert, ca.key, server_cert, key, kk->cert_expire_time);
    STACK_OF(X509) *chain = cert != nullptr ? sk_X509_new_null() : nullptr;
    if (chain == nullptr || !X509_up_ref(ca.cert)) {
        EVP_PKEY_free(key);
        X509_free(cert);
        sk_X509_free(chain);
        return nullptr;
    }
    if (!sk_X509_push(chain, ca.cert)) {
        X509_free(ca.cert);
        EVP_PKEY_free(key);
        X509_free(cert);
        sk_X509_free(chain);
        return nullptr;
    }
    struct keyring_private *kyr = keyring_new(key, cert, chain);
    if (kyr == nullptr) {
        EVP_PKEY_free(key);
        X509_free(cert);
        sk_X509_pop_free(chain, X509_free);
    }
    return kyr;
}

void __local_ask(struct key_keeper *kk, struct promise *p, struct key_keeper_ask_ctx *ctx, X509 *server_cert,
                 int is_valid, enum key_pool_type type)
{
    struct keyring_private *kyr = __forge(kk, server_cert, is_valid, type);
    if (kyr == nullptr) {
        promise_failed(p, FUTURE_ERR_FAILED, "generate X509 cert failed");
        return;
    }
    ask_deliver_new(p, ctx, kyr);
}

} // namespace

void ask_deliver_new(struct promise *p, struct key_keeper_ask_ctx *ctx, struct keyring_private *kyr)
{
    struct key_keeper *kk = ctx->kk;
    if (kk->cache != nullptr)
        cache_store(kk, ctx->key, kyr);
    kk->stat_new.fetch_add(1, std::memory_order_relaxed);
    promise_success(p, kyr);
    keyring_unref(kyr);
}

void ask_ctx_free(void *ctx)
{
    auto *c = static_cast<struct key_keeper_ask_ctx *>(ctx);
    if (c->store_future != nullptr)
        future_destroy(c->store_future);
    delete c;
}

extern "C" struct key_keeper *key_keeper_init(const char *profile, const char *section, void *log_handle)
{
    if (ssl_init() < 0)
        return nullptr;
    auto *kk = new (std::nothrow) key_keeper();
    if (kk == nullptr)
        return nullptr;
    kk->logger = log_handle;
    if (__load_config(kk, profile, section) < 0) {
        key_keeper_destroy(kk);
        return nullptr;
    }
    if (!kk->no_cache && cache_create(kk) < 0) {
        Vexo_runtime_log(kk->logger, VEXO_LOG_FATAL, kModule, "Key keeper cache creation failed, hash_slot_size:%u.",
                         kk->hash_slot_size);
        key_keeper_destroy(kk);
        return nullptr;
    }
    if (__init_modes(kk) < 0) {
        key_keeper_destroy(kk);
        return nullptr;
    }
    Vexo_runtime_log(kk->logger, VEXO_LOG_INFO, kModule,
                     "Key keeper cache, mode:%s, no_cache:%u, ca_path:%s, untrusted_ca_path:%s, cert_store_host:%s, "
                     "cert_store_port:%d, hash_slot_size:%d, hash_expire_seconds:%d, cert_expire_time:%d, "
                     "max_elem_num:%d, del_elem_num_once_when_full:%d",
                     kk->mode_text, kk->no_cache, kk->ca_path, kk->untrusted_ca_path, kk->cert_store_host,
                     static_cast<int>(kk->cert_store_port), static_cast<int>(kk->hash_slot_size),
                     static_cast<int>(kk->hash_expire_seconds), kk->cert_expire_time, kk->max_elem_num,
                     kk->del_elem_num_once_when_full);
    if (kk->mode == KEY_KEEPER_LOCAL_CA)
        Vexo_runtime_log(kk->logger, VEXO_LOG_INFO, kModule, "Key keeper key pool, key_type:%s, key_pool_size:%u, "
                         "key_pool_threads:%u",
                         kKeyTypeNames[kk->key_type], kk->key_pool_threads > 0 ? kk->key_pool_size : 0,
                         kk->key_pool_size > 0 ? kk->key_pool_threads : 0);
    return kk;
}

extern "C" void key_keeper_destroy(struct key_keeper *kk)
{
    if (kk == nullptr)
        return;
    health_check_stop(kk);
    for (auto &pool : kk->pools)
        pool.reset();
    cache_destroy(kk);
    __ca_free(&kk->trusted);
    __ca_free(&kk->untrusted);
    delete kk;
}

extern "C" void key_keeper_async_ask(struct future *f, struct key_keeper *kk, const char *sni, int keyring_id,
                                     X509 *server_cert, int is_valid, struct event_base *evbase,
                                     struct evdns_base *dnsbase, struct evhttp_connection *evhttp)
{
    key_keeper_async_ask_leaf(f, kk, sni, keyring_id, server_cert, is_valid, 0, evbase, dnsbase, evhttp);
}

extern "C" void key_keeper_async_ask_leaf(struct future *f, struct key_keeper *kk, const char *sni, int keyring_id,
                                          X509 *server_cert, int is_valid, int client_accepts_ecdsa,
                                          struct event_base *evbase, struct evdns_base *dnsbase,
                                          struct evhttp_connection *evhttp)
{
    struct promise *p = future_to_promise(f);
    if (p == nullptr)
        return;
    std::unique_ptr<char, malloc_free> fingerprint(
        kk != nullptr && server_cert != nullptr ? ssl_x509_fingerprint(server_cert, 0) : nullptr);
    if (!fingerprint) {
        promise_failed(p, FUTURE_ERR_FAILED, "get hash key by_cert failed");
        return;
    }

    auto *ctx = new (std::nothrow) key_keeper_ask_ctx();
    if (ctx == nullptr) {
        promise_failed(p, FUTURE_ERR_FAILED, "get hash key by_cert failed");
        return;
    }
    // With both kinds of leaf, each origin certificate has one cache entry
    // per kind; the EC one is told apart by its suffix.
    enum key_pool_type leaf = __leaf_type(kk, client_accepts_ecdsa);
    bool tagged = kk->mode == KEY_KEEPER_LOCAL_CA && kk->key_type == KEY_TYPE_AUTO && leaf == KEY_POOL_EC_P256;
    char key[256];
    snprintf(key, sizeof key, "%d:%d:%s%s", keyring_id, is_valid, fingerprint.get(), tagged ? ":ec" : "");
    ctx->logger = kk->logger;
    ctx->kk = kk;
    ctx->key = key;
    promise_set_ctx(p, ctx, ask_ctx_free);

    kk->stat_ask.fetch_add(1, std::memory_order_relaxed);

    if (kk->cache != nullptr) {
        struct keyring_private *kyr = cache_lookup(kk, ctx->key);
        if (kyr != nullptr) {
            // Completed outside the cache lock, with the reference the lookup
            // took, so the consumer's callback may use the key keeper freely.
            promise_success(p, kyr);
            keyring_unref(kyr);
            return;
        }
    }

    if (kk->mode == KEY_KEEPER_LOCAL_CA)
        __local_ask(kk, p, ctx, server_cert, is_valid, leaf);
    else
        store_ask(kk, p, ctx, sni, keyring_id, server_cert, is_valid, evbase, dnsbase, evhttp);
}

extern "C" void key_keeper_statistic(struct key_keeper *kk, struct key_keeper_statistics *out)
{
    if (out == nullptr)
        return;
    *out = {};
    if (kk == nullptr)
        return;
    out->requests = kk->stat_ask.load(std::memory_order_relaxed);
    out->new_keyrings = kk->stat_new.load(std::memory_order_relaxed);
    out->cached = kk->no_cache ? 0 : cache_count(kk);
    for (auto &pool : kk->pools) {
        if (pool) {
            out->pool_ready += static_cast<int64_t>(pool->ready());
            out->pool_taken += pool->taken();
        }
    }
    out->pool_fallback = kk->stat_pool_fallback.load(std::memory_order_relaxed);
}

extern "C" int key_keeper_store_unavailable(struct key_keeper *kk)
{
    return kk != nullptr ? kk->store_unavailable.load(std::memory_order_relaxed) : 0;
}
