// Test certificates made on the spot (roots, intermediates, leaves with
// chosen validity, names, policies and SCT lists, CRLs) and TLS servers that
// present them: each handshake runs between an in-test OpenSSL server and
// client over a socketpair, so the chain a verifier sees is the one a real
// handshake delivered.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "vrx_test_support.h"

namespace trust_test {

struct x509_free {
    void operator()(X509 *p) const { X509_free(p); }
};
struct key_free {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct crl_free {
    void operator()(X509_CRL *p) const { X509_CRL_free(p); }
};
struct ssl_free {
    void operator()(SSL *p) const { SSL_free(p); }
};
using x509_ptr = std::shared_ptr<X509>;
using key_ptr = std::shared_ptr<EVP_PKEY>;
using crl_ptr = std::unique_ptr<X509_CRL, crl_free>;
using ssl_ptr = std::unique_ptr<SSL, ssl_free>;

struct cert_spec {
    std::string cn;
    std::vector<std::string> dns; // subjectAltName DNS entries
    bool ca = false;
    long not_before = -3600;     // seconds from now
    long not_after = 30 * 86400; // seconds from now
    std::string policy;          // certificatePolicies OID, none when empty
    bool sct = false;            // embedded SCT list extension
};

struct identity {
    key_ptr key;
    x509_ptr cert;
};

// A new P-256 key and a certificate signed by issuer (self-signed when null).
// Serial numbers are unique within the process. Throws on failure.
identity issue(const cert_spec &spec, const identity *issuer);

// A CRL of issuer revoking the given certificates.
crl_ptr make_crl(const identity &issuer, const std::vector<X509 *> &revoked);

using temp_dir = vrx_test_support::TempDir;

// PEM files; each returns the path.
std::string write_certs(const std::string &path, const std::vector<X509 *> &certs);
std::string write_crls(const std::string &path, const std::vector<X509_CRL *> &crls);
std::string write_text(const std::string &path, const std::string &text);

// A server presenting chain[0] (with key) followed by the rest of chain. An
// empty chain makes an anonymous (certificate-less) TLS 1.2 server.
struct tls_server {
    key_ptr key;
    std::vector<x509_ptr> chain;
};

// Runs a full handshake against the server and returns the client side (its
// peer chain is what the server sent). Null when the handshake failed, with
// the reason in *err.
ssl_ptr handshake(const tls_server &server, const char *sni, std::string *err);

// Captures what the runtime log echoes to standard error while alive.
class log_capture {
  public:
    log_capture();
    ~log_capture();
    std::string take();

  private:
    bool active_ = true;
    std::string text_;
};

} // namespace trust_test
