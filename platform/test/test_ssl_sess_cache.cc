// Session caches with sessions from real handshakes: the upstream cache keyed
// by server and SNI with its version window, the downstream cache plugged
// into a TLS server as its session-ID store, and expiry through the table.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <vector>
#include <thread>

#include "ssl_sess_cache.h"
#include "tls_pair_util.h"

using namespace tls_test;

namespace {

// Deleter for CachePtr, so each test's cache is destroyed even when an ASSERT leaves the test
// early.
struct CacheFree {
    void operator()(sess_cache *c) const { ssl_sess_cache_destroy(c); }
};
using CachePtr = std::unique_ptr<sess_cache, CacheFree>;

// Builds an IPv4 address in network byte order; the value-initialised struct leaves sin_zero all
// zero.
struct sockaddr_in v4(const char *ip, uint16_t port)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// Casts the address to the generic form that the cache's C functions take.
const struct sockaddr *sa(const struct sockaddr_in &a) { return reinterpret_cast<const struct sockaddr *>(&a); }

// Fields start at -1, so a field that ssl_sess_cache_stat does not write fails a comparison
// against 0 or a count instead of passing by chance.
struct Stat {
    long long entries = -1, queries = -1, hits = -1;
};

Stat stat_of(sess_cache *c)
{
    Stat s;
    ssl_sess_cache_stat(c, &s.entries, &s.queries, &s.hits);
    return s;
}

// A fresh resumable client session from a full TLS 1.2 handshake.
SessionPtr fresh_session(int version = TLS1_2_VERSION)
{
    // Both contexts are pinned to one version, so the handshake negotiates exactly that version.
    CtxPtr server = make_server_ctx(version, version);
    CtxPtr client = make_client_ctx(version, version);
    // Passing no session forces a full handshake, which yields a new session and master key.
    Result r = connect_once(client.get(), server.get(), "tls.test", nullptr);
    // EXPECT rather than ASSERT because the function returns a value; if the handshake fails,
    // whatever client_session holds is returned and the caller's later checks fail.
    EXPECT_TRUE(r.ok);
    return std::move(r.client_session);
}

} // namespace

TEST(UpstreamSessionCache, ResumesAHandshakeWithTheStoredSession)
{
    // A new cache is made for each version, so the counts checked at the end cover only that
    // version's calls.
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        CachePtr cache(ssl_sess_cache_create(64, 60, CONN_DIR_UPSTREAM));
        ASSERT_TRUE(cache);
        CtxPtr server = make_server_ctx(version, version);
        CtxPtr client = make_client_ctx(version, version);
        auto addr = v4("192.0.2.10", 443);

        Result first = connect_once(client.get(), server.get(), "tls.test", nullptr);
        ASSERT_TRUE(first.ok);
        // The session is stored under the version the first handshake actually negotiated.
        ASSERT_EQ(0, up_session_set(cache.get(), sa(addr), sizeof addr, "tls.test", first.version,
                                    first.client_session.get()));

        // The window is min = max = version; the returned session belongs to the caller and is
        // freed by SessionPtr.
        SessionPtr offered(up_session_get(cache.get(), sa(addr), sizeof addr, "tls.test", version, version));
        ASSERT_TRUE(offered);
        Result second = connect_once(client.get(), server.get(), "tls.test", offered.get());
        ASSERT_TRUE(second.ok);
        // reused shows that the stored session was usable for a real resumption, not just
        // returned.
        EXPECT_TRUE(second.reused);

        // Another port, another name: other servers.
        auto other_port = v4("192.0.2.10", 8443);
        // The key takes in the port and the SNI, and a null SNI does not match "tls.test"; each of
        // these three lookups misses.
        EXPECT_EQ(nullptr, up_session_get(cache.get(), sa(other_port), sizeof other_port, "tls.test", version, version));
        EXPECT_EQ(nullptr, up_session_get(cache.get(), sa(addr), sizeof addr, "other.test", version, version));
        EXPECT_EQ(nullptr, up_session_get(cache.get(), sa(addr), sizeof addr, nullptr, version, version));
        // One set and four gets: one entry, four queries, and one hit (the lookup before the
        // second connection); a set does not count as a query.
        Stat s = stat_of(cache.get());
        EXPECT_EQ(1, s.entries);
        EXPECT_EQ(4, s.queries);
        EXPECT_EQ(1, s.hits);
    }
}

TEST(UpstreamSessionCache, SecondSessionForTheSameServerReplacesTheFirst)
{
    CachePtr cache(ssl_sess_cache_create(64, 60, CONN_DIR_UPSTREAM));
    // Two separate full handshakes give different master keys, so the test can tell which session
    // the cache returns.
    SessionPtr a = fresh_session(), b = fresh_session();
    ASSERT_NE(master_key(a.get()), master_key(b.get()));
    // An IPv6 address exercises the IPv6 form of the key.
    struct sockaddr_in6 addr = {};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(443);
    inet_pton(AF_INET6, "2001:db8::1", &addr.sin6_addr);
    auto *p = reinterpret_cast<const struct sockaddr *>(&addr);

    ASSERT_EQ(0, up_session_set(cache.get(), p, sizeof addr, "tls.test", TLS1_2_VERSION, a.get()));
    // Same address, port and SNI, so b replaces a and the entry count stays at one.
    ASSERT_EQ(0, up_session_set(cache.get(), p, sizeof addr, "tls.test", TLS1_2_VERSION, b.get()));
    EXPECT_EQ(1, stat_of(cache.get()).entries);
    // A window of TLS 1.0 to 1.3 contains the stored TLS 1.2.
    SessionPtr got(up_session_get(cache.get(), p, sizeof addr, "tls.test", TLS1_VERSION, TLS1_3_VERSION));
    ASSERT_TRUE(got);
    EXPECT_EQ(master_key(b.get()), master_key(got.get()));

    // Looked up again: the same session, copied afresh.
    SessionPtr again(up_session_get(cache.get(), p, sizeof addr, "tls.test", TLS1_VERSION, TLS1_3_VERSION));
    ASSERT_TRUE(again);
    EXPECT_EQ(master_key(b.get()), master_key(again.get()));

    // The replacement also carries the new version, and the parsed copy of
    // the old session goes with the old bytes.
    ASSERT_EQ(0, up_session_set(cache.get(), p, sizeof addr, "tls.test", TLS1_1_VERSION, a.get()));
    EXPECT_EQ(nullptr, up_session_get(cache.get(), p, sizeof addr, "tls.test", TLS1_2_VERSION, TLS1_3_VERSION));
    // Looking up twice checks that a repeat lookup still returns a and never a leftover copy of b.
    for (int i = 0; i < 2; i++) {
        SessionPtr now(up_session_get(cache.get(), p, sizeof addr, "tls.test", TLS1_VERSION, TLS1_3_VERSION));
        ASSERT_TRUE(now);
        EXPECT_EQ(master_key(a.get()), master_key(now.get()));
    }
}

// The session is stored at TLS 1.2, and a lookup hits only when min <= 1.2 <= max. {1.3,1.3}
// misses because 1.2 < min, {1.0,1.1} misses because max < 1.2, and both the reversed {1.3,1.2}
// and {0,-1} miss.
TEST(UpstreamSessionCache, VersionWindow)
{
    CachePtr cache(ssl_sess_cache_create(64, 60, CONN_DIR_UPSTREAM));
    SessionPtr s = fresh_session(TLS1_2_VERSION);
    auto addr = v4("198.51.100.7", 443);
    ASSERT_EQ(0, up_session_set(cache.get(), sa(addr), sizeof addr, "tls.test", TLS1_2_VERSION, s.get()));
    struct Case {
        int min, max;
        bool hit;
    } cases[] = {
        {TLS1_3_VERSION, TLS1_3_VERSION, false}, {TLS1_VERSION, TLS1_1_VERSION, false},
        {TLS1_2_VERSION, TLS1_2_VERSION, true},  {TLS1_VERSION, TLS1_3_VERSION, true},
        {TLS1_3_VERSION, TLS1_2_VERSION, false}, {0, -1, false},
    };
    // Running totals are checked after every case: each get adds one query, and only hits add to
    // hits.
    long long hits = 0, n = 0;
    for (const Case &c : cases) {
        // Version constants print in hex, which makes the failing window readable.
        SCOPED_TRACE(testing::Message() << std::hex << c.min << "-" << c.max);
        SessionPtr got(up_session_get(cache.get(), sa(addr), sizeof addr, "tls.test", c.min, c.max));
        EXPECT_EQ(c.hit, got != nullptr);
        hits += c.hit;
        n++;
        Stat st = stat_of(cache.get());
        EXPECT_EQ(n, st.queries);
        EXPECT_EQ(hits, st.hits);
    }
}

TEST(UpstreamSessionCache, RefusesWhatCannotBeResumedAndOddAddresses)
{
    CachePtr cache(ssl_sess_cache_create(64, 60, CONN_DIR_UPSTREAM));
    // A bare SSL_SESSION_new session has nothing to resume; like a null session it is refused with
    // -22 and adds no entry.
    SessionPtr empty(SSL_SESSION_new());
    auto addr = v4("192.0.2.1", 443);
    EXPECT_EQ(-22, up_session_set(cache.get(), sa(addr), sizeof addr, "tls.test", TLS1_2_VERSION, empty.get()));
    EXPECT_EQ(-22, up_session_set(cache.get(), sa(addr), sizeof addr, "tls.test", TLS1_2_VERSION, nullptr));
    EXPECT_EQ(0, stat_of(cache.get()).entries);

    // A family that is neither IPv4 nor IPv6, or a truncated address, keys
    // as "(null)": one entry for all of them, never a read past the address.
    SessionPtr s = fresh_session();
    // A family that is neither IPv4 nor IPv6.
    struct sockaddr un = {};
    un.sa_family = AF_UNIX;
    EXPECT_EQ(0, up_session_set(cache.get(), &un, sizeof un, "tls.test", TLS1_2_VERSION, s.get()));
    // An IPv4 address with a length of only 4 bytes is truncated, so it keys the same as the
    // AF_UNIX one; two sets leave one entry.
    EXPECT_EQ(0, up_session_set(cache.get(), sa(addr), 4, "tls.test", TLS1_2_VERSION, s.get()));
    EXPECT_EQ(1, stat_of(cache.get()).entries);
    // A null address of length 0 reaches that same shared entry.
    SessionPtr got(up_session_get(cache.get(), nullptr, 0, "tls.test", TLS1_2_VERSION, TLS1_2_VERSION));
    EXPECT_TRUE(got);
}

namespace {

// The downstream cache as a TLS server's external session store, the way
// the client-side leg installs it.
int __new_cb(SSL *ssl, SSL_SESSION *sess)
{
    // The cache comes from the server context's app data. Returning 0 leaves OpenSSL's reference
    // with OpenSSL, so down_session_set must keep what it needs itself.
    down_session_set(static_cast<sess_cache *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))), sess);
    return 0;
}

SSL_SESSION *__get_cb(SSL *ssl, const unsigned char *id, int len, int *copy)
{
    *copy = 0;
    return down_session_get(static_cast<sess_cache *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))), id, len);
}

void __remove_cb(SSL_CTX *ctx, SSL_SESSION *sess)
{
    // Called when OpenSSL drops a session from the server, so the external store forgets it too.
    down_session_del(static_cast<sess_cache *>(SSL_CTX_get_app_data(ctx)), sess);
}

CtxPtr server_with_cache(int version, sess_cache *cache)
{
    CtxPtr ctx = make_server_ctx(version, version);
    // Without tickets, TLS 1.2 resumes by session ID and TLS 1.3 uses stateful tickets; both go
    // through the callbacks below.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    // NO_INTERNAL keeps OpenSSL's own cache empty, so every resumption has to come through
    // __get_cb.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
    // Set before any handshake, since each callback reads the cache from here.
    SSL_CTX_set_app_data(ctx.get(), cache);
    SSL_CTX_sess_set_new_cb(ctx.get(), __new_cb);
    SSL_CTX_sess_set_get_cb(ctx.get(), __get_cb);
    SSL_CTX_sess_set_remove_cb(ctx.get(), __remove_cb);
    return ctx;
}

} // namespace

TEST(DownstreamSessionCache, ServesTheServersSessionIds)
{
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        CachePtr cache(ssl_sess_cache_create(64, 60, CONN_DIR_DOWNSTREAM));
        CtxPtr server = server_with_cache(version, cache.get());
        CtxPtr client = make_client_ctx(version, version);

        Result first = connect_once(client.get(), server.get(), "tls.test", nullptr);
        ASSERT_TRUE(first.ok);
        EXPECT_FALSE(first.reused);
        // At least one, because a single handshake may store more than one session.
        EXPECT_GE(stat_of(cache.get()).entries, 1);

        Result second = connect_once(client.get(), server.get(), "tls.test", first.client_session.get());
        ASSERT_TRUE(second.ok);
        EXPECT_TRUE(second.reused);
        // The resumption is served by a lookup in this cache, so the hit count rises.
        EXPECT_GE(stat_of(cache.get()).hits, 1);
    }
}

TEST(DownstreamSessionCache, SetGetDeleteById)
{
    CachePtr cache(ssl_sess_cache_create(64, 60, CONN_DIR_DOWNSTREAM));
    SessionPtr s = fresh_session();
    unsigned int id_len = 0;
    // The session ID is the downstream key.
    const unsigned char *id = SSL_SESSION_get_id(s.get(), &id_len);
    ASSERT_GT(id_len, 0u);
    // Lookups need the exact ID: shorter, zero-length and longer-than-maximum lengths all miss.
    ASSERT_EQ(0, down_session_set(cache.get(), s.get()));
    SessionPtr got(down_session_get(cache.get(), id, static_cast<int>(id_len)));
    ASSERT_TRUE(got);
    EXPECT_EQ(master_key(s.get()), master_key(got.get()));
    EXPECT_EQ(nullptr, down_session_get(cache.get(), id, static_cast<int>(id_len) - 1));
    EXPECT_EQ(nullptr, down_session_get(cache.get(), id, 0));
    EXPECT_EQ(nullptr, down_session_get(cache.get(), id, SSL_MAX_SSL_SESSION_ID_LENGTH + 1));

    // Deleting removes the entry, so a lookup by the full ID then misses.
    down_session_del(cache.get(), s.get());
    EXPECT_EQ(0, stat_of(cache.get()).entries);
    EXPECT_EQ(nullptr, down_session_get(cache.get(), id, static_cast<int>(id_len)));
    down_session_del(cache.get(), s.get()); // already gone: counted, harmless

    SessionPtr no_id(SSL_SESSION_new());
    // A session with no ID cannot be keyed and is refused with -22.
    EXPECT_EQ(-22, down_session_set(cache.get(), no_id.get()));
    Stat st = stat_of(cache.get());
    // Across all the calls above, only the first lookup hits; the totals are five queries and one
    // hit.
    EXPECT_EQ(5, st.queries);
    EXPECT_EQ(1, st.hits);
}

// The table asks the cache before an entry whose lifetime passed goes: a
// session still valid stays, one that timed out leaves.
TEST(SessionCacheExpiry, TableKeepsValidSessionsAndDropsTimedOutOnes)
{
    // The second argument is 1 here; each session also carries its own timeout, 1 s and 3600 s.
    CachePtr cache(ssl_sess_cache_create(64, 1, CONN_DIR_UPSTREAM));
    SessionPtr short_lived = fresh_session(), long_lived = fresh_session();
    SSL_SESSION_set_timeout(short_lived.get(), 1);
    SSL_SESSION_set_timeout(long_lived.get(), 3600);
    auto a = v4("192.0.2.1", 443), b = v4("192.0.2.2", 443);
    ASSERT_EQ(0, up_session_set(cache.get(), sa(a), sizeof a, "tls.test", TLS1_2_VERSION, short_lived.get()));
    ASSERT_EQ(0, up_session_set(cache.get(), sa(b), sizeof b, "tls.test", TLS1_2_VERSION, long_lived.get()));
    // 2.2 s is past both the 1 s session timeout and the cache's 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));

    // The timed-out entry misses and is removed, leaving one entry.
    EXPECT_EQ(nullptr, up_session_get(cache.get(), sa(a), sizeof a, "tls.test", 0, TLS1_3_VERSION));
    EXPECT_EQ(1, stat_of(cache.get()).entries);
    SessionPtr kept(up_session_get(cache.get(), sa(b), sizeof b, "tls.test", 0, TLS1_3_VERSION));
    ASSERT_TRUE(kept);
    EXPECT_EQ(master_key(long_lived.get()), master_key(kept.get()));
    // Still one entry after the hit, so a successful lookup keeps the valid session.
    EXPECT_EQ(1, stat_of(cache.get()).entries);
}

TEST(SessionCacheExpiry, FullTableDropsItsOldestEvenWhenValid)
{
    // One slot: at most four sessions.
    CachePtr cache(ssl_sess_cache_create(1, 60, CONN_DIR_UPSTREAM));
    // The same session is stored under six ports, giving six distinct keys.
    SessionPtr s = fresh_session();
    for (int i = 0; i < 6; i++) {
        auto a = v4("192.0.2.1", static_cast<uint16_t>(1000 + i));
        ASSERT_EQ(0, up_session_set(cache.get(), sa(a), sizeof a, "tls.test", TLS1_2_VERSION, s.get()));
    }
    // Six inserts into four places leave four entries.
    EXPECT_EQ(4, stat_of(cache.get()).entries);
    for (int i = 0; i < 6; i++) {
        auto a = v4("192.0.2.1", static_cast<uint16_t>(1000 + i));
        SessionPtr got(up_session_get(cache.get(), sa(a), sizeof a, "tls.test", 0, TLS1_3_VERSION));
        // Ports 1000 and 1001, the first two stored, are gone; the last four remain.
        EXPECT_EQ(i >= 2, got != nullptr) << i;
    }
}

// Workers store and look up the same servers at once: every session handed
// out is whole and one of those stored (run under the sanitizers too).
TEST(SessionCache, ConcurrentStoresAndLookups)
{
    CachePtr cache(ssl_sess_cache_create(4, 60, CONN_DIR_UPSTREAM)); // 16 entries: evictions too
    SessionPtr sessions[] = {fresh_session(), fresh_session(), fresh_session()};
    std::set<std::string> keys;
    for (auto &s : sessions)
        keys.insert(master_key(s.get()));
    std::atomic<int> bad{0}, hits{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; t++) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 3000; i++) {
                // Ports 1 to 24 give more servers than the 16 entries, so stores keep evicting
                // while lookups run.
                auto a = v4("192.0.2.1", static_cast<uint16_t>(1 + (i / 3 + t) % 24));
                // One iteration in three stores, cycling through the three sessions; the others
                // look up.
                if ((i + t) % 3 == 0) {
                    up_session_set(cache.get(), sa(a), sizeof a, "tls.test", TLS1_2_VERSION,
                                   sessions[(i / 3) % 3].get());
                } else {
                    SessionPtr got(up_session_get(cache.get(), sa(a), sizeof a, "tls.test", 0, TLS1_3_VERSION));
                    if (got) {
                        hits++;
                        // A whole session has one of the three known master keys and still carries
                        // its peer certificate.
                        if (keys.count(master_key(got.get())) == 0 || SSL_SESSION_get0_peer(got.get()) == nullptr)
                            bad++;
                    }
                }
            }
        });
    }
    for (auto &w : workers)
        w.join();
    EXPECT_EQ(0, bad.load());
    EXPECT_GT(hits.load(), 0);
    Stat st = stat_of(cache.get());
    // The bound allows four entries above the sixteen.
    EXPECT_LE(st.entries, 16 + 4);
    // Only the workers call up_session_get, so every hit they count matches the cache's own hit
    // count exactly.
    EXPECT_EQ(hits.load(), st.hits);
}

TEST(SessionCache, RefusesImpossibleSizes)
{
    // A size of zero and a size of 2^30 both make creation fail with null.
    EXPECT_EQ(nullptr, ssl_sess_cache_create(0, 60, CONN_DIR_UPSTREAM));
    EXPECT_EQ(nullptr, ssl_sess_cache_create(1u << 30, 60, CONN_DIR_UPSTREAM));
}
