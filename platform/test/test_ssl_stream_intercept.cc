// Intercepted flows through the engine with real OpenSSL peers over
// loopback: what the client sees, what the server sees, the bytes between
// them, the control message returned to DOV, and how the legs follow the
// decision and the service memory.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ssl_sess_ticket.h"
#include "ssl_stream.h"
#include "tls_legs_test_util.h"

using namespace legs_test;

namespace {

struct session_free {
    void operator()(SSL_SESSION *s) const { SSL_SESSION_free(s); }
};
using tls_test_session = std::unique_ptr<SSL_SESSION, session_free>;

class LegsTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(Env::get().ok);
        Env::get().set_decision(nullptr);
    }
    void TearDown() override { Env::get().set_decision(nullptr); }

    // One flow: the origin serves leaf with spec, the client connects with
    // cspec and, when the handshake succeeds, echoes payload and closes.
    struct Outcome {
        ClientResult client;
        OriginSeen origin;
        bool echoed = false;
        bool client_close_notify = false;
        struct vrx_cmsg *cmsg = nullptr;
        // The client's session, serialised: each resumption gets an object
        // of its own, as a client that stores its sessions does (OpenSSL
        // updates a TLS 1.3 session object it resumed with).
        std::string session;
        ~Outcome()
        {
            if (cmsg != nullptr)
                vrx_cmsg_destroy(cmsg);
        }
        SSL_SESSION *fresh_session() const
        {
            const auto *p = reinterpret_cast<const unsigned char *>(session.data());
            return session.empty() ? nullptr : d2i_SSL_SESSION(nullptr, &p, (long)session.size());
        }
    };

    // engine_sndbuf: a send buffer size for the engine's two sockets (0:
    // the system's).
    std::unique_ptr<Outcome> run_flow(Origin &origin, const ClientSpec &cspec, const std::string &payload,
                                      bool keep_session = false, int engine_sndbuf = 0)
    {
        auto out = std::make_unique<Outcome>();
        auto flow = hand_over(&origin, {}, [engine_sndbuf](vrx_test::Flow &fds) {
            if (engine_sndbuf > 0) {
                setsockopt(fds.down, SOL_SOCKET, SO_SNDBUF, &engine_sndbuf, sizeof engine_sndbuf);
                setsockopt(fds.up, SOL_SOCKET, SO_SNDBUF, &engine_sndbuf, sizeof engine_sndbuf);
            }
        });
        EXPECT_TRUE(flow->accepted);
        origin.serve(flow->fds.server);
        flow->fds.server = -1;
        Client client(cspec);
        out->client = client.connect(flow->fds.client);
        if (out->client.handshake_ok) {
            out->echoed = client.echo(payload);
            if (keep_session) {
                SSL_SESSION *sess = client.take_session();
                int len = sess != nullptr ? i2d_SSL_SESSION(sess, nullptr) : 0;
                if (len > 0) {
                    out->session.resize((size_t)len);
                    auto *p = reinterpret_cast<unsigned char *>(&out->session[0]);
                    i2d_SSL_SESSION(sess, &p);
                }
                SSL_SESSION_free(sess);
            }
            out->client_close_notify = client.shutdown();
        }
        flow->fds.close_peers();
        out->origin = origin.finish();
        out->cmsg = Env::get().returned_cmsg(flow->trace);
        return out;
    }
};

int64_t int_of(struct vrx_cmsg *m, uint16_t type)
{
    int64_t v = -1;
    return cmsg_int(m, type, &v) ? v : -1;
}

std::string text_of(struct vrx_cmsg *m, uint16_t type)
{
    std::string v;
    return cmsg_text(m, type, &v) ? v : "<absent>";
}

std::string version_name(int v)
{
    return v == TLS1_3_VERSION ? "TLSv1.3" : v == TLS1_2_VERSION ? "TLSv1.2" : "?";
}

struct VersionCase {
    const char *name;
    int server_max;
    int client_max;
    int expected;
    size_t bytes;
};

class LegsVersionTest : public LegsTest, public ::testing::WithParamInterface<VersionCase> {};

// The client sees a certificate of the gateway CA with the server's names;
// both legs carry the version the server chose among the client's; every
// byte arrives unchanged in both directions; DOV learns what happened.
TEST_P(LegsVersionTest, InterceptsWithMirroredVersionAndEqualBytes)
{
    const VersionCase &c = GetParam();
    std::string host = std::string("www.") + c.name + ".legs.test";
    auto leaf = Env::get().leaf(host);
    OriginSpec ospec;
    ospec.max_version = c.server_max;
    Origin origin(*leaf, *Env::get().origin_ca, ospec);
    ClientSpec cspec;
    cspec.sni = host;
    cspec.max_version = c.client_max;
    auto out = run_flow(origin, cspec, pattern(c.bytes, 7));

    ASSERT_TRUE(out->client.handshake_ok) << out->client.error;
    EXPECT_EQ(out->client.verify_result, X509_V_OK);
    EXPECT_EQ(out->client.issuer_cn, "Legs Test Gateway CA");
    EXPECT_EQ(out->client.subject_cn, host);
    EXPECT_EQ(out->client.dns_names, std::vector<std::string>{host});
    EXPECT_EQ(out->client.version, c.expected);
    EXPECT_TRUE(out->echoed);
    EXPECT_TRUE(out->origin.handshake_ok);
    EXPECT_EQ(out->origin.version, c.expected);
    EXPECT_EQ(out->origin.sni, host);
    EXPECT_EQ(out->origin.echoed, c.bytes);
    // The client's close notification reached the server as one of ours, and
    // the server's came back to the client.
    EXPECT_TRUE(out->origin.close_notify);
    EXPECT_TRUE(out->client_close_notify);

    ASSERT_NE(out->cmsg, nullptr);
    EXPECT_EQ(int_of(out->cmsg, VRX_CMSG_SSL_INTERCEPT_STATE), SSL_ACTION_INTERCEPT);
    EXPECT_EQ(int_of(out->cmsg, VRX_CMSG_SSL_CERT_VERIFY), 1);
    EXPECT_EQ(int_of(out->cmsg, VRX_CMSG_SSL_PINNING_STATE), 0);
    EXPECT_GE(int_of(out->cmsg, VRX_CMSG_SSL_SERVER_SIDE_LATENCY), 0);
    EXPECT_GE(int_of(out->cmsg, VRX_CMSG_SSL_CLIENT_SIDE_LATENCY), 0);
    EXPECT_EQ(text_of(out->cmsg, VRX_CMSG_SSL_SERVER_SIDE_VERSION), version_name(c.expected));
    EXPECT_EQ(text_of(out->cmsg, VRX_CMSG_SSL_CLIENT_SIDE_VERSION), version_name(c.expected));
    EXPECT_EQ(text_of(out->cmsg, VRX_CMSG_SSL_ERROR), "<absent>");
    std::string want = version_name(c.expected) + ":- " + version_name(c.expected) + ":" + host;
    EXPECT_TRUE(vrx_test::wait_for([&] { return vrx_test::read_engine_log().find(want) != std::string::npos; }, 2000))
        << "access log lacks " << want;
}

INSTANTIATE_TEST_SUITE_P(Versions, LegsVersionTest,
                         ::testing::Values(VersionCase{"tls13", 0, 0, TLS1_3_VERSION, 1 << 20},
                                           VersionCase{"server12", TLS1_2_VERSION, 0, TLS1_2_VERSION, 3000},
                                           VersionCase{"client12", 0, TLS1_2_VERSION, TLS1_2_VERSION, 3000}),
                         [](const auto &info) { return std::string(info.param.name); });

// Sockets that take a few KiB at a time: the records the engine gathers
// for a socket keep waiting for it, and still every byte, then the close
// notification, arrives in both directions.
TEST_F(LegsTest, SmallSocketBuffersLoseNoByte)
{
    std::string host = "www.smallbuf.legs.test";
    auto leaf = Env::get().leaf(host);
    Origin origin(*leaf, *Env::get().origin_ca, OriginSpec{});
    ClientSpec cspec;
    cspec.sni = host;
    const size_t bytes = 4 << 20;
    auto out = run_flow(origin, cspec, pattern(bytes, 11), false, 4096);
    ASSERT_TRUE(out->client.handshake_ok) << out->client.error;
    EXPECT_TRUE(out->echoed);
    EXPECT_EQ(out->origin.echoed, bytes);
    EXPECT_TRUE(out->origin.close_notify);
    EXPECT_TRUE(out->client_close_notify);
}

struct AlpnCase {
    const char *name;
    bool allowed;                       // the policy lets the client's list reach the server
    std::vector<std::string> server;    // what the server may choose
    std::vector<std::string> client;    // what the client offers
    std::string expected;               // chosen on both legs
};

class LegsAlpnTest : public LegsTest, public ::testing::WithParamInterface<AlpnCase> {};

TEST_P(LegsAlpnTest, ClientLegGetsTheServersChoice)
{
    const AlpnCase &c = GetParam();
    std::string host = std::string("alpn-") + c.name + ".legs.test";
    bool allowed = c.allowed;
    Env::get().set_decision([allowed](struct ssl_stream *s) {
        ssl_stream_set_integer_opt(s, SSL_STREAM_OPT_ENABLE_ALPN, allowed ? 1 : 0);
        return SSL_ACTION_INTERCEPT;
    });
    auto leaf = Env::get().leaf(host);
    OriginSpec ospec;
    ospec.alpn = c.server;
    Origin origin(*leaf, *Env::get().origin_ca, ospec);
    ClientSpec cspec;
    cspec.sni = host;
    cspec.alpn = c.client;
    auto out = run_flow(origin, cspec, "ping");
    ASSERT_TRUE(out->client.handshake_ok) << out->client.error;
    EXPECT_TRUE(out->echoed);
    EXPECT_EQ(out->origin.alpn, c.expected);
    EXPECT_EQ(out->client.alpn, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Alpn, LegsAlpnTest,
    ::testing::Values(AlpnCase{"h2", true, {"h2", "http/1.1"}, {"h2", "http/1.1"}, "h2"},
                      AlpnCase{"http11", true, {"h2", "http/1.1"}, {"http/1.1"}, "http/1.1"},
                      AlpnCase{"server_none", true, {}, {"h2", "http/1.1"}, ""},
                      AlpnCase{"not_allowed", false, {"h2", "http/1.1"}, {"h2", "http/1.1"}, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// Passed through: the client talks to the server itself and sees its
// certificate; DOV is told the flow was not intercepted.
TEST_F(LegsTest, PassthroughRelaysTheServersOwnSession)
{
    const std::string host = "pass.legs.test";
    Env::get().set_decision([](struct ssl_stream *) { return SSL_ACTION_PASSTHROUGH; });
    auto leaf = Env::get().leaf(host);
    Origin origin(*leaf, *Env::get().origin_ca);
    ClientSpec cspec;
    cspec.sni = host;
    cspec.ca_file = "./resource/vrx/origin-ca.pem";
    auto out = run_flow(origin, cspec, pattern(70000, 3));
    ASSERT_TRUE(out->client.handshake_ok) << out->client.error;
    EXPECT_EQ(out->client.issuer_cn, "Legs Test Origin CA");
    EXPECT_TRUE(out->echoed);
    ASSERT_NE(out->cmsg, nullptr);
    EXPECT_EQ(int_of(out->cmsg, VRX_CMSG_SSL_INTERCEPT_STATE), SSL_ACTION_PASSTHROUGH);
    EXPECT_EQ(int_of(out->cmsg, VRX_CMSG_SSL_SERVER_SIDE_VERSION), -1);
}

// A server certificate that fails verification: forged with the untrusted
// CA (the client sees the failure too), or, with block_fake_cert, the flow
// is shut down after the server's handshake.
TEST_F(LegsTest, UntrustedServerIsForgedWithUntrustedCaOrShutDown)
{
    auto rogue_ca = mgr_test::make_ca("Rogue CA");
    for (bool block : {false, true}) {
        std::string host = block ? "blocked.legs.test" : "rogue.legs.test";
        Env::get().set_decision([block](struct ssl_stream *s) {
            ssl_stream_set_integer_opt(s, SSL_STREAM_OPT_BLOCK_FAKE_CERT, block ? 1 : 0);
            return SSL_ACTION_INTERCEPT;
        });
        auto leaf = mgr_test::make_leaf(*rogue_ca, host, 9000 + block);
        Origin origin(*leaf, *rogue_ca);
        ClientSpec cspec;
        cspec.sni = host;
        cspec.ca_file = Env::get().untrusted_ca_file;
        auto out = run_flow(origin, cspec, "hello");
        ASSERT_NE(out->cmsg, nullptr);
        EXPECT_EQ(int_of(out->cmsg, VRX_CMSG_SSL_CERT_VERIFY), 0);
        if (block) {
            EXPECT_FALSE(out->client.handshake_ok);
            EXPECT_TRUE(out->origin.handshake_ok); // the server leg had connected
        } else {
            ASSERT_TRUE(out->client.handshake_ok) << out->client.error;
            EXPECT_EQ(out->client.issuer_cn, "Legs Test Untrusted CA");
            EXPECT_TRUE(out->echoed);
            // The server's session is not kept for resumption: a resumed
            // session would count as verified.
            auto again = run_flow(origin, cspec, "hello");
            ASSERT_TRUE(again->client.handshake_ok) << again->client.error;
            EXPECT_FALSE(again->origin.reused);
            EXPECT_EQ(again->client.issuer_cn, "Legs Test Untrusted CA");
        }
    }
}

// Version bounds set by the policy limit the server leg whatever the client
// offered; the client leg follows the server.
TEST_F(LegsTest, PolicyVersionBoundsApplyToTheServerLeg)
{
    const std::string host = "bounds.legs.test";
    Env::get().set_decision([](struct ssl_stream *s) {
        ssl_stream_set_integer_opt(s, SSL_STREAM_OPT_PROTOCOL_MIN_VERSION, TLS1_2_VERSION);
        ssl_stream_set_integer_opt(s, SSL_STREAM_OPT_PROTOCOL_MAX_VERSION, TLS1_2_VERSION);
        return SSL_ACTION_INTERCEPT;
    });
    auto leaf = Env::get().leaf(host);
    Origin origin(*leaf, *Env::get().origin_ca);
    ClientSpec cspec;
    cspec.sni = host;
    auto out = run_flow(origin, cspec, "x");
    ASSERT_TRUE(out->client.handshake_ok) << out->client.error;
    EXPECT_EQ(out->origin.version, TLS1_2_VERSION);
    EXPECT_EQ(out->client.version, TLS1_2_VERSION);
}

// What one flow reveals reaches the decision of the next flow of the same
// client application and server: a client that refused the forged
// certificate of a genuine server is pinning; a server that asked for a
// client certificate authenticates its clients.
TEST_F(LegsTest, ServiceMemoryReachesTheNextDecision)
{
    struct Seen {
        int pinning = -9;
        int mutual = -9;
    };
    auto seen = std::make_shared<Seen>();
    Env::get().set_decision([seen](struct ssl_stream *s) {
        ssl_stream_get_integer_opt(s, SSL_STREAM_OPT_PINNING_STATUS, &seen->pinning);
        ssl_stream_get_integer_opt(s, SSL_STREAM_OPT_IS_MUTUAL_AUTH, &seen->mutual);
        return seen->pinning == 1 || seen->mutual == 1 ? SSL_ACTION_PASSTHROUGH : SSL_ACTION_INTERCEPT;
    });

    {
        const std::string host = "pinned.legs.test";
        auto leaf = Env::get().leaf(host);
        Origin origin(*leaf, *Env::get().origin_ca);
        ClientSpec cspec;
        cspec.sni = host;
        cspec.ca_file = "./resource/vrx/origin-ca.pem"; // the gateway CA is not installed
        auto first = run_flow(origin, cspec, "x");
        EXPECT_FALSE(first->client.handshake_ok);
        EXPECT_EQ(seen->pinning, 0);
        auto second = run_flow(origin, cspec, "x");
        EXPECT_EQ(seen->pinning, 1);
        ASSERT_TRUE(second->client.handshake_ok) << second->client.error;
        EXPECT_EQ(second->client.issuer_cn, "Legs Test Origin CA");
        EXPECT_EQ(int_of(second->cmsg, VRX_CMSG_SSL_PINNING_STATE), 1);
    }
    {
        const std::string host = "mauth.legs.test";
        auto leaf = Env::get().leaf(host);
        OriginSpec ospec;
        ospec.ask_client_cert = true;
        Origin origin(*leaf, *Env::get().origin_ca, ospec);
        ClientSpec cspec;
        cspec.sni = host;
        auto first = run_flow(origin, cspec, "x");
        ASSERT_TRUE(first->client.handshake_ok) << first->client.error;
        EXPECT_EQ(first->client.issuer_cn, "Legs Test Gateway CA");
        EXPECT_EQ(seen->mutual, 0);
        auto second = run_flow(origin, cspec, "x");
        EXPECT_EQ(seen->mutual, 1);
        EXPECT_EQ(int_of(second->cmsg, VRX_CMSG_SSL_INTERCEPT_STATE), SSL_ACTION_PASSTHROUGH);
    }
}

// Resumption on both legs: the client resumes with its ticket (across one
// rotation of the ticket keys, not two), and the server leg offers the
// session it keeps for the server.
TEST_F(LegsTest, ResumesOnBothLegs)
{
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        std::string host = "resume" + std::to_string(version & 0xff) + ".legs.test";
        auto leaf = Env::get().leaf(host);
        OriginSpec ospec;
        ospec.max_version = version;
        Origin origin(*leaf, *Env::get().origin_ca, ospec);
        ClientSpec cspec;
        cspec.sni = host;
        auto first = run_flow(origin, cspec, "x", true);
        ASSERT_TRUE(first->client.handshake_ok) << first->client.error;
        ASSERT_FALSE(first->session.empty());
        EXPECT_FALSE(first->origin.reused);

        auto resume = [&](auto &&check) {
            tls_test_session s(first->fresh_session());
            cspec.resume = s.get();
            auto out = run_flow(origin, cspec, "x");
            cspec.resume = nullptr;
            check(*out);
        };
        resume([&](const Outcome &second) {
            ASSERT_TRUE(second.client.handshake_ok) << second.client.error;
            EXPECT_TRUE(second.client.reused) << "version " << version;
            EXPECT_TRUE(second.origin.reused) << "version " << version;
            EXPECT_TRUE(second.echoed);
        });
        // The first ticket's key becomes the previous one: still accepted.
        sess_ticket_box_rotate(Env::get().mgr->stek_box);
        resume([&](const Outcome &third) {
            EXPECT_TRUE(third.client.reused) << "after one rotation, version " << version;
        });
        sess_ticket_box_rotate(Env::get().mgr->stek_box);
        resume([&](const Outcome &fourth) {
            ASSERT_TRUE(fourth.client.handshake_ok);
            EXPECT_FALSE(fourth.client.reused) << "after two rotations, version " << version;
        });
    }
}


// Without SNI the client's tickets are never accepted by a later flow (a
// client leg without SNI has no ticket key group).
TEST_F(LegsTest, TicketsWithoutSniAreNotAcceptedLater)
{
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        auto leaf = Env::get().leaf("127.0.0.1");
        OriginSpec ospec;
        ospec.max_version = version;
        Origin origin(*leaf, *Env::get().origin_ca, ospec);
        ClientSpec cspec; // no SNI
        auto first = run_flow(origin, cspec, "x", true);
        ASSERT_TRUE(first->client.handshake_ok) << first->client.error;
        tls_test_session session(first->fresh_session());
        ASSERT_NE(session, nullptr);
        ASSERT_EQ(SSL_SESSION_has_ticket(session.get()), 1) << "a ticket is still issued";
        cspec.resume = session.get();
        auto second = run_flow(origin, cspec, "x");
        ASSERT_TRUE(second->client.handshake_ok) << second->client.error;
        EXPECT_FALSE(second->client.reused) << "version " << version;
    }
}

// With key logging on, each leg's record lets a capture be decrypted: the
// master key up to TLS 1.2, the traffic secrets for TLS 1.3.
TEST_F(LegsTest, KeyLogRecordsBothLegs)
{
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        std::string host = "keylog" + std::to_string(version & 0xff) + ".legs.test";
        auto leaf = Env::get().leaf(host);
        OriginSpec ospec;
        ospec.max_version = version;
        Origin origin(*leaf, *Env::get().origin_ca, ospec);
        ClientSpec cspec;
        cspec.sni = host;
        auto out = run_flow(origin, cspec, "x");
        ASSERT_TRUE(out->client.handshake_ok) << out->client.error;
    }
    fflush(Env::get().mgr->key_log);
    std::ifstream in("./sslkeylog.log");
    std::stringstream text;
    text << in.rdbuf();
    std::string log = text.str();
    for (const char *want : {" upstream ", " downstream ", "\nCLIENT_RANDOM ", "\nCLIENT_HANDSHAKE_TRAFFIC_SECRET ",
                             "\nSERVER_TRAFFIC_SECRET_0 ", "\nCLIENT_TRAFFIC_SECRET_0 "})
        EXPECT_NE(log.find(want), std::string::npos) << want;
}

} // namespace
