// Load generator of the TLS benchmark (bench/tls/run.sh compiles it).
//
//   tlsload handshakes --port P [--sni NAME] [--path /x] [--ca PEM] [--threads T]
//                      [--seconds S] [--warmup S] [--tls-max 1.2|1.3]
//       new TLS connections one after the other on each thread: full
//       handshake (no session is ever offered again), one HTTP/1.1 GET read
//       to its end, close. Prints one JSON line with the rate.
//   tlsload hold --port P --flows N [--threads T] [--sni ...] [--ca ...]
//       opens N TLS connections, one GET on each (kept alive), prints
//       {"held":N} and keeps them until standard input closes.
//
// h2load cannot serve for the first figure: it resumes its TLS session
// whenever it reconnects.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    std::string mode;
    int port = 0;
    std::string sni = "localhost";
    std::string path = "/index.html";
    std::string ca;
    int threads = 4;
    double seconds = 5;
    double warmup = 1;
    int flows = 10000;
    int tls_max = TLS1_2_VERSION;
};

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "tlsload: %s\n", what);
    exit(2);
}

Options parse(int argc, char **argv)
{
    Options o;
    if (argc < 2) {
        die("usage: tlsload handshakes|hold --port P [options]");
    }
    o.mode = argv[1];
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc) {
            die(("missing value of " + a).c_str());
        }
        const char *v = argv[++i];
        if (a == "--port") o.port = atoi(v);
        else if (a == "--sni") o.sni = v;
        else if (a == "--path") o.path = v;
        else if (a == "--ca") o.ca = v;
        else if (a == "--threads") o.threads = atoi(v);
        else if (a == "--seconds") o.seconds = atof(v);
        else if (a == "--warmup") o.warmup = atof(v);
        else if (a == "--flows") o.flows = atoi(v);
        else if (a == "--tls-max") o.tls_max = std::string(v) == "1.3" ? TLS1_3_VERSION : TLS1_2_VERSION;
        else die(("unknown option " + a).c_str());
    }
    if (o.port <= 0 || o.threads <= 0) {
        die("--port and --threads must be positive");
    }
    return o;
}

// One context per thread: no session cache and no tickets, so that every
// connection makes a full handshake.
SSL_CTX *make_ctx(const Options &o)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx, o.tls_max);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    if (!o.ca.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, o.ca.c_str(), nullptr) != 1) {
            die("cannot load the CA file");
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    return ctx;
}

int tcp_connect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends a GET and reads the response to the end of its body (by its
// Content-Length). Returns 0 on a complete 200 response.
int get(SSL *ssl, const Options &o)
{
    std::string req = "GET " + o.path + " HTTP/1.1\r\nHost: " + o.sni + "\r\n\r\n";
    if (SSL_write(ssl, req.data(), static_cast<int>(req.size())) <= 0) {
        return -1;
    }
    std::string buf;
    char chunk[16384];
    size_t head_end = std::string::npos;
    long body = -1;
    for (;;) {
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) {
            return -1;
        }
        buf.append(chunk, static_cast<size_t>(n));
        if (head_end == std::string::npos) {
            head_end = buf.find("\r\n\r\n");
            if (head_end == std::string::npos) {
                continue;
            }
            if (buf.compare(0, 12, "HTTP/1.1 200") != 0) {
                return -1;
            }
            std::string head = buf.substr(0, head_end);
            for (auto &c : head) c = static_cast<char>(tolower(c));
            size_t cl = head.find("content-length:");
            if (cl == std::string::npos) {
                return -1;
            }
            body = atol(head.c_str() + cl + 15);
        }
        if (static_cast<long>(buf.size() - head_end - 4) >= body) {
            return 0;
        }
    }
}

struct Conn {
    int fd = -1;
    SSL *ssl = nullptr;
};

// Connects, handshakes and does one GET. resumed is set when the server
// resumed a session (never expected here).
int open_conn(SSL_CTX *ctx, const Options &o, Conn *c, bool *resumed, bool *verify_failed)
{
    c->fd = tcp_connect(o.port);
    if (c->fd < 0) {
        return -1;
    }
    c->ssl = SSL_new(ctx);
    SSL_set_fd(c->ssl, c->fd);
    SSL_set_tlsext_host_name(c->ssl, o.sni.c_str());
    if (!o.ca.empty()) {
        SSL_set1_host(c->ssl, o.sni.c_str());
    }
    if (SSL_connect(c->ssl) != 1) {
        *verify_failed = SSL_get_verify_result(c->ssl) != X509_V_OK;
        ERR_clear_error();
        return -1;
    }
    *resumed = SSL_session_reused(c->ssl) != 0;
    if (get(c->ssl, o) != 0) {
        ERR_clear_error();
        return -1;
    }
    return 0;
}

void close_conn(Conn *c)
{
    if (c->ssl) {
        SSL_shutdown(c->ssl);
        SSL_free(c->ssl);
    }
    if (c->fd >= 0) {
        close(c->fd);
    }
    ERR_clear_error();
    *c = Conn{};
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int handshakes(const Options &o)
{
    std::atomic<long> done{0}, errors{0}, resumed{0}, verify_failed{0};
    double t_start = now() + o.warmup, t_end = t_start + o.seconds;
    std::vector<std::thread> threads;
    // The negotiated version, written once by the first connection that
    // completes and read after the threads are joined.
    std::atomic<bool> have_version{false};
    std::string version;
    for (int t = 0; t < o.threads; t++) {
        threads.emplace_back([&] {
            SSL_CTX *ctx = make_ctx(o);
            for (;;) {
                double at = now();
                if (at >= t_end) {
                    break;
                }
                Conn c;
                bool re = false, vf = false;
                int rc = open_conn(ctx, o, &c, &re, &vf);
                bool counted = at >= t_start && now() <= t_end;
                if (rc == 0 && !have_version.exchange(true)) {
                    version = SSL_get_version(c.ssl);
                }
                close_conn(&c);
                if (!counted) {
                    continue;
                }
                if (rc != 0) {
                    errors++;
                    verify_failed += vf;
                } else {
                    done++;
                    resumed += re;
                }
            }
            SSL_CTX_free(ctx);
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    printf("{\"handshakes\":%ld,\"per_second\":%.1f,\"errors\":%ld,\"verify_failed\":%ld,\"resumed\":%ld,"
           "\"version\":\"%s\"}\n",
           done.load(), done.load() / o.seconds, errors.load(), verify_failed.load(), resumed.load(),
           version.c_str());
    return 0;
}

int hold(const Options &o)
{
    std::vector<Conn> conns(static_cast<size_t>(o.flows));
    std::atomic<long> next{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; t++) {
        threads.emplace_back([&] {
            SSL_CTX *ctx = make_ctx(o);
            for (long i; (i = next++) < o.flows;) {
                bool re = false, vf = false;
                if (open_conn(ctx, o, &conns[static_cast<size_t>(i)], &re, &vf) != 0) {
                    close_conn(&conns[static_cast<size_t>(i)]);
                    failed++;
                }
            }
            // The contexts live as long as their connections: freed at exit.
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    printf("{\"held\":%ld,\"failed\":%ld}\n", o.flows - failed.load(), failed.load());
    fflush(stdout);
    char b[64];
    while (read(0, b, sizeof b) > 0) {
    }
    for (auto &c : conns) {
        close_conn(&c);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options o = parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (o.mode == "handshakes") {
        return handshakes(o);
    }
    if (o.mode == "hold") {
        return hold(o);
    }
    die("mode must be handshakes or hold");
}
