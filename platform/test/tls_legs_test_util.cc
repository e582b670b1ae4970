/*
 * Support code for TLS tests run through the proxy engine. Env is a process-wide singleton that
 * creates the CAs, writes the certificate and profile files, and builds the engine, key keeper,
 * SSL manager and a UDP socket that receives the control messages the engine sends back; tests
 * check ok before relying on it. hand_over connects a client socket and an upstream socket and
 * gives the engine its ends together with a control message tagged with a fresh trace id. Origin
 * is a TLS server that serves one accepted connection on its own thread and records what it saw;
 * finish joins that thread and returns the record. Client drives a non-blocking TLS client against
 * absolute deadlines.
 */
#include "tls_legs_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstring>

#include <event2/event.h>

#include "key_keeper.h"
#include "sender_scm.h"
#include "ssl_stream.h"
#include "vrx_stream.h"

namespace legs_test {

namespace {

// A steady clock, so deadlines are not moved by changes to the wall clock.
int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Adapts the engine's C callback to Env::decide; arg is the Env given at registration.
enum ssl_stream_action decide_cb(struct ssl_stream *s, void *arg)
{
    return static_cast<Env *>(arg)->decide(s);
}

// Binds to loopback port 0 and reports the port the kernel picked; on any failure the socket is
// closed and -1 returned.
int bind_udp(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (fd < 0 || bind(fd, (struct sockaddr *)&sin, sizeof sin) < 0 ||
        getsockname(fd, (struct sockaddr *)&sin, &len) < 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(sin.sin_port);
    return fd;
}

// Splits milliseconds into seconds and microseconds, e.g. 5000 gives {5, 0} and 1500 gives {1,
// 500000}; both blocking receives and sends then give up after that long.
void set_timeouts(int fd, int ms)
{
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Builds the ALPN wire format, each name preceded by its length byte: {"h2", "http/1.1"} becomes
// "\x02h2\x08http/1.1".
std::string wire_alpn(const std::vector<std::string> &names)
{
    std::string out;
    for (const std::string &n : names) {
        out.push_back((char)n.size());
        out += n;
    }
    return out;
}

// buf starts empty, so a null name yields an empty string.
std::string cn_of(X509_NAME *name)
{
    char buf[256] = "";
    if (name != nullptr)
        X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof buf);
    return buf;
}

} // namespace

// A function-local static: built on the first call, once even across threads by C++ rules, and
// shared by every test in the process.
Env &Env::get()
{
    static Env env;
    return env;
}

Env::Env()
{
    dir_ = std::make_unique<mgr_test::ScratchDir>();
    // gateway.pem and untrusted.pem hold certificate and key together, origin-ca.pem holds only
    // the certificate, and the two *-cert.pem files give clients the certificates alone to trust.
    gateway_ca = mgr_test::make_ca("Legs Test Gateway CA");
    untrusted_ca = mgr_test::make_ca("Legs Test Untrusted CA");
    origin_ca = mgr_test::make_ca("Legs Test Origin CA");
    mgr_test::write_file("resource/vrx/gateway.pem",
                         mgr_test::cert_pem(gateway_ca->cert) + mgr_test::key_pem(gateway_ca->key));
    mgr_test::write_file("resource/vrx/untrusted.pem",
                         mgr_test::cert_pem(untrusted_ca->cert) + mgr_test::key_pem(untrusted_ca->key));
    mgr_test::write_file("resource/vrx/origin-ca.pem", mgr_test::cert_pem(origin_ca->cert));
    mgr_test::write_file("resource/vrx/trusted_storage/README", "");
    gateway_ca_file = dir_->file("gateway-cert.pem");
    untrusted_ca_file = dir_->file("untrusted-cert.pem");
    mgr_test::write_file(gateway_ca_file, mgr_test::cert_pem(gateway_ca->cert));
    mgr_test::write_file(untrusted_ca_file, mgr_test::cert_pem(untrusted_ca->cert));

    std::string profile = mgr_test::write_profile(
        {{"ssl_min_version", "tls10"},
         {"ssl_max_version", "tls13"},
         {"session_cache_slots", "1024"},
         {"service_cache_slots", "1024"},
         {"trusted_cert_file", "./resource/vrx/origin-ca.pem"},
         {"trusted_cert_dir", "./resource/vrx/trusted_storage"},
         {"log_master_key", "1"},
         {"key_log_file", "./sslkeylog.log"}},
        {},
        {{"mode", "debug"},
         {"ca_path", "./resource/vrx/gateway.pem"},
         {"untrusted_ca_path", "./resource/vrx/untrusted.pem"},
         {"key_type", "ec"},
         {"key_pool_size", "8"},
         {"key_pool_threads", "1"}});
    // Each early return leaves ok unset by this constructor, so callers must check ok before using
    // proxy, kk or mgr.
    if (!mgr_test::reset_business_resources())
        return;
    proxy = vrx_test::make_engine(2);
    if (proxy == nullptr)
        return;
    kk = key_keeper_init(profile.c_str(), "key_keeper", proxy->logger);
    struct event_base *main_base = event_base_new();
    mgr = kk != nullptr ? ssl_manager_init(profile.c_str(), "ssl", main_base, kk, proxy->logger) : nullptr;
    if (mgr == nullptr)
        return;
    proxy->main_evbase = main_base;
    proxy->key_keeper = kk;
    // Every new upstream asks Env::decide, which lets tests change the decision between flows.
    ssl_manager_set_new_upstream_cb(mgr, decide_cb, this);

    uint16_t port = 0;
    cmsg_fd_ = bind_udp(&port);
    // Points the sender at the UDP socket bound above, so the messages the engine sends back
    // arrive at cmsg_fd_ for returned_cmsg to read.
    mgr_test::write_file("conf/vrx/dov.conf", "[dov]\nip = 127.0.0.1\ncmsg_port = " + std::to_string(port) + "\n");
    proxy->scm_sender = sender_scm_init("./conf/vrx/dov.conf", "dov", proxy->logger);
    proxy->ssl_mgr = mgr;
    ok = cmsg_fd_ >= 0 && proxy->scm_sender != nullptr;
}

// The lock lets a test replace the decision while engine callbacks may be reading it.
void Env::set_decision(std::function<enum ssl_stream_action(struct ssl_stream *)> decide)
{
    std::lock_guard<std::mutex> g(decide_lock_);
    decide_ = std::move(decide);
}

enum ssl_stream_action Env::decide(struct ssl_stream *s)
{
    std::lock_guard<std::mutex> g(decide_lock_);
    // With no decision set, every flow is intercepted.
    return decide_ ? decide_(s) : SSL_ACTION_INTERCEPT;
}

std::unique_ptr<mgr_test::Pki> Env::leaf(const std::string &host)
{
    // serial_ is incremented per call, so leaves for the same host still get distinct serial
    // numbers.
    return mgr_test::make_leaf(*origin_ca, host, serial_++);
}

// Polls in 20 ms slices until the deadline, dropping datagrams that fail to parse or carry another
// trace id; a match is returned and the caller must destroy it, otherwise null.
struct vrx_cmsg *Env::returned_cmsg(const std::string &trace, int timeout_ms)
{
    int64_t deadline = now_ms() + timeout_ms;
    while (now_ms() < deadline) {
        struct pollfd p = {cmsg_fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        unsigned char buf[65536];
        ssize_t n = recv(cmsg_fd_, buf, sizeof buf, 0);
        struct vrx_cmsg *m = nullptr;
        if (n <= 0 || vrx_cmsg_deserialize(buf, (uint16_t)n, &m) < 0 || m == nullptr)
            continue;
        std::string got;
        if (cmsg_text(m, VRX_CMSG_STREAM_TRACE_ID, &got) && got == trace)
            return m;
        vrx_cmsg_destroy(m);
    }
    return nullptr;
}

// Once the engine has accepted the flow it owns down and up, so only the test's own ends are
// closed; if not, all four are closed here.
TlsFlow::~TlsFlow()
{
    fds.close_peers();
    if (!accepted) {
        if (fds.down >= 0)
            close(fds.down);
        if (fds.up >= 0)
            close(fds.up);
    }
}

using vrx_test::connect_loopback;
using vrx_test::listen_loopback;

namespace {

// Waits at most 5 seconds, so a missing connection yields -1 instead of blocking the test.
int accept_bounded(int lfd)
{
    struct pollfd p = {lfd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0)
        return -1;
    return accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
}

} // namespace

// Without an origin, make_flow supplies the sockets; with one, client and down come from a
// temporary listener and up and server from the origin's. If setup fails, the flow is returned
// with no trace and accepted left false.
std::unique_ptr<TlsFlow> hand_over(Origin *origin, const std::function<void(struct vrx_cmsg *)> &extra,
                                   const std::function<void(vrx_test::Flow &)> &before)
{
    // A process-wide counter, so together with the pid each flow's trace id is unique.
    static std::atomic<int> next{1};
    auto flow = std::make_unique<TlsFlow>();
    if (origin == nullptr) {
        flow->fds = vrx_test::make_flow();
    } else {
        uint16_t port = 0;
        int lfd = listen_loopback(&port);
        flow->fds.client = lfd >= 0 ? connect_loopback(port) : -1;
        flow->fds.down = flow->fds.client >= 0 ? accept_bounded(lfd) : -1;
        if (lfd >= 0)
            close(lfd);
        flow->fds.up = connect_loopback(origin->port());
        flow->fds.server = flow->fds.up >= 0 ? origin->accept_one() : -1;
        if (flow->fds.down < 0 || flow->fds.server < 0)
            return flow;
    }
    flow->trace = "legs-" + std::to_string(getpid()) + "-" + std::to_string(next++);
    struct vrx_cmsg *m = vrx_test::make_cmsg(1);
    vrx_cmsg_set(m, VRX_CMSG_STREAM_TRACE_ID, flow->trace.data(), (uint16_t)flow->trace.size());
    // extra may add fields to the message, and before may act on the sockets, both before the
    // engine sees them.
    if (extra)
        extra(m);
    if (before)
        before(flow->fds);
    flow->accepted = vrx_proxy_fds_accept(Env::get().proxy, flow->fds.down, flow->fds.up, m) == 0;
    return flow;
}

// ---- origin ------------------------------------------------------------------

namespace {

// Picks the first name in the origin's preference list that the client also offers; with no
// overlap it answers NOACK, so the handshake goes on without ALPN.
int origin_alpn_cb(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in, unsigned int inlen,
                   void *arg)
{
    const auto *prefs = static_cast<const std::string *>(arg);
    unsigned char *chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outlen, reinterpret_cast<const unsigned char *>(prefs->data()),
                              (unsigned)prefs->size(), in, inlen) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

// Accepts any client certificate: the origin only asks for one so the engine's client-certificate
// handling is exercised.
int accept_any_cert(int, X509_STORE_CTX *)
{
    return 1;
}

} // namespace

Origin::Origin(const mgr_test::Pki &leaf, const mgr_test::Pki &issuer, OriginSpec spec) : spec_(std::move(spec))
{
    listen_fd_ = listen_loopback(&port_);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, leaf.cert);
    SSL_CTX_use_PrivateKey(ctx_, leaf.key);
    // add_extra_chain_cert takes ownership of the certificate, so a reference is added and the
    // caller's Pki keeps its own.
    X509_up_ref(issuer.cert);
    SSL_CTX_add_extra_chain_cert(ctx_, issuer.cert);
    if (spec_.min_version != 0)
        SSL_CTX_set_min_proto_version(ctx_, spec_.min_version);
    if (spec_.max_version != 0)
        SSL_CTX_set_max_proto_version(ctx_, spec_.max_version);
    // Gives sessions a fixed id context so resumption works on this server context.
    SSL_CTX_set_session_id_context(ctx_, reinterpret_cast<const unsigned char *>("origin"), 6);
    if (!spec_.alpn.empty()) {
        // The preference string must outlive the context; slot 0 of the context's extra data holds
        // it so the destructor can delete it.
        auto *prefs = new std::string(wire_alpn(spec_.alpn));
        SSL_CTX_set_ex_data(ctx_, 0, prefs);
        SSL_CTX_set_alpn_select_cb(ctx_, origin_alpn_cb, prefs);
    }
    if (spec_.ask_client_cert)
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, accept_any_cert);
}

Origin::~Origin()
{
    // Joined first, so the serving thread has stopped using ctx_ before it is freed.
    if (thread_.joinable())
        thread_.join();
    delete static_cast<std::string *>(SSL_CTX_get_ex_data(ctx_, 0));
    SSL_CTX_free(ctx_);
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

int Origin::accept_one()
{
    return listen_fd_ >= 0 ? accept_bounded(listen_fd_) : -1;
}

// Any previous connection's thread is joined before the record is cleared and a new thread starts;
// finish must be called to read the result.
void Origin::serve(int fd)
{
    if (thread_.joinable())
        thread_.join();
    {
        std::lock_guard<std::mutex> g(lock_);
        seen_ = OriginSeen{};
    }
    thread_ = std::thread([this, fd] { run(fd); });
}

OriginSeen Origin::finish()
{
    if (thread_.joinable())
        thread_.join();
    std::lock_guard<std::mutex> g(lock_);
    return seen_;
}

void Origin::run(int fd)
{
    // A stalled peer ends the blocking reads and writes after 5 seconds instead of hanging the
    // thread.
    set_timeouts(fd, 5000);
    if (spec_.mode != OriginSpec::Mode::echo) {
        // Wait for the engine's ClientHello, then leave in the middle of the
        // handshake: with an end of file, or with a reset.
        char buf[4096];
        (void)recv(fd, buf, sizeof buf, 0);
        if (spec_.mode == OriginSpec::Mode::garbage_in_handshake) {
            // An HTTP reply where a ServerHello belongs.
            static const char answer[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
            (void)send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
        }
        if (spec_.mode == OriginSpec::Mode::reset_in_handshake) {
            // A linger of zero makes the close below send a reset instead of an orderly end of
            // file.
            struct linger lg = {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
        close(fd);
        return;
    }
    SSL *ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    OriginSeen seen;
    if (SSL_accept(ssl) == 1) {
        seen.handshake_ok = true;
        seen.version = SSL_version(ssl);
        const unsigned char *alpn = nullptr;
        unsigned alpn_len = 0;
        SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
        seen.alpn.assign(reinterpret_cast<const char *>(alpn), alpn_len);
        const char *sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        seen.sni = sni != nullptr ? sni : "";
        seen.reused = SSL_session_reused(ssl) == 1;
        char buf[16384];
        // Echoes until a read or a write fails, counting the bytes sent back.
        for (;;) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0)
                break;
            if (SSL_write(ssl, buf, n) != n)
                break;
            seen.echoed += (size_t)n;
        }
        // Records whether the peer sent close_notify before the connection ended, then answers
        // with its own.
        seen.close_notify = (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
        SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
    close(fd);
    // Published under the lock only when the connection is done, so finish never sees a partly
    // filled record.
    std::lock_guard<std::mutex> g(lock_);
    seen_ = seen;
}

// ---- client ------------------------------------------------------------------

Client::Client(const ClientSpec &spec)
{
    ctx_ = SSL_CTX_new(TLS_client_method());
    // Trusts the gateway CA unless the spec names another file, and fails the handshake on an
    // unverifiable peer.
    SSL_CTX_load_verify_locations(
        ctx_, (spec.ca_file.empty() ? Env::get().gateway_ca_file : spec.ca_file).c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // With a non-blocking socket a write may be retried or only partly done, so both modes are
    // needed.
    SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Sessions are not kept in a client cache; the only way to resume is take_session followed by
    // a new Client whose spec sets resume.
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    if (spec.min_version != 0)
        SSL_CTX_set_min_proto_version(ctx_, spec.min_version);
    if (spec.max_version != 0)
        SSL_CTX_set_max_proto_version(ctx_, spec.max_version);
    ssl_ = SSL_new(ctx_);
    if (!spec.sni.empty()) {
        SSL_set_tlsext_host_name(ssl_, spec.sni.c_str());
        // Besides sending the name as SNI, the peer's certificate is checked against it.
        SSL_set1_host(ssl_, spec.sni.c_str());
    }
    if (!spec.alpn.empty()) {
        std::string wire = wire_alpn(spec.alpn);
        SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char *>(wire.data()), (unsigned)wire.size());
    }
    if (spec.resume != nullptr)
        SSL_set_session(ssl_, spec.resume);
}

Client::~Client()
{
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ERR_clear_error();
}

// deadline_ms is an absolute time from now_ms; each call waits at most 50 ms, returns false once
// the deadline has passed, and only reports poll errors otherwise.
bool Client::pump(int events, int deadline_ms)
{
    int64_t left = deadline_ms - now_ms();
    if (left <= 0)
        return false;
    struct pollfd p = {fd_, (short)events, 0};
    return poll(&p, 1, (int)(left > 50 ? 50 : left)) >= 0;
}

ClientResult Client::connect(int fd, int timeout_ms)
{
    ClientResult r;
    fd_ = fd;
    // Non-blocking, so every step can be bounded by the deadline via pump.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    SSL_set_fd(ssl_, fd);
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        int ret = SSL_connect(ssl_);
        if (ret == 1) {
            r.handshake_ok = true;
            break;
        }
        int err = SSL_get_error(ssl_, ret);
        // Only WANT_READ and WANT_WRITE are retried, waiting for the direction OpenSSL asks for.
        if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) ||
            !pump(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, (int)deadline)) {
            // The error text prefers OpenSSL's reason; with nothing queued it is "timeout" if the
            // deadline passed and "closed" otherwise, e.g. a peer that closes mid-handshake
            // without an alert gives "closed".
            unsigned long e = ERR_peek_last_error();
            r.error = e != 0 ? ERR_reason_error_string(e) != nullptr ? ERR_reason_error_string(e) : "ssl error"
                             : (now_ms() >= deadline ? "timeout" : "closed");
            ERR_clear_error();
            return r;
        }
        if (now_ms() >= deadline) {
            r.error = "timeout";
            return r;
        }
    }
    r.version = SSL_version(ssl_);
    const unsigned char *alpn = nullptr;
    unsigned alpn_len = 0;
    SSL_get0_alpn_selected(ssl_, &alpn, &alpn_len);
    r.alpn.assign(reinterpret_cast<const char *>(alpn), alpn_len);
    r.verify_result = SSL_get_verify_result(ssl_);
    r.reused = SSL_session_reused(ssl_) == 1;
    // get1 returns a new reference, released below together with the decoded name list.
    X509 *peer = SSL_get1_peer_certificate(ssl_);
    if (peer != nullptr) {
        r.issuer_cn = cn_of(X509_get_issuer_name(peer));
        r.subject_cn = cn_of(X509_get_subject_name(peer));
        auto *names =
            static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(peer, NID_subject_alt_name, nullptr, nullptr));
        for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); i++) {
            const GENERAL_NAME *gn = sk_GENERAL_NAME_value(names, i);
            // Only DNS entries of the subject alternative name are kept, in certificate order.
            if (gn->type == GEN_DNS)
                r.dns_names.emplace_back(reinterpret_cast<const char *>(ASN1_STRING_get0_data(gn->d.dNSName)),
                                         (size_t)ASN1_STRING_length(gn->d.dNSName));
        }
        GENERAL_NAMES_free(names);
        X509_free(peer);
    }
    return r;
}

// Writes and reads are interleaved so the round trip through the engine never stalls on full
// buffers; every received byte must match the next expected one, and extra or differing bytes fail
// at once.
bool Client::echo(const std::string &data, int timeout_ms)
{
    int64_t deadline = now_ms() + timeout_ms;
    size_t sent = 0, got = 0;
    char buf[16384];
    while (got < data.size()) {
        bool progress = false;
        if (sent < data.size()) {
            // Writes at most 16384 bytes per call.
            size_t chunk = data.size() - sent > sizeof buf ? sizeof buf : data.size() - sent;
            int n = SSL_write(ssl_, data.data() + sent, (int)chunk);
            if (n > 0) {
                sent += (size_t)n;
                progress = true;
            } else {
                int err = SSL_get_error(ssl_, n);
                if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
                    return false;
            }
        }
        int n = SSL_read(ssl_, buf, sizeof buf);
        if (n > 0) {
            if (got + (size_t)n > data.size() || memcmp(buf, data.data() + got, (size_t)n) != 0)
                return false;
            got += (size_t)n;
            progress = true;
        } else {
            int err = SSL_get_error(ssl_, n);
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
                return false;
        }
        if (now_ms() >= deadline)
            return false;
        // Waits only when neither direction moved, asking for write readiness only while data is
        // still unsent.
        if (!progress)
            pump(POLLIN | (sent < data.size() ? POLLOUT : 0), (int)deadline);
    }
    return true;
}

// Sends close_notify, then reads until the peer's arrives or the deadline passes, and reports
// whether it came.
bool Client::shutdown(int timeout_ms)
{
    if (fd_ < 0)
        return false;
    int64_t deadline = now_ms() + timeout_ms;
    SSL_shutdown(ssl_);
    char buf[4096];
    // Until the engine passes the server's end along (or the time is up).
    while (now_ms() < deadline) {
        int n = SSL_read(ssl_, buf, sizeof buf);
        if (n > 0)
            continue;
        int err = SSL_get_error(ssl_, n);
        if (err != SSL_ERROR_WANT_READ)
            break;
        pump(POLLIN, (int)deadline);
    }
    ERR_clear_error();
    return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
}

SSL_SESSION *Client::take_session(int wait_ms)
{
    int64_t deadline = now_ms() + wait_ms;
    char buf[256];
    // TLS 1.3 tickets follow the handshake: read them in.
    while (now_ms() < deadline) {
        int n = SSL_read(ssl_, buf, sizeof buf);
        // Data is read and dropped; only a failure other than WANT_READ ends the wait early.
        if (n <= 0 && SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ)
            break;
        pump(POLLIN, (int)deadline);
    }
    ERR_clear_error();
    // The caller gets its own reference to the session, possibly null, and must free it.
    return SSL_get1_session(ssl_);
}

// The same n and seed always give the same bytes; the seed is scaled and offset by one, so seed 0
// still starts at x = 1 rather than at the zero state a shift-xor sequence never leaves.
std::string pattern(size_t n, unsigned seed)
{
    std::string out(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = (char)(x & 0xff);
    }
    return out;
}

bool cmsg_int(struct vrx_cmsg *m, uint16_t type, int64_t *out)
{
    uint16_t size = 0;
    // True only when the field exists and is exactly 8 bytes long.
    return m != nullptr && vrx_cmsg_get_value(m, type, out, sizeof *out, &size) == 0 && size == sizeof *out;
}

// Reads at most 2048 bytes; a null message or a failed lookup gives false and leaves out
// unchanged.
bool cmsg_text(struct vrx_cmsg *m, uint16_t type, std::string *out)
{
    char buf[2048];
    uint16_t size = 0;
    if (m == nullptr || vrx_cmsg_get_value(m, type, buf, sizeof buf, &size) != 0)
        return false;
    out->assign(buf, size);
    return true;
}

} // namespace legs_test
