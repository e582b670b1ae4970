/*
 * Implements the key keeper test helpers declared in its header: certificates and keys made in
 * memory with OpenSSL, profile files, one shared runtime log read back by byte offset, key keeper
 * requests run until they answer, and the certstore tool run as a child process. ask pairs a
 * future with callbacks that fill an Answer and break the event loop, then drives the loop until
 * the answer arrives or time runs out. CertStore reads the child's standard output line by line
 * through a buffer and takes its port from the first line. start must succeed before port() means
 * anything, and stop or the destructor ends the child.
 */
#include "key_keeper_test_util.h"

#include <event2/event.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "future.h"
#include "vexo_log.h"

namespace kk_test {

using pki_test::add_ext;
using pki_test::key_pem;

// Returns nullptr for a value outside the three enumerators.
EVP_PKEY *new_key(KeyKind kind)
{
    switch (kind) {
    case KeyKind::ec: return EVP_EC_gen("P-256");
    case KeyKind::rsa2048: return EVP_RSA_gen(2048);
    case KeyKind::ed25519: return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    }
    return nullptr;
}

namespace {

// An unsigned version 3 certificate (version value 2), valid from an hour ago for 30 days, with a
// fixed O and the given CN; callers set the issuer, add extensions and sign.
X509 *new_cert(const std::string &cn, EVP_PKEY *key, long serial)
{
    X509 *crt = X509_new();
    X509_set_version(crt, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(crt), serial);
    X509_gmtime_adj(X509_getm_notBefore(crt), -3600);
    X509_gmtime_adj(X509_getm_notAfter(crt), 30L * 24 * 3600);
    X509_NAME *name = X509_get_subject_name(crt);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Key keeper tests"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1,
                               0);
    X509_set_pubkey(crt, key);
    return crt;
}

} // namespace

// Self-signed: the issuer name is the subject, and the certificate is its own issuer for add_ext
// so the subject key identifier hash can be computed.
void write_ca(const std::string &path, const std::string &cn, KeyKind kind)
{
    EVP_PKEY *key = new_key(kind);
    X509 *crt = new_cert(cn, key, 1);
    X509_set_issuer_name(crt, X509_get_subject_name(crt));
    add_ext(crt, crt, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(crt, crt, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(crt, crt, NID_subject_key_identifier, "hash");
    // Ed25519 signs with no separate digest, so OpenSSL takes a null digest for it and SHA-256 for
    // the others.
    X509_sign(crt, key, kind == KeyKind::ed25519 ? nullptr : EVP_sha256());
    write_file(path, cert_pem(crt) + key_pem(key));
    X509_free(crt);
    EVP_PKEY_free(key);
}

X509 *make_origin(const std::string &cn, const std::vector<std::string> &dns_names)
{
    // Made on the first call and kept for the process, so every origin certificate is signed by
    // the same key, which is written to no file.
    static EVP_PKEY *issuer_key = new_key(KeyKind::ec);
    EVP_PKEY *key = new_key(KeyKind::ec);
    long serial = 0;
    // Random bytes fill the whole long; the mask keeps 31 bits, so the serial is never negative.
    RAND_bytes(reinterpret_cast<unsigned char *>(&serial), sizeof serial);
    X509 *crt = new_cert(cn, key, serial & 0x7fffffff);
    X509_NAME *issuer = X509_NAME_new();
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Origin Issuer"),
                               -1, -1, 0);
    X509_set_issuer_name(crt, issuer);
    X509_NAME_free(issuer);
    std::string san;
    // {"a.test", "b.test"} gives "DNS:a.test,DNS:b.test"; an empty list adds no SAN extension.
    for (const auto &d : dns_names)
        san += (san.empty() ? "DNS:" : ",DNS:") + d;
    if (!san.empty())
        add_ext(crt, nullptr, NID_subject_alt_name, san.c_str());
    add_ext(crt, nullptr, NID_ext_key_usage, "serverAuth,clientAuth");
    X509_sign(crt, issuer_key, EVP_sha256());
    // X509_set_pubkey does not take ownership, and only the public half is needed in the
    // certificate.
    EVP_PKEY_free(key);
    return crt;
}

key_keeper_statistics stats(struct key_keeper *kk)
{
    key_keeper_statistics s;
    key_keeper_statistic(kk, &s);
    return s;
}

std::string write_profile(const TempDir &dir, const std::map<std::string, std::string> &keys)
{
    // The counter spans all calls and directories, giving vrx0.conf, vrx1.conf and so on, so an
    // earlier profile is never overwritten.
    static int n = 0;
    std::string path = dir.file("vrx" + std::to_string(n++) + ".conf");
    std::ostringstream text;
    text << "[key_keeper]\n";
    for (const auto &[k, v] : keys)
        text << k << " = " << v << "\n";
    write_file(path, text.str());
    return path;
}

namespace {
TempDir *g_log_dir = nullptr;
void *g_logger = nullptr;
std::once_flag g_log_once;

std::string log_path()
{
    return g_log_dir->path() + "/key_keeper_test.log";
}
} // namespace

void *logger()
{
    // Setup runs once whichever thread calls first; later calls return the same handle.
    std::call_once(g_log_once, [] {
        // Destroyed at exit with the rest of the process's statics.
        static TempDir dir;
        g_log_dir = &dir;
        write_file(g_log_dir->file("zlog.conf"), "min_level = 10\ndir = " + g_log_dir->path() + "\n");
        Vexo_handle_runtime_log_creation(g_log_dir->file("zlog.conf").c_str());
        Vexo_set_verbose(0);
        g_logger = Vexo_create_runtime_log_handle("key_keeper_test", VEXO_LOG_DEBUG);
    });
    return g_logger;
}

size_t log_mark()
{
    // Creates the log on first use and flushes so the size counts buffered lines; 0 when the file
    // does not exist yet.
    logger();
    Vexo_runtime_log_flush();
    struct stat st = {};
    return stat(log_path().c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

std::string log_since(size_t mark)
{
    logger();
    Vexo_runtime_log_flush();
    std::ifstream in(log_path());
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    // Mark 100 with a 160-byte file gives the last 60 bytes; a mark at or past the end gives "".
    return mark < all.size() ? all.substr(mark) : std::string();
}

int openssl_verify(const TempDir &dir, const std::string &ca_pem_path, X509 *leaf)
{
    static int n = 0;
    std::string leaf_path = dir.file("leaf" + std::to_string(n++) + ".pem");
    write_file(leaf_path, cert_pem(leaf));
    // -purpose sslserver: the forged leaf must be good for a TLS server.
    std::string cmd = "openssl verify -purpose sslserver -CAfile '" + ca_pem_path + "' '" + leaf_path + "' >/dev/null 2>&1";
    int rc = system(cmd.c_str());
    // 0 means openssl accepted the chain; -1 when the shell did not exit normally.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

namespace {

// Lives on ask's stack; the callbacks reach the Answer and the loop through it.
struct AskState {
    Answer *answer;
    struct future *f;
    struct event_base *base;
};

void on_success(void *result, void *user)
{
    auto *s = static_cast<AskState *>(user);
    s->answer->done = true;
    s->answer->ok = true;
    // The keyring becomes the test's own reference, freed later by release.
    s->answer->kyr = key_keeper_release_keyring(result);
    // The callback destroys the future it belongs to, then breaks the loop so event_base_loop
    // returns and ask sees done.
    future_destroy(s->f);
    if (s->base != nullptr)
        event_base_loopbreak(s->base);
}

void on_fail(enum e_future_error err, const char *what, void *user)
{
    auto *s = static_cast<AskState *>(user);
    s->answer->done = true;
    s->answer->code = err;
    s->answer->what = what != nullptr ? what : "";
    future_destroy(s->f);
    if (s->base != nullptr)
        event_base_loopbreak(s->base);
}

// Does nothing; the timer only wakes the loop.
void tick(evutil_socket_t, short, void *) {}

} // namespace

Answer ask(struct key_keeper *kk, X509 *cert, int keyring_id, int is_valid, const char *sni, struct event_base *base,
           struct evhttp_connection *evhttp, int timeout_ms, int accepts_ecdsa)
{
    Answer a;
    AskState s{&a, nullptr, base};
    s.f = future_create("kk_test_ask", on_success, on_fail, &s);
    if (accepts_ecdsa < 0)
        key_keeper_async_ask(s.f, kk, sni, keyring_id, cert, is_valid, base, nullptr, evhttp);
    else
        key_keeper_async_ask_leaf(s.f, kk, sni, keyring_id, cert, is_valid, accepts_ecdsa, base, nullptr, evhttp);
    // Without a base only an answer given during the call itself is seen; otherwise done stays
    // false.
    if (base == nullptr || a.done)
        return a;
    // A persistent 20 ms timer makes each EVLOOP_ONCE return at least that often, so the deadline
    // is checked even when no other event fires.
    struct event *t = event_new(base, -1, EV_PERSIST, tick, nullptr);
    struct timeval tv = {0, 20000};
    event_add(t, &tv);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!a.done && std::chrono::steady_clock::now() < deadline)
        event_base_loop(base, EVLOOP_ONCE);
    event_free(t);
    return a;
}

void release(Answer &a)
{
    key_keeper_free_keyring(a.kyr);
    a.kyr = nullptr;
}

std::string certstore_binary()
{
    const char *build = getenv("VRX_BUILD_DIR");
    return std::string(build != nullptr ? build : ".") + "/tools/certstore/certstore";
}

bool CertStore::start(const std::vector<std::string> &args)
{
    // Drops output left from an earlier run.
    buffered_.clear();
    int fds[2];
    // O_CLOEXEC closes both pipe ends in the child at exec; dup2 does not copy the flag, so the
    // new stdout survives.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    std::string bin = certstore_binary();
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(bin.c_str()));
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fds[1], STDOUT_FILENO);
        execv(bin.c_str(), argv.data());
        // exec failed: the parent then reads end of file, the first line is "" and start returns
        // false.
        _exit(127);
    }
    // The parent must close its copy of the write end, or end of file never arrives when the child
    // exits.
    close(fds[1]);
    out_ = fds[0];
    if (pid_ < 0)
        return false;
    std::string first = next_line(10000);
    size_t colon = first.rfind(':');
    if (first.rfind("certstore listening on ", 0) != 0 || colon == std::string::npos)
        return false;
    port_ = atoi(first.c_str() + colon + 1);
    // atoi gives 0 for a non-number, so start fails.
    return port_ > 0;
}

std::string CertStore::next_line(int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Complete lines are served from the buffer first; a partial line stays for the next call.
        size_t nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // One deadline covers every read; out_ is negative before start and after stop.
        if (left.count() <= 0 || out_ < 0)
            return "";
        struct pollfd pfd = {out_, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            return "";
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof buf);
        // End of file or a read error gives "".
        if (n <= 0)
            return "";
        buffered_.append(buf, static_cast<size_t>(n));
    }
}

void CertStore::stop()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        // Bounded: SIGKILL if it has not ended within two seconds.
        for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; i++)
            usleep(20000);
        // Checked once more after the polling loop; only a child still running gets SIGKILL and a
        // blocking wait.
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (out_ >= 0) {
        close(out_);
        out_ = -1;
    }
}

CertStore::~CertStore()
{
    stop();
}

} // namespace kk_test
