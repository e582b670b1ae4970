// Helpers of the TLS legs tests: one engine per test binary with a real TLS
// manager and key keeper (local CA mode) on a scratch working directory, the
// control messages the engine returns (over UDP, as to DOV), and real OpenSSL
// peers on both sides of a flow: an origin that the engine's trusted store
// knows and a client that trusts the gateway's CA.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_util.h"
#include "ssl_manager.h"
#include "ssl_manager_test_util.h"
#include "vrx_cmsg.h"

struct key_keeper;

namespace legs_test {

// The engine of this test binary (two workers), its TLS manager and key
// keeper, the three CAs and the port the engine returns control messages to.
class Env {
  public:
    static Env &get();

    struct vrx_proxy *proxy = nullptr;
    struct ssl_mgr *mgr = nullptr;
    struct key_keeper *kk = nullptr;
    std::unique_ptr<mgr_test::Pki> gateway_ca;   // signs what clients of genuine servers see
    std::unique_ptr<mgr_test::Pki> untrusted_ca; // signs what clients of failing servers see
    std::unique_ptr<mgr_test::Pki> origin_ca;    // in the engine's trusted store
    std::string gateway_ca_file;                 // PEM of gateway_ca's certificate
    std::string untrusted_ca_file;
    bool ok = false;

    // The decision for new flows; null intercepts every flow. Called on the
    // workers; set it only while no flow is being set up.
    void set_decision(std::function<enum ssl_stream_action(struct ssl_stream *)> decide);
    enum ssl_stream_action decide(struct ssl_stream *s);

    // A certificate for host (CN and DNS name) signed by the origin CA.
    std::unique_ptr<mgr_test::Pki> leaf(const std::string &host);

    // The control message the engine returned for the flow whose trace id is
    // trace; null after timeout_ms. The caller frees it.
    struct vrx_cmsg *returned_cmsg(const std::string &trace, int timeout_ms = 5000);

  private:
    Env();
    std::unique_ptr<mgr_test::ScratchDir> dir_;
    int cmsg_fd_ = -1;
    std::mutex decide_lock_;
    std::function<enum ssl_stream_action(struct ssl_stream *)> decide_;
    std::atomic<long> serial_{100};
};

class Origin;

// A flow handed to the engine as DOV would: the client and server ends stay
// with the test. trace is the stream trace id put in the control message.
struct TlsFlow {
    vrx_test::Flow fds;
    std::string trace;
    bool accepted = false;
    ~TlsFlow();
};
// The upstream socket is connected to origin's listening port (so that
// flows to one origin share the server address, as real ones do), or to a
// port of its own without origin. extra lets a test add elements to the
// control message before hand-over.
// before runs on the sockets just ahead of the hand-over.
std::unique_ptr<TlsFlow> hand_over(Origin *origin = nullptr,
                                   const std::function<void(struct vrx_cmsg *)> &extra = {},
                                   const std::function<void(vrx_test::Flow &)> &before = {});

struct OriginSpec {
    int min_version = 0; // 0: OpenSSL's range
    int max_version = 0;
    std::vector<std::string> alpn; // protocols the server is willing to choose, in its order
    bool ask_client_cert = false;
    // echo: every byte back. The others read the engine's ClientHello and
    // leave: with an end of file, with a reset, or after answering with
    // something that is not TLS.
    enum class Mode { echo, close_in_handshake, reset_in_handshake, garbage_in_handshake } mode = Mode::echo;
};

// What the origin saw of one connection.
struct OriginSeen {
    bool handshake_ok = false;
    int version = 0;
    std::string alpn;
    std::string sni;
    bool reused = false;
    size_t echoed = 0;
    bool close_notify = false; // the engine ended the connection with a close notification
};

// A TLS server on one side of flows; its context (and session cache) lives
// as long as the object, so later flows can resume.
class Origin {
  public:
    Origin(const mgr_test::Pki &leaf, const mgr_test::Pki &issuer, OriginSpec spec = {});
    ~Origin();
    uint16_t port() const { return port_; }
    // The next connection to the port; -1 after a bounded wait.
    int accept_one();
    // Serves the socket on a thread of its own; the socket is closed there.
    void serve(int fd);
    // Waits for the last connection to end and returns what it saw.
    OriginSeen finish();

  private:
    void run(int fd);
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    SSL_CTX *ctx_ = nullptr;
    OriginSpec spec_;
    std::thread thread_;
    std::mutex lock_;
    OriginSeen seen_;
};

struct ClientSpec {
    std::string sni; // empty: none
    int min_version = 0;
    int max_version = 0;
    std::vector<std::string> alpn;
    std::string ca_file;           // trusted CA; empty: the gateway CA
    SSL_SESSION *resume = nullptr; // offered for resumption (not taken over)
};

struct ClientResult {
    bool handshake_ok = false;
    std::string error;
    int version = 0;
    std::string alpn;
    std::string issuer_cn;
    std::string subject_cn;
    std::vector<std::string> dns_names;
    long verify_result = -1;
    bool reused = false;
};

// A TLS client on the client end of a flow, non-blocking, every step bounded.
class Client {
  public:
    explicit Client(const ClientSpec &spec);
    ~Client();
    ClientResult connect(int fd, int timeout_ms = 5000);
    // Sends data and reads the same amount back, interleaved; true when what
    // came back equals what was sent.
    bool echo(const std::string &data, int timeout_ms = 10000);
    // Our close notification, then waits for the peer's end (bounded).
    // True when that end came with the peer's close notification.
    bool shutdown(int timeout_ms = 2000);
    // The session to offer next time (owned by the caller), once the
    // handshake is done and any ticket has arrived.
    SSL_SESSION *take_session(int wait_ms = 200);

  private:
    bool pump(int events, int deadline_ms);
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    int fd_ = -1;
};

// Deterministic bytes for transfers.
std::string pattern(size_t n, unsigned seed);

// A value of the returned control message: integers are 8 bytes.
bool cmsg_int(struct vrx_cmsg *m, uint16_t type, int64_t *out);
bool cmsg_text(struct vrx_cmsg *m, uint16_t type, std::string *out);

} // namespace legs_test
