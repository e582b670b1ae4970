// The service cache with real ClientHellos (made by an OpenSSL client and
// parsed by the engine's parser), its thresholds, time window, statistics and
// expiry, and the JA3 policy table loaded by a real Nork instance from a
// JSON rule file.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_util.h"
#include "nork.h"
#include "ssl_chello.h"
#include "ssl_service_cache.h"
#include "ssl_service_cache_internal.h"
#include "vrx_cmsg.h"
#include "vexo_log.h"
#include "vrx_stream.h"

using vrx_test::read_engine_log;
using vrx_test::test_logger;

namespace {

// Deleter that lets a unique_ptr free a parsed ClientHello through ssl_chello_free; the two
// deleters below do the same for the cache and the control message.
struct ChelloFree {
    void operator()(ssl_chello *c) const { ssl_chello_free(c); }
};
using ChelloPtr = std::unique_ptr<ssl_chello, ChelloFree>;
struct CacheFree {
    void operator()(ssl_service_cache *c) const { ssl_service_cache_destroy(c); }
};
using CachePtr = std::unique_ptr<ssl_service_cache, CacheFree>;
struct CmsgFree {
    void operator()(vrx_cmsg *m) const { vrx_cmsg_destroy(m); }
};
using CmsgPtr = std::unique_ptr<vrx_cmsg, CmsgFree>;

// The ClientHello an OpenSSL client sends, parsed as the engine parses it.
ChelloPtr client_hello(const char *sni, int max_version = TLS1_3_VERSION)
{
    // Builds a client with memory BIOs and no server behind them, so SSL_connect writes the
    // ClientHello into the out BIO and then stops waiting for a reply; those bytes are what the
    // engine would see on the wire.
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx, max_version);
    SSL *ssl = SSL_new(ctx);
    BIO *in = BIO_new(BIO_s_mem()), *out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    if (sni != nullptr)
        SSL_set_tlsext_host_name(ssl, sni);
    // ALPN wire format is a list of length-prefixed names: 2 then "h2", 8 then "http/1.1"; sizeof
    // alpn - 1 drops the NUL the string literal adds, giving 12 bytes.
    static const unsigned char alpn[] = "\x02h2\x08http/1.1";
    SSL_set_alpn_protos(ssl, alpn, sizeof alpn - 1);
    SSL_connect(ssl);
    char *data = nullptr;
    // data points into the out BIO, which SSL_set_bio handed to ssl, so it must be parsed before
    // SSL_free releases the BIOs.
    long n = BIO_get_mem_data(out, &data);
    chello_parse_result res;
    ChelloPtr ch(ssl_chello_parse(reinterpret_cast<unsigned char *>(data), static_cast<size_t>(n), &res));
    // EXPECT rather than ASSERT because gtest's ASSERT cannot be used in a function that returns a
    // value; a parse failure is recorded and the pointer is returned as the parser gave it.
    EXPECT_EQ(CHELLO_OK, res);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return ch;
}

// An empty ja3 leaves the message without the JA3 field, which the tests use for a flow whose
// fingerprint was never sent.
CmsgPtr cmsg_with_ja3(const std::string &ja3)
{
    CmsgPtr m(vrx_cmsg_init());
    if (!ja3.empty())
        vrx_cmsg_set(m.get(), VRX_CMSG_SSL_CLIENT_JA3, ja3.data(), static_cast<uint16_t>(ja3.size()));
    return m;
}

// The 0xff fill makes any field the stat call leaves unwritten read as all ones (-1), so it cannot
// pass as zero by chance.
ssl_service_stat stats(ssl_service_cache *c)
{
    ssl_service_stat s;
    memset(&s, 0xff, sizeof s);
    ssl_service_cache_stat(c, &s);
    return s;
}

// Zero-initialised, so every field not named here, ja3_pinning_state included, starts at 0.
ssl_service_status status_of(int8_t pinning, int8_t ev = 0, int8_t ct = 0, int8_t mauth = 0, int8_t err = 0)
{
    ssl_service_status s = {};
    s.pinning_state = pinning;
    s.is_ev = ev;
    s.is_ct = ct;
    s.is_mutual_auth = mauth;
    s.has_protocol_errors = err;
    return s;
}

// Lowercase hex, high nibble first: the byte 'A' (0x41) becomes "41", so a key of n raw bytes
// compares as 2n characters.
std::string hex(const std::string &bytes)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Four space-separated words, used as client address, client port, server address, server port:
// the tests change the first word for another client and the last for another server port.
constexpr const char *kAddr = "10.1.1.1 40000 192.0.2.80 443";

// A cache without JA3 table, with P = 4, E = 3, W = 30 unless said otherwise.
CachePtr plain_cache(unsigned expire = 60, unsigned P = 4, unsigned E = 3, unsigned W = 30, unsigned slots = 1024)
{
    // A null Nork instance gives a cache without a JA3 policy table; arguments run slots, expire,
    // P, E, W, table name.
    return CachePtr(ssl_service_cache_create_on(nullptr, test_logger(), slots, expire, P, E, W, nullptr));
}

// Bundles the four inputs of read_flow and write_flow so a test can vary the address or control
// message and keep the rest; the pointers are not owned, so the cache and ClientHello must outlive
// the Flow.
struct Flow {
    ssl_service_cache *cache;
    ssl_chello *chello;
    const char *addr = kAddr;
    vrx_cmsg *cmsg = nullptr;

    // Starts from a zeroed status so fields the lookup does not set read 0; found is optional and
    // receives the lookup's return value.
    ssl_service_status read(int *found = nullptr) const
    {
        ssl_service_status s = {};
        int f = ssl_service_cache_read_flow(cache, chello, addr, cmsg, &s);
        if (found != nullptr)
            *found = f;
        return s;
    }
    void write(const ssl_service_status &s) const { ssl_service_cache_write_flow(cache, chello, addr, cmsg, &s); }
};

} // namespace

// Keys come back as hex of colon-joined text; the server key is server address, port and SNI with
// a trailing colon, "null" standing for a missing SNI.
TEST(ServiceCacheKeys, ClientAndServerKeys)
{
    ChelloPtr ch = client_hello("shop.test");
    EXPECT_EQ(hex("192.0.2.80:443:shop.test:"), ssl_service_server_key("192.0.2.80", "443", "shop.test"));
    EXPECT_EQ(hex("192.0.2.80:443:null:"), ssl_service_server_key("192.0.2.80", "443", nullptr));

    std::string ja3 = "0123456789abcdef0123456789abcdef";
    // With a JA3 hash the client key is just client address, hash and SNI; versions, ALPN and the
    // ClientHello lists do not enter it.
    EXPECT_EQ(hex("10.1.1.1:" + ja3 + ":shop.test"), ssl_service_client_key(ch.get(), "10.1.1.1", "192.0.2.80", ja3.c_str()));

    // Without JA3 the key holds both versions as decimal numbers, the SNI and ALPN, then the raw
    // bytes of cipher suites, signature algorithms and supported groups appended with no
    // separator.
    std::string expect = "10.1.1.1:" + std::to_string(ch->min_version.ossl_format) + ":" +
                         std::to_string(ch->max_version.ossl_format) + ":shop.test:" + ch->alpn;
    expect.append(reinterpret_cast<char *>(ch->cipher_suites), ch->cipher_suites_len);
    expect.append(reinterpret_cast<char *>(ch->sign_algos), ch->sign_algos_len);
    expect.append(reinterpret_cast<char *>(ch->supported_groups), ch->supported_groups_len);
    EXPECT_EQ(hex(expect), ssl_service_client_key(ch.get(), "10.1.1.1", "192.0.2.80", nullptr));

    // Without SNI the server address stands in; without ALPN "null".
    ssl_chello bare = *ch;
    // The copy shares the original's pointers; only the fields set here differ, and the lengths
    // set to 0 keep the lists out of the key.
    bare.sni = nullptr;
    bare.alpn = nullptr;
    bare.cipher_suites_len = bare.sign_algos_len = bare.supported_groups_len = 0;
    EXPECT_EQ(hex("10.1.1.1:" + std::to_string(ch->min_version.ossl_format) + ":" +
                  std::to_string(ch->max_version.ossl_format) + ":192.0.2.80:null"),
              ssl_service_client_key(&bare, "10.1.1.1", "192.0.2.80", nullptr));

    // A name near the limit: the lists no longer fit and the key is cut at
    // 2048 bytes.
    std::string long_sni(2040, 'a');
    bare = *ch;
    bare.sni = long_sni.data();
    std::string key = ssl_service_client_key(&bare, "10.1.1.1", "192.0.2.80", nullptr);
    // 4096 hex characters are the 2048 raw bytes the key is cut to.
    EXPECT_EQ(4096u, key.size());
    std::string head = "10.1.1.1:" + std::to_string(ch->min_version.ossl_format) + ":" +
                       std::to_string(ch->max_version.ossl_format) + ":" + long_sni;
    EXPECT_EQ(hex(head.substr(0, 2048)), key);
}

// With P = 4, a confirmed pinning failure still turns into a verdict on its first write and raises
// ssl_pinning to 1; before any write the lookup reports found 0.
TEST(ServiceCache, OneConfirmedPinningFailureCountsAtOnce)
{
    CachePtr cache = plain_cache();
    ChelloPtr ch = client_hello("pin.test");
    Flow flow{cache.get(), ch.get()};
    int found = -1;
    EXPECT_EQ(SSL_PINNING_NONE, flow.read(&found).pinning_state);
    EXPECT_EQ(0, found);

    flow.write(status_of(SSL_PINNING_YES));
    ssl_service_status s = flow.read(&found);
    EXPECT_EQ(1, found);
    EXPECT_EQ(SSL_PINNING_YES, s.pinning_state);
    // -1 is what a lookup reports for the JA3 state when no policy applies; this cache has no
    // policy table at all.
    EXPECT_EQ(-1, s.ja3_pinning_state);
    EXPECT_EQ(0, s.has_protocol_errors);
    EXPECT_EQ(1, stats(cache.get()).ssl_pinning);

    // Another client address, or another server name, is another service.
    Flow other_client{cache.get(), ch.get(), "10.1.1.2 40000 192.0.2.80 443"};
    EXPECT_EQ(SSL_PINNING_NONE, other_client.read(&found).pinning_state);
    EXPECT_EQ(0, found);
    ChelloPtr other_name = client_hello("other.test");
    EXPECT_EQ(SSL_PINNING_NONE, (Flow{cache.get(), other_name.get()}).read().pinning_state);
}

// Trace with P = 4: the first three suspected writes leave the state SUSPECTED and the statistic
// 0, the fourth reaches P and flips both, and the fifth changes neither.
TEST(ServiceCache, SuspectedPinningBecomesPinningAtTheThreshold)
{
    CachePtr cache = plain_cache(60, 4);
    ChelloPtr ch = client_hello("hangup.test");
    Flow flow{cache.get(), ch.get()};
    int expected[] = {SSL_PINNING_SUSPECTED, SSL_PINNING_SUSPECTED, SSL_PINNING_SUSPECTED, SSL_PINNING_YES,
                      SSL_PINNING_YES};
    int expected_stat[] = {0, 0, 0, 1, 1};
    for (int i = 0; i < 5; i++) {
        flow.write(status_of(SSL_PINNING_SUSPECTED));
        EXPECT_EQ(expected[i], flow.read().pinning_state) << "after " << i + 1;
        EXPECT_EQ(expected_stat[i], stats(cache.get()).ssl_pinning) << "after " << i + 1;
    }
    // A confirmed failure on top of a reached threshold counts nothing more.
    flow.write(status_of(SSL_PINNING_YES));
    EXPECT_EQ(1, stats(cache.get()).ssl_pinning);
}

// Trace with E = 2 and W = 1 s: error one counts 1, the sleep of 1150 ms passes W so the next
// error restarts at 1, and the third error, immediate, makes 2 = E and sets the verdict.
TEST(ServiceCache, ProtocolErrorsCountOnlyWithinTheTimeWindow)
{
    // E = 2, W = 1 second.
    CachePtr cache = plain_cache(60, 4, 2, 1);
    ChelloPtr ch = client_hello("flaky.test");
    Flow flow{cache.get(), ch.get()};
    flow.write(status_of(0, 0, 0, 0, 1));
    EXPECT_EQ(0, flow.read().has_protocol_errors);
    std::this_thread::sleep_for(std::chrono::milliseconds(1150));
    flow.write(status_of(0, 0, 0, 0, 1)); // too late: the count starts again
    EXPECT_EQ(0, flow.read().has_protocol_errors);
    EXPECT_EQ(0, stats(cache.get()).ssl_failing);

    flow.write(status_of(0, 0, 0, 0, 1)); // within the window: 2 = E
    EXPECT_EQ(1, flow.read().has_protocol_errors);
    EXPECT_EQ(1, stats(cache.get()).ssl_failing);

    // A verdict reached stays across a quiet period.
    std::this_thread::sleep_for(std::chrono::milliseconds(1150));
    flow.write(status_of(SSL_PINNING_SUSPECTED));
    ssl_service_status s = flow.read();
    EXPECT_EQ(1, s.has_protocol_errors);
    EXPECT_EQ(SSL_PINNING_SUSPECTED, s.pinning_state);
}

// With P = 2 and W = 1 s, the second suspicion arrives 1150 ms later, so the count restarts at 1
// and never reaches 2.
TEST(ServiceCache, SuspectedPinningSpacedOutNeverAccumulates)
{
    CachePtr cache = plain_cache(60, 2, 3, 1);
    ChelloPtr ch = client_hello("slow.test");
    Flow flow{cache.get(), ch.get()};
    flow.write(status_of(SSL_PINNING_SUSPECTED));
    std::this_thread::sleep_for(std::chrono::milliseconds(1150));
    flow.write(status_of(SSL_PINNING_SUSPECTED));
    EXPECT_EQ(SSL_PINNING_SUSPECTED, flow.read().pinning_state);
    EXPECT_EQ(0, stats(cache.get()).ssl_pinning);
}

// Mutual authentication written twice still counts once in ssl_mauth, since the statistic follows
// the flag being set, not the writes.
TEST(ServiceCache, MutualAuthenticationAndServerCertificates)
{
    CachePtr cache = plain_cache();
    ChelloPtr ch = client_hello("bank.test");
    Flow flow{cache.get(), ch.get()};
    flow.write(status_of(0, 0, 0, 1));
    flow.write(status_of(0, 0, 0, 1));
    EXPECT_EQ(1, flow.read().is_mutual_auth);
    EXPECT_EQ(1, stats(cache.get()).ssl_mauth);

    // EV and CT are server certificate facts and are only ever set, never cleared: writing ct=1
    // with ev=0 keeps ev at 1.
    flow.write(status_of(0, 1, 0));
    ssl_service_status s = flow.read();
    EXPECT_EQ(1, s.is_ev);
    EXPECT_EQ(0, s.is_ct);
    flow.write(status_of(0, 0, 1)); // flags are only ever added
    s = flow.read();
    EXPECT_EQ(1, s.is_ev);
    EXPECT_EQ(1, s.is_ct);
    ssl_service_stat st = stats(cache.get());
    EXPECT_EQ(1, st.ssl_ev_crt);
    EXPECT_EQ(1, st.ssl_ct_crt);
    EXPECT_EQ(0, st.ssl_pinning);

    // The server table is per server: any client sees it, another port not.
    Flow other_client{cache.get(), ch.get(), "10.9.9.9 1234 192.0.2.80 443"};
    EXPECT_EQ(1, other_client.read().is_ev);
    Flow other_port{cache.get(), ch.get(), "10.2.2.2 40000 192.0.2.80 8443"};
    int found = -1;
    EXPECT_EQ(0, other_port.read(&found).is_ev);
    EXPECT_EQ(0, found);
}

// The moment a service starts passing through, one info line says which
// and why; further failures of a service already passed through say nothing.
TEST(ServiceCache, NewVerdictIsLoggedOnceWithItsReason)
{
    // E = 2, so three error writes pass the threshold while the pinning and mutual-auth cases
    // decide on the first write; the later writes of each case check that nothing is logged again.
    CachePtr cache = plain_cache(60, 4, 2);
    struct Case {
        const char *sni;
        ssl_service_status status;
        const char *why;
    } cases[] = {
        {"pinned.log.test", status_of(SSL_PINNING_YES), "the client rejected the forged certificate"},
        {"flaky.log.test", status_of(0, 0, 0, 0, 1), "repeated TLS failures"},
        {"mauth.log.test", status_of(0, 0, 0, 1), "the server asks for a client certificate"},
    };
    for (const Case &c : cases) {
        ChelloPtr ch = client_hello(c.sni);
        Flow flow{cache.get(), ch.get()};
        for (int i = 0; i < 3; i++)
            flow.write(c.status);
        // Lines are written in order: once this one shows, every line the
        // writes above made shows too.
        std::string sentinel = std::string("service cache test done: ") + c.sni;
        // The sentinel is written through the same logger as the cache, so waiting for it to
        // appear (up to 5000 ms) means every earlier line is readable too.
        Vexo_runtime_log(test_logger(), VEXO_LOG_INFO, "test", "%s", sentinel.c_str());
        ASSERT_TRUE(vrx_test::wait_for([&] { return read_engine_log().find(sentinel) != std::string::npos; }, 5000));
        // Each SNI is unique to this test, so the search cannot match a line left in the shared
        // log by another test.
        std::string want = std::string("service sni:") + c.sni + " addr:" + kAddr + " passed through from now on: ";
        std::string log = read_engine_log();
        size_t at = log.find(want);
        ASSERT_NE(at, std::string::npos) << want;
        // A second search starting one past the first match must fail, proving the verdict line
        // appears exactly once.
        EXPECT_EQ(log.find(want, at + 1), std::string::npos) << "logged twice: " << want;
        // The reason text must follow the fixed prefix directly; on failure 200 characters from
        // the match are shown.
        EXPECT_EQ(log.compare(at + want.size(), strlen(c.why), c.why), 0) << log.substr(at, 200);
    }
}

// Clearing returns 2 here, one per client service recorded, and removes client verdicts together
// with their pinning and mutual-auth statistics.
TEST(ServiceCache, ClearForgetsClientVerdictsAndTheirStatistics)
{
    CachePtr cache = plain_cache();
    ChelloPtr pinned = client_hello("pinned.clear.test");
    ChelloPtr mauth = client_hello("mauth.clear.test");
    Flow a{cache.get(), pinned.get()}, b{cache.get(), mauth.get()};
    a.write(status_of(SSL_PINNING_YES));
    b.write(status_of(0, 1, 0, 1));
    EXPECT_EQ(2, ssl_service_cache_clear(cache.get()));
    int found = -1;
    EXPECT_EQ(SSL_PINNING_NONE, a.read(&found).pinning_state);
    ssl_service_status s = b.read(&found);
    EXPECT_EQ(0, s.is_mutual_auth);
    // EV is kept under the server key, which clearing leaves alone, so it survives.
    EXPECT_EQ(1, s.is_ev) << "server facts are no verdict and stay";
    EXPECT_EQ(0, stats(cache.get()).ssl_pinning);
    EXPECT_EQ(0, stats(cache.get()).ssl_mauth);
    // A service seen again is judged afresh.
    a.write(status_of(SSL_PINNING_YES));
    EXPECT_EQ(SSL_PINNING_YES, a.read().pinning_state);
    // A null cache clears nothing and reports 0.
    EXPECT_EQ(0, ssl_service_cache_clear(nullptr));
}

// A flow whose ClientHello carries no SNI is neither recorded nor looked up, even with every flag
// set.
TEST(ServiceCache, WithoutSniNothingIsReadOrWritten)
{
    CachePtr cache = plain_cache();
    ChelloPtr with_sni = client_hello("named.test");
    ChelloPtr without = client_hello(nullptr);
    ASSERT_EQ(nullptr, without->sni);
    ssl_service_status all = status_of(SSL_PINNING_YES, 1, 1, 1, 1);
    ssl_service_cache_write_flow(cache.get(), without.get(), kAddr, nullptr, &all);
    ssl_service_stat st = stats(cache.get());
    EXPECT_EQ(0, st.ssl_pinning + st.ssl_ev_crt + st.ssl_ct_crt + st.ssl_mauth + st.ssl_failing);

    ssl_service_cache_write_flow(cache.get(), with_sni.get(), kAddr, nullptr, &all);
    ssl_service_status untouched = {};
    // The status stays all zero, including ja3_pinning_state, which a real lookup would set to -1
    // or a policy value; that shows nothing was written into it.
    EXPECT_EQ(0, ssl_service_cache_read_flow(cache.get(), without.get(), kAddr, nullptr, &untouched));
    EXPECT_EQ(0, untouched.ja3_pinning_state);
    EXPECT_EQ(0, untouched.pinning_state);
    EXPECT_EQ(0, untouched.is_ev);

    // Nor with an address text that lacks its words.
    EXPECT_EQ(0, ssl_service_cache_read_flow(cache.get(), with_sni.get(), "10.1.1.1 40000", nullptr, &untouched));
    EXPECT_EQ(0, ssl_service_cache_read_flow(cache.get(), with_sni.get(), nullptr, nullptr, &untouched));
}

// expire = 1 s, P = 1, E = 1: one write sets every verdict at once, and after 1200 ms the read
// finds no entry and the statistics drop back to 0, showing expiry takes back what the entry
// added.
TEST(ServiceCache, EntriesLeavingLowerTheirStatistics)
{
    {
        // Expiry.
        CachePtr cache = plain_cache(1, 1, 1);
        ChelloPtr ch = client_hello("short.test");
        Flow flow{cache.get(), ch.get()};
        flow.write(status_of(SSL_PINNING_YES, 1, 1, 1, 1));
        ssl_service_stat st = stats(cache.get());
        EXPECT_EQ(1, st.ssl_pinning);
        EXPECT_EQ(1, st.ssl_failing);
        EXPECT_EQ(1, st.ssl_mauth);
        EXPECT_EQ(1, st.ssl_ev_crt);
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        int found = -1;
        flow.read(&found);
        EXPECT_EQ(0, found);
        st = stats(cache.get());
        EXPECT_EQ(0, st.ssl_pinning + st.ssl_failing + st.ssl_mauth + st.ssl_ev_crt + st.ssl_ct_crt);
    }
    {
        // Eviction: one slot holds four entries.
        CachePtr cache = plain_cache(60, 4, 3, 30, 1);
        ChelloPtr ch = client_hello("many.test");
        for (int i = 0; i < 6; i++) {
            std::string addr = "10.0.0." + std::to_string(i) + " 40000 192.0.2.80 443";
            (Flow{cache.get(), ch.get(), addr.c_str()}).write(status_of(SSL_PINNING_YES));
        }
        EXPECT_EQ(4, stats(cache.get()).ssl_pinning);
    }
}

// Workers record the same clients at once: each client is counted once,
// however the inserts race.
TEST(ServiceCache, ConcurrentWritersCountEachClientOnce)
{
    // P = 2 and E = 2: 4 threads × 50 rounds × 16 addresses make every client reach all three
    // client verdicts, whatever the interleaving of the inserts.
    CachePtr cache = plain_cache(60, 2, 2, 30);
    ChelloPtr ch = client_hello("race.test");
    std::vector<std::string> addrs;
    for (int i = 0; i < 16; i++)
        addrs.push_back("10.3.0." + std::to_string(i) + " 40000 192.0.2.80 443");
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; t++) {
        // The lambda captures by reference; cache, ch and addrs stay alive because every worker is
        // joined before the test ends.
        workers.emplace_back([&] {
            for (int round = 0; round < 50; round++)
                for (const std::string &a : addrs)
                    (Flow{cache.get(), ch.get(), a.c_str()}).write(status_of(SSL_PINNING_SUSPECTED, 1, 0, 1, 1));
        });
    }
    for (auto &w : workers)
        w.join();
    ssl_service_stat st = stats(cache.get());
    // One count per client address, 16 in all, however many writes and threads raced on each.
    EXPECT_EQ(16, st.ssl_pinning);
    EXPECT_EQ(16, st.ssl_failing);
    EXPECT_EQ(16, st.ssl_mauth);
    EXPECT_EQ(1, st.ssl_ev_crt);
}

// These counters are kept apart from the entries: app_no_pinning is incremented per call, and
// trusted_cert_add adds its delta, so 1 + 1 - 1 leaves 1 until reset sets 0.
TEST(ServiceCache, CountersKeptForTheTlsManager)
{
    CachePtr cache = plain_cache();
    ssl_service_cache_count_app_no_pinning(cache.get());
    ssl_service_cache_count_app_no_pinning(cache.get());
    ssl_service_cache_trusted_cert_add(cache.get(), 1);
    ssl_service_cache_trusted_cert_add(cache.get(), 1);
    ssl_service_cache_trusted_cert_add(cache.get(), -1);
    ssl_service_stat st = stats(cache.get());
    EXPECT_EQ(2, st.app_no_pinning);
    EXPECT_EQ(1, st.trusted_cert_nums);
    ssl_service_cache_trusted_cert_reset(cache.get());
    EXPECT_EQ(0, stats(cache.get()).trusted_cert_nums);
}

// ---- JA3 policies through Nork ------------------------------------------

namespace {

// Three 32-character hashes and one of 33; the rows in SetUp give them pinning 1, pinning 0,
// pinning 1 but not valid, and a row to be refused.
const std::string kPinHash = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1";
const std::string kNoPinHash = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb2";
const std::string kInvalidHash = "ccccccccccccccccccccccccccccccc3";
const std::string kLongHash = "dddddddddddddddddddddddddddddddd4"; // 33 characters

// Each test gets its own temporary directory holding the table declaration and a JSON rule file, a
// Nork instance reloading that file every 20 ms, and on demand a cache registered on
// PXY_SSL_FINGERPRINT.
class Ja3Table : public testing::Test, protected vrx_test::EngineLogSince {
protected:
    // The table info the instance reads; the shipped one in ShippedJa3Table.
    virtual std::string table_info() const { return "PXY_SSL_FINGERPRINT plugin key=2\nOTHER_TABLE plugin\n"; }

    void SetUp() override
    {
        test_logger();
        mark_log();
        dir_ = std::make_unique<vrx_test::TempDir>();
        dir_->write("table_info.conf", table_info());
        // Tab-separated columns id, hash, pinning state, is_valid, as the log lines below show;
        // rows 5 and 6 are malformed (too few columns, non-numeric id) so the loader must refuse
        // them.
        write_rules({"1\t" + kPinHash + "\t1\t1", "2\t" + kNoPinHash + "\t0\t1", "3\t" + kInvalidHash + "\t1\t0",
                     "4\t" + kLongHash + "\t1\t1", "5\tnot-a-row", "x6\teeee\t1\t1"});
        nork_ = Nork_feather(2, dir_->file("table_info.conf").c_str(), test_logger());
        ASSERT_NE(nullptr, nork_);
        std::string json = dir_->file("rules.json");
        int interval = 20;
        // The length passed counts the terminating NUL, hence size + 1.
        Nork_set_feather_opt(nork_, NORK_OPT_JSON_FILE_PATH, json.c_str(), static_cast<int>(json.size() + 1));
        // The short reload interval lets tests that rewrite the rule file wait only briefly for
        // the change to take effect.
        Nork_set_feather_opt(nork_, NORK_OPT_EFFECT_INTERVAL_MS, &interval, sizeof interval);
        ASSERT_EQ(0, Nork_initiate_feather(nork_));
    }
    void TearDown() override
    {
        // The cache is destroyed first, while the Nork instance it registered on still exists.
        cache_.reset();
        if (nork_ != nullptr)
            Nork_burn_feather(nork_);
    }
    // Wraps the rows as JSON strings under tables.PXY_SSL_FINGERPRINT, escaping each tab as \t; no
    // other character is escaped, so rows must hold no quotes or backslashes.
    void write_rules(const std::vector<std::string> &rows)
    {
        std::string json = "{\"tables\":{\"PXY_SSL_FINGERPRINT\":[";
        for (size_t i = 0; i < rows.size(); i++) {
            std::string r;
            for (char c : rows[i])
                r += c == '\t' ? std::string("\\t") : std::string(1, c);
            // A comma goes before every row except the first.
            json += (i ? ",\"" : "\"") + r + "\"";
        }
        json += "]}}";
        // Written aside and renamed, so that the reloader never reads half a file.
        dir_->write("rules.json.tmp", json);
        std::rename(dir_->file("rules.json.tmp").c_str(), dir_->file("rules.json").c_str());
    }
    // Created lazily so a test can try failing registrations on the same instance before the real
    // cache takes the table; 1024 slots, 60 s expiry, P 4, E 3, W 30.
    ssl_service_cache *cache()
    {
        if (!cache_)
            cache_.reset(ssl_service_cache_create_on(nork_, test_logger(), 1024, 60, 4, 3, 30, "PXY_SSL_FINGERPRINT"));
        return cache_.get();
    }
    // Each call parses a fresh ClientHello and builds a fresh control message, so lookups never
    // share state beyond the cache itself.
    ssl_service_status read_ja3(const std::string &ja3, int *found, const char *sni = "app.test")
    {
        ChelloPtr ch = client_hello(sni);
        CmsgPtr m = cmsg_with_ja3(ja3);
        ssl_service_status s = {};
        *found = ssl_service_cache_read_flow(cache(), ch.get(), kAddr, m.get(), &s);
        return s;
    }

    std::unique_ptr<vrx_test::TempDir> dir_;
    Nork_feather_t nork_ = nullptr;
    CachePtr cache_;
};


} // namespace

TEST_F(Ja3Table, PolicyDecidesTheJa3PinningState)
{
    ASSERT_NE(nullptr, cache());
    struct Case {
        const std::string ja3;
        int state;
        int found;
    } cases[] = {
        {kPinHash, 1, 1},
        {kNoPinHash, 0, 1},
        {kInvalidHash, -1, 1},          // a policy, but not in force
        {"ffffffffffffffffffffffffffffffff", -1, 0}, // no policy
        {kLongHash, -1, 0},             // refused row
        {kLongHash.substr(0, 32), -1, 0}, // and not kept cut either
        {"", -1, 0},                    // DOV sent no fingerprint
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ja3);
        int found = -1;
        EXPECT_EQ(c.state, read_ja3(c.ja3, &found).ja3_pinning_state);
        EXPECT_EQ(c.found, found);
    }
    // Right after loading, the policy holds one reference.
    EXPECT_TRUE(log_has("Add JA3 policy: id:1, ja3_hash:" + kPinHash + ", pinning_state:1, is_valid:1, ref_cnt:1"));
    // Nork holds one reference, the lookup the other.
    EXPECT_TRUE(log_has("Hit JA3 policy: id:1, ja3_hash:" + kPinHash + ", pinning_state:1, is_valid:1, ref_cnt:2, addr:" +
                        kAddr));
    EXPECT_TRUE(log_has("Invalid JA3 policy: 4\t" + kLongHash + "\t1\t1 (hash longer than 32 characters, ignored)"));
    EXPECT_TRUE(log_has("Invalid JA3 policy: 5\tnot-a-row"));
    EXPECT_TRUE(log_has("Invalid JA3 policy: x6\teeee\t1\t1"));
    // No line ever describes row 4 as a policy, so the 33-character row was dropped, not stored
    // cut.
    EXPECT_FALSE(log_has("id:4, ja3_hash:"));
}

TEST_F(Ja3Table, PoliciesFollowTheRuleFileAndAreFreedOnce)
{
    ASSERT_NE(nullptr, cache());
    int found = 0;
    ASSERT_EQ(1, read_ja3(kPinHash, &found).ja3_pinning_state);
    ASSERT_EQ(0, read_ja3(kNoPinHash, &found).ja3_pinning_state);

    // Policy 1 goes, policy 2 turns to pinning.
    write_rules({"2\t" + kNoPinHash + "\t1\t1"});
    // Polls until the reload shows, since Nork applies the new file on its own interval.
    ASSERT_TRUE(vrx_test::wait_for([&] {
        int f = 0;
        return read_ja3(kNoPinHash, &f).ja3_pinning_state == 1;
    }));
    EXPECT_EQ(-1, read_ja3(kPinHash, &found).ja3_pinning_state);
    EXPECT_EQ(0, found);
    ASSERT_TRUE(vrx_test::wait_for([&] {
        return log_has("Del JA3 policy: id:1, ja3_hash:" + kPinHash + ", pinning_state:1, is_valid:1, ref_cnt:0");
    }));
    // The old id 2 is deleted too with ref_cnt 0, as its replacement row is a new policy.
    EXPECT_TRUE(log_has("Del JA3 policy: id:2, ja3_hash:" + kNoPinHash + ", pinning_state:0, is_valid:1, ref_cnt:0"));
    std::string text = log();
    size_t first = text.find("Del JA3 policy: id:1,");
    ASSERT_NE(std::string::npos, first);
    // A second "Del" line for id 1 would mean the policy was freed twice.
    EXPECT_EQ(std::string::npos, text.find("Del JA3 policy: id:1,", first + 1));
}

// With a fingerprint the client key holds the hash, so a verdict written under hash a is not found
// under hash b or without a fingerprint, where the key is built from the ClientHello fields
// instead.
TEST_F(Ja3Table, FingerprintSeparatesApplicationsOfOneClient)
{
    ChelloPtr ch = client_hello("app.test");
    CmsgPtr a = cmsg_with_ja3(kPinHash), b = cmsg_with_ja3(kNoPinHash);
    ssl_service_status pin = status_of(SSL_PINNING_YES);
    ssl_service_cache_write_flow(cache(), ch.get(), kAddr, a.get(), &pin);
    ssl_service_status s = {};
    ssl_service_cache_read_flow(cache(), ch.get(), kAddr, a.get(), &s);
    EXPECT_EQ(SSL_PINNING_YES, s.pinning_state);
    ssl_service_cache_read_flow(cache(), ch.get(), kAddr, b.get(), &s);
    EXPECT_EQ(SSL_PINNING_NONE, s.pinning_state);
    ssl_service_cache_read_flow(cache(), ch.get(), kAddr, nullptr, &s);
    EXPECT_EQ(SSL_PINNING_NONE, s.pinning_state);
}

TEST_F(Ja3Table, OversizedFingerprintInTheControlMessageIsReported)
{
    // A 100-character fingerprint is not used for a lookup: found stays 0, the JA3 state -1, and
    // the fetch failure is logged.
    std::string big(100, 'f');
    int found = -1;
    EXPECT_EQ(-1, read_ja3(big, &found).ja3_pinning_state);
    EXPECT_EQ(0, found);
    EXPECT_TRUE(log_has("failed at fetch ssl client ja3 fingerprint from cmsg: "));
}

TEST_F(Ja3Table, RegistrationFailures)
{
    // An undeclared table makes creation fail and log the table name.
    EXPECT_EQ(nullptr, ssl_service_cache_create_on(nork_, test_logger(), 1024, 60, 4, 3, 30, "NO_SUCH_TABLE"));
    EXPECT_TRUE(log_has("Nork table NO_SUCH_TABLE register failed."));
    ASSERT_NE(nullptr, cache());
    // The table's callbacks are taken: a second cache on the same instance fails.
    EXPECT_EQ(nullptr, ssl_service_cache_create_on(nork_, test_logger(), 1024, 60, 4, 3, 30, "PXY_SSL_FINGERPRINT"));
    EXPECT_TRUE(log_has("failed at Nork_plugin_EX_register(PXY_SSL_FINGERPRINT), table_id = 0, ret = -17"));
    // OTHER_TABLE is declared in table_info, yet creating a cache on it with 0 slots returns null
    // as well.
    EXPECT_EQ(nullptr, ssl_service_cache_create_on(nork_, test_logger(), 0, 60, 4, 3, 30, "OTHER_TABLE"));
}

// The declaration the engine ships makes is_valid the rule engine's own
// validity column: a row with is_valid 0 never becomes a policy.
class ShippedJa3Table : public Ja3Table {
protected:
    // Read relative to the working directory; an unreadable file yields an empty string, which the
    // first assertion of the test below catches.
    std::string table_info() const override
    {
        std::ifstream in("../resource/nork/table_info.conf");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

// Unlike the hand-written declaration, row 3 (is_valid 0) is not found at all here: found is 0,
// not 1.
TEST_F(ShippedJa3Table, PolicyDecidesTheJa3PinningState)
{
    ASSERT_NE(std::string::npos, table_info().find("PXY_SSL_FINGERPRINT"));
    ASSERT_NE(nullptr, cache());
    int found = -1;
    EXPECT_EQ(1, read_ja3(kPinHash, &found).ja3_pinning_state);
    EXPECT_EQ(1, found);
    EXPECT_EQ(0, read_ja3(kNoPinHash, &found).ja3_pinning_state);
    EXPECT_EQ(-1, read_ja3(kInvalidHash, &found).ja3_pinning_state);
    EXPECT_EQ(0, found);
    EXPECT_EQ(-1, read_ja3(kLongHash, &found).ja3_pinning_state);
    EXPECT_TRUE(log_has("(hash longer than 32 characters, ignored)"));
}

// ---- the engine's entry points -------------------------------------------

TEST(ServiceCacheEngine, WithoutTheSharedRuleInstanceCreationFails)
{
    test_logger();
    // This entry point takes no Nork instance of its own, and with none set up in this test it
    // returns null.
    EXPECT_EQ(nullptr, ssl_service_cache_create(1024, 60, 4, 3, 30, "PXY_SSL_FINGERPRINT"));
}

TEST(ServiceCacheEngine, StreamGivesAddressAndControlMessage)
{
    struct vrx_proxy *proxy = vrx_test::make_engine(1);
    ASSERT_NE(nullptr, proxy);
    struct vrx_thread_ctx *ctx = vrx_proxy_thread_ctx_acquire(proxy);
    struct vrx_stream *stream = vrx_stream_create(proxy, ctx);
    ASSERT_NE(nullptr, stream);
    // Same four-word address format as kAddr, carried on the stream.
    stream->addr_str = strdup("10.7.7.7 5555 192.0.2.99 443");
    // release hands the message to the stream, so the unique_ptr no longer frees it.
    vrx_stream_cmsg_setup(stream, cmsg_with_ja3(kPinHash).release());

    CachePtr cache = plain_cache();
    ChelloPtr ch = client_hello("stream.test");
    ssl_service_status pin = status_of(SSL_PINNING_YES, 1);
    // The stream entry points take address and control message from the stream, reaching the same
    // key as read_flow with those values.
    ssl_service_cache_write(cache.get(), ch.get(), stream, &pin);
    ssl_service_status s = {};
    EXPECT_EQ(1, ssl_service_cache_read(cache.get(), ch.get(), stream, &s));
    EXPECT_EQ(SSL_PINNING_YES, s.pinning_state);
    EXPECT_EQ(1, s.is_ev);

    // The same facts given directly reach the same entries.
    CmsgPtr m = cmsg_with_ja3(kPinHash);
    ssl_service_status direct = {};
    ssl_service_cache_read_flow(cache.get(), ch.get(), "10.7.7.7 5555 192.0.2.99 443", m.get(), &direct);
    EXPECT_EQ(SSL_PINNING_YES, direct.pinning_state);
    // Without the control message the client key falls back to the ClientHello fields, a different
    // entry, so nothing is found there.
    ssl_service_cache_read_flow(cache.get(), ch.get(), "10.7.7.7 5555 192.0.2.99 443", nullptr, &direct);
    EXPECT_EQ(SSL_PINNING_NONE, direct.pinning_state);

    // The stream is destroyed before the thread context it was created with is released.
    vrx_stream_destory(stream);
    vrx_proxy_thread_ctx_release(ctx);
}
