// Local CA mode: forged keyrings, the cache (hits, expiry, eviction,
// references), the key pool, start-up failures, and the CA files made by
// scripts/gen-ca.sh.
#include <event2/event.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "key_keeper.h"
#include "key_keeper_test_util.h"

using namespace kk_test;

namespace {

std::string names_of(X509 *crt, int nid)
{
    int pos = X509_get_ext_by_NID(crt, nid, -1);
    if (pos < 0)
        return "";
    BIO *bio = BIO_new(BIO_s_mem());
    X509V3_EXT_print(bio, X509_get_ext(crt, pos), 0, 0);
    return pki_test::take_bio_text(bio);
}

// The public key's DER, used to tell keys apart in a set; "" if encoding fails.
std::string pubkey_der(EVP_PKEY *key)
{
    unsigned char *der = nullptr;
    int len = i2d_PUBKEY(key, &der);
    std::string out(reinterpret_cast<char *>(der), static_cast<size_t>(len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

class LocalCa : public ::testing::Test {
  protected:
    void SetUp() override
    {
        trusted_ = dir_.file("trusted.pem");
        untrusted_ = dir_.file("untrusted.pem");
        write_ca(trusted_, "Test Trusted CA", KeyKind::ec);
        write_ca(untrusted_, "Test Untrusted CA", KeyKind::ec);
        origin_ = make_origin("www.example.org", {"www.example.org", "example.org"});
    }
    void TearDown() override
    {
        key_keeper_destroy(kk_);
        X509_free(origin_);
    }

    // Local CA mode with EC leaf keys and no pool unless the test says so.
    key_keeper *start(std::map<std::string, std::string> keys = {})
    {
        // Keys passed by the test override these defaults; key_pool_size 0 leaves no pool.
        std::map<std::string, std::string> all = {{"mode", "DEBUG"},        {"ca_path", trusted_},
                                                  {"untrusted_ca_path", untrusted_}, {"key_type", "ec"},
                                                  {"key_pool_size", "0"}};
        for (auto &[k, v] : keys)
            all[k] = v;
        // kk_ is null when start-up fails.
        kk_ = key_keeper_init(write_profile(dir_, all).c_str(), "key_keeper", logger());
        return kk_;
    }

    TempDir dir_;
    std::string trusted_, untrusted_;
    X509 *origin_ = nullptr;
    key_keeper *kk_ = nullptr;
};

// The one RSA 2048 test: the key the engine really uses, made on the spot.
TEST_F(LocalCa, ForgedKeyringVerifiesAgainstTheCaAndCopiesTheOrigin)
{
    ASSERT_NE(start({{"key_type", "rsa"}}), nullptr);
    // The arguments after the origin are the keyring id and the validity flag; both form part of
    // the cache key.
    Answer a = ask(kk_, origin_, 0, 1, "www.example.org");
    ASSERT_TRUE(a.ok) << a.what;

    // openssl_verify returns 0 when the certificate verifies against the given CA file.
    EXPECT_EQ(openssl_verify(dir_, trusted_, a.kyr->cert), 0);
    EXPECT_NE(openssl_verify(dir_, untrusted_, a.kyr->cert), 0);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(a.kyr->cert), X509_get_subject_name(origin_)), 0);
    EXPECT_EQ(names_of(a.kyr->cert, NID_subject_alt_name), "DNS:www.example.org, DNS:example.org");
    EXPECT_EQ(EVP_PKEY_get_base_id(a.kyr->key), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(a.kyr->key), 2048);
    EXPECT_EQ(X509_check_private_key(a.kyr->cert, a.kyr->key), 1);
    // The chain holds just the issuing CA.
    ASSERT_EQ(sk_X509_num(a.kyr->chain), 1);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(sk_X509_value(a.kyr->chain, 0)),
                            X509_get_issuer_name(a.kyr->cert)),
              0);
    key_keeper_statistics s = stats(kk_);
    EXPECT_EQ(s.requests, 1);
    EXPECT_EQ(s.new_keyrings, 1);
    EXPECT_EQ(s.cached, 1);
    EXPECT_EQ(s.pool_fallback, 1); // no pool: generated on the spot
    release(a);
}

TEST_F(LocalCa, ValidityFlagChoosesTheCaAndTheCacheEntry)
{
    ASSERT_NE(start(), nullptr);
    // Flag 1 signs with the trusted CA and flag 0 with the untrusted one, each in its own cache
    // entry.
    Answer valid = ask(kk_, origin_, 0, 1);
    Answer invalid = ask(kk_, origin_, 0, 0);
    ASSERT_TRUE(valid.ok && invalid.ok);
    EXPECT_NE(valid.kyr, invalid.kyr);
    EXPECT_EQ(openssl_verify(dir_, trusted_, valid.kyr->cert), 0);
    EXPECT_EQ(openssl_verify(dir_, untrusted_, invalid.kyr->cert), 0);
    EXPECT_NE(openssl_verify(dir_, trusted_, invalid.kyr->cert), 0);
    EXPECT_EQ(stats(kk_).cached, 2);
    release(valid);
    release(invalid);
}

TEST_F(LocalCa, CacheKeyIsKeyringIdValidityAndFingerprintNotSni)
{
    ASSERT_NE(start(), nullptr);
    // Only the id and the origin certificate make new entries: 4 requests, 3 new keyrings, 3
    // cached.
    Answer first = ask(kk_, origin_, 3, 1, "a.example");
    Answer other_sni = ask(kk_, origin_, 3, 1, "b.example");
    Answer other_id = ask(kk_, origin_, 4, 1, "a.example");
    X509 *other_origin = make_origin("www.example.org", {"www.example.org"});
    Answer other_cert = ask(kk_, other_origin, 3, 1, "a.example");
    ASSERT_TRUE(first.ok && other_sni.ok && other_id.ok && other_cert.ok);
    EXPECT_EQ(first.kyr, other_sni.kyr);
    EXPECT_NE(first.kyr, other_id.kyr);
    EXPECT_NE(first.kyr, other_cert.kyr);
    key_keeper_statistics s = stats(kk_);
    EXPECT_EQ(s.requests, 4);
    EXPECT_EQ(s.new_keyrings, 3);
    EXPECT_EQ(s.cached, 3);
    for (Answer *a : {&first, &other_sni, &other_id, &other_cert})
        release(*a);
    X509_free(other_origin);
}

TEST_F(LocalCa, ExpiredEntryIsReplacedInOneRequestAndHeldKeyringSurvives)
{
    // Entries expire after 1 second; the 2.1 s sleep makes the second lookup find an expired
    // entry.
    ASSERT_NE(start({{"hash_expire_seconds", "1"}}), nullptr);
    size_t mark = log_mark();
    Answer old = ask(kk_, origin_, 0, 1);
    ASSERT_TRUE(old.ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    Answer fresh = ask(kk_, origin_, 0, 1);
    ASSERT_TRUE(fresh.ok);
    EXPECT_NE(old.kyr, fresh.kyr);
    // The log line is matched verbatim, spelling included.
    EXPECT_NE(log_since(mark).find("found: -2 (0:KEYRING_EXSITED, -1:KEYRING_NOT_EXSITED, -2:KEYRING_EXPIRE)"),
              std::string::npos);
    key_keeper_statistics s = stats(kk_);
    EXPECT_EQ(s.new_keyrings, 2);
    EXPECT_EQ(s.cached, 1);
    // The cache let go of the old keyring; the test's reference keeps it whole.
    EXPECT_EQ(X509_check_private_key(old.kyr->cert, old.kyr->key), 1);
    release(old);
    release(fresh);
}

TEST_F(LocalCa, NoCacheForgesEveryTime)
{
    ASSERT_NE(start({{"no_cache", "1"}}), nullptr);
    Answer a = ask(kk_, origin_, 0, 1);
    Answer b = ask(kk_, origin_, 0, 1);
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_NE(a.kyr, b.kyr);
    key_keeper_statistics s = stats(kk_);
    EXPECT_EQ(s.requests, 2);
    EXPECT_EQ(s.new_keyrings, 2);
    EXPECT_EQ(s.cached, 0);
    release(a);
    release(b);
}

// One slot: at most 4 entries, and a full cache drops its single oldest.
TEST_F(LocalCa, FullCacheDropsItsOldestEntry)
{
    // Ids 0 to 3 fill the four places; id 4 finds the cache full, drops id 0, leaving 3, then adds
    // itself.
    ASSERT_NE(start({{"hash_slot_size", "1"}}), nullptr);
    size_t mark = log_mark();
    std::vector<keyring *> first;
    for (int id = 0; id < 5; id++) {
        Answer a = ask(kk_, origin_, id, 1);
        ASSERT_TRUE(a.ok);
        first.push_back(a.kyr);
    }
    EXPECT_EQ(stats(kk_).cached, 4);
    EXPECT_NE(log_since(mark).find("Key keeper cache full: 4 del: 1 left: 3"), std::string::npos);

    // Id 4 is still a hit; id 0 has to be forged again.
    Answer newest = ask(kk_, origin_, 4, 1);
    Answer oldest = ask(kk_, origin_, 0, 1);
    EXPECT_EQ(newest.kyr, first[4]);
    EXPECT_NE(oldest.kyr, first[0]);
    release(newest);
    release(oldest);
    // The five loop answers were never released; these calls drop their references.
    for (keyring *k : first)
        key_keeper_free_keyring(k);
}

TEST_F(LocalCa, KeyringOutlivesTheKeyKeeper)
{
    ASSERT_NE(start(), nullptr);
    Answer a = ask(kk_, origin_, 0, 1);
    ASSERT_TRUE(a.ok);
    // The keeper goes while the test holds a reference; the keyring must stay usable.
    key_keeper_destroy(kk_);
    kk_ = nullptr;
    EXPECT_EQ(X509_check_private_key(a.kyr->cert, a.kyr->key), 1);
    EXPECT_EQ(sk_X509_num(a.kyr->chain), 1);
    release(a);
}

TEST_F(LocalCa, RequestFailures)
{
    ASSERT_NE(start(), nullptr);
    // A null origin fails at once with FUTURE_ERR_FAILED; done shows the failure callback ran.
    Answer none = ask(kk_, nullptr, 0, 1);
    EXPECT_TRUE(none.done);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.code, FUTURE_ERR_FAILED);
    EXPECT_EQ(none.what, "get hash key by_cert failed");
    key_keeper_destroy(kk_);

    // A CA whose key type cannot sign a forged certificate.
    std::string ed = dir_.file("ed25519.pem");
    write_ca(ed, "Ed25519 CA", KeyKind::ed25519);
    ASSERT_NE(start({{"ca_path", ed}}), nullptr);
    Answer forged = ask(kk_, origin_, 0, 1);
    EXPECT_FALSE(forged.ok);
    EXPECT_EQ(forged.what, "generate X509 cert failed");
    // A failed forge leaves nothing in the cache.
    EXPECT_EQ(stats(kk_).cached, 0);
    // The untrusted CA is fine: only the trusted path fails.
    Answer untrusted = ask(kk_, origin_, 0, 0);
    EXPECT_TRUE(untrusted.ok);
    release(untrusted);
}

// Many workers at once on a few certificates: every answer is a whole keyring
// and the references balance (the sanitizer tree checks the frees).
TEST_F(LocalCa, ConcurrentWorkersShareTheCache)
{
    // 4 workers × 40 = 160 requests. Ids run over 0 to 5; even workers pair each id with a flag of
    // the same parity and odd workers with the other, covering all 12 entries. Racing misses may
    // forge one entry twice, hence at least 12 new keyrings.
    ASSERT_NE(start({{"key_pool_size", "8"}, {"key_pool_threads", "1"}}), nullptr);
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; w++)
        workers.emplace_back([&, w] {
            for (int i = 0; i < 40; i++) {
                Answer a = ask(kk_, origin_, (i + w) % 6, i % 2);
                if (!a.ok || X509_check_private_key(a.kyr->cert, a.kyr->key) != 1)
                    failures++;
                release(a);
            }
        });
    for (auto &t : workers)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    key_keeper_statistics s = stats(kk_);
    EXPECT_EQ(s.requests, 160);
    EXPECT_EQ(s.cached, 12);
    EXPECT_GE(s.new_keyrings, 12);
}

// max_elem_num is 4 × hash_slot_size and del_elem_num is a tenth of it, at least 1: 524288 gives
// 52428, 4 gives 1, 400 gives 40. cert_expire_time 1 caps 3600 seconds at 1800, which fits a life
// in hours; -1 applies no cap.
TEST_F(LocalCa, DerivedCacheSettings)
{
    struct Case {
        std::map<std::string, std::string> keys;
        const char *logged;
    } cases[] = {
        {{}, "hash_slot_size:131072, hash_expire_seconds:300, cert_expire_time:24, max_elem_num:524288, "
             "del_elem_num_once_when_full:52428"},
        // Entries expire at half the forged certificate's life at the latest.
        {{{"cert_expire_time", "1"}, {"hash_expire_seconds", "3600"}, {"hash_slot_size", "1"}},
         "hash_slot_size:1, hash_expire_seconds:1800, cert_expire_time:1, max_elem_num:4, "
         "del_elem_num_once_when_full:1"},
        {{{"cert_expire_time", "-1"}, {"hash_expire_seconds", "100000"}, {"hash_slot_size", "100"}},
         "hash_slot_size:100, hash_expire_seconds:100000, cert_expire_time:-1, max_elem_num:400, "
         "del_elem_num_once_when_full:40"},
    };
    for (const Case &c : cases) {
        size_t mark = log_mark();
        ASSERT_NE(start(c.keys), nullptr);
        EXPECT_NE(log_since(mark).find(c.logged), std::string::npos) << c.logged << "\n" << log_since(mark);
        key_keeper_destroy(kk_);
        kk_ = nullptr;
    }
}

TEST_F(LocalCa, StartUpFailures)
{
    std::string missing = dir_.file("absent.pem");
    // A CA file with the certificate alone: what an operator gets by handing
    // the engine the file meant for clients.
    std::string cert_only = dir_.file("cert-only.pem");
    {
        std::string pem = vrx_test_support::read_file(trusted_);
        // 26 is the length of the end marker (25) plus its newline, so the key block is dropped.
        vrx_test_support::write_file(cert_only, pem.substr(0, pem.find("-----END CERTIFICATE-----") + 26));
    }
    // Appended to both missing-file messages.
    const std::string hint = "; run scripts/gen-ca.sh in the working directory to create the gateway's CAs)";
    struct Case {
        std::map<std::string, std::string> keys;
        bool starts;
        std::string logged;
    } cases[] = {
        {{{"ca_path", missing}}, false,
         "Load Trusted Root CA " + missing + " failed. (No such file or directory" + hint},
        {{{"untrusted_ca_path", missing}}, false,
         "Load Untrusted Root CA " + missing + " failed. (No such file or directory" + hint},
        {{{"ca_path", cert_only}}, false, "Load Trusted Root CA " + cert_only + " failed. (no PEM private key in it"},
        {{{"untrusted_ca_path", trusted_}}, true,
         "Warnning: Trusted and Untrusted Root CA share the same path " + trusted_ + " ."},
        {{{"cert_expire_time", "0"}}, false, "'cert_expire_time' is invalid: 0"},
        {{{"key_type", "dsa"}}, false, "'key_type' is invalid: dsa"},
        {{{"hash_slot_size", "0"}}, false, "Key keeper cache creation failed"},
        // Store mode needs no CA file.
        {{{"mode", "store"}, {"ca_path", missing}, {"enable_health_check", "0"}}, true, "mode:store"},
    };
    // kk_ is reset after each case so TearDown does not destroy it again.
    for (const Case &c : cases) {
        size_t mark = log_mark();
        key_keeper *kk = start(c.keys);
        EXPECT_EQ(kk != nullptr, c.starts) << c.logged;
        EXPECT_NE(log_since(mark).find(c.logged), std::string::npos) << c.logged << "\n" << log_since(mark);
        key_keeper_destroy(kk);
        kk_ = nullptr;
    }
}

TEST_F(LocalCa, NoStoreConnectionInLocalMode)
{
    ASSERT_NE(start(), nullptr);
    struct event_base *base = event_base_new();
    // Local mode returns null here.
    EXPECT_EQ(key_keeper_evhttp_init(base, nullptr, kk_), nullptr);
    event_base_free(base);
}

// The leaf's kind follows the key type and, with "auto", the client: each
// kind is forged once per server certificate and then served from the cache.
TEST_F(LocalCa, KeyTypeChoosesTheLeafKindPerClient)
{
    struct tc {
        const char *key_type;
        int expect_for_ecdsa_client;
        int expect_for_rsa_client;
    } cases[] = {
        {"auto", EVP_PKEY_EC, EVP_PKEY_RSA},
        {"rsa", EVP_PKEY_RSA, EVP_PKEY_RSA},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key_type);
        // Drops the previous round's keeper; null on the first round.
        key_keeper_destroy(kk_);
        ASSERT_NE(start({{"key_type", c.key_type}}), nullptr);
        // The last argument says whether the client accepts ECDSA.
        Answer ec_client = ask(kk_, origin_, 0, 1, nullptr, nullptr, nullptr, 10000, 1);
        Answer rsa_client = ask(kk_, origin_, 0, 1, nullptr, nullptr, nullptr, 10000, 0);
        ASSERT_TRUE(ec_client.ok && rsa_client.ok);
        EXPECT_EQ(EVP_PKEY_get_base_id(ec_client.kyr->key), c.expect_for_ecdsa_client);
        EXPECT_EQ(EVP_PKEY_get_base_id(rsa_client.kyr->key), c.expect_for_rsa_client);
        EXPECT_EQ(X509_check_private_key(ec_client.kyr->cert, ec_client.kyr->key), 1);
        EXPECT_EQ(openssl_verify(dir_, trusted_, ec_client.kyr->cert), 0);
        // Only "auto" yields two kinds, each cached separately.
        bool two_kinds = c.expect_for_ecdsa_client != c.expect_for_rsa_client;
        EXPECT_EQ(ec_client.kyr != rsa_client.kyr, two_kinds);
        EXPECT_EQ(stats(kk_).cached, two_kinds ? 2 : 1);

        // Asked again, each kind of client gets its own cached keyring.
        Answer ec_again = ask(kk_, origin_, 0, 1, nullptr, nullptr, nullptr, 10000, 1);
        Answer rsa_again = ask(kk_, origin_, 0, 1, nullptr, nullptr, nullptr, 10000, 0);
        EXPECT_EQ(ec_again.kyr, ec_client.kyr);
        EXPECT_EQ(rsa_again.kyr, rsa_client.kyr);
        EXPECT_EQ(stats(kk_).new_keyrings, two_kinds ? 2 : 1);
        for (Answer *a : {&ec_client, &rsa_client, &ec_again, &rsa_again})
            release(*a);
    }
}

class KeyPool : public LocalCa {};

// With "auto" both kinds of key are made ahead of time.
TEST_F(KeyPool, AutoKeepsAPoolOfEachKind)
{
    // no_cache makes every request forge; pool_ready 4 means 2 keys of each kind.
    ASSERT_NE(start({{"key_type", "auto"}, {"key_pool_size", "2"}, {"key_pool_threads", "1"}, {"no_cache", "1"}}),
              nullptr);
    ASSERT_TRUE(wait_for([&] { return stats(kk_).pool_ready == 4; }, 30000));
    for (int accepts_ecdsa : {1, 0}) {
        Answer a = ask(kk_, origin_, 0, 1, nullptr, nullptr, nullptr, 10000, accepts_ecdsa);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(EVP_PKEY_get_base_id(a.kyr->key), accepts_ecdsa ? EVP_PKEY_EC : EVP_PKEY_RSA);
        release(a);
    }
    key_keeper_statistics s = stats(kk_);
    EXPECT_EQ(s.pool_taken, 2);
    EXPECT_EQ(s.pool_fallback, 0);
}

// Every forged certificate gets a key of its own, whether it came from the
// pool or was made on the spot.
TEST_F(KeyPool, KeysAreNeverReused)
{
    // With no cache, the first 8 requests each take a ready pool key; in the 24 after, refills
    // race with requests, so only the total and uniqueness are checked.
    ASSERT_NE(start({{"key_pool_size", "8"}, {"key_pool_threads", "2"}, {"no_cache", "1"}}), nullptr);
    ASSERT_TRUE(wait_for([&] { return stats(kk_).pool_ready == 8; }, 10000));

    std::set<std::string> keys;
    for (int i = 0; i < 8; i++) {
        Answer a = ask(kk_, origin_, 0, 1);
        ASSERT_TRUE(a.ok);
        keys.insert(pubkey_der(a.kyr->key));
        release(a);
    }
    key_keeper_statistics s = stats(kk_);
    EXPECT_EQ(s.pool_fallback, 0); // eight ready keys served eight misses
    EXPECT_EQ(s.pool_taken, 8);

    for (int i = 0; i < 24; i++) {
        Answer a = ask(kk_, origin_, 0, 1);
        ASSERT_TRUE(a.ok);
        keys.insert(pubkey_der(a.kyr->key));
        release(a);
    }
    s = stats(kk_);
    EXPECT_EQ(keys.size(), 32u);
    EXPECT_EQ(s.pool_taken + s.pool_fallback, 32);
    // The pool refills after being drained.
    EXPECT_TRUE(wait_for([&] { return stats(kk_).pool_ready == 8; }, 10000));
}

TEST_F(KeyPool, EmptyPoolGeneratesOnTheSpotAndCountsIt)
{
    // Five ids miss and generate a key on the spot; the repeat of id 0 hits the cache, so
    // fallbacks stay 5.
    ASSERT_NE(start({{"key_pool_size", "0"}}), nullptr);
    std::set<std::string> keys;
    for (int id = 0; id < 5; id++) {
        Answer a = ask(kk_, origin_, id, 1);
        ASSERT_TRUE(a.ok);
        keys.insert(pubkey_der(a.kyr->key));
        release(a);
    }
    Answer hit = ask(kk_, origin_, 0, 1); // a hit needs no key
    release(hit);
    key_keeper_statistics s = stats(kk_);
    EXPECT_EQ(keys.size(), 5u);
    EXPECT_EQ(s.pool_fallback, 5);
    EXPECT_EQ(s.pool_taken, 0);
    EXPECT_EQ(s.pool_ready, 0);
}

// scripts/gen-ca.sh makes both CAs at the key keeper's default names, owner
// only, keeps them on a second run, and the key keeper starts on them.
TEST(GenCa, CreatesBothCasOwnerOnlyAndKeepsThem)
{
    TempDir dir;
    // VRX_SOURCE_DIR must point at the source tree holding the script.
    const char *src = getenv("VRX_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    std::string cmd = std::string("bash '") + src + "/scripts/gen-ca.sh' -k ec -d '" + dir.file("resource/vrx") +
                      "' >/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::string trusted = dir.file("resource/vrx/vexolab-ca.pem");
    std::string untrusted = dir.file("resource/vrx/vexolab-ca-untrust.pem");
    struct stat st1 = {}, st2 = {};
    ASSERT_EQ(stat(trusted.c_str(), &st1), 0);
    ASSERT_EQ(stat(untrusted.c_str(), &st2), 0);
    EXPECT_EQ(st1.st_mode & 0777, 0600u);
    EXPECT_EQ(st2.st_mode & 0777, 0600u);

    // The second run must leave the files alone: same inode and modification time.
    ASSERT_EQ(system(cmd.c_str()), 0);
    struct stat again = {};
    ASSERT_EQ(stat(trusted.c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, st1.st_ino);
    EXPECT_EQ(again.st_mtime, st1.st_mtime);

    // The key keeper then starts on the generated files and signs with each.
    std::string profile = write_profile(dir, {{"ca_path", trusted}, {"untrusted_ca_path", untrusted},
                                              {"key_type", "ec"}, {"key_pool_size", "0"}});
    key_keeper *kk = key_keeper_init(profile.c_str(), "key_keeper", logger());
    ASSERT_NE(kk, nullptr);
    X509 *origin = make_origin("gen-ca.example", {"gen-ca.example"});
    Answer valid = ask(kk, origin, 0, 1);
    Answer invalid = ask(kk, origin, 0, 0);
    ASSERT_TRUE(valid.ok && invalid.ok);
    EXPECT_EQ(openssl_verify(dir, trusted, valid.kyr->cert), 0);
    EXPECT_EQ(openssl_verify(dir, untrusted, invalid.kyr->cert), 0);
    EXPECT_NE(openssl_verify(dir, trusted, invalid.kyr->cert), 0);
    release(valid);
    release(invalid);
    X509_free(origin);
    key_keeper_destroy(kk);
}

} // namespace
