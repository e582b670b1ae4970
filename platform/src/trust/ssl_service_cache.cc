// Service cache: two expiring tables of what interception attempts revealed,
// and the administrator's JA3 pinning policies from the rule engine.
//
// Entries are small fixed records updated in place under the table's lock.
// Each entry remembers which statistics it raised, so that whatever removes
// it (expiry, eviction, destruction, a lost insert race) lowers exactly
// those, whatever the thresholds.
#include "ssl_service_cache.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>

#include "ssl_service_cache_internal.h"
#include "vexo_htable.h"
#include "vexo_log.h"

struct ssl_service_cache {
    Vexo_htable_t *client_table;
    Vexo_htable_t *server_table;
    unsigned int fail_as_pinning;   // P
    unsigned int fail_as_proto_err; // E
    int64_t fail_window_ms;         // W
    Nork_feather_t nork;
    int ja3_table_id; // -1 without a JA3 table
    void *logger;
    std::atomic<int64_t> ssl_pinning{0};
    std::atomic<int64_t> ssl_mauth{0};
    std::atomic<int64_t> ssl_failing{0};
    std::atomic<int64_t> ssl_ev_crt{0};
    std::atomic<int64_t> ssl_ct_crt{0};
    std::atomic<int64_t> app_no_pinning{0};
    std::atomic<int64_t> trusted_cert_nums{0};
};

namespace {

constexpr size_t kMaxClientKey = 2048;
constexpr size_t kMaxJa3Value = 64;
constexpr unsigned kMaxSlots = INT32_MAX / 4;

struct client_entry {
    struct ssl_service_cache *owner;
    int64_t last_update_ms;
    uint32_t pinning_cnt;
    uint32_t err_cnt;
    bool mutual_auth;
    // Statistics this entry raised and lowers when it goes.
    bool counted_pinning;
    bool counted_failing;
};

struct server_entry {
    struct ssl_service_cache *owner;
    bool ev;
    bool ct;
};

int64_t __now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void __stat_add(std::atomic<int64_t> &stat, int64_t n)
{
    stat.fetch_add(n, std::memory_order_relaxed);
}

void __client_entry_free(void *data)
{
    auto *e = static_cast<client_entry *>(data);
    if (e->counted_pinning)
        __stat_add(e->owner->ssl_pinning, -1);
    if (e->counted_failing)
        __stat_add(e->owner->ssl_failing, -1);
    if (e->mutual_auth)
        __stat_add(e->owner->ssl_mauth, -1);
    delete e;
}

void __server_entry_free(void *data)
{
    auto *e = static_cast<server_entry *>(data);
    if (e->ev)
        __stat_add(e->owner->ssl_ev_crt, -1);
    if (e->ct)
        __stat_add(e->owner->ssl_ct_crt, -1);
    delete e;
}

Vexo_htable_t *__table_create(unsigned slots, unsigned expire, Vexo_htable_data_free_t *free_fn)
{
    Vexo_htable_t *t = Vexo_htable_born();
    if (t == nullptr)
        return nullptr;
    int auto_update = 0, thread_safe = 1, locks = 16, slot_count = static_cast<int>(slots);
    int max_elems = static_cast<int>(4 * slots), expire_s = static_cast<int>(expire), elimin = 0;
    if (locks > slot_count)
        locks = slot_count;
    int rc = 0;
    rc |= Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_AUTO_UPDATE, &auto_update, sizeof(int));
    rc |= Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_THREAD_SAFE, &thread_safe, sizeof(int));
    rc |= Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_MUTEX_NUM, &locks, sizeof(int));
    rc |= Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_SLOT_SIZE, &slot_count, sizeof(int));
    rc |= Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_MAX_ELEM_NUM, &max_elems, sizeof(int));
    rc |= Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_EXPIRE_TIME, &expire_s, sizeof(int));
    rc |= Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_ELIMIN_TYPE, &elimin, sizeof(int));
    rc |= Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_DATA_FREE, &free_fn, sizeof(free_fn));
    if (rc != 0 || Vexo_htable_mature(t) != 0) {
        Vexo_htable_destroy(t, nullptr);
        return nullptr;
    }
    return t;
}

// ---- flow facts --------------------------------------------------------

// What the keys are made of, taken apart once per read or write.
struct flow_facts {
    std::string client_addr;
    std::string server_addr;
    std::string server_port;
    const char *sni = nullptr;
    char ja3[kMaxJa3Value + 1] = "";
    bool has_ja3 = false;
};

// "client port server port": false when the text lacks a word.
bool __split_addr(const char *addr_text, flow_facts &f)
{
    if (addr_text == nullptr)
        return false;
    std::string_view text(addr_text);
    std::string_view words[4];
    size_t pos = 0;
    for (auto &w : words) {
        pos = text.find_first_not_of(' ', pos);
        if (pos == std::string_view::npos)
            return false;
        size_t end = text.find(' ', pos);
        w = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end;
    }
    f.client_addr = words[0];
    f.server_addr = words[2];
    f.server_port = words[3];
    return true;
}

void __fetch_ja3(struct ssl_service_cache *cache, const struct vrx_cmsg *cmsg, const char *addr_text, flow_facts &f)
{
    if (cmsg == nullptr)
        return;
    uint16_t len = 0;
    int rc = vrx_cmsg_get_value(cmsg, VRX_CMSG_SSL_CLIENT_JA3, f.ja3, kMaxJa3Value, &len);
    if (rc == -ENOENT)
        return; // DOV computed none for this flow
    if (rc < 0) {
        Vexo_runtime_log(cache->logger, VEXO_LOG_FATAL, "ssl_service_cache",
                         "failed at fetch ssl client ja3 fingerprint from cmsg: %s, %s", strerror(-rc), addr_text);
        f.ja3[0] = '\0';
        return;
    }
    f.ja3[len] = '\0';
    f.has_ja3 = f.ja3[0] != '\0';
    Vexo_runtime_log(cache->logger, VEXO_LOG_DEBUG, "ssl_service_cache", "fetch ssl client ja3 fingerprint:%s addr: %s",
                     f.ja3, addr_text);
}

std::string __hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (size_t i = 0; i < bytes.size(); i++) {
        auto b = static_cast<unsigned char>(bytes[i]);
        out[2 * i] = digits[b >> 4];
        out[2 * i + 1] = digits[b & 15];
    }
    return out;
}

void __append_bounded(std::string &key, const unsigned char *bytes, size_t len)
{
    if (bytes != nullptr && len > 0 && key.size() + len < kMaxClientKey)
        key.append(reinterpret_cast<const char *>(bytes), len);
}

} // namespace

// The client key: the application is told apart by its JA3 fingerprint when
// DOV gave one, otherwise by what its ClientHello offers.
std::string ssl_service_client_key(const struct ssl_chello *chello, const std::string &client_addr,
                                   const std::string &server_addr, const char *ja3)
{
    std::string key = client_addr + ":";
    const char *peer = chello->sni != nullptr ? chello->sni : server_addr.c_str();
    if (ja3 != nullptr && ja3[0] != '\0') {
        key += ja3;
        key += ':';
        key += peer;
    } else {
        key += std::to_string(chello->min_version.ossl_format);
        key += ':';
        key += std::to_string(chello->max_version.ossl_format);
        key += ':';
        key += peer;
        key += ':';
        key += chello->alpn != nullptr ? chello->alpn : "null";
        __append_bounded(key, chello->cipher_suites, chello->cipher_suites_len);
        __append_bounded(key, chello->sign_algos, chello->sign_algos_len);
        __append_bounded(key, chello->supported_groups, chello->supported_groups_len);
    }
    if (key.size() > kMaxClientKey)
        key.resize(kMaxClientKey);
    return __hex(key);
}

std::string ssl_service_server_key(const std::string &server_addr, const std::string &server_port, const char *sni)
{
    std::string key = server_addr + ":" + server_port + ":" + (sni != nullptr ? sni : "null") + ":";
    return __hex(key);
}

namespace {

// ---- JA3 policies ------------------------------------------------------

struct ja3_policy {
    char hash[33];
    int id;
    int pinning_state;
    int is_valid;
    std::atomic<int> ref_cnt;
    void *logger;
};

bool __parse_int_column(const char *line, int column, int *out)
{
    size_t off = 0, len = 0;
    if (Nork_helper_read_column(line, column, &off, &len) < 0 || len == 0 || len > 11)
        return false;
    std::string text(line + off, len);
    char *end = nullptr;
    errno = 0;
    long v = strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
        return false;
    *out = static_cast<int>(v);
    return true;
}

void __ja3_policy_new(int, const char *, const char *table_line, void **ad, long, void *argp)
{
    void *logger = argp;
    *ad = nullptr;
    const char *module = "ssl_service_cache_ja3";
    int id = 0, pinning = 0, valid = 0;
    size_t hash_off = 0, hash_len = 0;
    if (table_line == nullptr || !__parse_int_column(table_line, 1, &id) ||
        Nork_helper_read_column(table_line, 2, &hash_off, &hash_len) < 0 || hash_len == 0 ||
        !__parse_int_column(table_line, 3, &pinning) || !__parse_int_column(table_line, 4, &valid)) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, module, "Invalid JA3 policy: %s", table_line ? table_line : "");
        return;
    }
    // The hash field holds an MD5 in hexadecimal; a longer text is not a JA3
    // hash and would not fit, so the row is refused rather than cut (a cut
    // hash could match a fingerprint it was never meant for).
    if (hash_len > 32) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, module,
                         "Invalid JA3 policy: %s (hash longer than 32 characters, ignored)", table_line);
        return;
    }
    auto *p = new (std::nothrow) ja3_policy;
    if (p == nullptr)
        return;
    memcpy(p->hash, table_line + hash_off, hash_len);
    p->hash[hash_len] = '\0';
    p->id = id;
    p->pinning_state = pinning;
    p->is_valid = valid;
    p->ref_cnt.store(1);
    p->logger = logger;
    Vexo_runtime_log(logger, VEXO_LOG_INFO, module,
                     "Add JA3 policy: id:%d, ja3_hash:%s, pinning_state:%d, is_valid:%d, ref_cnt:%d", p->id, p->hash,
                     p->pinning_state, p->is_valid, 1);
    *ad = p;
}

void __ja3_policy_free(int, void **ad, long, void *)
{
    auto *p = static_cast<ja3_policy *>(*ad);
    *ad = nullptr;
    if (p == nullptr)
        return;
    if (p->ref_cnt.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    Vexo_runtime_log(p->logger, VEXO_LOG_INFO, "ssl_service_cache_ja3",
                     "Del JA3 policy: id:%d, ja3_hash:%s, pinning_state:%d, is_valid:%d, ref_cnt:%d", p->id, p->hash,
                     p->pinning_state, p->is_valid, 0);
    delete p;
}

void __ja3_policy_dup(int, void **to, void **from, long, void *)
{
    auto *p = static_cast<ja3_policy *>(*from);
    if (p != nullptr)
        p->ref_cnt.fetch_add(1, std::memory_order_relaxed);
    *to = p;
}

// -1 unknown, 0 not pinning, 1 pinning; *found when a policy exists.
int __ja3_read(struct ssl_service_cache *cache, const flow_facts &f, const char *addr_text, bool *found)
{
    int state = -1;
    *found = false;
    if (!f.has_ja3 || cache->nork == nullptr || cache->ja3_table_id < 0)
        return state;
    void *ad = Nork_plugin_get_EX_data(cache->nork, cache->ja3_table_id, f.ja3);
    auto *p = static_cast<ja3_policy *>(ad);
    if (p == nullptr)
        return state;
    *found = true;
    if (p->is_valid)
        state = p->pinning_state != 0 ? 1 : 0;
    Vexo_runtime_log(cache->logger, VEXO_LOG_INFO, "ssl_service_cache",
                     "Hit JA3 policy: id:%d, ja3_hash:%s, pinning_state:%d, is_valid:%d, ref_cnt:%d, addr:%s", p->id,
                     p->hash, p->pinning_state, p->is_valid, p->ref_cnt.load(std::memory_order_relaxed), addr_text);
    __ja3_policy_free(cache->ja3_table_id, &ad, 0, nullptr);
    return state;
}

// ---- table reads and writes -------------------------------------------

long __copy_client_cb(void *data, const unsigned char *, unsigned int, void *arg)
{
    if (data == nullptr)
        return 0;
    *static_cast<client_entry *>(arg) = *static_cast<const client_entry *>(data);
    return 1;
}

long __copy_server_cb(void *data, const unsigned char *, unsigned int, void *arg)
{
    if (data == nullptr)
        return 0;
    *static_cast<server_entry *>(arg) = *static_cast<const server_entry *>(data);
    return 1;
}

// Verdicts an update reached for the first time; each makes the service
// pass through from now on, which an operator wants to hear about.
enum : unsigned { kNewPinning = 1, kNewFailing = 2, kNewMutualAuth = 4 };

// Runs under the table's lock (or on an entry not yet in the table).
// Returns the verdicts it reached (kNew...).
unsigned __client_update(client_entry *e, const struct ssl_service_status *s, int64_t now)
{
    unsigned reached = 0;
    struct ssl_service_cache *c = e->owner;
    if (now - e->last_update_ms > c->fail_window_ms) {
        // Failures too far apart are not a pattern; a verdict reached stays.
        if (e->pinning_cnt < c->fail_as_pinning)
            e->pinning_cnt = 0;
        if (e->err_cnt < c->fail_as_proto_err)
            e->err_cnt = 0;
    }
    if (s->pinning_state == SSL_PINNING_YES) {
        e->pinning_cnt = c->fail_as_pinning > e->pinning_cnt ? c->fail_as_pinning : e->pinning_cnt;
    } else if (s->pinning_state == SSL_PINNING_SUSPECTED && e->pinning_cnt < c->fail_as_pinning) {
        e->pinning_cnt++;
    }
    if (!e->counted_pinning && e->pinning_cnt >= c->fail_as_pinning && e->pinning_cnt > 0) {
        e->counted_pinning = true;
        __stat_add(c->ssl_pinning, 1);
        reached |= kNewPinning;
    }
    if (s->has_protocol_errors && e->err_cnt < UINT32_MAX)
        e->err_cnt++;
    if (!e->counted_failing && e->err_cnt >= c->fail_as_proto_err && e->err_cnt > 0) {
        e->counted_failing = true;
        __stat_add(c->ssl_failing, 1);
        reached |= kNewFailing;
    }
    if (s->is_mutual_auth && !e->mutual_auth) {
        e->mutual_auth = true;
        __stat_add(c->ssl_mauth, 1);
        reached |= kNewMutualAuth;
    }
    e->last_update_ms = now;
    return reached;
}

struct client_update_arg {
    const struct ssl_service_status *status;
    int64_t now;
    unsigned reached;
};

long __client_update_cb(void *data, const unsigned char *, unsigned int, void *arg)
{
    if (data == nullptr)
        return 0;
    auto *a = static_cast<client_update_arg *>(arg);
    a->reached = __client_update(static_cast<client_entry *>(data), a->status, a->now);
    return 1;
}

void __server_update(server_entry *e, const struct ssl_service_status *s)
{
    if (s->is_ev && !e->ev) {
        e->ev = true;
        __stat_add(e->owner->ssl_ev_crt, 1);
    }
    if (s->is_ct && !e->ct) {
        e->ct = true;
        __stat_add(e->owner->ssl_ct_crt, 1);
    }
}

long __server_update_cb(void *data, const unsigned char *, unsigned int, void *arg)
{
    if (data == nullptr)
        return 0;
    __server_update(static_cast<server_entry *>(data), static_cast<const struct ssl_service_status *>(arg));
    return 1;
}

const unsigned char *__key_bytes(const std::string &key)
{
    return reinterpret_cast<const unsigned char *>(key.data());
}

// Returns the verdicts the write reached (kNew...).
unsigned __write_client(struct ssl_service_cache *cache, const std::string &key, const struct ssl_service_status *s)
{
    client_update_arg arg{s, __now_ms(), 0};
    // Update in place; add when absent. Losing an add race to another
    // writer frees our entry (undoing what it counted) and updates theirs.
    for (int attempt = 0; attempt < 2; attempt++) {
        long updated = 0;
        Vexo_htable_search_cb(cache->client_table, __key_bytes(key), static_cast<unsigned>(key.size()),
                              __client_update_cb, &arg, &updated);
        if (updated == 1)
            return arg.reached;
        auto *e = new (std::nothrow) client_entry{cache, arg.now, 0, 0, false, false, false};
        if (e == nullptr)
            return 0;
        unsigned reached = __client_update(e, s, arg.now);
        if (Vexo_htable_add(cache->client_table, __key_bytes(key), static_cast<unsigned>(key.size()), e) == 0)
            return reached;
        __client_entry_free(e);
    }
    return 0;
}

// One info line per verdict, the moment the service starts passing through.
void __log_new_verdicts(struct ssl_service_cache *cache, unsigned reached, const char *sni, const char *addr_text)
{
    static const struct {
        unsigned bit;
        const char *why;
    } reasons[] = {
        {kNewPinning, "the client rejected the forged certificate (certificate pinning)"},
        {kNewFailing, "repeated TLS failures"},
        {kNewMutualAuth, "the server asks for a client certificate (mutual authentication)"},
    };
    for (const auto &r : reasons) {
        if ((reached & r.bit) != 0)
            Vexo_runtime_log(cache->logger, VEXO_LOG_INFO, "ssl_service_cache_write",
                             "service sni:%s addr:%s passed through from now on: %s", sni, addr_text, r.why);
    }
}

void __write_server(struct ssl_service_cache *cache, const std::string &key, const struct ssl_service_status *s)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        long updated = 0;
        Vexo_htable_search_cb(cache->server_table, __key_bytes(key), static_cast<unsigned>(key.size()),
                              __server_update_cb, const_cast<struct ssl_service_status *>(s), &updated);
        if (updated == 1)
            return;
        auto *e = new (std::nothrow) server_entry{cache, false, false};
        if (e == nullptr)
            return;
        __server_update(e, s);
        if (Vexo_htable_add(cache->server_table, __key_bytes(key), static_cast<unsigned>(key.size()), e) == 0)
            return;
        __server_entry_free(e);
    }
}

bool __debug(struct ssl_service_cache *cache)
{
    return cache->logger != nullptr && Vexo_runtime_log_enabled(cache->logger, VEXO_LOG_DEBUG);
}

// The JA3 table's callbacks keep only the log handle: Nork may call them
// after the cache is gone (it has no way to unregister them).
int __register_ja3_table(struct ssl_service_cache *cache, const char *table_name)
{
    const char *module = "ssl_service_cache_create";
    int id = Nork_table_register(cache->nork, table_name);
    if (id < 0) {
        Vexo_runtime_log(cache->logger, VEXO_LOG_FATAL, module, "Nork table %s register failed.", table_name);
        return -1;
    }
    int ret = Nork_plugin_EX_register(cache->nork, id, __ja3_policy_new, __ja3_policy_free, __ja3_policy_dup,
                                      nullptr, 0, cache->logger);
    if (ret < 0) {
        Vexo_runtime_log(cache->logger, VEXO_LOG_FATAL, module,
                         "failed at Nork_plugin_EX_register(%s), table_id = %d, ret = %d", table_name, id, ret);
        return -1;
    }
    cache->ja3_table_id = id;
    return 0;
}

} // namespace

extern "C" struct ssl_service_cache *ssl_service_cache_create_on(Nork_feather_t nork, void *logger, unsigned int slots,
                                                                 unsigned int expire_seconds,
                                                                 unsigned int fail_as_pinning,
                                                                 unsigned int fail_as_proto_err,
                                                                 unsigned int fail_time_window,
                                                                 const char *ja3_table_name)
{
    const char *module = "ssl_service_cache_create";
    if (slots == 0 || slots > kMaxSlots || expire_seconds > INT32_MAX) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, module, "invalid service cache size: %u slots, %u seconds", slots,
                         expire_seconds);
        return nullptr;
    }
    auto *cache = new (std::nothrow) ssl_service_cache;
    if (cache == nullptr)
        return nullptr;
    cache->client_table = nullptr;
    cache->server_table = nullptr;
    cache->fail_as_pinning = fail_as_pinning;
    cache->fail_as_proto_err = fail_as_proto_err;
    cache->fail_window_ms = static_cast<int64_t>(fail_time_window) * 1000;
    cache->nork = nork;
    cache->ja3_table_id = -1;
    cache->logger = logger;
    if (nork != nullptr && (ja3_table_name == nullptr || __register_ja3_table(cache, ja3_table_name) < 0)) {
        if (ja3_table_name == nullptr)
            Vexo_runtime_log(logger, VEXO_LOG_FATAL, module, "Nork table %s register failed.", "(null)");
        delete cache;
        return nullptr;
    }
    cache->client_table = __table_create(slots, expire_seconds, __client_entry_free);
    cache->server_table = __table_create(slots, expire_seconds, __server_entry_free);
    if (cache->client_table == nullptr || cache->server_table == nullptr) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, module, "cannot create the service cache tables (%u slots)", slots);
        ssl_service_cache_destroy(cache);
        return nullptr;
    }
    return cache;
}

extern "C" void ssl_service_cache_destroy(struct ssl_service_cache *cache)
{
    if (cache == nullptr)
        return;
    if (cache->client_table != nullptr)
        Vexo_htable_destroy(cache->client_table, nullptr);
    if (cache->server_table != nullptr)
        Vexo_htable_destroy(cache->server_table, nullptr);
    delete cache;
}

extern "C" int ssl_service_cache_read_flow(struct ssl_service_cache *cache, const struct ssl_chello *chello,
                                           const char *addr_text, const struct vrx_cmsg *cmsg,
                                           struct ssl_service_status *status)
{
    flow_facts f;
    if (cache == nullptr || chello == nullptr || status == nullptr || chello->sni == nullptr ||
        !__split_addr(addr_text, f))
        return 0;
    f.sni = chello->sni;
    __fetch_ja3(cache, cmsg, addr_text, f);
    const char *module = "ssl_service_cache_read";

    std::string ckey = ssl_service_client_key(chello, f.client_addr, f.server_addr, f.has_ja3 ? f.ja3 : nullptr);
    client_entry ce{};
    long client_found = 0;
    Vexo_htable_search_cb(cache->client_table, __key_bytes(ckey), static_cast<unsigned>(ckey.size()),
                          __copy_client_cb, &ce, &client_found);
    status->pinning_state = SSL_PINNING_NONE;
    status->has_protocol_errors = 0;
    status->is_mutual_auth = 0;
    if (client_found == 1) {
        if (ce.pinning_cnt == 0)
            status->pinning_state = SSL_PINNING_NONE;
        else if (ce.pinning_cnt >= cache->fail_as_pinning)
            status->pinning_state = SSL_PINNING_YES;
        else
            status->pinning_state = SSL_PINNING_SUSPECTED;
        status->has_protocol_errors = ce.err_cnt > 0 && ce.err_cnt >= cache->fail_as_proto_err ? 1 : 0;
        status->is_mutual_auth = ce.mutual_auth ? 1 : 0;
    }
    if (__debug(cache))
        Vexo_runtime_log(cache->logger, VEXO_LOG_DEBUG, module,
                         "client table, hash:%s, found:%d, sni:%s, addr:%s, mutual:%d, pinning:%d, err:%d",
                         ckey.c_str(), static_cast<int>(client_found), f.sni, addr_text, status->is_mutual_auth,
                         status->pinning_state, status->has_protocol_errors);

    std::string skey = ssl_service_server_key(f.server_addr, f.server_port, f.sni);
    server_entry se{};
    long server_found = 0;
    Vexo_htable_search_cb(cache->server_table, __key_bytes(skey), static_cast<unsigned>(skey.size()),
                          __copy_server_cb, &se, &server_found);
    status->is_ev = server_found == 1 && se.ev ? 1 : 0;
    status->is_ct = server_found == 1 && se.ct ? 1 : 0;
    if (__debug(cache))
        Vexo_runtime_log(cache->logger, VEXO_LOG_DEBUG, module, "server table, hash:%s, found:%d, sni:%s, addr:%s, ct:%d, ev:%d",
                         skey.c_str(), static_cast<int>(server_found), f.sni, addr_text, status->is_ct, status->is_ev);

    bool ja3_found = false;
    status->ja3_pinning_state = static_cast<int8_t>(__ja3_read(cache, f, addr_text, &ja3_found));
    if (__debug(cache))
        Vexo_runtime_log(cache->logger, VEXO_LOG_DEBUG, module, "app table, hash:%s, found:%d, sni:%s, addr:%s, ja3_pinning_status:%d",
                         f.has_ja3 ? f.ja3 : "null", ja3_found ? 1 : 0, f.sni, addr_text, status->ja3_pinning_state);

    return client_found == 1 || server_found == 1 || ja3_found ? 1 : 0;
}

extern "C" void ssl_service_cache_write_flow(struct ssl_service_cache *cache, const struct ssl_chello *chello,
                                             const char *addr_text, const struct vrx_cmsg *cmsg,
                                             const struct ssl_service_status *status)
{
    flow_facts f;
    if (cache == nullptr || chello == nullptr || status == nullptr || chello->sni == nullptr ||
        !__split_addr(addr_text, f))
        return;
    f.sni = chello->sni;
    const char *module = "ssl_service_cache_write";
    if (status->is_mutual_auth || status->pinning_state != SSL_PINNING_NONE || status->has_protocol_errors) {
        __fetch_ja3(cache, cmsg, addr_text, f);
        std::string ckey = ssl_service_client_key(chello, f.client_addr, f.server_addr, f.has_ja3 ? f.ja3 : nullptr);
        __log_new_verdicts(cache, __write_client(cache, ckey, status), f.sni, addr_text);
        if (__debug(cache))
            Vexo_runtime_log(cache->logger, VEXO_LOG_DEBUG, module,
                             "client table, hash:%s, sni:%s, addr:%s, mutual:%d, pinning:%d, err:%d", ckey.c_str(),
                             f.sni, addr_text, status->is_mutual_auth, status->pinning_state,
                             status->has_protocol_errors);
    }
    if (status->is_ev || status->is_ct) {
        std::string skey = ssl_service_server_key(f.server_addr, f.server_port, f.sni);
        __write_server(cache, skey, status);
        if (__debug(cache))
            Vexo_runtime_log(cache->logger, VEXO_LOG_DEBUG, module, "server table, hash:%s, sni:%s, addr:%s, ct:%d, ev:%d",
                             skey.c_str(), f.sni, addr_text, status->is_ct, status->is_ev);
    }
}

extern "C" int ssl_service_cache_clear(struct ssl_service_cache *cache)
{
    if (cache == nullptr)
        return 0;
    // The table's own free callback lowers the statistics each entry raised.
    int removed = Vexo_htable_del_oldest_manual(cache->client_table, nullptr, INT_MAX);
    Vexo_runtime_log(cache->logger, VEXO_LOG_INFO, "ssl_service_cache_clear",
                     "service cache cleared: %d client entries forgotten, their services are inspected again",
                     removed);
    return removed;
}

extern "C" void ssl_service_cache_stat(struct ssl_service_cache *cache, struct ssl_service_stat *out)
{
    if (cache == nullptr || out == nullptr)
        return;
    auto get = [](const std::atomic<int64_t> &v) { return static_cast<long long>(v.load(std::memory_order_relaxed)); };
    out->ssl_pinning = get(cache->ssl_pinning);
    out->ssl_mauth = get(cache->ssl_mauth);
    out->ssl_failing = get(cache->ssl_failing);
    out->ssl_ev_crt = get(cache->ssl_ev_crt);
    out->ssl_ct_crt = get(cache->ssl_ct_crt);
    out->app_no_pinning = get(cache->app_no_pinning);
    out->trusted_cert_nums = get(cache->trusted_cert_nums);
}

extern "C" void ssl_service_cache_count_app_no_pinning(struct ssl_service_cache *cache)
{
    if (cache != nullptr)
        __stat_add(cache->app_no_pinning, 1);
}

extern "C" void ssl_service_cache_trusted_cert_add(struct ssl_service_cache *cache, long long delta)
{
    if (cache != nullptr)
        __stat_add(cache->trusted_cert_nums, delta);
}

extern "C" void ssl_service_cache_trusted_cert_reset(struct ssl_service_cache *cache)
{
    if (cache != nullptr)
        cache->trusted_cert_nums.store(0, std::memory_order_relaxed);
}
