// Shared by the key keeper tests: certificates made on the fly, a profile
// writer, the runtime log's text, keyring requests run to completion, and the
// certstore tool started as a child process on a loopback port.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "key_keeper.h"
#include "pem_test_util.h"
#include "vrx_test_support.h"

struct event_base;
struct evhttp_connection;

namespace kk_test {

using TempDir = vrx_test_support::TempDir;

enum class KeyKind { ec, rsa2048, ed25519 };

EVP_PKEY *new_key(KeyKind kind);

// A CA certificate and key written to one PEM file (certificate first).
void write_ca(const std::string &path, const std::string &cn, KeyKind kind);

// A certificate as a real server would have: subject CN, DNS names,
// serverAuth, signed by a throw-away issuer. Caller frees.
X509 *make_origin(const std::string &cn, const std::vector<std::string> &dns_names);

using pki_test::cert_pem;
using vrx_test_support::write_file;

// A profile with one section "key_keeper" holding the given keys.
std::string write_profile(const TempDir &dir, const std::map<std::string, std::string> &keys);

// The test logger and what it wrote after a mark.
void *logger();
size_t log_mark();
std::string log_since(size_t mark);

// `openssl verify` of the leaf (and the intermediates) against the CA file;
// the tool's exit status.
int openssl_verify(const TempDir &dir, const std::string &ca_pem_path, X509 *leaf);

// Outcome of one keyring request.
struct Answer {
    bool done = false;
    bool ok = false;
    int code = -1;
    std::string what;
    struct keyring *kyr = nullptr; // the test's own reference when ok
};

// Asks and runs the event base (when given) until the answer arrives or the
// time is up. accepts_ecdsa 0 or 1 asks for that kind of client
// (key_keeper_async_ask_leaf); -1 asks with key_keeper_async_ask.
Answer ask(struct key_keeper *kk, X509 *cert, int keyring_id, int is_valid, const char *sni = nullptr,
           struct event_base *base = nullptr, struct evhttp_connection *evhttp = nullptr, int timeout_ms = 10000,
           int accepts_ecdsa = -1);
void release(Answer &a);

// The key keeper's counters as they are now.
key_keeper_statistics stats(struct key_keeper *kk);

// Polls cond every 20 ms for at most timeout_ms.
template <class F> bool wait_for(F cond, int timeout_ms);

// The certstore tool as a child with its standard output on a pipe.
class CertStore {
  public:
    // Starts it with the arguments; false when it did not come up.
    bool start(const std::vector<std::string> &args);
    ~CertStore();
    void stop();
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // The next line it printed, or "" after timeout_ms.
    std::string next_line(int timeout_ms = 5000);

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
    std::string buffered_;
};

std::string certstore_binary();

} // namespace kk_test

template <class F> bool kk_test::wait_for(F cond, int timeout_ms)
{
    return vrx_test_support::wait_until(cond, timeout_ms, 20);
}
