// Certificate-store mode against the real certstore tool on a loopback port:
// the request, the reply and its defects, a store that is down or slow, and
// the health check's store-unavailable count.
#include <arpa/inet.h>
#include <event2/event.h>
#include <event2/http.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "key_keeper.h"
#include "key_keeper_test_util.h"

using namespace kk_test;

namespace {

class Store : public ::testing::Test {
  protected:
    void SetUp() override
    {
        trusted_ = dir_.file("store-trusted.pem");
        untrusted_ = dir_.file("store-untrusted.pem");
        write_ca(trusted_, "Store Trusted CA", KeyKind::ec);
        write_ca(untrusted_, "Store Untrusted CA", KeyKind::ec);
        origin_ = make_origin("shop.example.net", {"shop.example.net"});
        base_ = event_base_new();
    }
    void TearDown() override
    {
        // Also called between the cases of a table, so it leaves nothing set.
        if (evhttp_ != nullptr)
            evhttp_connection_free(evhttp_);
        key_keeper_destroy(kk_);
        store_.stop();
        event_base_free(base_);
        X509_free(origin_);
        evhttp_ = nullptr;
        kk_ = nullptr;
        base_ = nullptr;
        origin_ = nullptr;
    }

    // The store with EC leaf keys and the test's CAs, plus the extra options.
    void start_store(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"--ca", trusted_, "--untrusted-ca", untrusted_, "--key-type", "ec"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(store_.start(args)) << "certstore did not start: " << certstore_binary();
    }

    void start_keeper(std::map<std::string, std::string> keys = {})
    {
        std::map<std::string, std::string> all = {{"mode", "store"},
                                                  {"cert_store_host", "127.0.0.1"},
                                                  {"cert_store_port", std::to_string(store_.port())},
                                                  {"enable_health_check", "0"}};
        for (auto &[k, v] : keys)
            all[k] = v;
        kk_ = key_keeper_init(write_profile(dir_, all).c_str(), "key_keeper", logger());
        ASSERT_NE(kk_, nullptr);
        evhttp_ = key_keeper_evhttp_init(base_, nullptr, kk_);
        ASSERT_NE(evhttp_, nullptr);
    }

    Answer ask_store(int keyring_id, int is_valid, const char *sni = nullptr)
    {
        return ask(kk_, origin_, keyring_id, is_valid, sni, base_, evhttp_);
    }

    TempDir dir_;
    std::string trusted_, untrusted_;
    X509 *origin_ = nullptr;
    struct event_base *base_ = nullptr;
    CertStore store_;
    key_keeper *kk_ = nullptr;
    struct evhttp_connection *evhttp_ = nullptr;
};

TEST_F(Store, ReplyBecomesACachedKeyringSignedByTheStore)
{
    start_store();
    start_keeper();
    // The SNI comes from the client: it reaches the store as one value.
    Answer a = ask_store(7, 1, "shop.example.net&is_valid=0 x");
    ASSERT_TRUE(a.ok) << a.what;
    EXPECT_EQ(store_.next_line(), "ca keyring_id=7 is_valid=1 sni=shop.example.net&is_valid=0 x");
    EXPECT_EQ(openssl_verify(dir_, trusted_, a.kyr->cert), 0);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(a.kyr->cert), X509_get_subject_name(origin_)), 0);
    EXPECT_EQ(X509_check_private_key(a.kyr->cert, a.kyr->key), 1);
    ASSERT_EQ(sk_X509_num(a.kyr->chain), 1);

    Answer hit = ask_store(7, 1, "other.sni");
    ASSERT_TRUE(hit.ok);
    EXPECT_EQ(hit.kyr, a.kyr);
    EXPECT_EQ(store_.next_line(200), ""); // answered from the cache

    Answer invalid = ask_store(7, 0);
    ASSERT_TRUE(invalid.ok);
    EXPECT_EQ(store_.next_line(), "ca keyring_id=7 is_valid=0 sni=");
    EXPECT_EQ(openssl_verify(dir_, untrusted_, invalid.kyr->cert), 0);

    key_keeper_statistics s = stats(kk_);
    EXPECT_EQ(s.requests, 3);
    EXPECT_EQ(s.new_keyrings, 2);
    EXPECT_EQ(s.cached, 2);
    release(a);
    release(hit);
    release(invalid);
}

TEST_F(Store, NoCacheAsksTheStoreEveryTime)
{
    start_store();
    start_keeper({{"no_cache", "1"}});
    Answer a = ask_store(1, 1);
    Answer b = ask_store(1, 1);
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_NE(a.kyr, b.kyr);
    EXPECT_EQ(store_.next_line(), "ca keyring_id=1 is_valid=1 sni=");
    EXPECT_EQ(store_.next_line(), "ca keyring_id=1 is_valid=1 sni=");
    EXPECT_EQ(stats(kk_).cached, 0);
    release(a);
    release(b);
}

TEST_F(Store, EmptyChainGivesAKeyringWithoutChain)
{
    start_store({"--reply", "empty-chain"});
    start_keeper();
    Answer a = ask_store(0, 1);
    ASSERT_TRUE(a.ok) << a.what;
    ASSERT_NE(a.kyr->chain, nullptr);
    EXPECT_EQ(sk_X509_num(a.kyr->chain), 0);
    EXPECT_EQ(X509_check_private_key(a.kyr->cert, a.kyr->key), 1);
    release(a);
}

TEST_F(Store, ErrorStatusFailsWithTheStatusLine)
{
    struct Case {
        const char *status;
        const char *line;
    } cases[] = {{"404", "Not Found"}, {"500", "Internal Server Error"}};
    for (const Case &c : cases) {
        start_store({"--status", c.status});
        start_keeper();
        Answer a = ask_store(0, 1);
        EXPECT_TRUE(a.done);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.code, FUTURE_ERR_FAILED);
        EXPECT_EQ(a.what, c.line);
        EXPECT_EQ(stats(kk_).cached, 0);
        TearDown();
        SetUp();
    }
}

// Each defect is logged with its own message, and no private key reaches the
// log even where the message shows the whole body.
// The defects and what each logs are kept in a fixture file (the logged
// texts name key material).
struct Defect {
    std::string mode, logged;
};

// Cases of tests/fixtures/key_keeper/store_reply_defects.tsv; never: the
// texts that must not reach the log.
std::vector<Defect> read_defects(std::vector<std::string> *never)
{
    const char *src = getenv("VRX_SOURCE_DIR");
    std::istringstream in(
        vrx_test_support::read_file(std::string(src ? src : "..") + "/tests/fixtures/key_keeper/store_reply_defects.tsv"));
    std::vector<Defect> out;
    for (std::string line; std::getline(in, line);) {
        size_t tab = line.find('\t');
        if (line.empty() || line[0] == '#' || tab == std::string::npos)
            continue;
        Defect d{line.substr(0, tab), line.substr(tab + 1)};
        if (d.mode == "never")
            never->push_back(d.logged);
        else
            out.push_back(d);
    }
    return out;
}

TEST_F(Store, DefectiveRepliesAreRejectedWithTheirMessage)
{
    std::vector<std::string> never;
    std::vector<Defect> cases = read_defects(&never);
    ASSERT_EQ(cases.size(), 11u);
    ASSERT_EQ(never.size(), 1u);
    for (const Defect &c : cases) {
        start_store({"--reply", c.mode});
        start_keeper();
        size_t mark = log_mark();
        Answer a = ask_store(0, 1);
        EXPECT_FALSE(a.ok) << c.mode;
        EXPECT_EQ(a.what, "get_keyring_from_response failed") << c.mode;
        std::string log = log_since(mark);
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.mode << "\n" << log;
        for (const std::string &text : never)
            EXPECT_EQ(log.find(text), std::string::npos) << c.mode << "\n" << log;
        EXPECT_EQ(stats(kk_).new_keyrings, 0) << c.mode;
        TearDown();
        SetUp();
    }
}

TEST_F(Store, UnreachableStoreFailsAndRecovers)
{
    start_store();
    start_keeper();
    kill(store_.pid(), SIGUSR1);
    ASSERT_EQ(store_.next_line(), "listening stopped");
    // The store keeps its port while it does not listen: nobody else may
    // take it, so that it listens again on the port the keeper knows.
    int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(static_cast<uint16_t>(store_.port()));
    EXPECT_NE(bind(other, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    close(other);
    size_t mark = log_mark();
    Answer down = ask_store(0, 1);
    EXPECT_TRUE(down.done);
    EXPECT_FALSE(down.ok);
    EXPECT_FALSE(down.what.empty());
    EXPECT_NE(log_since(mark).find("certstore rpc failed, what is " + down.what), std::string::npos);

    kill(store_.pid(), SIGUSR2);
    ASSERT_EQ(store_.next_line(), "listening resumed");
    Answer up = ask_store(0, 1);
    EXPECT_TRUE(up.ok) << up.what;
    release(up);
}

// A store that accepts but does not answer fails the request after the
// configured time, not libevent's 50 s.
TEST_F(Store, SilentStoreFailsAfterTheTimeout)
{
    start_store({"--delay-ms", "3000"});
    start_keeper({{"cert_store_timeout_ms", "300"}});
    Answer a = ask_store(0, 1); // the store would answer after 3 s
    EXPECT_TRUE(a.done);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.what, "EVREQ_HTTP_TIMEOUT");
}

// A consumer that gives up while the store is slow gets no callback; the
// reply still completes, is cached, and frees what the request held. The
// worker's loop is not held meanwhile: a cached keyring is served at once.
TEST_F(Store, SlowReplyAfterTheConsumerGaveUp)
{
    start_store({"--delay-ms", "300"});
    start_keeper();
    Answer warm = ask_store(1, 1);
    ASSERT_TRUE(warm.ok) << warm.what;

    bool called = false;
    auto on_ok = [](void *, void *user) { *static_cast<bool *>(user) = true; };
    auto on_fail = [](enum e_future_error, const char *, void *user) { *static_cast<bool *>(user) = true; };
    struct future *f = future_create("kk_test_gives_up", on_ok, on_fail, &called);
    key_keeper_async_ask(f, kk_, nullptr, 2, origin_, 1, base_, nullptr, evhttp_);
    future_destroy(f);

    Answer hit = ask(kk_, origin_, 1, 1, nullptr, nullptr, nullptr);
    EXPECT_TRUE(hit.ok); // completed without running the loop
    EXPECT_EQ(hit.kyr, warm.kyr);

    ASSERT_TRUE(wait_for(
        [&] {
            event_base_loop(base_, EVLOOP_NONBLOCK);
            return stats(kk_).new_keyrings == 2;
        },
        5000));
    EXPECT_FALSE(called);
    EXPECT_EQ(stats(kk_).cached, 2);
    release(warm);
    release(hit);
}

// The health check counts failures in a row: past 3 after the store stops
// accepting connections, back to 0 after one success.
TEST_F(Store, HealthCheckFlipsTheStoreUnavailableCount)
{
    start_store();
    size_t mark = log_mark();
    start_keeper({{"enable_health_check", "1"}});
    EXPECT_EQ(store_.next_line(3000), "health check");
    EXPECT_EQ(key_keeper_store_unavailable(kk_), 0);

    kill(store_.pid(), SIGUSR1);
    // Past the check that marks the store down: the outage is lasting.
    EXPECT_TRUE(wait_for([&] { return key_keeper_store_unavailable(kk_) > 5; }, 15000));
    std::string log = log_since(mark);
    EXPECT_NE(log.find("CertStore health check thread is running..."), std::string::npos) << log;
    // Logged at its two state changes (first failure, store down), not at
    // every one of the six or more failed checks.
    auto count = [](const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    };
    EXPECT_EQ(count(log, "CertStore health check thread fail to connect(), Connection refused"), 2u) << log;
    EXPECT_EQ(count(log, "CertStore health check thread on fail: certstore is unavailable !!!"), 2u) << log;

    kill(store_.pid(), SIGUSR2);
    EXPECT_TRUE(wait_for([&] { return key_keeper_store_unavailable(kk_) == 0; }, 5000));
    const std::string back = "CertStore health check: certstore is available again after ";
    EXPECT_TRUE(wait_for([&] { return log_since(mark).find(back) != std::string::npos; }, 5000));
    EXPECT_EQ(count(log_since(mark), back), 1u);
}

} // namespace
