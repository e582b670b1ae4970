// Reporting unknown intermediate CAs: verification of real handshakes sends
// them to librdkafka's mock cluster, and a consumer reads them back.
#include "ssl_trusted_cert_storage.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "kafka_mock.h"
#include "ssl_utils.h"
#include "trust_test_pki.h"

using namespace trust_test;

namespace {

// The mock cluster serves this topic, and the log check at the end of the first test expects the
// same name in brackets, so the reporter must publish under exactly this topic.
constexpr const char *kTopic = "PXY-EXCH-INTERMEDIA-CERT";
constexpr const char *kHost = "www.example.test";

// Lets store_ptr release the storage through its own destroy call, both at fixture teardown and
// when reset replaces an earlier store.
struct store_free {
    void operator()(ssl_trusted_cert_storage *s) const { ssl_trusted_cert_storage_destroy(s); }
};
using store_ptr = std::unique_ptr<ssl_trusted_cert_storage, store_free>;

// Copies a heap C string returned by the ssl helpers and then frees it; a null pointer becomes an
// empty string instead of a crash.
std::string owned(char *s)
{
    std::string out = s != nullptr ? s : "";
    free(s);
    return out;
}

class MidCertReport : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Only root and known are added to the store below, so any chain through unknown carries
        // an intermediate that the store does not hold.
        root = issue({.cn = "Report Root", .ca = true}, nullptr);
        unknown = issue({.cn = "Unknown Intermediate", .ca = true}, &root);
        known = issue({.cn = "Known Intermediate", .ca = true}, &root);
        identity leaf = issue({.cn = "leaf", .dns = {kHost}}, &unknown);
        identity leaf_known = issue({.cn = "leaf-known", .dns = {kHost}}, &known);
        // Both validity bounds are negative offsets, so the leaf's window has already closed and
        // verification of its chain fails.
        identity expired = issue({.cn = "expired", .dns = {kHost}, .not_before = -7200, .not_after = -3600}, &unknown);
        // Each entry pairs a key with the chain in the order the server sends it;
        // "unknown_root_sent" also sends the root, to show that roots are never reported.
        servers["unknown"] = {leaf.key, {leaf.cert, unknown.cert}};
        servers["unknown_root_sent"] = {leaf.key, {leaf.cert, unknown.cert, root.cert}};
        servers["known"] = {leaf_known.key, {leaf_known.cert, known.cert}};
        servers["expired"] = {expired.key, {expired.cert, unknown.cert}};

        // The store starts empty, so it trusts only the two certificates added next; each add is
        // expected to return 1.
        store.reset(ssl_trusted_cert_storage_create("", "", 0));
        ASSERT_NE(store, nullptr);
        ASSERT_EQ(ssl_trusted_cert_storage_add(store.get(), SSL_X509_OBJ_CERT,
                                               write_certs(dir.file("root.pem"), {root.cert.get()}).c_str()),
                  1);
        ASSERT_EQ(ssl_trusted_cert_storage_add(store.get(), SSL_X509_OBJ_CERT,
                                               write_certs(dir.file("known.pem"), {known.cert.get()}).c_str()),
                  1);
    }
    // Destroys the logger after every test, including one whose creation failed, so that the next
    // test's create starts with no reporter.
    void TearDown() override { ssl_mid_cert_kafka_logger_destroy(); }

    // Returns -1 when the handshake itself fails, and also records a test failure; otherwise it
    // returns the verdict of verify_conn, which these tests expect to be 1 for a passing chain and
    // 0 for a failing one.
    int verify(const std::string &server, const char *sni)
    {
        std::string err;
        ssl_ptr ssl = handshake(servers.at(server), sni, &err);
        EXPECT_NE(ssl, nullptr) << err;
        if (!ssl)
            return -1;
        cert_verify_param p{};
        char text[256];
        return ssl_trusted_cert_storage_verify_conn(store.get(), ssl.get(), sni, &p, text, sizeof(text), nullptr);
    }

    // Each call rewrites the same vrx.conf with a fresh [ssl] section and returns its path.
    std::string profile(const std::string &body) { return write_text(dir.file("vrx.conf"), "[ssl]\n" + body); }

    temp_dir dir;
    identity root, unknown, known;
    std::map<std::string, tls_server> servers;
    store_ptr store;
};

TEST_F(MidCertReport, OnlyUnknownIntermediatesOfCleanChainsReachTheTopic)
{
    vrx_test::MockKafka mock(kTopic);
    ASSERT_TRUE(mock.ok());
    // 16 also prints the PEM text in the debug log.
    std::string conf = profile(std::string("mc_cache_enable = 16\nmc_cache_eth = lo\nmc_cache_broker_list = ") +
                               mock.bootstraps() + "\n");
    // Level 16 enables reporting and also makes the reporter print each message with its PEM to
    // the debug log.
    ASSERT_EQ(ssl_mid_cert_kafka_logger_create(conf.c_str(), "ssl"), 0);

    log_capture log;
    // Not sent: an intermediate the store holds, a chain that failed, a name
    // that did not match.
    EXPECT_EQ(verify("known", kHost), 1);
    EXPECT_EQ(verify("expired", kHost), 0);
    // The name mismatch still returns 1, yet nothing is published for it.
    EXPECT_EQ(verify("unknown", "other.example.test"), 1);
    // Sent: the unknown intermediate, once per clean chain; never the root.
    EXPECT_EQ(verify("unknown_root_sent", kHost), 1);
    // With no SNI the message is still sent, carrying a JSON null for "sni".
    EXPECT_EQ(verify("unknown", nullptr), 1);
    std::string text = log.take();

    // Exactly two messages arrive, in verification order: first the one with kHost, then the one
    // with a null SNI.
    std::vector<std::string> got = mock.consume(2);
    ASSERT_EQ(got.size(), 2u);
    const std::string fingerprint = owned(ssl_x509_fingerprint(unknown.cert.get(), 0));
    const std::string pem = owned(ssl_x509_to_pem(unknown.cert.get()));
    ASSERT_EQ(fingerprint.size(), 40u);
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(got[i]);
        // The PEM's line breaks must appear escaped inside the JSON string, so a raw newline means
        // the JSON was printed in formatted form.
        EXPECT_EQ(got[i].find('\n'), std::string::npos) << "unformatted JSON";
        cJSON *msg = cJSON_Parse(got[i].c_str());
        ASSERT_NE(msg, nullptr);
        std::vector<std::string> keys;
        for (cJSON *c = msg->child; c != nullptr; c = c->next)
            keys.push_back(c->string);
        // Checks the key order as well as the set of keys.
        EXPECT_EQ(keys, (std::vector<std::string>{"sni", "fingerprint", "cert", "vrx_ip"}));
        cJSON *sni = cJSON_GetObjectItem(msg, "sni");
        if (i == 0)
            EXPECT_STREQ(cJSON_GetStringValue(sni), kHost);
        else
            EXPECT_TRUE(cJSON_IsNull(sni));
        EXPECT_EQ(cJSON_GetStringValue(cJSON_GetObjectItem(msg, "fingerprint")), fingerprint);
        EXPECT_EQ(cJSON_GetStringValue(cJSON_GetObjectItem(msg, "cert")), pem);
        // The address comes from the NIC named by mc_cache_eth, which is lo here.
        EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(msg, "vrx_ip")), "127.0.0.1");
        cJSON_Delete(msg);
    }
    EXPECT_NE(text.find("log to [PXY-EXCH-INTERMEDIA-CERT] msg:{\"sni\":\"www.example.test\""), std::string::npos);
    EXPECT_NE(text.find("; cert:-----BEGIN CERTIFICATE-----"), std::string::npos);
}

TEST_F(MidCertReport, ChainIsLoggedWithoutReporter)
{
    // With reporting disabled, every depth of the chain is still written to the log.
    ASSERT_EQ(ssl_mid_cert_kafka_logger_create(profile("mc_cache_enable = 0\n").c_str(), "ssl"), 0);
    log_capture log;
    EXPECT_EQ(verify("unknown_root_sent", kHost), 1);
    std::string text = log.take();
    const std::string fingerprint = owned(ssl_x509_fingerprint(unknown.cert.get(), 0));
    // Each line carries depth/total, the certificate's role, whether the store holds it, the SNI,
    // subject and issuer; only the intermediate line also carries a fingerprint and an elided
    // cert.
    EXPECT_NE(text.find("[dep:0/3] is Entity certificate, in_trusted_store:0, sin:www.example.test; "
                        "subject:(O = Trust Test, CN = leaf); issuer:(O = Trust Test, CN = Unknown Intermediate); "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[dep:1/3] is Intermediate certificate, in_trusted_store:0, sin:www.example.test; "
                        "subject:(O = Trust Test, CN = Unknown Intermediate); issuer:(O = Trust Test, CN = Report "
                        "Root); fingerprint:" +
                        fingerprint + "; cert: ...\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[dep:2/3] is Root certificate, in_trusted_store:1, "), std::string::npos) << text;
    // With no reporter, there is no publish line and no PEM text in the log.
    EXPECT_EQ(text.find("log to ["), std::string::npos);
    EXPECT_EQ(text.find("BEGIN CERTIFICATE"), std::string::npos);
}

TEST_F(MidCertReport, CreationFailures)
{
    log_capture log;
    // A missing broker list makes creation fail.
    std::string conf = profile("mc_cache_enable = 1\nmc_cache_eth = lo\n");
    EXPECT_EQ(ssl_mid_cert_kafka_logger_create(conf.c_str(), "ssl"), -1);
    // A NIC that does not exist also makes creation fail, even though a broker list is given.
    std::string no_nic = profile("mc_cache_enable = 1\nmc_cache_eth = no-such-nic0\nmc_cache_broker_list = 127.0.0.1:1\n");
    EXPECT_EQ(ssl_mid_cert_kafka_logger_create(no_nic.c_str(), "ssl"), -1);
    std::string text = log.take();
    EXPECT_NE(text.find("Fail to get mc_cache_broker_list in profile " + conf + " section ssl.\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Error to get NIC_NAME: no-such-nic0."), std::string::npos) << text;
    // Nothing is reported after a failed creation, and verification goes on.
    EXPECT_EQ(verify("unknown", kHost), 1);
}

} // namespace
