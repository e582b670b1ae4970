// The ClientHello peek on real loopback TCP sockets driven by a libevent
// event base, with the future library reporting the outcome.
#include <arpa/inet.h>
#include <event2/event.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "chello_builder.h"
#include "future.h"
#include "ssl_chello.h"
#include "vexo_log.h"
#include "vrx_test_support.h"

namespace {

struct chello_deleter {
    void operator()(ssl_chello *c) const { ssl_chello_free(c); }
};
using chello_ptr = std::unique_ptr<ssl_chello, chello_deleter>;

struct outcome {
    bool done = false;
    bool ok = false;
    e_future_error err = FUTURE_ERR_CANCELLED;
    bool has_what = false;
    std::string what;
    chello_ptr chello;
};

void on_success(void *result, void *user) {
    auto *o = static_cast<outcome *>(user);
    o->done = o->ok = true;
    o->chello.reset(ssl_peek_client_hello_release_chello(result));
}

void on_failed(e_future_error err, const char *what, void *user) {
    auto *o = static_cast<outcome *>(user);
    o->done = true;
    o->err = err;
    o->has_what = what != nullptr;
    if (what) o->what = what;
}

// A connected loopback TCP pair: client writes, the engine side peeks.
class PeekTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = event_base_new();
        ASSERT_NE(base_, nullptr);
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
        client_ = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(client_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        server_ = accept(listener, nullptr, nullptr);
        ASSERT_GE(server_, 0);
        close(listener);
        evutil_make_socket_nonblocking(server_);
    }

    void TearDown() override {
        if (future_) future_destroy(future_);
        if (client_ >= 0) close(client_);
        if (server_ >= 0) close(server_);
        event_base_free(base_);
    }

    void send_bytes(const bytes &b) {
        size_t off = 0;
        while (off < b.size()) {
            ssize_t n = write(client_, b.data() + off, b.size() - off);
            ASSERT_GT(n, 0);
            off += static_cast<size_t>(n);
        }
    }

    void start(int fd, void *logger = nullptr, int ja3_debug = 0, const timeval *timeout = nullptr) {
        future_ = future_create("peek_sni", on_success, on_failed, &out_);
        if (timeout) future_set_timeout(future_, *timeout);
        ASSERT_EQ(ssl_async_peek_client_hello(future_, fd, base_, logger, ja3_debug), 0);
    }

    // Runs the loop until the peek ends, for at most five seconds.
    void run() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        timeval tick{0, 50000};
        while (!out_.done && std::chrono::steady_clock::now() < deadline) {
            event_base_loopexit(base_, &tick);
            event_base_dispatch(base_);
        }
        ASSERT_TRUE(out_.done) << "the peek never ended";
    }

    void expect_failure(const char *what) {
        EXPECT_FALSE(out_.ok);
        EXPECT_EQ(out_.err, FUTURE_ERR_FAILED);
        EXPECT_EQ(out_.has_what, what != nullptr);
        if (what) {
            EXPECT_EQ(out_.what, what);
        }
    }

    event_base *base_ = nullptr;
    int client_ = -1, server_ = -1;
    future *future_ = nullptr;
    outcome out_;
};

// A hello padded with an unknown extension to the given record size.
bytes padded_hello(size_t record_size) {
    hello_spec s;
    s.extensions = {ext_sni("big.example"), {0xfe00, {}}};
    size_t base_size = build_hello(s).size();
    s.extensions[1].body.assign(record_size - base_size, 0x33);
    return build_hello(s);
}

TEST_F(PeekTest, CompleteHelloIsParsedAndLeftInTheSocket) {
    bytes hello = read_fixture("curl.bin");
    send_bytes(hello);
    start(server_);
    run();
    ASSERT_TRUE(out_.ok);
    ASSERT_TRUE(out_.chello);
    EXPECT_STREQ(out_.chello->sni, "curl.example.net");
    bytes again(hello.size() + 10);
    ssize_t n = recv(server_, again.data(), again.size(), 0);
    ASSERT_EQ(n, static_cast<ssize_t>(hello.size()));
    again.resize(static_cast<size_t>(n));
    EXPECT_EQ(again, hello);
}

TEST_F(PeekTest, HeaderFirstIsRetriedUntilTheRestArrives) {
    bytes hello = read_fixture("openssl_tls13.bin");
    send_bytes(bytes(hello.begin(), hello.begin() + 5));
    start(server_);
    // The first wake-up sees only the record header.
    event_base_loop(base_, EVLOOP_ONCE);
    ASSERT_FALSE(out_.done);
    send_bytes(bytes(hello.begin() + 5, hello.end()));
    run();
    ASSERT_TRUE(out_.ok);
    EXPECT_STREQ(out_.chello->sni, "tls13.example.org");
    EXPECT_EQ(out_.chello->max_version.ossl_format, 0x0304);
}

// Hellos larger than 2048 bytes, up to the largest record TLS allows.
class LargePeekTest : public PeekTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(LargePeekTest, HelloInOneRecord) {
    bytes hello = padded_hello(GetParam());
    ASSERT_EQ(hello.size(), GetParam());
    send_bytes(hello);
    start(server_);
    run();
    ASSERT_TRUE(out_.ok);
    EXPECT_STREQ(out_.chello->sni, "big.example");
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargePeekTest, ::testing::Values(2049, 10000, SSL_CHELLO_PEEK_MAX));

TEST_F(PeekTest, RecordBeyondTheLargestNeverCompletes) {
    send_bytes(padded_hello(SSL_CHELLO_PEEK_MAX + 1));
    start(server_);
    run();
    expect_failure("too many peek retries");
}

TEST_F(PeekTest, HelloSpanningTwoRecordsFails) {
    hello_spec s;
    s.extensions = {ext_sni("split.example"), {0xfe00, bytes(20000, 0x44)}};
    bytes hs = build_handshake(s);
    bytes wire = record(0x0301, bytes(hs.begin(), hs.begin() + 16384));
    append(wire, record(0x0301, bytes(hs.begin() + 16384, hs.end())));
    send_bytes(wire);
    start(server_);
    run();
    expect_failure("see no client hello");
}

TEST_F(PeekTest, OnlyAHeaderEndsAfterTheRetries) {
    send_bytes({22, 3, 1, 0x02, 0x00});
    start(server_);
    run();
    expect_failure("too many peek retries");
}

TEST_F(PeekTest, PlainTextIsNotAHello) {
    std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    send_bytes(bytes(req.begin(), req.end()));
    start(server_);
    run();
    expect_failure("see no client hello");
}

TEST_F(PeekTest, ClientClosesWithoutSending) {
    close(client_);
    client_ = -1;
    start(server_);
    run();
    expect_failure(nullptr);
}

TEST_F(PeekTest, SocketErrorFailsWithoutText) {
    // A pipe is readable but not a socket: recv fails with ENOTSOCK.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    start(fds[0]);
    run();
    close(fds[0]);
    close(fds[1]);
    expect_failure(nullptr);
}

// A consumer that gives up only silences the callbacks; the peek still ends
// and frees what it holds (the sanitizer tree checks for leaks).
TEST_F(PeekTest, ConsumerGivesUpFirst) {
    start(server_);
    future_destroy(future_);
    future_ = nullptr;
    send_bytes(read_fixture("python_ssl.bin"));
    event_base_loop(base_, EVLOOP_ONCE);
    EXPECT_FALSE(out_.done);
}

// The consumer's time-out bounds a client that never sends its hello; one
// that does is not disturbed by it (and its timer goes with the peek).
TEST_F(PeekTest, SilentClientEndsAtTheTimeOut) {
    const timeval timeout{0, 100000};
    auto begin = std::chrono::steady_clock::now();
    start(server_, nullptr, 0, &timeout);
    run();
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(100));
    EXPECT_FALSE(out_.ok);
    EXPECT_EQ(out_.err, FUTURE_ERR_TIMED_OUT);
    EXPECT_EQ(out_.what, "peek timed out");
}

TEST_F(PeekTest, HelloWithinTheTimeOutIsParsed) {
    const timeval timeout{30, 0};
    send_bytes(read_fixture("python_ssl.bin"));
    start(server_, nullptr, 0, &timeout);
    run();
    ASSERT_TRUE(out_.ok);
    EXPECT_NE(out_.chello, nullptr);
}

TEST_F(PeekTest, Ja3IsLoggedWhenAsked) {
    namespace fs = std::filesystem;
    vrx_test_support::TempDir tmp("vrx_peek_log");
    fs::path dir = tmp.path();
    fs::path conf = dir / "zlog.conf";
    std::ofstream(conf) << "min_level = debug\ndir = " << dir.string() << "\n";
    ASSERT_EQ(Vexo_handle_runtime_log_creation(conf.c_str()), 0);
    void *logger = Vexo_create_runtime_log_handle("ssl_peek_test", VEXO_LOG_DEBUG);
    ASSERT_NE(logger, nullptr);

    send_bytes(read_fixture("curl.bin"));
    start(server_, logger, 1);
    run();
    ASSERT_TRUE(out_.ok);
    Vexo_runtime_log_flush();
    std::stringstream text;
    text << std::ifstream(dir / "ssl_peek_test.log").rdbuf();
    EXPECT_NE(text.str().find("ja3:771,4866-4867-4865-49196-"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("hash:0149f47eabf9a20d0893e2a44e5a6323 addr:127.0.0.1 "), std::string::npos)
        << text.str();
}

} // namespace
