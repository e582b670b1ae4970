// The decryption policy as the engine runs it: ssl_policy_enforce installed
// as the TLS manager's decision callback, reading the policy id from the
// flow's control message and the service memory from the real upstream leg,
// with real OpenSSL clients and origins over loopback. The policy rows come
// from a rule instance of the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "engine_test_util.h"
#include "nork.h"
#include "ssl_policy_enforcer.h"
#include "ssl_policy_enforcer_internal.h"
#include "ssl_stream.h"
#include "tls_legs_test_util.h"

using namespace legs_test;

namespace {

// Policies: 21 bounds the server leg to TLS 1.2 and lets ALPN through, 22
// fails closed, 23 is the default profile.
constexpr const char *kRules = R"({"tables":{
  "ZTQ_SECURITY_COMPILE":[
    [21,0,0,0,0,"",{"protocol":"SSL","decryption":21},1],
    [22,0,0,0,0,"",{"protocol":"SSL","decryption":22},1],
    [23,0,0,0,0,"",{"protocol":"SSL","decryption":23},1]],
  "ZTQ_PROFILE_DECRYPTION":[
    [21,"tls12-h2",{"protocol_version":{"mirror_client":0,"min":"tls12","max":"tls12","allow_http2":1}},1],
    [22,"fail-close",{"certificate_checks":{"fail_action":"Fail-Close"}},1],
    [23,"defaults",{},1]]}})";

std::string table_info_path()
{
    const char *src = getenv("VRX_SOURCE_DIR");
    return src != nullptr ? std::string(src) + "/resource/nork/table_info.conf"
                          : std::filesystem::absolute("../resource/nork/table_info.conf").string();
}

class PolicyFlows : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string info = table_info_path();
        rules_dir_ = new vrx_test::TempDir();
        rules_dir_->write("rules.json", kRules);
        ASSERT_TRUE(Env::get().ok);
        nork_ = Nork_feather(2, info.c_str(), vrx_test::test_logger());
        ASSERT_NE(nullptr, nork_);
        std::string json = rules_dir_->file("rules.json");
        Nork_set_feather_opt(nork_, NORK_OPT_JSON_FILE_PATH, json.c_str(), static_cast<int>(json.size() + 1));
        ASSERT_EQ(0, Nork_initiate_feather(nork_));
        enforcer_ = ssl_policy_enforcer_create_on(nork_, vrx_test::test_logger());
        ASSERT_NE(nullptr, enforcer_);
    }
    static void TearDownTestSuite()
    {
        Env::get().set_decision(nullptr);
        ssl_policy_enforcer_destroy(enforcer_);
        if (nork_ != nullptr)
            Nork_burn_feather(nork_);
        delete rules_dir_;
    }
    void SetUp() override
    {
        ASSERT_NE(nullptr, enforcer_);
        ssl_policy_enforcer *e = enforcer_;
        Env::get().set_decision([e](struct ssl_stream *s) { return ssl_policy_enforce(s, e); });
    }

    struct Outcome {
        ClientResult client;
        OriginSeen origin;
        bool echoed = false;
        int64_t intercept_state = -1;
    };

    // One flow of policy_id (or with the control-message edit given).
    Outcome run_flow(Origin &origin, const ClientSpec &cspec, const std::function<void(struct vrx_cmsg *)> &cmsg)
    {
        Outcome out;
        auto flow = hand_over(&origin, cmsg);
        EXPECT_TRUE(flow->accepted);
        origin.serve(flow->fds.server);
        flow->fds.server = -1;
        Client client(cspec);
        out.client = client.connect(flow->fds.client);
        if (out.client.handshake_ok) {
            out.echoed = client.echo("policy");
            client.shutdown();
        }
        flow->fds.close_peers();
        out.origin = origin.finish();
        struct vrx_cmsg *m = Env::get().returned_cmsg(flow->trace);
        EXPECT_NE(nullptr, m);
        if (m != nullptr) {
            cmsg_int(m, VRX_CMSG_SSL_INTERCEPT_STATE, &out.intercept_state);
            vrx_cmsg_destroy(m);
        }
        return out;
    }
    Outcome run_flow(Origin &origin, const ClientSpec &cspec, uint32_t policy_id)
    {
        return run_flow(origin, cspec, [policy_id](struct vrx_cmsg *m) {
            vrx_cmsg_set(m, VRX_CMSG_POLICY_ID, &policy_id, sizeof policy_id);
        });
    }

    static ClientSpec client_for(const std::string &host, const std::string &ca_file = "")
    {
        ClientSpec c;
        c.sni = host;
        c.ca_file = ca_file;
        c.alpn = {"h2", "http/1.1"};
        return c;
    }

    static inline vrx_test::TempDir *rules_dir_ = nullptr;
    static inline Nork_feather_t nork_ = nullptr;
    static inline ssl_policy_enforcer *enforcer_ = nullptr;
};

// The profile's version bounds and ALPN reach the real server; the default
// profile mirrors the client's versions and offers the server no ALPN.
TEST_F(PolicyFlows, ProfileBoundsAndAlpnReachTheServer)
{
    struct {
        uint32_t policy;
        int version;
        const char *alpn;
    } cases[] = {{21, TLS1_2_VERSION, "h2"}, {23, TLS1_3_VERSION, ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.policy);
        std::string host = "bounds" + std::to_string(c.policy) + ".policy.test";
        auto leaf = Env::get().leaf(host);
        OriginSpec ospec;
        ospec.alpn = {"h2", "http/1.1"};
        Origin origin(*leaf, *Env::get().origin_ca, ospec);
        Outcome out = run_flow(origin, client_for(host), c.policy);
        ASSERT_TRUE(out.client.handshake_ok) << out.client.error;
        EXPECT_EQ("Legs Test Gateway CA", out.client.issuer_cn);
        EXPECT_TRUE(out.echoed);
        EXPECT_EQ(c.version, out.origin.version);
        EXPECT_EQ(c.version, out.client.version);
        EXPECT_EQ(c.alpn, out.origin.alpn);
        EXPECT_EQ(c.alpn, out.client.alpn);
        EXPECT_EQ(SSL_ACTION_INTERCEPT, out.intercept_state);
    }
}

// No usable policy: the client talks to the origin itself.
TEST_F(PolicyFlows, FlowsWithoutPolicyPassThrough)
{
    struct {
        const char *name;
        std::function<void(struct vrx_cmsg *)> cmsg;
    } cases[] = {
        {"no row", [](struct vrx_cmsg *m) { uint32_t id = 99; vrx_cmsg_set(m, VRX_CMSG_POLICY_ID, &id, sizeof id); }},
        {"policy id not 4 bytes",
         [](struct vrx_cmsg *m) { uint16_t id = 21; vrx_cmsg_set(m, VRX_CMSG_POLICY_ID, &id, sizeof id); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string host = "nopolicy.policy.test";
        auto leaf = Env::get().leaf(host);
        Origin origin(*leaf, *Env::get().origin_ca);
        Outcome out = run_flow(origin, client_for(host, "./resource/vrx/origin-ca.pem"), c.cmsg);
        ASSERT_TRUE(out.client.handshake_ok) << out.client.error;
        EXPECT_EQ("Legs Test Origin CA", out.client.issuer_cn);
        EXPECT_TRUE(out.echoed);
        EXPECT_EQ(SSL_ACTION_PASSTHROUGH, out.intercept_state);
    }
}

// A server certificate that fails verification: forged with the untrusted CA
// by default, the flow shut down under "Fail-Close".
TEST_F(PolicyFlows, FailCloseShutsDownUntrustedServers)
{
    auto rogue_ca = mgr_test::make_ca("Policy Rogue CA");
    for (uint32_t policy : {23u, 22u}) {
        SCOPED_TRACE(policy);
        std::string host = "rogue" + std::to_string(policy) + ".policy.test";
        auto leaf = mgr_test::make_leaf(*rogue_ca, host, 7700 + policy);
        Origin origin(*leaf, *rogue_ca);
        Outcome out = run_flow(origin, client_for(host, Env::get().untrusted_ca_file), policy);
        EXPECT_TRUE(out.origin.handshake_ok);
        if (policy == 22) {
            EXPECT_FALSE(out.client.handshake_ok);
        } else {
            ASSERT_TRUE(out.client.handshake_ok) << out.client.error;
            EXPECT_EQ("Legs Test Untrusted CA", out.client.issuer_cn);
        }
    }
}

// A server that asks for a client certificate is intercepted once (without
// one), remembered, and its next flow passed through by the default profile.
TEST_F(PolicyFlows, MutualAuthenticationServerIsPassedThroughNextTime)
{
    const std::string host = "mauth.policy.test";
    auto leaf = Env::get().leaf(host);
    OriginSpec ospec;
    ospec.ask_client_cert = true;
    Origin origin(*leaf, *Env::get().origin_ca, ospec);

    // The same ClientHello both times (the service memory knows the client
    // by it); the client trusts the gateway CA first, the origin's then.
    Outcome first = run_flow(origin, client_for(host), 23);
    EXPECT_EQ(SSL_ACTION_INTERCEPT, first.intercept_state);
    EXPECT_TRUE(first.origin.handshake_ok);
    EXPECT_TRUE(first.client.handshake_ok) << first.client.error;
    Outcome second = run_flow(origin, client_for(host, "./resource/vrx/origin-ca.pem"), 23);
    ASSERT_TRUE(second.client.handshake_ok) << second.client.error;
    EXPECT_EQ("Legs Test Origin CA", second.client.issuer_cn);
    EXPECT_EQ(SSL_ACTION_PASSTHROUGH, second.intercept_state);
}

} // namespace
