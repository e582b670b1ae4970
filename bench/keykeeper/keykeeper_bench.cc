// What a worker waits for when it asks the key keeper for a keyring in local
// CA mode: a cache miss with the key pool warm, a miss without a pool (the
// key made on the worker), misses asked faster than the pool refills, and a
// cache hit. The direct paths beside them: one bare key generation and one
// bare forge (signature) with OpenSSL, outside the key keeper.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "key_keeper.h"
#include "key_keeper_test_util.h"
#include "ssl_utils.h"
#include "vexo_log.h"

using namespace kk_test;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int misses = 100;       // misses timed per figure
    int hits = 100000;      // hits timed
    unsigned pool = 128;    // key_pool_size
    unsigned threads = 2;   // key_pool_threads
    bool ec_keys = false;   // leaf keys P-256 instead of RSA 2048
    bool ec_ca = false;     // CA keys P-256 instead of RSA 2048
    double sustain_s = 5.0; // length of the sustained-miss run
};

struct Figure {
    std::string name;
    std::vector<double> us; // one latency per operation, microseconds
    double seconds = 0;     // wall time of the whole run
};

double pct(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    return v[i];
}

double since_us(Clock::time_point t0)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void print(const Figure &f)
{
    double rate = f.seconds > 0 ? static_cast<double>(f.us.size()) / f.seconds : 0;
    printf("RESULT %-22s n=%-7zu median_us=%-10.1f p90_us=%-10.1f max_us=%-10.1f per_s=%.0f\n", f.name.c_str(),
           f.us.size(), pct(f.us, 0.5), pct(f.us, 0.9), pct(f.us, 1.0), rate);
    fflush(stdout);
}

Figure timed(const std::string &name, int n, const std::function<void(int)> &op)
{
    Figure f{name, {}, 0};
    f.us.reserve(static_cast<size_t>(n));
    auto start = Clock::now();
    for (int i = 0; i < n; i++) {
        auto t0 = Clock::now();
        op(i);
        f.us.push_back(since_us(t0));
    }
    f.seconds = since_us(start) / 1e6;
    return f;
}

key_keeper *start(const TempDir &dir, const std::string &ca, const Options &o, unsigned pool, bool cache)
{
    std::map<std::string, std::string> keys = {{"ca_path", ca},
                                               {"untrusted_ca_path", ca + ".untrusted"},
                                               {"key_type", o.ec_keys ? "ec" : "rsa"},
                                               {"key_pool_size", std::to_string(pool)},
                                               {"key_pool_threads", std::to_string(o.threads)},
                                               {"no_cache", cache ? "0" : "1"}};
    return key_keeper_init(write_profile(dir, keys).c_str(), "key_keeper", nullptr);
}

void ask_or_die(key_keeper *kk, X509 *origin, int id)
{
    Answer a = ask(kk, origin, id, 1);
    if (!a.ok) {
        fprintf(stderr, "keyring request failed: %s\n", a.what.c_str());
        exit(1);
    }
    release(a);
}

bool parse(int argc, char **argv, Options *o)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--ec-keys") {
            o->ec_keys = true;
        } else if (a == "--ec-ca") {
            o->ec_ca = true;
        } else if (v != nullptr && a == "--misses") {
            o->misses = atoi(v), i++;
        } else if (v != nullptr && a == "--hits") {
            o->hits = atoi(v), i++;
        } else if (v != nullptr && a == "--pool") {
            o->pool = static_cast<unsigned>(atoi(v)), i++;
        } else if (v != nullptr && a == "--threads") {
            o->threads = static_cast<unsigned>(atoi(v)), i++;
        } else if (v != nullptr && a == "--sustain") {
            o->sustain_s = atof(v), i++;
        } else {
            fprintf(stderr,
                    "usage: keykeeper_bench [--misses N] [--hits N] [--pool N] [--threads N] [--sustain S] "
                    "[--ec-keys] [--ec-ca]\n");
            return false;
        }
    }
    return o->misses > 0 && o->hits > 0 && o->pool > 0 && o->threads > 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse(argc, argv, &o))
        return 2;
    Vexo_set_verbose(0);
    TempDir dir;
    std::string ca = dir.file("ca.pem");
    write_ca(ca, "Bench Trusted CA", o.ec_ca ? KeyKind::ec : KeyKind::rsa2048);
    write_ca(ca + ".untrusted", "Bench Untrusted CA", o.ec_ca ? KeyKind::ec : KeyKind::rsa2048);
    X509 *origin = make_origin("www.bench.example", {"www.bench.example", "bench.example"});
    X509 *ca_cert = ssl_x509_load(ca.c_str());
    EVP_PKEY *ca_key = ssl_key_load(ca.c_str());
    const KeyKind leaf = o.ec_keys ? KeyKind::ec : KeyKind::rsa2048;
    printf("leaf keys %s, CA %s, pool %u keys / %u threads, %d misses, %d hits\n", o.ec_keys ? "P-256" : "RSA 2048",
           o.ec_ca ? "P-256" : "RSA 2048", o.pool, o.threads, o.misses, o.hits);

    // Direct paths: what the key keeper's miss is made of.
    Figure keygen = timed("direct_keygen", std::max(10, o.misses / 4), [&](int) { EVP_PKEY_free(new_key(leaf)); });
    print(keygen);
    std::vector<EVP_PKEY *> keys;
    for (int i = 0; i < o.misses; i++)
        keys.push_back(new_key(leaf));
    Figure forge = timed("direct_forge", o.misses, [&](int i) {
        X509_free(ssl_x509_forge(ca_cert, ca_key, origin, keys[static_cast<size_t>(i)], 24));
    });
    print(forge);
    for (EVP_PKEY *k : keys)
        EVP_PKEY_free(k);

    // Misses without a pool: the worker makes the key itself.
    key_keeper *kk = start(dir, ca, o, 0, false);
    if (kk == nullptr)
        return 1;
    Figure cold = timed("miss_no_pool", std::max(10, o.misses / 4), [&](int i) { ask_or_die(kk, origin, i); });
    print(cold);
    key_keeper_destroy(kk);

    // Misses with the pool full: one signature each.
    kk = start(dir, ca, o, o.pool, false);
    if (kk == nullptr)
        return 1;
    while (stats(kk).pool_ready < static_cast<int64_t>(o.pool))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int warm_n = std::min(o.misses, static_cast<int>(o.pool));
    Figure warm = timed("miss_pool_warm", warm_n, [&](int i) { ask_or_die(kk, origin, i); });
    print(warm);
    printf("  fallbacks during the warm run: %lld\n", static_cast<long long>(stats(kk).pool_fallback));

    // Misses back to back for a while: past the pool, the rate the refill
    // threads and the fallback on the worker sustain together.
    int64_t fallback0 = stats(kk).pool_fallback;
    Figure sustained{"miss_sustained", {}, 0};
    auto s0 = Clock::now();
    for (int i = 0; since_us(s0) < o.sustain_s * 1e6; i++) {
        auto t0 = Clock::now();
        ask_or_die(kk, origin, 1000000 + i);
        sustained.us.push_back(since_us(t0));
    }
    sustained.seconds = since_us(s0) / 1e6;
    print(sustained);
    printf("  fallbacks during the sustained run: %lld of %zu\n",
           static_cast<long long>(stats(kk).pool_fallback - fallback0), sustained.us.size());
    key_keeper_destroy(kk);

    // Hits: fingerprint, lookup, reference.
    kk = start(dir, ca, o, 1, true);
    if (kk == nullptr)
        return 1;
    for (int id = 0; id < 64; id++)
        ask_or_die(kk, origin, id);
    Figure hit = timed("hit", o.hits, [&](int i) { ask_or_die(kk, origin, i % 64); });
    print(hit);
    key_keeper_destroy(kk);

    printf("\n%-34s %10s\n", "ratio (medians)", "value");
    printf("%-34s %10.2f\n", "miss_pool_warm / direct_forge", pct(warm.us, 0.5) / pct(forge.us, 0.5));
    printf("%-34s %10.2f\n", "miss_no_pool / miss_pool_warm", pct(cold.us, 0.5) / pct(warm.us, 0.5));
    printf("%-34s %10.2f\n", "miss_no_pool / (keygen + forge)",
           pct(cold.us, 0.5) / (pct(keygen.us, 0.5) + pct(forge.us, 0.5)));
    printf("%-34s %10.4f\n", "hit / direct_forge", pct(hit.us, 0.5) / pct(forge.us, 0.5));
    printf("\ntargets: miss_pool_warm median <= 2000 us (%s), hit median <= 20 us (%s)\n",
           pct(warm.us, 0.5) <= 2000 ? "met" : "missed", pct(hit.us, 0.5) <= 20 ? "met" : "missed");

    X509_free(origin);
    X509_free(ca_cert);
    EVP_PKEY_free(ca_key);
    return 0;
}
