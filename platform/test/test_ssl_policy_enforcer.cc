// The decryption policy enforcer with its two tables loaded by a real rule
// instance from a JSON file: every decision path, the settings it hands the
// server-side leg, rows it refuses, reference counts across lookups and
// reloads, the shipped example policy, and creation on the shared instance.
//
// The leg is represented by an object that answers the option accessors the
// way the upstream ssl_stream does (gets of options 0-6, 16, 17; sets of
// 7-15) and records every set.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine_test_util.h"
#include "nork.h"
#include "ssl_policy_enforcer.h"
#include "ssl_policy_enforcer_internal.h"
#include "vrx_business_resource.h"

using vrx_test::read_engine_log;
using vrx_test::test_logger;
using vrx_test::wait_for;

namespace {

using Sets = std::vector<std::pair<int, int>>;

struct TestStream {
    std::optional<int> policy_id;
    int status[7] = {0, 0, 0, 0, 0, -1, 0}; // by option 1-6; JA3 pinning unknown
    std::string sni = "null";
    std::string addr = "10.0.0.1 40000 192.0.2.1 443";
    Sets sets;

    ssl_stream *handle() { return reinterpret_cast<ssl_stream *>(this); }
};

TestStream *test_stream(ssl_stream *s)
{
    return reinterpret_cast<TestStream *>(s);
}

int t_get_integer(ssl_stream *s, int option, int *value)
{
    TestStream *t = test_stream(s);
    if (option == SSL_STREAM_OPT_POLICY_ID) {
        if (!t->policy_id)
            return -1;
        *value = *t->policy_id;
        return 0;
    }
    if (option >= 1 && option <= 6) {
        *value = t->status[option];
        return 0;
    }
    return -1;
}

int t_set_integer(ssl_stream *s, int option, int value)
{
    if (option < 7 || option > 15)
        return 0;
    test_stream(s)->sets.emplace_back(option, value);
    return 1;
}

int t_get_string(ssl_stream *s, int option, char *buffer, size_t size)
{
    TestStream *t = test_stream(s);
    const std::string *text = option == SSL_STREAM_OPT_SNI    ? &t->sni
                              : option == SSL_STREAM_OPT_ADDR ? &t->addr
                                                              : nullptr;
    if (text == nullptr || size == 0)
        return -1;
    snprintf(buffer, size, "%s", text->c_str());
    return 0;
}

const ssl_policy_stream_ops kOps = {t_get_integer, t_set_integer, t_get_string};

// Status options by name, for readable cases.
enum {
    PIN = SSL_STREAM_OPT_PINNING_STATUS,
    JA3 = SSL_STREAM_OPT_JA3_PINNING_STATUS,
    EV = SSL_STREAM_OPT_IS_EV_CERT,
    CT = SSL_STREAM_OPT_IS_CT_CERT,
    MAUTH = SSL_STREAM_OPT_IS_MUTUAL_AUTH,
    ERR = SSL_STREAM_OPT_HAS_PROTOCOL_ERRORS,
};

// Security row: id, service, action, do_log, groups, tags, user region, valid.
std::string security_row(unsigned id, const std::string &region_json)
{
    return "[" + std::to_string(id) + ",0,0,0,0,\"\"," + region_json + ",1]";
}
// Profile row: id, name, profile JSON, valid.
std::string profile_row(const std::string &id, const std::string &profile_json)
{
    return "[" + id + ",\"p" + id + "\"," + profile_json + ",1]";
}
std::string ssl_policy(unsigned profile, int keyring = 1)
{
    return R"({"protocol":"SSL","keyring":)" + std::to_string(keyring) + R"(,"decryption":)" + std::to_string(profile) +
           "}";
}

// The shipped table info: the test also checks that it declares both tables
// with the layout the enforcer reads.
constexpr const char *kShippedTableInfo = "../resource/nork/table_info.conf";

class PolicyTest : public testing::Test, protected vrx_test::EngineLogSince {
protected:
    void SetUp() override
    {
        test_logger();
        mark_log();
        dir_ = std::make_unique<vrx_test::TempDir>();
    }

    void TearDown() override
    {
        ssl_policy_enforcer_destroy(enforcer_);
        if (nork_ != nullptr)
            Nork_burn_feather(nork_);
    }

    // Starts the instance on these rows and the enforcer on it.
    void start(const std::vector<std::string> &security, const std::vector<std::string> &profiles,
               void *logger = test_logger())
    {
        write_rules(security, profiles);
        start_from(dir_->file("rules.json"), logger);
    }

    void start_from(const std::string &json, void *logger = test_logger())
    {
        nork_ = Nork_feather(2, kShippedTableInfo, test_logger());
        ASSERT_NE(nullptr, nork_);
        int interval = 20;
        Nork_set_feather_opt(nork_, NORK_OPT_JSON_FILE_PATH, json.c_str(), static_cast<int>(json.size() + 1));
        Nork_set_feather_opt(nork_, NORK_OPT_EFFECT_INTERVAL_MS, &interval, sizeof interval);
        ASSERT_EQ(0, Nork_initiate_feather(nork_));
        enforcer_ = ssl_policy_enforcer_create_on(nork_, logger);
        ASSERT_NE(nullptr, enforcer_);
    }

    void write_rules(const std::vector<std::string> &security, const std::vector<std::string> &profiles)
    {
        auto join = [](const std::vector<std::string> &rows) {
            std::string out;
            for (size_t i = 0; i < rows.size(); i++)
                out += (i ? "," : "") + rows[i];
            return out;
        };
        std::string json = "{\"tables\":{\"ZTQ_SECURITY_COMPILE\":[" + join(security) +
                           "],\"ZTQ_PROFILE_DECRYPTION\":[" + join(profiles) + "]}}";
        // Written aside and renamed, so that the reloader never reads half a file.
        dir_->write("rules.json.tmp", json);
        std::rename(dir_->file("rules.json.tmp").c_str(), dir_->file("rules.json").c_str());
    }

    ssl_stream_action enforce(TestStream &s) { return ssl_policy_enforce_with(enforcer_, &kOps, s.handle()); }

    TestStream flow(unsigned policy, std::vector<std::pair<int, int>> status = {}, const std::string &sni = "null")
    {
        TestStream s;
        s.policy_id = static_cast<int>(policy);
        for (auto [option, value] : status)
            s.status[option] = value;
        s.sni = sni;
        return s;
    }

    std::unique_ptr<vrx_test::TempDir> dir_;
    Nork_feather_t nork_ = nullptr;
    ssl_policy_enforcer *enforcer_ = nullptr;
};

// Sets are (option, value) in the leg's option numbers: 7 self-signed, 8
// host-name, 9 issuer, 10 expiry tolerances, 11 fail-close, 12 and 13 version
// bounds, 14 ALPN, 15 keyring. A default profile sets the four certificate
// tolerances off and the keyring; no version bounds, no ALPN, no fail-close.
const Sets kDefaultSets = {{8, 0}, {9, 0}, {7, 0}, {10, 0}, {15, 1}};

TEST_F(PolicyTest, DecisionFollowsServiceMemoryAndProfileBypasses)
{
    const std::string all = R"({"dynamic_bypass":{"ev_cert":1,"cert_transparency":1,"mutual_authentication":1,)"
                            R"("cert_pinning":1,"trusted_root_cert_is_not_installed_on_client":1,"protocol_errors":1}})";
    const std::string none = R"({"dynamic_bypass":{"ev_cert":0,"cert_transparency":0,"mutual_authentication":0,)"
                             R"("cert_pinning":0,"trusted_root_cert_is_not_installed_on_client":0,"protocol_errors":0}})";
    start({security_row(101, ssl_policy(1)), security_row(102, ssl_policy(2)), security_row(103, ssl_policy(3))},
          {profile_row("1", "{}"), profile_row("2", all), profile_row("3", none)});
    enum { DFLT = 101, ALL = 102, NONE = 103 };

    struct Case {
        const char *name; // also the flow's SNI, so that its log line is its own
        unsigned policy;
        std::vector<std::pair<int, int>> status;
        ssl_stream_action action;
        const char *reasons; // "uninstall_cert:.., has_error:.." of a pass-through
    };
    const Case cases[] = {
        {"clean.test", DFLT, {}, SSL_ACTION_INTERCEPT, nullptr},
        {"clean-all.test", ALL, {}, SSL_ACTION_INTERCEPT, nullptr},
        // Pinning and mutual authentication pass through by default.
        {"pin.test", DFLT, {{PIN, 1}}, SSL_ACTION_PASSTHROUGH,
         "uninstall_cert:0, pinning:1, mutual_auth:0, is_ev:0, is_ct:0, has_error:0"},
        {"pin-none.test", NONE, {{PIN, 1}}, SSL_ACTION_INTERCEPT, nullptr},
        {"mauth.test", DFLT, {{MAUTH, 1}}, SSL_ACTION_PASSTHROUGH,
         "uninstall_cert:0, pinning:0, mutual_auth:1, is_ev:0, is_ct:0, has_error:0"},
        {"mauth-none.test", NONE, {{MAUTH, 1}}, SSL_ACTION_INTERCEPT, nullptr},
        // Rejected forgery by an application known not to pin: the root CA is
        // missing on the client. Not pinning; bypassed only when asked.
        {"noroot.test", DFLT, {{PIN, 1}, {JA3, 0}}, SSL_ACTION_INTERCEPT, nullptr},
        {"noroot-all.test", ALL, {{PIN, 1}, {JA3, 0}}, SSL_ACTION_PASSTHROUGH,
         "uninstall_cert:1, pinning:0, mutual_auth:0, is_ev:0, is_ct:0, has_error:0"},
        {"noroot-mauth.test", DFLT, {{PIN, 1}, {JA3, 0}, {MAUTH, 1}}, SSL_ACTION_PASSTHROUGH,
         "uninstall_cert:0, pinning:0, mutual_auth:1, is_ev:0, is_ct:0, has_error:0"},
        // A known pinning application, with or without failures seen.
        {"ja3pin.test", DFLT, {{JA3, 1}}, SSL_ACTION_PASSTHROUGH,
         "uninstall_cert:0, pinning:1, mutual_auth:0, is_ev:0, is_ct:0, has_error:0"},
        {"ja3pin-none.test", NONE, {{JA3, 1}}, SSL_ACTION_INTERCEPT, nullptr},
        // Suspected pinning (silent hang-ups) is not pinning yet.
        {"suspect.test", DFLT, {{PIN, 2}}, SSL_ACTION_INTERCEPT, nullptr},
        {"suspect-ja3.test", DFLT, {{PIN, 2}, {JA3, 1}}, SSL_ACTION_PASSTHROUGH,
         "uninstall_cert:0, pinning:1, mutual_auth:0, is_ev:0, is_ct:0, has_error:0"},
        // EV, CT and protocol errors are intercepted unless bypassed.
        {"ev.test", DFLT, {{EV, 1}}, SSL_ACTION_INTERCEPT, nullptr},
        {"ev-all.test", ALL, {{EV, 1}}, SSL_ACTION_PASSTHROUGH,
         "uninstall_cert:0, pinning:0, mutual_auth:0, is_ev:1, is_ct:0, has_error:0"},
        {"ct.test", DFLT, {{CT, 1}}, SSL_ACTION_INTERCEPT, nullptr},
        {"ct-all.test", ALL, {{CT, 1}}, SSL_ACTION_PASSTHROUGH,
         "uninstall_cert:0, pinning:0, mutual_auth:0, is_ev:0, is_ct:1, has_error:0"},
        {"err.test", DFLT, {{ERR, 1}}, SSL_ACTION_INTERCEPT, nullptr},
        {"err-all.test", ALL, {{ERR, 1}}, SSL_ACTION_PASSTHROUGH,
         "uninstall_cert:0, pinning:0, mutual_auth:0, is_ev:0, is_ct:0, has_error:1"},
        {"everything.test", ALL, {{PIN, 1}, {EV, 1}, {CT, 1}, {MAUTH, 1}, {ERR, 1}}, SSL_ACTION_PASSTHROUGH,
         "uninstall_cert:0, pinning:1, mutual_auth:1, is_ev:1, is_ct:1, has_error:1"},
        {"everything-none.test", NONE, {{PIN, 1}, {JA3, 1}, {EV, 1}, {CT, 1}, {MAUTH, 1}, {ERR, 1}},
         SSL_ACTION_INTERCEPT, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestStream s = flow(c.policy, c.status, c.name);
        EXPECT_EQ(c.action, enforce(s));
        // The profile is applied whatever the decision.
        EXPECT_EQ(kDefaultSets, s.sets);
        std::string prefix = s.addr + " " + c.name + " enforce policy_id " + std::to_string(c.policy) +
                             ", action PASSTHROUGH due to ";
        if (c.reasons != nullptr) {
            EXPECT_TRUE(log_has(prefix + c.reasons + "\n")) << log();
        } else {
            EXPECT_FALSE(log_has(prefix));
        }
        EXPECT_TRUE(log_has(s.addr + " " + c.name + " enforce policy " + std::to_string(c.policy) + "\n"));
    }
}

TEST_F(PolicyTest, ProfileSettingsReachTheServerSideLeg)
{
    struct Case {
        const char *name;
        std::string keyring; // JSON of the security row's "keyring"
        std::string profile;
        Sets sets;
        const char *logged; // expected in the log, or null
    };
    const Case cases[] = {
        {"defaults", "1", "{}", kDefaultSets, nullptr},
        {"everything set", R"("5")",
         R"({"certificate_checks":{"approach":{"cn":0,"issuer":0,"self-signed":0,"expiration":0},)"
         R"("fail_action":"fail-CLOSE"},"protocol_version":{"mirror_client":0,"min":"tls12","max":"TLSv1.3",)"
         R"("allow_http2":1}})",
         {{12, 0x0303}, {13, 0x0304}, {14, 1}, {8, 1}, {9, 1}, {7, 1}, {10, 1}, {11, 1}, {15, 5}}, nullptr},
        {"one check off", "9", R"({"certificate_checks":{"approach":{"cn":0,"issuer":1}}})",
         {{8, 1}, {9, 0}, {7, 0}, {10, 0}, {15, 9}}, nullptr},
        // Bounds are read only when the client's versions are not mirrored.
        {"mirrored", "1", R"({"protocol_version":{"min":"tls12","max":"tls13"}})", kDefaultSets, nullptr},
        {"max only", "1", R"({"protocol_version":{"mirror_client":0,"max":"TLSv1.2"}})",
         {{12, 0}, {13, 0x0303}, {8, 0}, {9, 0}, {7, 0}, {10, 0}, {15, 1}}, nullptr},
        {"unknown version mirrors", "1",
         R"({"protocol_version":{"mirror_client":0,"min":"tls99","max":"tls13"}})", kDefaultSets,
         "Invalid intercept parameter: ssl version = tls99\n"},
        {"unknown max mirrors", "1",
         R"({"protocol_version":{"mirror_client":0,"min":"tls12","max":"SSLv2"}})", kDefaultSets,
         "Invalid intercept parameter: ssl version = SSLv2\n"},
        // Members of another type than named keep their defaults.
        {"wrong types", "1",
         R"({"certificate_checks":{"approach":{"cn":"0","issuer":false},"fail_action":1},)"
         R"("protocol_version":{"mirror_client":"0","min":"tls12","allow_http2":"1"}})",
         kDefaultSets, nullptr},
        {"fail open", "1", R"({"certificate_checks":{"fail_action":"Fail-Open"}})", kDefaultSets, nullptr},
    };
    // Policy 200 + i uses profile 20 + i.
    std::vector<std::string> security, profiles;
    for (unsigned i = 0; i < std::size(cases); i++) {
        security.push_back(security_row(200 + i, R"({"protocol":"SSL","keyring":)" + cases[i].keyring +
                                                     R"(,"decryption":)" + std::to_string(20 + i) + "}"));
        profiles.push_back(profile_row(std::to_string(20 + i), cases[i].profile));
    }
    start(security, profiles);
    unsigned policy = 200;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestStream s = flow(policy++);
        EXPECT_EQ(SSL_ACTION_INTERCEPT, enforce(s));
        EXPECT_EQ(c.sets, s.sets);
        if (c.logged != nullptr) {
            EXPECT_TRUE(log_has(c.logged)) << log();
        }
    }
}

TEST_F(PolicyTest, PolicyRowsAreCheckedAsTheyLoad)
{
    start({security_row(301, R"({"protocol":"HTTP"})"),
           security_row(302, R"({"protocol":"ssl","keyring":"3","decryption":"4"})"),
           security_row(303, R"({"protocol":"DNS","keyring":2})"),
           security_row(304, R"({"keyring":2})"),
           security_row(305, R"("not json")"),
           security_row(306, R"({"protocol":"SSL","keyring":true,"decryption":[1]})"),
           security_row(307, R"({"protocol":"SSL","keyring":1.5,"decryption":"4x"})"),
           security_row(308, R"({"protocol":7})"),
           security_row(309, R"({"protocol":"SSL","keyring":-2,"decryption":99999999999})")},
          {profile_row("0", "{}"), profile_row("4", "{}")});
    // Policies of other protocols belong to other parts of the engine: not a word about them.
    EXPECT_EQ(std::string::npos, log().find("303")) << log();

    struct Case {
        unsigned policy;
        bool has_value;
        int keyring, decryption;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {301, true, 1, 0, {"Add intercept policy: 301\n"}},
        {302, true, 3, 4, {"Add intercept policy: 302\n"}},
        {303, false, 0, 0, {}},
        {304, false, 0, 0, {"Invalid intercept parameter: 304 invalid protocol format\n"}},
        {305, false, 0, 0, {"Invalid intercept parameter: id = 305\n"}},
        {306, true, 1, 0,
         {"Invalid intercept parameter: 306 invalid keyring format\n",
          "Invalid intercept parameter:306 invalid decryption format\n", "Add intercept policy: 306\n"}},
        {307, true, 1, 0,
         {"Invalid intercept parameter: 307 invalid keyring format\n",
          "Invalid intercept parameter:307 invalid decryption format\n"}},
        {308, false, 0, 0, {"Invalid intercept parameter: 308 invalid protocol format\n"}},
        {309, true, -2, 0, {"Invalid intercept parameter:309 invalid decryption format\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.policy);
        intercept_param *p = intercept_param_get(enforcer_, c.policy);
        ASSERT_EQ(c.has_value, p != nullptr);
        if (p != nullptr) {
            EXPECT_EQ(static_cast<int>(c.policy), p->policy_id);
            EXPECT_EQ(c.keyring, p->keyring);
            EXPECT_EQ(c.decryption, p->decryption);
            intercept_param_put(p);
        }
        for (const std::string &text : c.logged) {
            EXPECT_TRUE(log_has(text)) << text;
        }
        TestStream s = flow(c.policy);
        EXPECT_EQ(c.has_value ? SSL_ACTION_INTERCEPT : SSL_ACTION_PASSTHROUGH, enforce(s));
        if (!c.has_value) {
            EXPECT_TRUE(s.sets.empty());
            EXPECT_TRUE(log_has("Failed to get intercept parameter of policy " + std::to_string(c.policy) + ".\n"));
        }
    }
}

TEST_F(PolicyTest, FlowsWithoutUsablePolicyOrProfilePassThrough)
{
    start({security_row(401, ssl_policy(41)), security_row(402, ssl_policy(42)), security_row(403, ssl_policy(43))},
          {profile_row("41", "{}"), profile_row("42", "[1,2]"), profile_row("43", R"("{\"a\":")")});
    EXPECT_TRUE(log_has("Add decryption profile: 41\n"));
    EXPECT_TRUE(log_has("Invalid decryption parameter: 43\n"));

    struct Case {
        const char *name;
        std::optional<int> policy_id;
        const char *logged;
    };
    const Case cases[] = {
        {"no policy id", std::nullopt, "Failed to get policy id of stream 10.0.0.1 40000 192.0.2.1 443.\n"},
        {"no policy row", 42, "Failed to get intercept parameter of policy 42.\n"},
        {"id beyond rule ids", -2147483000, "Failed to get intercept parameter of policy -2147483000.\n"},
        {"profile not JSON", 403, "Failed to get decryption parameter of profile 43.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestStream s;
        s.policy_id = c.policy_id;
        EXPECT_EQ(SSL_ACTION_PASSTHROUGH, enforce(s));
        EXPECT_TRUE(s.sets.empty());
        EXPECT_TRUE(log_has(c.logged)) << log();
    }
    // JSON that is not an object: every member keeps its default.
    TestStream s = flow(402);
    EXPECT_EQ(SSL_ACTION_INTERCEPT, enforce(s));
    EXPECT_EQ(kDefaultSets, s.sets);

    // A policy whose profile row is missing altogether.
    write_rules({security_row(401, ssl_policy(44))}, {profile_row("41", "{}")});
    ASSERT_TRUE(wait_for([&] {
        intercept_param *p = intercept_param_get(enforcer_, 401);
        bool changed = p != nullptr && p->decryption == 44;
        intercept_param_put(p);
        return changed;
    }));
    s = flow(401);
    EXPECT_EQ(SSL_ACTION_PASSTHROUGH, enforce(s));
    EXPECT_TRUE(s.sets.empty());
    EXPECT_TRUE(log_has("Failed to get decryption parameter of profile 44.\n"));
}

TEST_F(PolicyTest, DecisionsReleaseEveryReference)
{
    start({security_row(501, ssl_policy(51)), security_row(502, ssl_policy(59))}, {profile_row("51", "{}")});
    intercept_param *ip = intercept_param_get(enforcer_, 501);
    intercept_param *ip_missing_profile = intercept_param_get(enforcer_, 502);
    decryption_param *dp = decryption_param_get(enforcer_, 51);
    ASSERT_NE(nullptr, ip);
    ASSERT_NE(nullptr, ip_missing_profile);
    ASSERT_NE(nullptr, dp);
    // The rule instance's reference and ours.
    EXPECT_EQ(2, ip->ref.load());
    EXPECT_EQ(2, dp->ref.load());

    const std::vector<std::pair<int, int>> statuses[] = {{}, {{PIN, 1}}, {{MAUTH, 1}}, {{EV, 1}}};
    for (int round = 0; round < 10; round++) {
        for (const auto &status : statuses) {
            TestStream s = flow(501, status);
            enforce(s);
        }
        TestStream s = flow(502);
        EXPECT_EQ(SSL_ACTION_PASSTHROUGH, enforce(s));
    }
    EXPECT_EQ(2, ip->ref.load());
    EXPECT_EQ(2, ip_missing_profile->ref.load());
    EXPECT_EQ(2, dp->ref.load());
    intercept_param_put(ip);
    intercept_param_put(ip_missing_profile);
    decryption_param_put(dp);
}

TEST_F(PolicyTest, ReloadsChangeTheNextFlowAndHeldValuesOutliveTheirRows)
{
    start({security_row(601, ssl_policy(61)), security_row(602, ssl_policy(61))}, {profile_row("61", "{}")});
    intercept_param *held = intercept_param_get(enforcer_, 601);
    decryption_param *held_profile = decryption_param_get(enforcer_, 61);
    ASSERT_NE(nullptr, held);
    ASSERT_NE(nullptr, held_profile);

    // Policy 601 goes away; profile 61 now intercepts pinning clients.
    write_rules({security_row(602, ssl_policy(61, 4))},
                {profile_row("61", R"({"dynamic_bypass":{"cert_pinning":0}})")});
    ASSERT_TRUE(wait_for([&] {
        intercept_param *p = intercept_param_get(enforcer_, 601);
        intercept_param_put(p);
        return p == nullptr;
    }));
    ASSERT_TRUE(wait_for([&] {
        decryption_param *p = decryption_param_get(enforcer_, 61);
        bool changed = p != nullptr && p != held_profile;
        decryption_param_put(p);
        return changed;
    }));

    // The replaced values are still ours to read until we let go.
    EXPECT_EQ(601, held->policy_id);
    EXPECT_EQ(1, held_profile->bypass_pinning);
    // The rule engine lets go of the replaced rows once no scan reads the
    // old rules any more, a moment after the new ones are in use.
    EXPECT_TRUE(wait_for([&] { return held->ref.load() == 1; }));
    EXPECT_FALSE(log_has("Del intercept policy 601\n"));
    intercept_param_put(held);
    decryption_param_put(held_profile);
    EXPECT_TRUE(log_has("Del intercept policy 601\n"));

    TestStream gone = flow(601, {{PIN, 1}});
    EXPECT_EQ(SSL_ACTION_PASSTHROUGH, enforce(gone));
    EXPECT_TRUE(gone.sets.empty());
    TestStream pinning = flow(602, {{PIN, 1}});
    EXPECT_EQ(SSL_ACTION_INTERCEPT, enforce(pinning));
    EXPECT_EQ((Sets{{8, 0}, {9, 0}, {7, 0}, {10, 0}, {15, 4}}), pinning.sets);
}

// Workers decide while the update thread replaces the values they hold.
TEST_F(PolicyTest, DecisionsOnWorkersRaceReloads)
{
    auto rules = [](int generation) {
        std::string bypass = generation % 2 ? "1" : "0";
        return std::make_pair(
            std::vector<std::string>{security_row(701, ssl_policy(71, generation)), security_row(702, ssl_policy(72))},
            std::vector<std::string>{profile_row("71", R"({"dynamic_bypass":{"cert_pinning":)" + bypass + "}}"),
                                     profile_row("72", "{\"g\":" + std::to_string(generation) + "}")});
    };
    auto [security, profiles] = rules(1);
    // Without a log: the workers decide far more often than a test log wants.
    start(security, profiles, nullptr);

    std::atomic<bool> stop{false};
    std::atomic<long> decisions{0}, bad{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; w++) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < 1000000 && !stop.load(); i++) {
                TestStream s = flow(701 + (i + w) % 2, {{PIN, 1}});
                ssl_stream_action a = enforce(s);
                if (a != SSL_ACTION_INTERCEPT && a != SSL_ACTION_PASSTHROUGH)
                    bad++;
                // Every decision applies a whole profile, never a torn one.
                if (s.sets.size() != 5 || s.sets.back().first != 15)
                    bad++;
                decisions++;
            }
        });
    }
    for (int generation = 2; generation <= 6; generation++) {
        auto [sec, prof] = rules(generation);
        write_rules(sec, prof);
        EXPECT_TRUE(wait_for([&] {
            intercept_param *p = intercept_param_get(enforcer_, 701);
            bool applied = p != nullptr && p->keyring == generation;
            intercept_param_put(p);
            return applied;
        }));
    }
    stop = true;
    for (auto &t : workers)
        t.join();
    EXPECT_GT(decisions.load(), 0);
    EXPECT_EQ(0, bad.load());
    // Generation 6 intercepts pinning clients of policy 701.
    TestStream s = flow(701, {{PIN, 1}});
    EXPECT_EQ(SSL_ACTION_INTERCEPT, enforce(s));
}

// The rows shipped in resource/nork intercept every flow of the policies they
// name with the defaults and HTTP/2 allowed (the client's ALPN list offered):
// pinning and mutual-authentication services pass.
TEST_F(PolicyTest, ShippedPolicyInterceptsWithTheDefaults)
{
    start_from("../resource/nork/static_rules.json");
    Sets shipped = kDefaultSets;
    shipped.insert(shipped.begin(), {14, 1});
    for (unsigned policy : {0u, 7u}) {
        SCOPED_TRACE(policy);
        struct {
            std::vector<std::pair<int, int>> status;
            ssl_stream_action action;
        } cases[] = {
            {{}, SSL_ACTION_INTERCEPT},
            {{{EV, 1}, {CT, 1}, {ERR, 1}}, SSL_ACTION_INTERCEPT},
            {{{PIN, 1}, {JA3, 0}}, SSL_ACTION_INTERCEPT},
            {{{PIN, 1}}, SSL_ACTION_PASSTHROUGH},
            {{{JA3, 1}}, SSL_ACTION_PASSTHROUGH},
            {{{MAUTH, 1}}, SSL_ACTION_PASSTHROUGH},
        };
        for (const auto &c : cases) {
            TestStream s = flow(policy, c.status);
            EXPECT_EQ(c.action, enforce(s));
            EXPECT_EQ(shipped, s.sets);
        }
    }
    TestStream other = flow(8);
    EXPECT_EQ(SSL_ACTION_PASSTHROUGH, enforce(other));
    EXPECT_FALSE(log_has("Invalid "));
}

// The engine's way: the enforcer on the shared rule instance of the business
// resources, built from a profile in a scratch working directory.
TEST(PolicyEnforcerCreate, RegistersOnTheSharedInstanceOnce)
{
    namespace fs = std::filesystem;
    void *logger = test_logger();
    size_t log_start = read_engine_log().size();
    EXPECT_EQ(nullptr, ssl_policy_enforcer_create(logger)); // no resources yet
    EXPECT_NE(std::string::npos, read_engine_log().find("No rule instance for the decryption policy.", log_start));

    fs::path table_info = fs::absolute(kShippedTableInfo);
    fs::path old_cwd = fs::current_path();
    vrx_test::TempDir dir;
    fs::current_path(dir.path());
    dir.write("rules.json", "{\"tables\":{\"ZTQ_SECURITY_COMPILE\":[" + security_row(7, ssl_policy(3, 2)) +
                                "],\"ZTQ_PROFILE_DECRYPTION\":[" + profile_row("3", R"({"protocol_version":)"
                                R"({"mirror_client":0,"min":"tls12","max":"tls12"}})") + "]}}");
    dir.write("vrx.conf", "[NORK]\nnork_input_mode = 0\ntable_info = " + table_info.string() +
                              "\njson_cfg_file = ./rules.json\nstat_switch = 0\n"
                              "[kafka]\nenable = 0\nKAFKA_BROKERLIST = 127.0.0.1:9\n");
    ASSERT_EQ(0, vrx_bussiness_resouce_init_from(dir.file("vrx.conf").c_str(), 2, logger));

    ssl_policy_enforcer *e = ssl_policy_enforcer_create(logger);
    ASSERT_NE(nullptr, e);
    TestStream s;
    s.policy_id = 7;
    EXPECT_EQ(SSL_ACTION_INTERCEPT, ssl_policy_enforce_with(e, &kOps, s.handle()));
    EXPECT_EQ((Sets{{12, 0x0303}, {13, 0x0303}, {8, 0}, {9, 0}, {7, 0}, {10, 0}, {15, 2}}), s.sets);

    // The rule engine takes one set of value callbacks per table.
    log_start = read_engine_log().size();
    EXPECT_EQ(nullptr, ssl_policy_enforcer_create(logger));
    EXPECT_NE(std::string::npos,
              read_engine_log().find("failed at Nork_plugin_EX_register(ZTQ_SECURITY_COMPILE), table_id = 0, ret = -17",
                                     log_start));

    ssl_policy_enforcer_destroy(e);
    vrx_bussiness_resouce_destroy();
    fs::current_path(old_cwd);
}

} // namespace
