// TLS flows whose peers misbehave: a server that leaves during its
// handshake, a client that sends something else than a ClientHello, a client
// that never speaks, a client that hangs up during its handshake. Each ends
// as a closed flow with its cause returned to DOV and nothing left behind.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>

#include "ssl_stream.h"
#include "tls_legs_test_util.h"

using namespace legs_test;

namespace {

class LegsFaultTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(Env::get().ok);
        Env::get().set_decision(nullptr);
        // Whatever an earlier test left must be gone before counting.
        ASSERT_TRUE(vrx_test::wait_for([] { return legs_alive() == 0; }, 5000));
        fds_before_ = vrx_test::count_open_fds();
    }
    void TearDown() override
    {
        Env::get().set_decision(nullptr);
        EXPECT_TRUE(vrx_test::wait_for([] { return legs_alive() == 0; }, 5000)) << "legs left: " << legs_alive();
        EXPECT_TRUE(vrx_test::wait_for([&] { return vrx_test::count_open_fds() == fds_before_; }, 5000))
            << "descriptors before " << fds_before_ << ", after " << vrx_test::count_open_fds();
    }

    static int64_t legs_alive()
    {
        struct ssl_mgr *m = Env::get().mgr;
        return ssl_mgr_stat_get(m, SSL_STAT_USSL_NEW) - ssl_mgr_stat_get(m, SSL_STAT_USSL_CLSD) +
               ssl_mgr_stat_get(m, SSL_STAT_DSSL_NEW) - ssl_mgr_stat_get(m, SSL_STAT_DSSL_CLSD);
    }

    int fds_before_ = 0;
};

std::string text_of(struct vrx_cmsg *m, uint16_t type)
{
    std::string v;
    return cmsg_text(m, type, &v) ? v : "<absent>";
}

// The first flight of a real client (its ClientHello), to be written by
// hand on a raw socket.
std::string client_hello(const std::string &sni)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = SSL_new(ctx);
    BIO *rbio = BIO_new(BIO_s_mem());
    BIO *wbio = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, rbio, wbio);
    SSL_set_tlsext_host_name(ssl, sni.c_str());
    SSL_connect(ssl);
    char *data = nullptr;
    long len = BIO_get_mem_data(wbio, &data);
    std::string out(data, (size_t)len);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return out;
}

// Reads the client end until the engine closes it; true on end of file (or
// reset) within timeout_ms.
bool closed_by_engine(int fd, int timeout_ms = 5000)
{
    char buf[4096];
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return true;
    }
    return false;
}

struct ServerFault {
    const char *name;
    OriginSpec::Mode mode;
    const char *error; // VRX_CMSG_SSL_ERROR
};

class LegsServerFaultTest : public LegsFaultTest, public ::testing::WithParamInterface<ServerFault> {};

TEST_P(LegsServerFaultTest, ServerLeavingDuringItsHandshakeEndsTheFlow)
{
    const ServerFault &c = GetParam();
    std::string host = std::string("leave-") + c.name + ".faults.test";
    auto leaf = Env::get().leaf(host);
    OriginSpec ospec;
    ospec.mode = c.mode;
    Origin origin(*leaf, *Env::get().origin_ca, ospec);
    auto flow = hand_over(&origin);
    ASSERT_TRUE(flow->accepted);
    origin.serve(flow->fds.server);
    flow->fds.server = -1;
    ClientSpec cspec;
    cspec.sni = host;
    Client client(cspec);
    ClientResult r = client.connect(flow->fds.client);
    EXPECT_FALSE(r.handshake_ok);
    origin.finish();
    struct vrx_cmsg *m = Env::get().returned_cmsg(flow->trace);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(text_of(m, VRX_CMSG_SSL_ERROR), c.error);
    vrx_cmsg_destroy(m);
    EXPECT_NE(vrx_test::read_engine_log().find("Failed to create SSL upstream, close the connection : " +
                                               std::string(c.error) + ", sni=" + host),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LegsServerFaultTest,
    ::testing::Values(ServerFault{"eof", OriginSpec::Mode::close_in_handshake, "server-side closed"},
                      ServerFault{"reset", OriginSpec::Mode::reset_in_handshake, "server-side closed"},
                      ServerFault{"garbage", OriginSpec::Mode::garbage_in_handshake, "server-side protocol errors"}),
    [](const auto &info) { return std::string(info.param.name); });

// Plain text on a TLS flow: no ClientHello, no connection toward the server,
// the client's socket is closed.
TEST_F(LegsFaultTest, ClientGarbageInsteadOfClientHello)
{
    int64_t no_chlo = ssl_mgr_stat_get(Env::get().mgr, SSL_STAT_SSL_NO_CHLO);
    auto flow = hand_over();
    ASSERT_TRUE(flow->accepted);
    const std::string garbage = "GET / HTTP/1.1\r\nHost: garbage.faults.test\r\n\r\n";
    ASSERT_TRUE(vrx_test::send_all(flow->fds.client, garbage.data(), garbage.size()));
    EXPECT_TRUE(closed_by_engine(flow->fds.client));
    bool eof = false;
    EXPECT_EQ(vrx_test::read_until_eof(flow->fds.server, &eof), "") << "nothing reaches the server";
    EXPECT_TRUE(eof);
    struct vrx_cmsg *m = Env::get().returned_cmsg(flow->trace);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(text_of(m, VRX_CMSG_SSL_INTERCEPT_STATE), "<absent>");
    vrx_cmsg_destroy(m);
    EXPECT_EQ(ssl_mgr_stat_get(Env::get().mgr, SSL_STAT_SSL_NO_CHLO), no_chlo + 1);
}

// A client that never sends keeps its flow waiting (the peek has no time
// limit of its own); its hang-up ends the flow cleanly.
TEST_F(LegsFaultTest, SilentClientWaitsThenEndsWithItsHangUp)
{
    auto flow = hand_over();
    ASSERT_TRUE(flow->accepted);
    EXPECT_FALSE(closed_by_engine(flow->fds.client, 300)) << "the flow stays open while the client is silent";
    EXPECT_EQ(Env::get().returned_cmsg(flow->trace, 50), nullptr);
    close(flow->fds.client);
    flow->fds.client = -1;
    struct vrx_cmsg *m = Env::get().returned_cmsg(flow->trace);
    ASSERT_NE(m, nullptr);
    vrx_cmsg_destroy(m);
    bool eof = false;
    vrx_test::read_until_eof(flow->fds.server, &eof);
    EXPECT_TRUE(eof);
}

// A client that hangs up during its own handshake, after a genuine server's
// certificate was forged for it, is suspected of pinning: the next flow of
// the same application sees pinning state 2.
TEST_F(LegsFaultTest, ClientHangingUpDuringItsHandshakeIsSuspectedPinning)
{
    const std::string host = "hangup.faults.test";
    auto pinning = std::make_shared<int>(-9);
    Env::get().set_decision([pinning](struct ssl_stream *s) {
        ssl_stream_get_integer_opt(s, SSL_STREAM_OPT_PINNING_STATUS, pinning.get());
        return SSL_ACTION_INTERCEPT;
    });
    auto leaf = Env::get().leaf(host);
    Origin origin(*leaf, *Env::get().origin_ca);
    const std::string hello = client_hello(host);
    for (int round = 0; round < 2; round++) {
        auto flow = hand_over(&origin);
        ASSERT_TRUE(flow->accepted);
        origin.serve(flow->fds.server);
        flow->fds.server = -1;
        ASSERT_TRUE(vrx_test::send_all(flow->fds.client, hello.data(), hello.size()));
        // The client stops talking after its ClientHello.
        shutdown(flow->fds.client, SHUT_WR);
        EXPECT_TRUE(closed_by_engine(flow->fds.client));
        EXPECT_TRUE(origin.finish().handshake_ok) << "the server leg had connected";
        struct vrx_cmsg *m = Env::get().returned_cmsg(flow->trace);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(text_of(m, VRX_CMSG_SSL_ERROR), "client-side closed");
        vrx_cmsg_destroy(m);
        EXPECT_EQ(*pinning, round == 0 ? 0 : 2);
    }
}

// Many broken flows in a row leave no leg, descriptor or flow behind (the
// fixture checks legs and descriptors after the test).
TEST_F(LegsFaultTest, ManyBrokenFlowsLeaveNothingBehind)
{
    auto leaf = Env::get().leaf("many.faults.test");
    OriginSpec ospec;
    ospec.mode = OriginSpec::Mode::close_in_handshake;
    Origin closing(*leaf, *Env::get().origin_ca, ospec);
    const std::string hello = client_hello("many.faults.test");
    for (int i = 0; i < 60; i++) {
        auto flow = hand_over(i % 3 == 0 ? &closing : nullptr);
        ASSERT_TRUE(flow->accepted);
        switch (i % 3) {
        case 0: // the server leaves during its handshake
            closing.serve(flow->fds.server);
            flow->fds.server = -1;
            vrx_test::send_all(flow->fds.client, hello.data(), hello.size());
            EXPECT_TRUE(closed_by_engine(flow->fds.client));
            closing.finish();
            break;
        case 1: // garbage
            vrx_test::send_all(flow->fds.client, "\x16\x03\x01\x00\x05hello", 10);
            EXPECT_TRUE(closed_by_engine(flow->fds.client));
            break;
        default: // silence, then a hang-up
            break;
        }
        flow.reset();
    }
}

} // namespace
