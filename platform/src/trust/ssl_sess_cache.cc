// TLS session caches on the expiring hash table.
//
// Values are stored as DER bytes: a session without certificates (what the
// engine issues to clients) costs about a hundred bytes and no OpenSSL
// object, and decoding it is cheap. A session that carries the peer's
// certificate (what servers give the engine) is another matter: with
// OpenSSL 3.0 decoding a certificate costs about 250 us and serialises
// threads on the library's decoder locks, as much as the handshake the
// session saves. Such a session is therefore also kept parsed, as a private
// copy made when it is stored (SSL_SESSION_dup shares the certificates by
// reference, so successive sessions of one server share one parsed chain),
// and lookups hand out copies of that. The copy is never given to a
// connection, so it is read-only and any thread may copy it. Nothing slow
// ever runs under the table's lock.
#include "ssl_sess_cache.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "ssl_utils.h"
#include "vexo_htable.h"

struct sess_cache {
    enum vrx_conn_dir dir;
    Vexo_htable_t *table;
    std::atomic<int64_t> hits{0};
    std::atomic<int64_t> misses{0};
    std::atomic<int64_t> del_failed{0};
};

namespace {

// Largest slot count accepted: 4 x slots must stay an int for the table.
constexpr unsigned kMaxSlots = INT32_MAX / 4;
// A serialised session beyond this is not a session we want to keep (a peer
// certificate chain alone rarely passes a few kilobytes).
constexpr int kMaxDerLen = 1 << 20;

struct sess_value {
    unsigned char *der;
    int der_len;
    int version;
    // The session's own clock, kept so that the expiry check, which runs
    // under the table's lock, needs no deserialisation.
    long created;
    long timeout;
    // The same session parsed, for sessions with a peer certificate; null
    // otherwise.
    SSL_SESSION *parsed;
};

void __sess_value_free(void *data)
{
    auto *v = static_cast<sess_value *>(data);
    if (v == nullptr)
        return;
    SSL_SESSION_free(v->parsed);
    free(v->der);
    free(v);
}

// The same rule as ssl_session_is_valid, on the copied clock.
bool __sess_value_valid(const sess_value *v)
{
    long now = static_cast<long>(time(nullptr));
    return now >= v->timeout && now - v->timeout < v->created;
}

// The table asks before it lets an element go: room it must make is given,
// otherwise only a session that is no longer valid leaves (a valid one then
// starts a new lifetime in the table).
int __sess_value_expire(void *data, int reason)
{
    if (reason == VEXO_HTABLE_ELIMINATE_FORCED)
        return 1;
    return __sess_value_valid(static_cast<const sess_value *>(data)) ? 0 : 1;
}

sess_value *__sess_value_new(SSL_SESSION *session, int version)
{
    int len = i2d_SSL_SESSION(session, nullptr);
    if (len <= 0 || len > kMaxDerLen)
        return nullptr;
    auto *v = static_cast<sess_value *>(calloc(1, sizeof(sess_value)));
    if (v == nullptr)
        return nullptr;
    v->der = static_cast<unsigned char *>(malloc(static_cast<size_t>(len)));
    if (v->der == nullptr) {
        free(v);
        return nullptr;
    }
    unsigned char *p = v->der;
    if (i2d_SSL_SESSION(session, &p) != len) {
        __sess_value_free(v);
        return nullptr;
    }
    v->der_len = len;
    v->version = version;
    if (SSL_SESSION_get0_peer(session) != nullptr)
        v->parsed = SSL_SESSION_dup(session); // null leaves lookups to decode
    v->created = SSL_SESSION_get_time(session);
    v->timeout = SSL_SESSION_get_timeout(session);
    return v;
}

// Runs under the table's lock: trade the stored bytes for the new ones. The
// new value leaves with the old bytes and the caller frees it.
long __sess_value_replace_cb(void *data, const unsigned char *, unsigned int, void *arg)
{
    if (data == nullptr)
        return 0;
    auto *stored = static_cast<sess_value *>(data);
    auto *fresh = static_cast<sess_value *>(arg);
    sess_value tmp = *stored;
    *stored = *fresh;
    *fresh = tmp;
    return 1;
}

int __sess_cache_store(sess_cache *cache, const unsigned char *key, unsigned key_len, SSL_SESSION *session,
                       int version)
{
    sess_value *v = __sess_value_new(session, version);
    if (v == nullptr)
        return -ENOMEM;
    // Replace first; add when absent. A racing add of the same key makes our
    // add fail, and the second replace then lands on the winner's entry.
    for (int attempt = 0; attempt < 2; attempt++) {
        long replaced = 0;
        Vexo_htable_search_cb(cache->table, key, key_len, __sess_value_replace_cb, v, &replaced);
        if (replaced == 1) {
            __sess_value_free(v);
            return 0;
        }
        if (Vexo_htable_add(cache->table, key, key_len, v) == 0)
            return 0;
    }
    __sess_value_free(v);
    return -ENOMEM;
}

struct sess_copy {
    std::vector<unsigned char> der;
    int version = 0;
    SSL_SESSION *parsed = nullptr; // one reference, taken under the lock
};

long __sess_value_copy_cb(void *data, const unsigned char *, unsigned int, void *arg)
{
    if (data == nullptr)
        return 0;
    auto *v = static_cast<const sess_value *>(data);
    auto *out = static_cast<sess_copy *>(arg);
    out->version = v->version;
    if (v->parsed != nullptr && SSL_SESSION_up_ref(v->parsed) == 1) {
        out->parsed = v->parsed;
        out->der.clear();
    } else {
        out->parsed = nullptr;
        out->der.assign(v->der, v->der + v->der_len);
    }
    return 1;
}

// Finds, copies and checks; counts a hit or a miss. max_version < 0 means
// no version window (downstream).
SSL_SESSION *__sess_cache_lookup(sess_cache *cache, const unsigned char *key, unsigned key_len, int min_version,
                                 int max_version)
{
    thread_local sess_copy copy;
    copy.parsed = nullptr;
    long found = 0;
    Vexo_htable_search_cb(cache->table, key, key_len, __sess_value_copy_cb, &copy, &found);
    SSL_SESSION *session = nullptr;
    bool in_window = max_version < 0 || (copy.version >= min_version && copy.version <= max_version);
    if (found == 1 && in_window) {
        if (copy.parsed != nullptr) {
            session = SSL_SESSION_dup(copy.parsed);
        } else {
            const unsigned char *p = copy.der.data();
            session = d2i_SSL_SESSION(nullptr, &p, static_cast<long>(copy.der.size()));
        }
        if (session != nullptr && !ssl_session_is_valid(session)) {
            SSL_SESSION_free(session);
            session = nullptr;
        }
    }
    SSL_SESSION_free(copy.parsed);
    copy.parsed = nullptr;
    (session ? cache->hits : cache->misses).fetch_add(1, std::memory_order_relaxed);
    return session;
}

// "%s:%u:%s": address text, port in host order, SNI or "null".
std::string __up_key(const struct sockaddr *addr, socklen_t addr_len, const char *sni)
{
    char ip[INET6_ADDRSTRLEN] = "";
    const char *ip_text = "(null)";
    unsigned port = 0;
    if (addr != nullptr && addr->sa_family == AF_INET && addr_len >= sizeof(struct sockaddr_in)) {
        auto *sin = reinterpret_cast<const struct sockaddr_in *>(addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof ip) != nullptr)
            ip_text = ip;
        port = ntohs(sin->sin_port);
    } else if (addr != nullptr && addr->sa_family == AF_INET6 && addr_len >= sizeof(struct sockaddr_in6)) {
        auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(addr);
        if (inet_ntop(AF_INET6, &sin6->sin6_addr, ip, sizeof ip) != nullptr)
            ip_text = ip;
        port = ntohs(sin6->sin6_port);
    }
    std::string key(ip_text);
    key += ':';
    key += std::to_string(port);
    key += ':';
    key += sni != nullptr ? sni : "null";
    return key;
}

} // namespace

extern "C" struct sess_cache *ssl_sess_cache_create(unsigned int slots, unsigned int expire, enum vrx_conn_dir dir)
{
    if (slots == 0 || slots > kMaxSlots || expire > INT32_MAX)
        return nullptr;
    auto *cache = new (std::nothrow) sess_cache;
    if (cache == nullptr)
        return nullptr;
    cache->dir = dir;
    cache->table = Vexo_htable_born();
    if (cache->table == nullptr) {
        delete cache;
        return nullptr;
    }
    int auto_update = 0, thread_safe = 1, locks = 16, slot_count = static_cast<int>(slots);
    int max_elems = static_cast<int>(4 * slots), expire_s = static_cast<int>(expire), elimin = 0;
    Vexo_htable_data_free_t *free_fn = __sess_value_free;
    Vexo_htable_data_expire_t *expire_fn = __sess_value_expire;
    // A table with fewer slots than locks would be refused; small caches
    // (tests, tiny configurations) take one lock per slot.
    if (locks > slot_count)
        locks = slot_count;
    int rc = 0;
    rc |= Vexo_htable_set_opt(cache->table, VEXO_HTABLE_OPT_AUTO_UPDATE, &auto_update, sizeof(int));
    rc |= Vexo_htable_set_opt(cache->table, VEXO_HTABLE_OPT_THREAD_SAFE, &thread_safe, sizeof(int));
    rc |= Vexo_htable_set_opt(cache->table, VEXO_HTABLE_OPT_MUTEX_NUM, &locks, sizeof(int));
    rc |= Vexo_htable_set_opt(cache->table, VEXO_HTABLE_OPT_SLOT_SIZE, &slot_count, sizeof(int));
    rc |= Vexo_htable_set_opt(cache->table, VEXO_HTABLE_OPT_MAX_ELEM_NUM, &max_elems, sizeof(int));
    rc |= Vexo_htable_set_opt(cache->table, VEXO_HTABLE_OPT_EXPIRE_TIME, &expire_s, sizeof(int));
    rc |= Vexo_htable_set_opt(cache->table, VEXO_HTABLE_OPT_ELIMIN_TYPE, &elimin, sizeof(int));
    rc |= Vexo_htable_set_opt(cache->table, VEXO_HTABLE_OPT_DATA_FREE, &free_fn, sizeof(free_fn));
    rc |= Vexo_htable_set_opt(cache->table, VEXO_HTABLE_OPT_DATA_EXPIRE, &expire_fn, sizeof(expire_fn));
    if (rc != 0 || Vexo_htable_mature(cache->table) != 0) {
        Vexo_htable_destroy(cache->table, nullptr);
        delete cache;
        return nullptr;
    }
    return cache;
}

extern "C" void ssl_sess_cache_destroy(struct sess_cache *cache)
{
    if (cache == nullptr)
        return;
    Vexo_htable_destroy(cache->table, nullptr);
    delete cache;
}

extern "C" void ssl_sess_cache_stat(struct sess_cache *cache, long long *entries, long long *queries,
                                    long long *hits)
{
    if (cache == nullptr)
        return;
    int64_t h = cache->hits.load(std::memory_order_relaxed);
    int64_t m = cache->misses.load(std::memory_order_relaxed);
    if (entries != nullptr)
        *entries = Vexo_htable_get_elem_num(cache->table);
    if (queries != nullptr)
        *queries = h + m;
    if (hits != nullptr)
        *hits = h;
}

extern "C" int up_session_set(struct sess_cache *cache, const struct sockaddr *server_addr, socklen_t addr_len,
                              const char *sni, int version, SSL_SESSION *session)
{
    if (cache == nullptr || session == nullptr || !SSL_SESSION_is_resumable(session))
        return -EINVAL;
    std::string key = __up_key(server_addr, addr_len, sni);
    return __sess_cache_store(cache, reinterpret_cast<const unsigned char *>(key.data()),
                              static_cast<unsigned>(key.size()), session, version);
}

extern "C" SSL_SESSION *up_session_get(struct sess_cache *cache, const struct sockaddr *server_addr,
                                       socklen_t addr_len, const char *sni, int min_version, int max_version)
{
    if (cache == nullptr)
        return nullptr;
    std::string key = __up_key(server_addr, addr_len, sni);
    // A negative bound would read as "no window" below; no version is negative.
    if (max_version < 0) {
        cache->misses.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    return __sess_cache_lookup(cache, reinterpret_cast<const unsigned char *>(key.data()),
                               static_cast<unsigned>(key.size()), min_version, max_version);
}

extern "C" int down_session_set(struct sess_cache *cache, SSL_SESSION *session)
{
    if (cache == nullptr || session == nullptr)
        return -EINVAL;
    unsigned int id_len = 0;
    const unsigned char *id = SSL_SESSION_get_id(session, &id_len);
    if (id == nullptr || id_len == 0)
        return -EINVAL;
    return __sess_cache_store(cache, id, id_len, session, 0);
}

extern "C" SSL_SESSION *down_session_get(struct sess_cache *cache, const unsigned char *id, int id_len)
{
    if (cache == nullptr)
        return nullptr;
    if (id == nullptr || id_len <= 0 || id_len > SSL_MAX_SSL_SESSION_ID_LENGTH) {
        cache->misses.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    return __sess_cache_lookup(cache, id, static_cast<unsigned>(id_len), 0, -1);
}

extern "C" void down_session_del(struct sess_cache *cache, SSL_SESSION *session)
{
    if (cache == nullptr || session == nullptr)
        return;
    unsigned int id_len = 0;
    const unsigned char *id = SSL_SESSION_get_id(session, &id_len);
    if (id == nullptr || id_len == 0 || Vexo_htable_del(cache->table, id, id_len, nullptr) < 0)
        cache->del_failed.fetch_add(1, std::memory_order_relaxed);
}
