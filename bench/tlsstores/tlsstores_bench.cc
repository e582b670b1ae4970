// Throughput of the stores every TLS handshake of the engine goes through:
// the two session caches, the service cache (with JA3 policies from a real
// rule instance) and the ticket-key box, each filled with a million entries
// and read from several threads at once; and verification of a real
// three-certificate chain. Prints one "RESULT <name> <per second>" line per
// figure for run.sh, which compares them with the handshake rate of a core.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nork.h"
#include "ssl_chello.h"
#include "ssl_service_cache.h"
#include "ssl_sess_cache.h"
#include "ssl_sess_ticket.h"
#include "tls_pair_util.h"
#include "vexo_log.h"
#include "vrx_cmsg.h"

namespace {

using Clock = std::chrono::steady_clock;

// Defaults that main can override with --entries, --threads and --seconds. main rejects entries
// below 2, so entries / 2, used as a cache size argument, is at least 1, and pick() never takes a
// modulo by zero.
struct Options {
    unsigned entries = 1000000;
    unsigned threads = 4;
    double seconds = 3.0;
};

// Runs op(thread index, iteration) on `threads` threads for `seconds` and
// returns the total operations per second.
double run_threads(unsigned threads, double seconds, const std::function<void(unsigned, uint64_t)> &op)
{
    std::atomic<bool> stop{false};
    std::atomic<unsigned> ready{0};
    std::vector<uint64_t> counts(threads, 0);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; t++) {
        // Each worker captures its own index t by value and shares everything else by reference.
        pool.emplace_back([&, t] {
            // Together with the wait at 380, this spin barrier makes all workers and the main
            // thread start together, so the clock starts only once every worker is running.
            ready.fetch_add(1);
            while (ready.load() < threads) {
            }
            uint64_t n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                // stop is checked only once every 64 operations, which keeps the atomic load off
                // the hot path. A worker may finish up to 63 more operations after stop is set,
                // and those are counted too.
                for (int i = 0; i < 64; i++)
                    op(t, n++);
            }
            // Each worker writes only its own slot, and main reads the slots only after join, so
            // no atomics are needed here.
            counts[t] = n;
        });
    }
    while (ready.load() < threads) {
    }
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    for (auto &th : pool)
        th.join();
    // Elapsed time is taken after join, so it includes each worker's last batch. For example,
    // 30,000,000 operations over 3.0 s report 10,000,000/s.
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    uint64_t total = 0;
    for (uint64_t c : counts)
        total += c;
    return static_cast<double>(total) / elapsed;
}

// Prints a readable line and a "RESULT name rate" line, which is the form run.sh reads. The flush
// makes each figure appear at once even when stdout is a pipe.
void report(const char *name, double per_second, unsigned threads)
{
    printf("%-34s %14.0f /s  (%u thread%s)\n", name, per_second, threads, threads == 1 ? "" : "s");
    printf("RESULT %s %.0f\n", name, per_second);
    fflush(stdout);
}

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Key number i as a distinct IPv4 server address.
struct sockaddr_in server_of(uint64_t i)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(443);
    a.sin_addr.s_addr = htonl(0x0a000000u + static_cast<uint32_t>(i));
    return a;
}

// Uniform picks without a shared generator.
uint64_t pick(unsigned thread, uint64_t n, unsigned entries)
{
    // Mixes the iteration number and the thread index into a hash. Each thread gets its own
    // deterministic sequence, and no generator state is shared. The final modulo maps the hash
    // into [0, entries).
    uint64_t x = (n + 1) * 0x9E3779B97F4A7C15ull + thread * 0xD1B54A32D192ED03ull;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return x % entries;
}

void bench_upstream(const Options &o, SSL_SESSION *session)
{
    sess_cache *cache = ssl_sess_cache_create(o.entries / 2, 3600, CONN_DIR_UPSTREAM);
    auto t0 = Clock::now();
    for (unsigned i = 0; i < o.entries; i++) {
        auto a = server_of(i);
        // The same session is stored under a different address each time. Only this
        // single-threaded fill is timed for the set rate.
        up_session_set(cache, reinterpret_cast<sockaddr *>(&a), sizeof a, "bench.test", TLS1_2_VERSION, session);
    }
    report("upstream_session_set", o.entries / seconds_since(t0), 1);
    auto get = [&](uint64_t k) {
        auto a = server_of(k);
        // The lookup asks for versions from 1.0 to 1.3, a range that contains the 1.2 the entries
        // were stored with.
        SSL_SESSION *s = up_session_get(cache, reinterpret_cast<sockaddr *>(&a), sizeof a, "bench.test",
                                        TLS1_VERSION, TLS1_3_VERSION);
        // A miss aborts the run, so the measured rate counts only successful lookups. Each
        // returned session is freed after use.
        if (s == nullptr)
            abort();
        SSL_SESSION_free(s);
    };
    double rate = run_threads(o.threads, o.seconds, [&](unsigned t, uint64_t n) { get(pick(t, n, o.entries)); });
    report("upstream_session_get", rate, o.threads);
    long long entries = 0;
    // Prints how many of the written entries the cache reports holding.
    ssl_sess_cache_stat(cache, &entries, nullptr, nullptr);
    printf("  upstream cache entries: %lld\n", entries);
    ssl_sess_cache_destroy(cache);
}

void bench_downstream(const Options &o, SSL_SESSION *session)
{
    sess_cache *cache = ssl_sess_cache_create(o.entries / 2, 3600, CONN_DIR_DOWNSTREAM);
    // Works on a duplicate so that re-setting its id below leaves the caller's server session
    // unchanged.
    SSL_SESSION *copy = SSL_SESSION_dup(session);
    auto id_of = [](uint64_t i, unsigned char id[32]) {
        // The id is 32 bytes of 0x5a with i in host byte order over the first 8 bytes, so every i
        // below 2^64 gives a distinct id.
        memset(id, 0x5a, 32);
        memcpy(id, &i, sizeof i);
    };
    auto t0 = Clock::now();
    for (unsigned i = 0; i < o.entries; i++) {
        unsigned char id[32];
        id_of(i, id);
        SSL_SESSION_set1_id(copy, id, sizeof id);
        down_session_set(cache, copy);
    }
    report("downstream_session_set", o.entries / seconds_since(t0), 1);
    // The duplicate is freed right after the fill; the timed lookups below still must find every
    // id or they abort.
    SSL_SESSION_free(copy);
    auto get = [&](uint64_t k) {
        unsigned char id[32];
        id_of(k, id);
        SSL_SESSION *s = down_session_get(cache, id, sizeof id);
        if (s == nullptr)
            abort();
        SSL_SESSION_free(s);
    };
    double rate = run_threads(o.threads, o.seconds, [&](unsigned t, uint64_t n) { get(pick(t, n, o.entries)); });
    report("downstream_session_get", rate, o.threads);
    ssl_sess_cache_destroy(cache);
}

struct ChelloFree {
    // Deleter that lets unique_ptr release a parsed ClientHello through ssl_chello_free.
    void operator()(ssl_chello *c) const { ssl_chello_free(c); }
};

std::unique_ptr<ssl_chello, ChelloFree> browser_hello()
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = SSL_new(ctx);
    BIO *in = BIO_new(BIO_s_mem()), *out = BIO_new(BIO_s_mem());
    // SSL_set_bio hands both memory BIOs to ssl, and SSL_free at 499 releases them. That is why
    // parsing happens before the free, since data points into out's buffer.
    SSL_set_bio(ssl, in, out);
    SSL_set_tlsext_host_name(ssl, "bench.test");
    // ALPN in wire form: each protocol name is preceded by its length. sizeof - 1 drops the
    // string's closing NUL.
    static const unsigned char alpn[] = "\x02h2\x08http/1.1";
    SSL_set_alpn_protos(ssl, alpn, sizeof alpn - 1);
    // With no server, the connect cannot complete; its result is ignored. It still leaves the
    // ClientHello bytes in out.
    SSL_connect(ssl);
    char *data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    std::unique_ptr<ssl_chello, ChelloFree> ch(
        ssl_chello_parse(reinterpret_cast<unsigned char *>(data), static_cast<size_t>(n), nullptr));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return ch;
}

std::string client_addr(uint64_t i)
{
    char text[64];
    snprintf(text, sizeof text, "10.%u.%u.%u 40000 192.0.2.80 443", static_cast<unsigned>((i >> 16) & 255),
             static_cast<unsigned>((i >> 8) & 255), static_cast<unsigned>(i & 255));
    return text;
}

// A rule instance whose JA3 table holds `rows` policies.
Nork_feather_t ja3_rules(const std::string &dir, unsigned rows, std::vector<std::string> *hashes)
{
    std::string info = dir + "/table_info.conf", json = dir + "/rules.json";
    FILE *f = fopen(info.c_str(), "w");
    fputs("PXY_SSL_FINGERPRINT plugin key=2\n", f);
    fclose(f);
    f = fopen(json.c_str(), "w");
    fputs("{\"tables\":{\"PXY_SSL_FINGERPRINT\":[", f);
    for (unsigned i = 0; i < rows; i++) {
        char hash[33];
        // The wrapped 32-bit product is printed as zero-padded hex to 32 characters. The hash is
        // kept so the JA3 read benchmark can send fingerprints the table knows.
        snprintf(hash, sizeof hash, "%032x", i * 2654435761u);
        hashes->push_back(hash);
        // Each row is "id\thash\t(i % 2)\t1", with ids starting at 1 and rows joined by commas.
        fprintf(f, "%s\"%u\\t%s\\t%u\\t1\"", i ? "," : "", i + 1, hash, i % 2);
    }
    fputs("]}}", f);
    fclose(f);
    Nork_feather_t nork = Nork_feather(8, info.c_str(), nullptr);
    // The length passed includes the terminating NUL. Initialisation must succeed or the run
    // aborts.
    Nork_set_feather_opt(nork, NORK_OPT_JSON_FILE_PATH, json.c_str(), static_cast<int>(json.size() + 1));
    if (Nork_initiate_feather(nork) != 0)
        abort();
    return nork;
}

void bench_service(const Options &o)
{
    // mkdtemp replaces the XXXXXX in place, so dir then names the created directory.
    char dir[] = "/tmp/tlsstores_bench.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        abort();
    std::vector<std::string> hashes;
    Nork_feather_t nork = ja3_rules(dir, 1000, &hashes);
    ssl_service_cache *cache =
        ssl_service_cache_create_on(nork, nullptr, o.entries / 2, 3600, 4, 5, 30, "PXY_SSL_FINGERPRINT");
    auto ch = browser_hello();
    ssl_service_status suspected = {};
    // Every flow is written with pinning marked as suspected. The reads below require a return of
    // 1 for each address.
    suspected.pinning_state = SSL_PINNING_SUSPECTED;
    auto t0 = Clock::now();
    for (unsigned i = 0; i < o.entries; i++)
        ssl_service_cache_write_flow(cache, ch.get(), client_addr(i).c_str(), nullptr, &suspected);
    report("service_cache_write", o.entries / seconds_since(t0), 1);

    // Flows without a JA3 fingerprint: the client key is built from the
    // whole ClientHello offer.
    std::vector<std::string> addrs;
    // Addresses are built ahead of time, so snprintf stays out of the timed loop.
    for (unsigned i = 0; i < o.entries; i++)
        addrs.push_back(client_addr(i));
    double rate = run_threads(o.threads, o.seconds, [&](unsigned t, uint64_t n) {
        ssl_service_status s = {};
        if (ssl_service_cache_read_flow(cache, ch.get(), addrs[pick(t, n, o.entries)].c_str(), nullptr, &s) != 1)
            abort();
    });
    report("service_cache_read", rate, o.threads);

    // Flows with a fingerprint that the JA3 table knows.
    std::vector<vrx_cmsg *> msgs;
    for (const std::string &h : hashes) {
        // One message per hash in the JA3 table. k % msgs.size() at 575 spreads the reads over all
        // 1000 of them.
        vrx_cmsg *m = vrx_cmsg_init();
        vrx_cmsg_set(m, VRX_CMSG_SSL_CLIENT_JA3, h.data(), static_cast<uint16_t>(h.size()));
        msgs.push_back(m);
    }
    rate = run_threads(o.threads, o.seconds, [&](unsigned t, uint64_t n) {
        ssl_service_status s = {};
        uint64_t k = pick(t, n, o.entries);
        if (ssl_service_cache_read_flow(cache, ch.get(), addrs[k].c_str(), msgs[k % msgs.size()], &s) != 1)
            abort();
    });
    report("service_cache_read_ja3", rate, o.threads);
    for (vrx_cmsg *m : msgs)
        vrx_cmsg_destroy(m);
    ssl_service_cache_destroy(cache);
    Nork_burn_feather(nork);
    // Removes the temporary directory through the shell, with the path in single quotes. A failure
    // only prints a warning.
    std::string rm = std::string("rm -rf '") + dir + "'";
    if (system(rm.c_str()) != 0)
        fprintf(stderr, "left %s behind\n", dir);
}

void bench_tickets(const Options &o)
{
    sess_ticket_box *box = sess_ticket_box_create(nullptr, 16, 3600, nullptr);
    std::vector<std::string> snis;
    // 1024 distinct SNIs. The picks at 595 use the same modulo so that they stay in range.
    for (int i = 0; i < 1024; i++)
        snis.push_back("host" + std::to_string(i) + ".bench.test");
    double rate = run_threads(o.threads, o.seconds, [&](unsigned t, uint64_t n) {
        const char *sni = snis[pick(t, n, 1024)].c_str();
        sess_ticket_key key;
        // Each operation takes the current encryption key for an SNI, then looks up the decryption
        // key by that key's name. The lookup must succeed or the run aborts, so the rate covers
        // both calls.
        sess_ticket_box_get_key_for_enc(box, sni, &key);
        if (sess_ticket_box_get_key_for_dec(box, sni, key.name, &key) != 1)
            abort();
    });
    report("ticket_key_enc_and_dec", rate, o.threads);
    sess_ticket_box_destroy(box);
}

// ---- chain verification -------------------------------------------------

X509 *make_cert(const char *cn, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuer_key, bool ca, long serial)
{
    X509 *c = X509_new();
    // Version 2 is zero-based and means an X.509 v3 certificate, which extensions require.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    // Valid from one hour ago, so small clock differences do not matter, until 365 days from now.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 86400L * 365);
    X509_NAME *name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    // With no issuer the certificate is self-signed: its issuer name is its own name, and at 632
    // it is signed with its own key.
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(c, key);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : c, c, nullptr, nullptr, 0);
    const char *bc = ca ? "critical,CA:TRUE" : "critical,CA:FALSE";
    // CA certificates get CA:TRUE and certificate signing. The leaf gets CA:FALSE and a SAN of
    // bench.test, which the host check at 651 matches.
    const char *ku = ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment";
    for (auto [nid, value] : {std::pair<int, const char *>{NID_basic_constraints, bc}, {NID_key_usage, ku}}) {
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        // X509_add_ext adds a copy, so the extension is freed here.
        X509_add_ext(c, ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (!ca) {
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:bench.test");
        X509_add_ext(c, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256());
    return c;
}

void bench_chain(const Options &o, const char *label, const std::function<EVP_PKEY *()> &keygen)
{
    EVP_PKEY *root_key = keygen(), *mid_key = keygen(), *leaf_key = keygen();
    X509 *root = make_cert("Bench Root", root_key, nullptr, nullptr, true, 1);
    X509 *mid = make_cert("Bench Intermediate", mid_key, root, root_key, true, 2);
    X509 *leaf = make_cert("bench.test", leaf_key, mid, mid_key, false, 3);
    X509_STORE *store = X509_STORE_new();
    // Only the root is trusted. The intermediate is passed as untrusted, so each verification must
    // build the full three-certificate chain.
    X509_STORE_add_cert(store, root);
    STACK_OF(X509) *untrusted = sk_X509_new_null();
    sk_X509_push(untrusted, mid);

    // Measures one thread, then o.threads. With --threads 1, both runs carry the same _1thread
    // name.
    for (unsigned threads : {1u, o.threads}) {
        double rate = run_threads(threads, o.seconds, [&](unsigned, uint64_t) {
            // A fresh store context per operation, so the cost of setting it up is counted in the
            // rate.
            X509_STORE_CTX *ctx = X509_STORE_CTX_new();
            X509_STORE_CTX_init(ctx, store, leaf, untrusted);
            X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), "bench.test", 0);
            if (X509_verify_cert(ctx) != 1)
                abort();
            X509_STORE_CTX_free(ctx);
        });
        std::string name = std::string("verify_chain_") + label + (threads == 1 ? "_1thread" : "");
        report(name.c_str(), rate, threads);
    }
    // Frees only the stack; mid is freed separately at 662.
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    X509_free(leaf);
    X509_free(mid);
    X509_free(root);
    EVP_PKEY_free(leaf_key);
    EVP_PKEY_free(mid_key);
    EVP_PKEY_free(root_key);
}

} // namespace

int main(int argc, char **argv)
{
    // Log handles are null here: keep the runtime log's echo quiet.
    Vexo_set_verbose(0);
    Options o;
    // Options are read in flag-value pairs. A trailing flag without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--entries")
            o.entries = static_cast<unsigned>(strtoul(argv[i + 1], nullptr, 10));
        else if (k == "--threads")
            o.threads = static_cast<unsigned>(strtoul(argv[i + 1], nullptr, 10));
        else if (k == "--seconds")
            o.seconds = strtod(argv[i + 1], nullptr);
        else {
            fprintf(stderr, "usage: %s [--entries N] [--threads N] [--seconds S]\n", argv[0]);
            return 2;
        }
    }
    if (o.entries < 2 || o.threads < 1 || o.seconds <= 0) {
        fprintf(stderr, "bad options\n");
        return 2;
    }
    // hardware_concurrency may report 0 when the core count is unknown.
    printf("entries %u, threads %u, %.1f s per figure, %u cores\n", o.entries, o.threads, o.seconds,
           std::thread::hardware_concurrency());

    // A real TLS 1.2 session toward a server, with its certificate inside.
    tls_test::CtxPtr server = tls_test::make_server_ctx(TLS1_2_VERSION, TLS1_2_VERSION);
    // Client and server are both pinned to TLS 1.2, so the sessions used below are TLS 1.2
    // sessions.
    tls_test::CtxPtr client = tls_test::make_client_ctx(TLS1_2_VERSION, TLS1_2_VERSION);
    tls_test::Result r = tls_test::connect_once(client.get(), server.get(), "bench.test", nullptr);
    if (!r.ok) {
        fprintf(stderr, "handshake failed\n");
        return 1;
    }
    // Toward servers the engine keeps client sessions, which carry the
    // server's certificate; toward clients, server sessions without one.
    printf("sessions: %d bytes serialised toward servers, %d toward clients\n",
           i2d_SSL_SESSION(r.client_session.get(), nullptr), i2d_SSL_SESSION(r.server_session.get(), nullptr));

    // Runs each benchmark in turn. Each one prints its own RESULT lines.
    bench_upstream(o, r.client_session.get());
    bench_downstream(o, r.server_session.get());
    bench_service(o);
    bench_tickets(o);
    bench_chain(o, "rsa2048", [] { return EVP_RSA_gen(2048); });
    bench_chain(o, "p256", [] { return EVP_EC_gen("P-256"); });
    return 0;
}
