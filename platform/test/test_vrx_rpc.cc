// The RPC client against a real evhttp server on loopback, both on one event
// base: what the server receives, what the consumer's future reports.
#include "vrx_rpc.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What serve records from each request, filled in the order requests arrive.
struct seen_request {
    int method = 0;
    std::string uri, host, connection, body;
};

// Shared between ask and the two callbacks through the future's user pointer; done ends run_until,
// and bodies gets one entry per success callback.
struct outcome {
    struct event_base *base = nullptr;
    struct future *f = nullptr;
    bool chunked = false;
    bool done = false;
    int failures = 0;
    e_future_error code = FUTURE_ERR_FAILED;
    std::string what;
    int status = -1;
    std::string status_line;
    std::vector<std::string> bodies;
};

// In whole-reply mode the first call finishes the request; in chunk mode each piece arrives here
// and only a zero-length piece ends it, so the future is destroyed and the loop broken just once.
void on_success(void *result, void *user)
{
    auto *o = static_cast<outcome *>(user);
    vrx_rpc_response_result *r = vrx_rpc_release(result);
    // Even an empty body must come with a non-null data pointer.
    ASSERT_NE(r->data, nullptr);
    o->status = r->status_code;
    o->status_line = r->status_line != nullptr ? r->status_line : "";
    o->bodies.emplace_back(r->data, r->len);
    if (!o->chunked || r->len == 0) {
        o->done = true;
        future_destroy(o->f);
        event_base_loopbreak(o->base);
    }
}

// base is null in tests that expect the failure before any loop runs, and then there is no loop to
// break.
void on_fail(e_future_error err, const char *what, void *user)
{
    auto *o = static_cast<outcome *>(user);
    o->failures++;
    o->code = err;
    o->what = what;
    o->done = true;
    future_destroy(o->f);
    if (o->base != nullptr)
        event_base_loopbreak(o->base);
}

// The copy includes the terminator and is handed to vrx_rpc_async_ask; the tests never free it
// themselves.
char *dup_body(const std::string &s)
{
    char *p = static_cast<char *>(malloc(s.size() + 1));
    memcpy(p, s.data(), s.size() + 1);
    return p;
}

// After binding to port 0 this reads back the port the kernel picked; sin starts zeroed, so a
// failed getsockname yields 0.
uint16_t bound_port(int fd)
{
    sockaddr_in sin{};
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    return ntohs(sin.sin_port);
}

class RpcTest : public ::testing::Test {
  protected:
    // The server listens on an ephemeral loopback port, accepts only GET and POST, and sends every
    // request to serve; conn_ is the default client connection to it.
    void SetUp() override
    {
        base_ = event_base_new();
        ASSERT_NE(base_, nullptr);
        http_ = evhttp_new(base_);
        evhttp_set_allowed_methods(http_, EVHTTP_REQ_GET | EVHTTP_REQ_POST);
        evhttp_set_gencb(http_, serve, this);
        struct evhttp_bound_socket *sock = evhttp_bind_socket_with_handle(http_, "127.0.0.1", 0);
        ASSERT_NE(sock, nullptr);
        port_ = bound_port(evhttp_bound_socket_get_fd(sock));
        conn_ = connect_to(port_);
    }

    // Connections are freed before the server and the event base they were created on.
    void TearDown() override
    {
        for (auto *c : conns_)
            evhttp_connection_free(c);
        evhttp_free(http_);
        event_base_free(base_);
    }

    // Every connection is kept in conns_ so TearDown frees it; the 5-second timeout is the default
    // that single tests may shorten.
    struct evhttp_connection *connect_to(uint16_t port)
    {
        struct evhttp_connection *c = evhttp_connection_base_new(base_, nullptr, "127.0.0.1", port);
        evhttp_connection_set_timeout(c, 5);
        conns_.push_back(c);
        return c;
    }

    // The server's behaviour is chosen by the request path.
    static void serve(struct evhttp_request *req, void *arg)
    {
        auto *self = static_cast<RpcTest *>(arg);
        seen_request s;
        s.method = evhttp_request_get_command(req);
        s.uri = evhttp_request_get_uri(req);
        struct evkeyvalq *in = evhttp_request_get_input_headers(req);
        const char *host = evhttp_find_header(in, "Host");
        const char *connection = evhttp_find_header(in, "Connection");
        s.host = host ? host : "";
        s.connection = connection ? connection : "";
        struct evbuffer *ib = evhttp_request_get_input_buffer(req);
        // pullup(-1) makes the whole body contiguous so it can be copied at once, even when empty.
        s.body.assign(reinterpret_cast<const char *>(evbuffer_pullup(ib, -1)), evbuffer_get_length(ib));
        self->seen_.push_back(s);

        // Only the path picks the behaviour, so a query string such as "/ca?keyring_id=2" still
        // falls through to the echo reply.
        std::string path = evhttp_uri_get_path(evhttp_request_get_evhttp_uri(req));
        if (path == "/hang")
            return; // never answered: the client's time-out must fire
        struct evbuffer *out = evbuffer_new();
        if (path == "/chunks") {
            evhttp_send_reply_start(req, 200, "OK");
            // Three separate chunks, so the client sees the reply arrive in pieces.
            for (const char *piece : {"first;", "second;", "third"}) {
                evbuffer_add(out, piece, strlen(piece));
                evhttp_send_reply_chunk(req, out);
            }
            evhttp_send_reply_end(req);
        } else if (path == "/fail") {
            evbuffer_add_printf(out, "broken");
            evhttp_send_reply(req, 500, "Internal Server Error", out);
        } else if (path == "/empty") {
            // A 204 with an empty buffer: the client must still report a reply, not a failure.
            evhttp_send_reply(req, 204, "No Content", out);
        } else {
            evbuffer_add_printf(out, "echo:%s", s.body.c_str());
            evhttp_send_reply(req, 200, "OK", out);
        }
        evbuffer_free(out);
    }

    // o lives on this frame and the callbacks write into it through its address, so ask must not
    // return before run_until sees done or the time limit.
    outcome ask(const std::string &url, int method, VRX_RPC_FLAG flag = VRX_RPC_WHOLE_REPLY, char *data = nullptr,
                size_t len = 0, struct evhttp_connection *conn = nullptr)
    {
        outcome o;
        o.base = base_;
        o.chunked = flag == VRX_RPC_CHUNK_REPLY;
        o.f = future_create("rpc_test", on_success, on_fail, &o);
        vrx_rpc_async_ask(o.f, url.c_str(), static_cast<VRX_RPC_METHOD>(method), flag, data, len, base_, nullptr,
                          conn != nullptr ? conn : conn_);
        run_until(o);
        return o;
    }

    void run_until(const outcome &o)
    {
        // Bounded: a lost completion shows as a test failure, not a hang.
        struct timeval limit = {10, 0};
        // Arms a one-shot exit after 10 seconds; event_base_got_exit turns nonzero once it fires,
        // which stops the loop below even if done never becomes true.
        event_base_loopexit(base_, &limit);
        while (!o.done && event_base_got_exit(base_) == 0)
            event_base_loop(base_, EVLOOP_ONCE);
    }

    std::string url(const std::string &rest) { return "http://127.0.0.1:" + std::to_string(port_) + rest; }

    struct event_base *base_ = nullptr;
    struct evhttp *http_ = nullptr;
    struct evhttp_connection *conn_ = nullptr;
    std::vector<struct evhttp_connection *> conns_;
    uint16_t port_ = 0;
    std::vector<seen_request> seen_;
};

// An empty path becomes "/", a lone "?" is dropped and a bare query gets a "/" in front; the Host
// header carries the host without the port.
TEST_F(RpcTest, RequestTargetAndHeadersComeFromTheUrl)
{
    struct {
        std::string rest, target;
    } cases[] = {
        {"", "/"},
        {"/", "/"},
        {"/ca?keyring_id=1&sni=www.example.com&is_valid=1", "/ca?keyring_id=1&sni=www.example.com&is_valid=1"},
        {"/ca?", "/ca"},
        {"?x=1", "/?x=1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rest);
        seen_.clear();
        outcome o = ask(url(c.rest), VRX_RPC_GET);
        ASSERT_TRUE(o.done);
        ASSERT_EQ(o.failures, 0) << o.what;
        ASSERT_EQ(seen_.size(), 1u);
        EXPECT_EQ(seen_[0].uri, c.target);
        EXPECT_EQ(seen_[0].method, EVHTTP_REQ_GET);
        EXPECT_EQ(seen_[0].host, "127.0.0.1");
        EXPECT_EQ(seen_[0].connection, "keep-alive");
        EXPECT_EQ(o.status, 200);
        EXPECT_EQ(o.bodies.at(0), "echo:");
    }
}

TEST_F(RpcTest, PostSendsTheBodyAndReusesTheConnection)
{
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    // Two rounds on the same conn_ must both reach the server, so seen_ ends with two requests and
    // the second is still a POST with the full body.
    for (int round = 0; round < 2; round++) {
        outcome o = ask(url("/ca?keyring_id=2"), VRX_RPC_POST, VRX_RPC_WHOLE_REPLY, dup_body(pem), pem.size());
        ASSERT_EQ(o.failures, 0) << o.what;
        EXPECT_EQ(o.status, 200);
        EXPECT_EQ(o.status_line, "OK");
        EXPECT_EQ(o.bodies.at(0), "echo:" + pem);
    }
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_EQ(seen_[1].method, EVHTTP_REQ_POST);
    EXPECT_EQ(seen_[1].body, pem);
}

// HTTP error statuses and empty bodies come through on_success with the status kept, not through
// on_fail.
TEST_F(RpcTest, ErrorStatusAndEmptyBodyAreReplies)
{
    outcome o = ask(url("/fail"), VRX_RPC_GET);
    ASSERT_EQ(o.failures, 0) << o.what;
    EXPECT_EQ(o.status, 500);
    EXPECT_EQ(o.status_line, "Internal Server Error");
    EXPECT_EQ(o.bodies.at(0), "broken");

    o = ask(url("/empty"), VRX_RPC_GET);
    ASSERT_EQ(o.failures, 0) << o.what;
    EXPECT_EQ(o.status, 204);
    ASSERT_EQ(o.bodies.size(), 1u);
    EXPECT_EQ(o.bodies[0].size(), 0u);
}

TEST_F(RpcTest, ChunkModeDeliversEveryPieceThenAnEmptyEnd)
{
    outcome o = ask(url("/chunks"), VRX_RPC_GET, VRX_RPC_CHUNK_REPLY);
    ASSERT_EQ(o.failures, 0) << o.what;
    // The server may coalesce pieces, so only "at least one piece plus the empty end" is required,
    // and the joined text must equal all three pieces.
    ASSERT_GE(o.bodies.size(), 2u);
    EXPECT_EQ(o.bodies.back(), "");
    std::string all;
    for (const auto &b : o.bodies)
        all += b;
    EXPECT_EQ(all, "first;second;third");
}

TEST_F(RpcTest, TimeoutIsReportedAsTimedOut)
{
    struct timeval tv = {0, 200 * 1000};
    // Shortens this connection's timeout from 5 s to 200 ms, so the never-answered "/hang" request
    // fails quickly.
    evhttp_connection_set_timeout_tv(conn_, &tv);
    outcome o = ask(url("/hang"), VRX_RPC_GET);
    ASSERT_TRUE(o.done);
    EXPECT_EQ(o.failures, 1);
    EXPECT_EQ(o.code, FUTURE_ERR_TIMED_OUT);
    EXPECT_EQ(o.what, "EVREQ_HTTP_TIMEOUT");
}

TEST_F(RpcTest, RefusedConnectionFailsOnce)
{
    // A port bound by a socket that never listens: connections to it are
    // refused, and no other socket can take it while the test runs.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
    uint16_t closed = bound_port(fd);

    // Both reply modes must report a refused connection exactly once and deliver no body.
    for (VRX_RPC_FLAG flag : {VRX_RPC_WHOLE_REPLY, VRX_RPC_CHUNK_REPLY}) {
        outcome o = ask("http://127.0.0.1:" + std::to_string(closed) + "/ca", VRX_RPC_GET, flag, nullptr, 0,
                        connect_to(closed));
        ASSERT_TRUE(o.done);
        EXPECT_EQ(o.failures, 1);
        EXPECT_TRUE(o.bodies.empty());
        EXPECT_EQ(o.code, FUTURE_ERR_FAILED);
        // libevent reports a failed connect as a completion without a response.
        EXPECT_EQ(o.what, "connect failed!");
    }
    close(fd);
}

// Each bad argument is reported through on_fail before the call returns: a space in the host fails
// URL parsing, a bare path has no host, a null connection cannot be used, and method 7 is outside
// the valid set.
TEST_F(RpcTest, BadArgumentsFailAtOnceAndFreeTheBody)
{
    struct {
        std::string url;
        int method;
        bool no_connection;
        const char *what;
    } cases[] = {
        {"http://exa mple.com/", VRX_RPC_GET, false, "parse url failed!"},
        {"/only/a/path", VRX_RPC_POST, false, "parse host failed!"},
        {"http://127.0.0.1/", VRX_RPC_POST, true, "create connection failed!"},
        {"http://127.0.0.1/", 7, false, "method is invalid!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        outcome o;
        o.f = future_create("rpc_test", on_success, on_fail, &o);
        vrx_rpc_async_ask(o.f, c.url.c_str(), static_cast<VRX_RPC_METHOD>(c.method), VRX_RPC_WHOLE_REPLY,
                          dup_body("body"), 4, base_, nullptr, c.no_connection ? nullptr : conn_);
        // Reported before the call returns, without running the loop.
        ASSERT_TRUE(o.done);
        EXPECT_EQ(o.failures, 1);
        EXPECT_EQ(o.code, FUTURE_ERR_FAILED);
        EXPECT_EQ(o.what, c.what);
    }
    // None of these requests reached the server.
    EXPECT_TRUE(seen_.empty());
}

// The future is destroyed right after asking; the loop then runs for 300 ms, and the request goes
// out but neither callback runs, so o is never touched.
TEST_F(RpcTest, ConsumerGivingUpSuppressesTheCallbacks)
{
    outcome o;
    o.f = future_create("rpc_test", on_success, on_fail, &o);
    vrx_rpc_async_ask(o.f, url("/").c_str(), VRX_RPC_GET, VRX_RPC_WHOLE_REPLY, nullptr, 0, base_, nullptr, conn_);
    future_destroy(o.f);
    struct timeval limit = {0, 300 * 1000};
    event_base_loopexit(base_, &limit);
    event_base_dispatch(base_);
    EXPECT_EQ(seen_.size(), 1u); // the request still went out
    EXPECT_FALSE(o.done);
}

} // namespace
