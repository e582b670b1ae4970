// The HTTP side of certstore: "/ca" keyring requests and health checks on an
// evhttp server, answered at once or after the configured delay.
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "certstore.h"
#include "ssl_utils.h"

namespace certstore {

namespace {

// The request body is one certificate in PEM: a few kilobytes.
constexpr size_t kMaxRequestBody = 64 * 1024;

// Deleters for unique_ptr over OpenSSL objects and a parsed query. query_free clears the list's
// entries before deleting the list that handle allocated.
struct bio_free {
    void operator()(BIO *p) const { BIO_free(p); }
};
struct x509_free {
    void operator()(X509 *p) const { X509_free(p); }
};
struct pkey_free {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct query_free {
    void operator()(struct evkeyvalq *q) const
    {
        evhttp_clear_headers(q);
        delete q;
    }
};

// Passphrase callback that supplies no passphrase, so reading a PEM never stops to ask for one.
int __no_passphrase(char *, int, int, void *)
{
    return 0;
}

// Copies everything written to a memory BIO into a string. A BIO with no data gives "".
std::string __bio_text(BIO *bio)
{
    char *data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

// PEM text of a certificate, or "" when the BIO or the write fails. handle_keyring passes the
// result to reply_body without checking it.
std::string __cert_pem(X509 *crt)
{
    std::unique_ptr<BIO, bio_free> bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_X509(bio.get(), crt))
        return "";
    return __bio_text(bio.get());
}

// Writes the key with no cipher and no passphrase, so the reply carries it unencrypted.
std::string __key_pem(EVP_PKEY *key)
{
    std::unique_ptr<BIO, bio_free> bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
        return "";
    return __bio_text(bio.get());
}

// The certificate and the key are both read from the same file. If either one is missing, both are
// freed and *out is zeroed, so the destructor's frees later see only nulls.
bool __load_ca(const std::string &path, ca *out)
{
    out->cert = ssl_x509_load(path.c_str());
    out->key = ssl_key_load(path.c_str());
    if (out->cert != nullptr && out->key != nullptr)
        return true;
    fprintf(stderr, "certstore: cannot load a CA certificate and key from %s\n", path.c_str());
    X509_free(out->cert);
    EVP_PKEY_free(out->key);
    *out = ca{};
    return false;
}

// Accepts only a whole, non-empty decimal that fits in an int. "12x" stops strtol at 'x' and
// fails, "-5" gives -5, and an absent parameter fails. *out is written only on success.
bool __int_param(struct evkeyvalq *q, const char *name, int *out)
{
    const char *v = evhttp_find_header(q, name);
    if (v == nullptr || *v == '\0')
        return false;
    char *end = nullptr;
    errno = 0;
    long n = strtol(v, &end, 10);
    if (errno != 0 || *end != '\0' || n < INT_MIN || n > INT_MAX)
        return false;
    *out = static_cast<int>(n);
    return true;
}

} // namespace

// One evhttp server whose generic callback leads into handle. Replies that must wait go through
// respond and live in pending_ until they are sent or their client hangs up.
class service {
  public:
    // One reply waiting on its timer. The body is copied, so it outlives the handler's strings.
    // type always points to a string literal.
    struct pending {
        service *svc;
        struct evhttp_request *req;
        struct evhttp_connection *conn;
        struct event *timer;
        int status;
        std::string body;
        const char *type;
    };

    service(struct event_base *base, const options &opts) : base_(base), opts_(opts) {}
    ~service();

    bool start();
    int port() const { return port_; }
    void stop_listening();
    bool resume_listening();

  private:
    static void __on_request(struct evhttp_request *req, void *arg);
    static void __on_delay(evutil_socket_t, short, void *arg);
    static void __on_conn_close(struct evhttp_connection *conn, void *arg);

    void handle(struct evhttp_request *req);
    void handle_keyring(struct evhttp_request *req, struct evkeyvalq *query);
    void respond(struct evhttp_request *req, int status, const std::string &body, const char *type);
    void send_now(struct evhttp_request *req, int status, const std::string &body, const char *type);
    void note(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    bool hold_port();

    struct event_base *base_;
    options opts_;
    struct evhttp *http_ = nullptr;
    struct evhttp_bound_socket *bound_ = nullptr;
    int port_ = 0;
    // Bound to the port and never listening: while listening is stopped,
    // no other socket (least of all one the system gives a free port to)
    // can take the port, so that listening resumes on it.
    int hold_fd_ = -1;
    // untrusted_ stays all-null when no untrusted path is configured, and handle_keyring then
    // signs with trusted_.
    ca trusted_, untrusted_;
    // Every reply whose timer is still armed, so the destructor can release them.
    std::set<pending *> pending_;
};

// Each close callback is unhooked before its pending is deleted. Freeing the server afterwards
// closes connections, and without this it would call __on_conn_close with a deleted pending.
service::~service()
{
    for (pending *p : pending_) {
        event_free(p->timer);
        evhttp_connection_set_closecb(p->conn, nullptr, nullptr);
        delete p;
    }
    if (http_ != nullptr)
        evhttp_free(http_);
    if (hold_fd_ >= 0)
        close(hold_fd_);
    X509_free(trusted_.cert);
    EVP_PKEY_free(trusted_.key);
    X509_free(untrusted_.cert);
    EVP_PKEY_free(untrusted_.key);
}

// Order matters: the CAs load first, then the server is configured, then hold_port runs before
// resume_listening. hold_port sets port_, the port that resume_listening binds. On failure,
// whatever was obtained stays in the members for the destructor to release.
bool service::start()
{
    if (ssl_init() < 0 || !__load_ca(opts_.ca_path, &trusted_))
        return false;
    if (!opts_.untrusted_ca_path.empty() && !__load_ca(opts_.untrusted_ca_path, &untrusted_))
        return false;
    http_ = evhttp_new(base_);
    if (http_ == nullptr)
        return false;
    evhttp_set_max_body_size(http_, kMaxRequestBody);
    // Only GET and POST reach __on_request; evhttp itself answers any other method.
    evhttp_set_allowed_methods(http_, EVHTTP_REQ_GET | EVHTTP_REQ_POST);
    evhttp_set_gencb(http_, __on_request, this);
    return hold_port() && resume_listening();
}

bool service::hold_port()
{
    struct addrinfo hints = {}, *ai = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    std::string port_text = std::to_string(opts_.port);
    int rc = getaddrinfo(opts_.listen_addr.c_str(), port_text.c_str(), &hints, &ai);
    if (rc != 0) {
        fprintf(stderr, "certstore: cannot resolve %s: %s\n", opts_.listen_addr.c_str(), gai_strerror(rc));
        return false;
    }
    int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    struct sockaddr_storage ss = {};
    socklen_t len = sizeof ss;
    // The listener shares the port with this socket only while this one
    // never listens: both say SO_REUSEADDR (evhttp's listener always does).
    bool ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
              bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 &&
              getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) == 0;
    // errno is saved before freeaddrinfo, which could change it.
    int err = errno;
    freeaddrinfo(ai);
    if (!ok) {
        fprintf(stderr, "certstore: cannot bind %s:%d: %s\n", opts_.listen_addr.c_str(), opts_.port, strerror(err));
        if (fd >= 0)
            close(fd);
        return false;
    }
    hold_fd_ = fd;
    // The port sits at a different offset in IPv4 and IPv6 addresses, so the family picks the
    // layout.
    port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port
                                           : reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port);
    return true;
}

// Removes only the listener. hold_fd_ keeps the port, and calling this twice does nothing the
// second time.
void service::stop_listening()
{
    if (bound_ == nullptr)
        return;
    evhttp_del_accept_socket(http_, bound_);
    bound_ = nullptr;
}

// Returns true when already listening. Binds port_ rather than opts_.port, so a port the system
// chose at start is kept across stop and resume.
bool service::resume_listening()
{
    if (bound_ != nullptr)
        return true;
    bound_ = evhttp_bind_socket_with_handle(http_, opts_.listen_addr.c_str(), static_cast<uint16_t>(port_));
    if (bound_ == nullptr) {
        fprintf(stderr, "certstore: cannot listen on %s:%d: %s\n", opts_.listen_addr.c_str(), port_, strerror(errno));
        return false;
    }
    return true;
}

// Writes one line per event and flushes it, so a reader on a pipe sees each line at once. Nothing
// is written when quiet is set.
void service::note(const char *fmt, ...)
{
    if (opts_.quiet)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
    fputc('\n', stdout);
    fflush(stdout);
}

// Static trampoline: arg is the service that start registered.
void service::__on_request(struct evhttp_request *req, void *arg)
{
    static_cast<service *>(arg)->handle(req);
}

// Only the path "/ca" is served. health_check must be exactly "1", so "true" falls through to the
// keyring path. Health checks go out through send_now and are never delayed.
void service::handle(struct evhttp_request *req)
{
    const struct evhttp_uri *uri = evhttp_request_get_evhttp_uri(req);
    const char *path = uri != nullptr ? evhttp_uri_get_path(uri) : nullptr;
    if (path == nullptr || strcmp(path, "/ca") != 0) {
        send_now(req, 404, "no such path\n", "text/plain");
        return;
    }
    // The unique_ptr frees the parsed entries on every early return below.
    std::unique_ptr<struct evkeyvalq, query_free> query(new evkeyvalq());
    // evhttp_parse_query_str initialises the list itself.
    const char *qs = evhttp_uri_get_query(uri);
    if (evhttp_parse_query_str(qs != nullptr ? qs : "", query.get()) != 0) {
        send_now(req, 400, "bad query\n", "text/plain");
        return;
    }
    const char *health = evhttp_find_header(query.get(), "health_check");
    if (health != nullptr && strcmp(health, "1") == 0) {
        note("health check");
        send_now(req, 200, "OK\n", "text/plain");
        return;
    }
    handle_keyring(req, query.get());
}

// Requests with bad parameters, a bad body or failed signing are answered at once. The configured
// failure status and the normal reply go through respond, so the configured delay applies to them.
void service::handle_keyring(struct evhttp_request *req, struct evkeyvalq *query)
{
    int keyring_id = 0, is_valid = 0;
    if (evhttp_request_get_command(req) != EVHTTP_REQ_POST || !__int_param(query, "keyring_id", &keyring_id) ||
        !__int_param(query, "is_valid", &is_valid)) {
        send_now(req, 400, "a POST with keyring_id and is_valid is expected\n", "text/plain");
        return;
    }
    const char *sni = evhttp_find_header(query, "sni");
    note("ca keyring_id=%d is_valid=%d sni=%s", keyring_id, is_valid, sni != nullptr ? sni : "");
    if (opts_.status != 200) {
        respond(req, opts_.status, "certstore: configured failure\n", "text/plain");
        return;
    }

    // pullup(-1) makes the whole body contiguous for BIO_new_mem_buf. The body is at most
    // kMaxRequestBody, so the int cast fits. An empty body gives no BIO and a 400.
    struct evbuffer *in = evhttp_request_get_input_buffer(req);
    size_t len = evbuffer_get_length(in);
    const unsigned char *body = len > 0 ? evbuffer_pullup(in, -1) : nullptr;
    std::unique_ptr<BIO, bio_free> bio(body != nullptr ? BIO_new_mem_buf(body, static_cast<int>(len)) : nullptr);
    std::unique_ptr<X509, x509_free> origin(bio ? PEM_read_bio_X509(bio.get(), nullptr, __no_passphrase, nullptr)
                                                : nullptr);
    if (!origin) {
        send_now(req, 400, "the body is not a PEM certificate\n", "text/plain");
        return;
    }

    // A non-zero is_valid picks trusted_. Zero picks untrusted_ when it is loaded, else trusted_.
    const ca &signer = (is_valid || untrusted_.cert == nullptr) ? trusted_ : untrusted_;
    // Each request gets a fresh key, P-256 or RSA 2048 by opts_.keys. A failed generation is
    // answered 500.
    std::unique_ptr<EVP_PKEY, pkey_free> key(opts_.keys == key_type::ec_p256 ? EVP_EC_gen("P-256")
                                                                             : ssl_key_genrsa(2048));
    std::unique_ptr<X509, x509_free> leaf(
        key ? ssl_x509_forge(signer.cert, signer.key, origin.get(), key.get(), opts_.validity_hours) : nullptr);
    if (!leaf) {
        send_now(req, 500, "signing failed\n", "text/plain");
        return;
    }
    // wrong-private-key: a well-formed key that is not the certificate's.
    std::unique_ptr<EVP_PKEY, pkey_free> other(opts_.reply == reply_mode::wrong_private_key ? EVP_EC_gen("P-256")
                                                                                           : nullptr);
    // The chain always has exactly the signer's certificate as its first entry.
    respond(req, 200,
            reply_body(opts_.reply, __cert_pem(leaf.get()), __key_pem(other ? other.get() : key.get()),
                       __cert_pem(signer.cert)),
            "application/json");
}

// Copies the body into a new evbuffer that this method frees after sending. When that allocation
// fails, the status and header still go out with an empty body.
void service::send_now(struct evhttp_request *req, int status, const std::string &body, const char *type)
{
    struct evbuffer *out = evbuffer_new();
    if (out != nullptr)
        evbuffer_add(out, body.data(), body.size());
    evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", type);
    evhttp_send_reply(req, status, nullptr, out);
    if (out != nullptr)
        evbuffer_free(out);
}

// A slow store: the reply waits on a timer. Should the client hang up first,
// the connection's close callback drops the waiting reply.
void service::respond(struct evhttp_request *req, int status, const std::string &body, const char *type)
{
    // A delay of zero or less sends at once, without a pending.
    if (opts_.delay_ms <= 0) {
        send_now(req, status, body, type);
        return;
    }
    // The connection is taken now because the close callback is set on it, and the request may be
    // gone once the client hangs up.
    auto *p = new pending{this, req, evhttp_request_get_connection(req), nullptr, status, body, type};
    p->timer = evtimer_new(base_, __on_delay, p);
    // Milliseconds split into seconds and microseconds: 1500 gives {1, 500000}.
    struct timeval tv = {opts_.delay_ms / 1000, (opts_.delay_ms % 1000) * 1000};
    // When the timer cannot be made or armed, the reply is sent at once rather than lost.
    if (p->timer == nullptr || evtimer_add(p->timer, &tv) != 0) {
        if (p->timer != nullptr)
            event_free(p->timer);
        delete p;
        send_now(req, status, body, type);
        return;
    }
    pending_.insert(p);
    // The close callback is set only after p is in pending_, so whichever of the two callbacks
    // fires finds it there.
    evhttp_connection_set_closecb(p->conn, __on_conn_close, p);
}

// The close callback is unhooked before the reply goes out, since the connection can close after
// it and would otherwise reach a deleted p.
void service::__on_delay(evutil_socket_t, short, void *arg)
{
    auto *p = static_cast<pending *>(arg);
    service *svc = p->svc;
    svc->pending_.erase(p);
    evhttp_connection_set_closecb(p->conn, nullptr, nullptr);
    event_free(p->timer);
    svc->send_now(p->req, p->status, p->body, p->type);
    delete p;
}

// The client left first: event_free also disarms the timer, so __on_delay never runs, and the
// request gets no reply.
void service::__on_conn_close(struct evhttp_connection *, void *arg)
{
    auto *p = static_cast<pending *>(arg);
    p->svc->pending_.erase(p);
    event_free(p->timer);
    delete p;
}

// Returns null when allocation or start fails. The destructor releases whatever start obtained.
service *service_create(struct event_base *base, const options &opts)
{
    auto *svc = new (std::nothrow) service(base, opts);
    if (svc != nullptr && !svc->start()) {
        delete svc;
        return nullptr;
    }
    return svc;
}

void service_free(service *svc)
{
    delete svc;
}

// The bound port, which is the system's choice when 0 was configured.
int service_port(const service *svc)
{
    return svc->port();
}

void service_stop_listening(service *svc)
{
    svc->stop_listening();
}

bool service_resume_listening(service *svc)
{
    return svc->resume_listening();
}

} // namespace certstore
