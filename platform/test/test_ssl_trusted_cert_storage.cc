// The trusted store against servers made for it: every chain below comes out
// of a real TLS handshake with an in-test server, and is judged by the store
// with and without the policy flag that allows its failure.
#include "ssl_trusted_cert_storage.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "trust_test_pki.h"

using namespace trust_test;

namespace {

constexpr const char *kHost = "www.example.test";

// Every certificate and file the tests use, made once.
struct pki {
    identity root, inter, inter_b, other_root, other_inter;
    std::map<std::string, tls_server> servers;
    std::unique_ptr<temp_dir> dir;
    // root.PEM has an upper-case suffix, so loading it shows suffixes match in any case; README
    // and stranger.pem.off carry no accepted suffix and must be skipped.
    std::string store_dir;   // root.PEM, inter.crl and files to be ignored
    std::string root_pem;    // the root alone, outside store_dir
    std::string other_pem;   // the untrusted root
    std::string crl_inter;   // revokes "revoked"
    // Only crl_inter's CRL is in store_dir, so a store built from the directory alone has no CRL
    // for inter_b, and revoked_b passes there.
    std::string crl_b;       // revokes "revoked_b"

    // Identities are issued in dependency order, because issue() takes its signer: the roots
    // first, then the intermediates, then the leaves.
    pki()
    {
        // A null issuer gives a self-signed certificate, which is how `self` below becomes a
        // one-certificate chain.
        root = issue({.cn = "Trust Test Root", .ca = true}, nullptr);
        inter = issue({.cn = "Trust Test Intermediate", .ca = true}, &root);
        inter_b = issue({.cn = "Trust Test Intermediate B", .ca = true}, &root);
        other_root = issue({.cn = "Stranger Root", .ca = true}, nullptr);
        other_inter = issue({.cn = "Stranger Intermediate", .ca = true}, &other_root);

        // Copies the spec and sets its CN. The DNS names default to kHost only when the spec names
        // none, so wrong_host keeps its other name.
        auto leaf = [](const std::string &cn, cert_spec spec, const identity &ca) {
            spec.cn = cn;
            if (spec.dns.empty())
                spec.dns = {kHost};
            return issue(spec, &ca);
        };
        identity valid = leaf("valid", {}, inter);
        // With 86400 as one day, expired's window closes a day before the handshake and future's
        // opens a day after it. The case table confirms this through the errors it expects.
        identity expired = leaf("expired", {.not_before = -60 * 86400, .not_after = -86400}, inter);
        identity future = leaf("future", {.not_before = 86400, .not_after = 30 * 86400}, inter);
        // Issued with no signer and no CA flag, so OpenSSL sees a chain of depth zero that signs
        // itself.
        identity self = issue({.cn = "self", .dns = {kHost}}, nullptr);
        identity wrong_host = leaf("wrong-host", {.dns = {"other.example.test"}}, inter);
        // Chains to other_root, which no store built from store_dir holds. Only tests that add
        // other_pem trust it.
        identity stranger = leaf("stranger", {}, other_inter);
        identity revoked = leaf("revoked", {}, inter);
        identity revoked_b = leaf("revoked-b", {}, inter_b);
        // ev and dv differ only in the policy they carry. The cases expect is_ev to be set for ev
        // alone.
        identity ev = leaf("ev", {.policy = "2.23.140.1.1"}, inter);
        identity dv = leaf("dv", {.policy = "2.23.140.1.2.1"}, inter);
        identity sct = leaf("sct", {.sct = true}, inter);

        // Puts the leaf in front of the certificates the server sends. No server sends a root
        // except stranger_root_sent.
        auto with = [](const identity &l, std::vector<x509_ptr> rest) {
            rest.insert(rest.begin(), l.cert);
            return tls_server{l.key, rest};
        };
        servers["valid"] = with(valid, {inter.cert});
        servers["expired"] = with(expired, {inter.cert});
        servers["future"] = with(future, {inter.cert});
        servers["self"] = with(self, {});
        servers["wrong_host"] = with(wrong_host, {inter.cert});
        servers["stranger"] = with(stranger, {other_inter.cert});
        // Sending the untrusted root as well turns OpenSSL's error into SELF_SIGNED_CERT_IN_CHAIN,
        // instead of the issuer not being found locally.
        servers["stranger_root_sent"] = with(stranger, {other_inter.cert, other_root.cert});
        // With no intermediate sent, the leaf's issuer cannot be found at all, which brings a
        // second failure into view once the first is allowed.
        servers["stranger_leaf_only"] = with(stranger, {});
        servers["revoked"] = with(revoked, {inter.cert});
        servers["revoked_b"] = with(revoked_b, {inter_b.cert});
        servers["ev"] = with(ev, {inter.cert});
        servers["dv"] = with(dv, {inter.cert});
        servers["sct"] = with(sct, {inter.cert});
        // A default server with no key or chain. Its case expects verify to return 1 with no host
        // match.
        servers["anonymous"] = tls_server{};

        // The files are written only after every identity and CRL exists, since each file holds
        // objects made above.
        dir = std::make_unique<temp_dir>();
        store_dir = dir->file("trusted");
        std::filesystem::create_directory(store_dir);
        write_certs(store_dir + "/root.PEM", {root.cert.get()});
        // Each CRL is signed by the intermediate that issued its revoked leaf, so OpenSSL applies
        // it to that leaf's chain.
        crl_ptr ci = make_crl(inter, {revoked.cert.get()});
        crl_ptr cb = make_crl(inter_b, {revoked_b.cert.get()});
        write_crls(store_dir + "/inter.crl", {ci.get()});
        write_text(store_dir + "/README", "not a certificate\n");
        write_certs(store_dir + "/stranger.pem.off", {other_root.cert.get()});
        // write_certs and write_crls return the path they wrote, which tests use to add or delete
        // single files.
        root_pem = write_certs(dir->file("root.pem"), {root.cert.get()});
        other_pem = write_certs(dir->file("other.pem"), {other_root.cert.get()});
        crl_inter = write_crls(dir->file("inter.crl.pem"), {ci.get()});
        crl_b = write_crls(dir->file("b.crl.pem"), {cb.get()});
    }
};

// Built on the first call and never freed. Every test shares one set of keys, CRLs and files, key
// generation runs once, and no destructor runs at exit while servers may still be referenced.
pki &P()
{
    static pki *p = new pki();
    return *p;
}

// Lets store_ptr release a store through the library's own destroy function.
struct store_free {
    void operator()(ssl_trusted_cert_storage *s) const { ssl_trusted_cert_storage_destroy(s); }
};
using store_ptr = std::unique_ptr<ssl_trusted_cert_storage, store_free>;

// The defaults ret = -1 and mask = 0xff stay only when the handshake failed before verification
// ran, so each expectation on them then fails visibly.
struct outcome {
    int ret = -1;
    uint8_t mask = 0xff;
    cert_verify_result result{};
    std::string error;
};

// Handshakes with the named server using the given SNI, then verifies that live connection against
// the store. The outcome holds the return value, the failure mask left in param, the result and
// the error text.
outcome verify(ssl_trusted_cert_storage *store, const std::string &server, const char *sni,
               cert_verify_param param = {})
{
    std::string err;
    // A failed handshake adds a non-fatal failure and returns the default outcome, so the calling
    // case goes on and reports its mismatches.
    ssl_ptr ssl = handshake(P().servers.at(server), sni, &err);
    outcome o;
    if (!ssl) {
        ADD_FAILURE() << server << ": " << err;
        return o;
    }
    // Filled with 'X' so that a buffer verify never wrote cannot look like an empty message when
    // success is checked.
    char text[512];
    memset(text, 'X', sizeof(text));
    param.fail_mask = 0xee; // verification must clear what it was given
    o.ret = ssl_trusted_cert_storage_verify_conn(store, ssl.get(), sni, &param, text, sizeof(text), &o.result);
    // The mask is read back from param, where verification leaves its failure bits.
    o.mask = param.fail_mask;
    o.error = text;
    return o;
}

// Bits picked by flags() for the four allow fields. ALL = 1+2+4+8 = 15 sets all of them.
enum flag : unsigned { SELF = 1, HOST = 2, ISSUER = 4, EXPIRED = 8, ALL = 15 };

// For example, ALL & ~EXPIRED = 7 sets self-signed, host and issuer and leaves allow_expired
// false, which checks that only the matching flag lets a failure through.
cert_verify_param flags(unsigned f)
{
    cert_verify_param p{};
    p.allow_self_signed = (f & SELF) != 0;
    p.ignore_host_mismatch = (f & HOST) != 0;
    p.allow_untrusted_issuer = (f & ISSUER) != 0;
    p.allow_expired = (f & EXPIRED) != 0;
    return p;
}

TEST(TrustedStoreVerify, EachServerWithAndWithoutItsAllowFlag)
{
    // No bundle, the test directory, and 1 as the last argument. CrlCheckedOnlyWhenEnabled shows
    // that 1 turns CRL checking on, which the revoked cases need.
    store_ptr store(ssl_trusted_cert_storage_create("", P().store_dir.c_str(), 1));
    ASSERT_NE(store, nullptr);
    // ret is what verify returns, mask the failure bits, host/ev/ct the result flags, and err the
    // OpenSSL error expected in result.errnum.
    struct {
        const char *server;
        const char *sni;
        unsigned flags;
        int ret;
        uint8_t mask;
        int host, ev, ct, err;
    } cases[] = {
        {"valid", kHost, 0, 1, 0, 1, 0, 0, X509_V_OK},
        {"valid", nullptr, 0, 1, 0, 1, 0, 0, X509_V_OK},
        {"expired", kHost, 0, 0, CERT_VERIFY_FAIL_EXPIRY_DATE, 1, 0, 0, X509_V_ERR_CERT_HAS_EXPIRED},
        {"expired", kHost, EXPIRED, 1, CERT_VERIFY_FAIL_EXPIRY_DATE, 1, 0, 0, X509_V_ERR_CERT_HAS_EXPIRED},
        {"expired", kHost, ALL & ~EXPIRED, 0, CERT_VERIFY_FAIL_EXPIRY_DATE, 1, 0, 0, X509_V_ERR_CERT_HAS_EXPIRED},
        {"future", kHost, 0, 0, CERT_VERIFY_FAIL_EXPIRY_DATE, 1, 0, 0, X509_V_ERR_CERT_NOT_YET_VALID},
        {"future", kHost, EXPIRED, 1, CERT_VERIFY_FAIL_EXPIRY_DATE, 1, 0, 0, X509_V_ERR_CERT_NOT_YET_VALID},
        {"self", kHost, 0, 0, CERT_VERIFY_FAIL_SELF_SIGNED, 1, 0, 0, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        // Once a failure is allowed OpenSSL goes on; the error kept is the
        // last one it reported (here the CRL the untrusted issuer lacks).
        {"self", kHost, SELF, 1, CERT_VERIFY_FAIL_SELF_SIGNED, 1, 0, 0, X509_V_ERR_UNABLE_TO_GET_CRL},
        {"self", kHost, ALL & ~SELF, 0, CERT_VERIFY_FAIL_SELF_SIGNED, 1, 0, 0, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        // A name mismatch alone never fails the chain; it is reported.
        {"wrong_host", kHost, 0, 1, CERT_VERIFY_FAIL_HOST, 0, 0, 0, X509_V_OK},
        {"wrong_host", kHost, HOST, 1, CERT_VERIFY_FAIL_HOST, 1, 0, 0, X509_V_OK},
        {"wrong_host", nullptr, 0, 1, 0, 1, 0, 0, X509_V_OK},
        {"stranger", kHost, 0, 0, CERT_VERIFY_FAIL_ISSUER, 1, 0, 0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"stranger", kHost, ISSUER, 1, CERT_VERIFY_FAIL_ISSUER, 1, 0, 0, X509_V_ERR_UNABLE_TO_GET_CRL},
        {"stranger", kHost, ALL & ~ISSUER, 0, CERT_VERIFY_FAIL_ISSUER, 1, 0, 0,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"stranger_root_sent", kHost, 0, 0, CERT_VERIFY_FAIL_ISSUER, 1, 0, 0, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN},
        {"stranger_root_sent", kHost, ISSUER, 1, CERT_VERIFY_FAIL_ISSUER, 1, 0, 0, X509_V_ERR_UNABLE_TO_GET_CRL},
        // Without its issuer the leaf's signature cannot be checked either:
        // the second failure (21) only shows once the first (20) is allowed.
        {"stranger_leaf_only", kHost, 0, 0, CERT_VERIFY_FAIL_ISSUER, 1, 0, 0,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"stranger_leaf_only", kHost, ISSUER, 1, CERT_VERIFY_FAIL_ISSUER, 1, 0, 0,
         X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE},
        // No flag lets a revoked certificate through.
        {"revoked", kHost, 0, 0, CERT_VERIFY_FAIL_OTHER, 1, 0, 0, X509_V_ERR_CERT_REVOKED},
        {"revoked", kHost, ALL, 0, CERT_VERIFY_FAIL_OTHER, 1, 0, 0, X509_V_ERR_CERT_REVOKED},
        // inter_b has no CRL in this store: an absent CRL is no failure.
        {"revoked_b", kHost, 0, 1, 0, 1, 0, 0, X509_V_ERR_UNABLE_TO_GET_CRL},
        {"ev", kHost, 0, 1, 0, 1, 1, 0, X509_V_OK},
        {"dv", kHost, 0, 1, 0, 1, 0, 0, X509_V_OK},
        {"sct", kHost, 0, 1, 0, 1, 0, 1, X509_V_OK},
        {"anonymous", kHost, 0, 1, 0, 0, 0, 0, X509_V_OK},
    };
    // Each case handshakes afresh, so cases share only the store, and one case's verification
    // cannot leave state in another's connection.
    for (const auto &c : cases) {
        // Servers repeat across cases, so the trace names server, SNI and flags for each failure.
        SCOPED_TRACE(std::string(c.server) + " sni=" + (c.sni ? c.sni : "none") + " flags=" + std::to_string(c.flags));
        outcome o = verify(store.get(), c.server, c.sni, flags(c.flags));
        EXPECT_EQ(o.ret, c.ret);
        // The mask reports a failure even when a flag allowed it. For example, expired with
        // EXPIRED returns 1 but keeps CERT_VERIFY_FAIL_EXPIRY_DATE.
        EXPECT_EQ(o.mask, c.mask);
        EXPECT_EQ(o.result.is_hostmatched, c.host);
        EXPECT_EQ(o.result.is_ev, c.ev);
        EXPECT_EQ(o.result.is_ct, c.ct);
        EXPECT_EQ(o.result.errnum, c.err) << X509_verify_cert_error_string(o.result.errnum);
        // Success leaves an empty text. A failure's text starts with OpenSSL's string for err,
        // then " : subject - ", and later names the issuer.
        if (c.ret == 1) {
            EXPECT_EQ(o.error, "");
        } else {
            std::string want = std::string(X509_verify_cert_error_string(c.err)) + " : subject - ";
            // rfind(want, 0) can only match at position 0, so this is a prefix test.
            EXPECT_EQ(o.error.rfind(want, 0), 0u) << o.error;
            EXPECT_NE(o.error.find("issuer - "), std::string::npos) << o.error;
        }
    }
}

TEST(TrustedStoreVerify, ErrorTextIsCutToItsBuffer)
{
    // CRL checking is off here, which leaves the expiry as the only failure and fixes the message
    // that gets cut.
    store_ptr store(ssl_trusted_cert_storage_create("", P().store_dir.c_str(), 0));
    ASSERT_NE(store, nullptr);
    std::string err;
    ssl_ptr ssl = handshake(P().servers.at("expired"), kHost, &err);
    ASSERT_NE(ssl, nullptr) << err;
    // Only 16 of the 24 bytes are offered. The message is cut to 15 characters plus its
    // terminator, and "certificate has" is exactly 15 characters long.
    char text[24];
    memset(text, 'X', sizeof(text));
    // No allow flag is set, so the expired chain fails and verify returns 0. The result pointer is
    // null, which the call accepts.
    cert_verify_param param{};
    // The last byte stays untouched: only 16 are offered.
    EXPECT_EQ(ssl_trusted_cert_storage_verify_conn(store.get(), ssl.get(), kHost, &param, text, 16, nullptr), 0);
    EXPECT_EQ(std::string(text), "certificate has");
    EXPECT_EQ(text[23], 'X');
}

// Two stores over the same directory, one with CRL checking and one without. Only the first sees
// the revocation; the second passes revoked with no failure bit at all.
TEST(TrustedStoreVerify, CrlCheckedOnlyWhenEnabled)
{
    store_ptr with(ssl_trusted_cert_storage_create("", P().store_dir.c_str(), 1));
    store_ptr without(ssl_trusted_cert_storage_create("", P().store_dir.c_str(), 0));
    ASSERT_NE(with, nullptr);
    ASSERT_NE(without, nullptr);
    EXPECT_EQ(verify(with.get(), "revoked", kHost).ret, 0);
    outcome o = verify(without.get(), "revoked", kHost);
    EXPECT_EQ(o.ret, 1);
    EXPECT_EQ(o.mask, 0);
}

TEST(TrustedStoreVerify, EvPolicyTexts)
{
    // A null or empty policy text is not EV, and neither is the policy dv's leaf carries.
    EXPECT_EQ(ssl_x509_is_ev(nullptr), 0);
    EXPECT_EQ(ssl_x509_is_ev(""), 0);
    EXPECT_EQ(ssl_x509_is_ev("Policy: 2.23.140.1.2.1\n"), 0);
    EXPECT_EQ(ssl_x509_is_ev("Policy: 2.23.140.1.1\n"), 1);
    // Any one line among several with an EV policy is enough, and the last case shows that a final
    // line without a newline still counts.
    EXPECT_EQ(ssl_x509_is_ev("Policy: 1.2.3\nPolicy: 2.16.840.1.114171.500.9\n  CPS: http://x\n"), 1);
    EXPECT_EQ(ssl_x509_is_ev("Policy: 1.3.159.1.17.1"), 1);
}

TEST(TrustedStoreBuild, BundleAndDirectory)
{
    // A bundle that cannot be loaded fails the store; one that can, trusts.
    EXPECT_EQ(ssl_trusted_cert_storage_create(P().dir->file("missing.pem").c_str(), "", 0), nullptr);
    store_ptr bundle(ssl_trusted_cert_storage_create(P().root_pem.c_str(), "", 0));
    ASSERT_NE(bundle, nullptr);
    // The root bundle alone trusts valid through its sent intermediate, but not the stranger
    // chain.
    EXPECT_EQ(verify(bundle.get(), "valid", kHost).ret, 1);
    EXPECT_EQ(verify(bundle.get(), "stranger", kHost).ret, 0);

    // Directory files count by their suffix in any case; others are skipped,
    // and a missing directory only loses its files.
    log_capture log;
    store_ptr dir(ssl_trusted_cert_storage_create("", P().store_dir.c_str(), 0));
    std::string text = log.take();
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(verify(dir.get(), "valid", kHost).ret, 1);
    // Even a sent root is refused when the directory never held it.
    EXPECT_EQ(verify(dir.get(), "stranger_root_sent", kHost).ret, 0);
    // The CRL file is reported with the same message as the certificate file.
    size_t crl = text.find("X509 trust store found X509 additive trust CA: " + P().store_dir + "/inter.crl\n");
    size_t pem = text.find("X509 trust store found X509 additive trust CA: " + P().store_dir + "/root.PEM\n");
    EXPECT_NE(crl, std::string::npos) << text;
    EXPECT_NE(pem, std::string::npos) << text;
    // Files load in name order: "inter.crl" comes before "root.PEM" because 'i' < 'r'.
    EXPECT_LT(crl, pem) << "alphabetical order";
    EXPECT_EQ(text.find("README"), std::string::npos);
    EXPECT_EQ(text.find("stranger.pem.off"), std::string::npos);

    // A missing directory still gives a store, but an empty one, so valid fails.
    store_ptr none(ssl_trusted_cert_storage_create("", P().dir->file("no-such-dir").c_str(), 0));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(verify(none.get(), "valid", kHost).ret, 0);
}

TEST(TrustedStoreChange, AddRefusesDuplicatesAndFilesWithoutObjects)
{
    // No bundle and no directory, so trust comes only from the files added below.
    store_ptr store(ssl_trusted_cert_storage_create("", "", 0));
    ASSERT_NE(store, nullptr);
    const std::string text = write_text(P().dir->file("plain.txt"), "nothing in here\n");
    std::string damaged_text;
    {
        // The damaged file is the root's good PEM followed by a block that will not decode.
        std::ifstream in(P().root_pem);
        damaged_text.assign(std::istreambuf_iterator<char>(in), {});
    }
    damaged_text += "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n";
    const std::string damaged = write_text(P().dir->file("damaged.pem"), damaged_text);

    // Refused with -1 are a file with no certificate, a path that does not exist, and a
    // certificate file added as a CRL, which shows that the type must match the contents.
    EXPECT_EQ(ssl_trusted_cert_storage_add(store.get(), SSL_X509_OBJ_CERT, text.c_str()), -1);
    EXPECT_EQ(ssl_trusted_cert_storage_add(store.get(), SSL_X509_OBJ_CERT, P().dir->file("absent.pem").c_str()), -1);
    EXPECT_EQ(ssl_trusted_cert_storage_add(store.get(), SSL_X509_OBJ_CRL, P().root_pem.c_str()), -1);
    // A damaged file adds nothing, not even the good certificate before the damage.
    EXPECT_EQ(ssl_trusted_cert_storage_add(store.get(), SSL_X509_OBJ_CERT, damaged.c_str()), -1);
    // The store still trusts nothing, so the good certificate in the damaged file was not kept.
    EXPECT_EQ(verify(store.get(), "valid", kHost).ret, 0);

    EXPECT_EQ(ssl_trusted_cert_storage_add(store.get(), SSL_X509_OBJ_CERT, P().root_pem.c_str()), 1);
    // A second add of the same path is refused as a duplicate, and the store keeps trusting what
    // the first add brought in.
    EXPECT_EQ(ssl_trusted_cert_storage_add(store.get(), SSL_X509_OBJ_CERT, P().root_pem.c_str()), -1);
    EXPECT_EQ(verify(store.get(), "valid", kHost).ret, 1);
    // A refused add does not record the path: a later delete finds nothing.
    EXPECT_EQ(ssl_trusted_cert_storage_del(store.get(), SSL_X509_OBJ_CERT, text.c_str()), -1);
}

TEST(TrustedStoreChange, DeleteRebuildsWithTheRemainingFilesAndTheirTypes)
{
    // CRL checking is on, so the CRLs added below take effect.
    store_ptr store(ssl_trusted_cert_storage_create("", "", 1));
    ASSERT_NE(store, nullptr);
    // Deleting a path never added returns -1.
    EXPECT_EQ(ssl_trusted_cert_storage_del(store.get(), SSL_X509_OBJ_CERT, P().root_pem.c_str()), -1);
    ASSERT_EQ(ssl_trusted_cert_storage_add(store.get(), SSL_X509_OBJ_CERT, P().root_pem.c_str()), 1);
    ASSERT_EQ(ssl_trusted_cert_storage_add(store.get(), SSL_X509_OBJ_CERT, P().other_pem.c_str()), 1);
    ASSERT_EQ(ssl_trusted_cert_storage_add(store.get(), SSL_X509_OBJ_CRL, P().crl_inter.c_str()), 1);
    ASSERT_EQ(ssl_trusted_cert_storage_add(store.get(), SSL_X509_OBJ_CRL, P().crl_b.c_str()), 1);
    // Each CRL revokes only its own leaf, and the stranger chain passes through other_pem.
    EXPECT_EQ(verify(store.get(), "revoked", kHost).result.errnum, X509_V_ERR_CERT_REVOKED);
    EXPECT_EQ(verify(store.get(), "revoked_b", kHost).result.errnum, X509_V_ERR_CERT_REVOKED);
    EXPECT_EQ(verify(store.get(), "stranger", kHost).ret, 1);

    // Deleting a CRL rebuilds the store from the remaining files. revoked now passes, still
    // trusted through root_pem, while crl_b keeps revoked_b revoked.
    EXPECT_EQ(ssl_trusted_cert_storage_del(store.get(), SSL_X509_OBJ_CRL, P().crl_inter.c_str()), 1);
    EXPECT_EQ(verify(store.get(), "revoked", kHost).ret, 1);
    EXPECT_EQ(verify(store.get(), "revoked_b", kHost).result.errnum, X509_V_ERR_CERT_REVOKED);

    // Another rebuild still loads the remaining CRL file as a CRL.
    EXPECT_EQ(ssl_trusted_cert_storage_del(store.get(), SSL_X509_OBJ_CERT, P().other_pem.c_str()), 1);
    // The stranger chain fails once its root is gone, and crl_b still revokes, so this rebuild
    // again reloaded each remaining file with its own type.
    EXPECT_EQ(verify(store.get(), "stranger", kHost).ret, 0);
    EXPECT_EQ(verify(store.get(), "revoked_b", kHost).result.errnum, X509_V_ERR_CERT_REVOKED);
    EXPECT_EQ(verify(store.get(), "valid", kHost).ret, 1);
    // A deleted path is out of the table, so deleting it a second time returns -1.
    EXPECT_EQ(ssl_trusted_cert_storage_del(store.get(), SSL_X509_OBJ_CERT, P().other_pem.c_str()), -1);
}

TEST(TrustedStoreChange, ReloadKeepsVerifyingWithTheOldStoreUntilFinished)
{
    store_ptr store(ssl_trusted_cert_storage_create("", "", 0));
    ASSERT_NE(store, nullptr);
    // Finishing with no reset pending returns -1.
    EXPECT_EQ(ssl_trusted_cert_storage_reset_finish(store.get()), -1);
    ASSERT_EQ(ssl_trusted_cert_storage_add(store.get(), SSL_X509_OBJ_CERT, P().root_pem.c_str()), 1);

    // From here on, adds go to a temporary store while verification keeps using the old one.
    ASSERT_EQ(ssl_trusted_cert_storage_reset(store.get()), 0);
    // The temporary store has a table of its own: the same path adds again.
    EXPECT_EQ(ssl_trusted_cert_storage_add(store.get(), SSL_X509_OBJ_CERT, P().other_pem.c_str()), 1);
    // valid passes through the old store's root. stranger fails because other_pem is only in the
    // temporary store.
    EXPECT_EQ(verify(store.get(), "valid", kHost).ret, 1);
    EXPECT_EQ(verify(store.get(), "stranger", kHost).ret, 0);
    // root_pem is in the old store's table only, so the temporary table cannot delete it.
    EXPECT_EQ(ssl_trusted_cert_storage_del(store.get(), SSL_X509_OBJ_CERT, P().root_pem.c_str()), -1);
    ASSERT_EQ(ssl_trusted_cert_storage_reset_finish(store.get()), 0);
    // The old store went with the files added to it.
    EXPECT_EQ(verify(store.get(), "valid", kHost).ret, 0);
    // stranger now passes through other_pem, the only file the new store holds.
    EXPECT_EQ(verify(store.get(), "stranger", kHost).ret, 1);
    // The reload is over, so a second finish has nothing to complete.
    EXPECT_EQ(ssl_trusted_cert_storage_reset_finish(store.get()), -1);

    // Updates are back on the effective store.
    EXPECT_EQ(ssl_trusted_cert_storage_add(store.get(), SSL_X509_OBJ_CERT, P().root_pem.c_str()), 1);
    EXPECT_EQ(verify(store.get(), "valid", kHost).ret, 1);
    // other_pem is already in the effective store's table, so adding it again is a duplicate.
    EXPECT_EQ(ssl_trusted_cert_storage_add(store.get(), SSL_X509_OBJ_CERT, P().other_pem.c_str()), -1);

    // A reset during a reload starts it over.
    ASSERT_EQ(ssl_trusted_cert_storage_reset(store.get()), 0);
    ASSERT_EQ(ssl_trusted_cert_storage_add(store.get(), SSL_X509_OBJ_CERT, P().root_pem.c_str()), 1);
    // The second reset throws away the temporary store that held root_pem. After finishing, the
    // store holds nothing and valid fails.
    ASSERT_EQ(ssl_trusted_cert_storage_reset(store.get()), 0);
    ASSERT_EQ(ssl_trusted_cert_storage_reset_finish(store.get()), 0);
    EXPECT_EQ(verify(store.get(), "valid", kHost).ret, 0);
}

TEST(TrustedStoreChange, VerificationRunsWhileTheStoreChanges)
{
    store_ptr store(ssl_trusted_cert_storage_create("", P().store_dir.c_str(), 1));
    ASSERT_NE(store, nullptr);
    // Three connections are made once and shared by every worker, since verification only needs a
    // finished handshake.
    std::vector<ssl_ptr> conns;
    for (const char *name : {"valid", "stranger", "revoked"}) {
        std::string err;
        conns.push_back(handshake(P().servers.at(name), kHost, &err));
        ASSERT_NE(conns.back(), nullptr) << err;
    }
    std::atomic<bool> stop{false};
    // Counts rounds in which valid did not pass or revoked did not fail. Both should hold for
    // every store version, since the directory supplies the root and CRL to each.
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; t++) {
        workers.emplace_back([&] {
            // stop is checked each round, so workers end early if they are still running when the
            // main loop finishes.
            for (int i = 0; i < 50 && !stop; i++) {
                cert_verify_param p{};
                char text[256];
                // The root comes from the directory: every store version trusts it.
                if (ssl_trusted_cert_storage_verify_conn(store.get(), conns[0].get(), kHost, &p, text, sizeof(text),
                                                         nullptr) != 1 ||
                    ssl_trusted_cert_storage_verify_conn(store.get(), conns[2].get(), kHost, &p, text, sizeof(text),
                                                         nullptr) != 0)
                    wrong++;
                // Whether stranger passes depends on whether other_pem is in the store at that
                // moment, so its result is run but never checked.
                ssl_trusted_cert_storage_verify_conn(store.get(), conns[1].get(), kHost, &p, text, sizeof(text), nullptr);
            }
        });
    }
    // Each rebuild parses the system bundle of the default paths: a few
    // rounds are enough to overlap with the verifications.
    for (int i = 0; i < 5; i++) {
        // Each add returns 1 because the step before it leaves other_pem out of the table it goes
        // to: the del, or the reset that opens a fresh temporary table.
        EXPECT_EQ(ssl_trusted_cert_storage_add(store.get(), SSL_X509_OBJ_CERT, P().other_pem.c_str()), 1);
        EXPECT_EQ(ssl_trusted_cert_storage_del(store.get(), SSL_X509_OBJ_CERT, P().other_pem.c_str()), 1);
        EXPECT_EQ(ssl_trusted_cert_storage_reset(store.get()), 0);
        EXPECT_EQ(ssl_trusted_cert_storage_add(store.get(), SSL_X509_OBJ_CERT, P().other_pem.c_str()), 1);
        // The finish makes the temporary store, holding other_pem, the effective one, so the del
        // that follows must find it there.
        EXPECT_EQ(ssl_trusted_cert_storage_reset_finish(store.get()), 0);
        EXPECT_EQ(ssl_trusted_cert_storage_del(store.get(), SSL_X509_OBJ_CERT, P().other_pem.c_str()), 1);
    }
    // Stops any worker that has not yet done its 50 rounds before joining.
    stop = true;
    for (auto &w : workers)
        w.join();
    EXPECT_EQ(wrong, 0);
}

} // namespace
