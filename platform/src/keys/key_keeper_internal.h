// Inside of the key keeper, shared by its source files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "key_keeper.h"
#include "key_pool.h"
#include "vexo_htable.h"

// Which leaf keys local CA mode forges: always RSA, always EC P-256, or
// P-256 for the clients that accept ECDSA signatures and RSA for the others.
enum key_keeper_key_type {
    KEY_TYPE_RSA = 0,
    KEY_TYPE_EC = 1,
    KEY_TYPE_AUTO = 2,
};

enum key_keeper_mode {
    KEY_KEEPER_LOCAL_CA = 0,
    KEY_KEEPER_CERT_STORE = 1,
};

// The consumer's view comes first so that a struct keyring * is also a
// keyring_private *.
struct keyring_private {
    struct keyring pub;
    std::atomic<int64_t> refcount;
    time_t created;
};

struct key_keeper_ca {
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
};

struct key_keeper {
    enum key_keeper_mode mode = KEY_KEEPER_LOCAL_CA;
    char mode_text[2048] = {};
    char ca_path[256] = {};
    char untrusted_ca_path[256] = {};
    char cert_store_host[64] = {};
    unsigned cert_store_port = 80;
    unsigned cert_store_timeout_ms = 5000; // 0: libevent's default (about 50 s)
    unsigned hash_slot_size = 0;
    unsigned hash_expire_seconds = 0;
    int cert_expire_time = 24;
    unsigned no_cache = 0;
    unsigned enable_health_check = 1;
    int max_elem_num = 0;
    int del_elem_num_once_when_full = 0;

    key_keeper_ca trusted;
    key_keeper_ca untrusted;

    Vexo_htable_t *cache = nullptr;
    std::shared_mutex cache_lock;

    // One pool per kind of leaf key the key type can ask for (both with
    // "auto"); an unused kind has none.
    std::unique_ptr<key_pool> pools[KEY_POOL_TYPES];
    enum key_keeper_key_type key_type = KEY_TYPE_RSA;
    unsigned key_pool_size = 0;
    unsigned key_pool_threads = 0;

    std::thread health_thread;
    std::mutex health_mu;
    std::condition_variable health_cv;
    bool health_stop = false;
    std::atomic<int> store_unavailable{0};

    void *logger = nullptr;

    std::atomic<int64_t> stat_ask{0};
    std::atomic<int64_t> stat_new{0};
    std::atomic<int64_t> stat_pool_fallback{0};
};

// Keyrings.
struct keyring_private *keyring_new(EVP_PKEY *key, X509 *cert, STACK_OF(X509) *chain);
void keyring_ref(struct keyring_private *kyr);
void keyring_unref(struct keyring_private *kyr);

// Cache (key_keeper_cache.cc). cache_lookup returns the live keyring under
// the key with one reference for the caller, or null; an expired entry is
// removed. cache_store adds the keyring (taking its own reference).
int cache_create(struct key_keeper *kk);
void cache_destroy(struct key_keeper *kk);
struct keyring_private *cache_lookup(struct key_keeper *kk, const std::string &key);
void cache_store(struct key_keeper *kk, const std::string &key, struct keyring_private *kyr);
int64_t cache_count(struct key_keeper *kk);

// Certificate store (key_keeper_store.cc).
struct key_keeper_ask_ctx;
void store_ask(struct key_keeper *kk, struct promise *p, struct key_keeper_ask_ctx *ctx, const char *sni,
               int keyring_id, X509 *server_cert, int is_valid, struct event_base *evbase,
               struct evdns_base *dnsbase, struct evhttp_connection *evhttp);
// Parses a 200 reply body into a keyring; null after logging the defect.
struct keyring_private *store_keyring_from_reply(struct key_keeper *kk, const char *body, size_t len);

// Health check (key_keeper_health.cc).
int health_check_start(struct key_keeper *kk);
void health_check_stop(struct key_keeper *kk);

// The request context attached to the caller's promise.
struct key_keeper_ask_ctx {
    void *logger = nullptr;
    struct key_keeper *kk = nullptr;
    std::string key;
    struct future *store_future = nullptr;
};
void ask_ctx_free(void *ctx);
// Hands a keyring made for this ask (forged or fetched) to the asker: cached
// under the ask's key, counted as new, and the maker's reference dropped.
void ask_deliver_new(struct promise *p, struct key_keeper_ask_ctx *ctx, struct keyring_private *kyr);

// Log text with every PEM private key replaced, so that what a peer sent can
// be shown without its secrets.
std::string redact_private_keys(const char *text, size_t len);
