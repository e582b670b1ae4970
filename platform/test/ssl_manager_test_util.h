// Helpers of the TLS manager tests: a scratch working directory with the
// profiles and rule files the manager reads, certificates made on the fly,
// in-memory TLS handshakes, the statistics instance and its outputs.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pem_test_util.h"
#include "vrx_test_support.h"

namespace mgr_test {

// A working directory made for one test and removed afterwards; the test
// runs inside it so that the profile's relative paths land there.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    vrx_test_support::TempDir dir_{"vrx-tlsmgr"};
    std::string path_;
    std::string old_cwd_;
};

using vrx_test_support::read_file;
using vrx_test_support::write_file;

// "./conf/vrx/vrx.conf" with the kafka and NORK sections the business
// resources need and the given "ssl" keys, plus the rule files: the JA3
// table (and any extra plugin tables named) declared in the table info.
std::string write_profile(const std::map<std::string, std::string> &ssl_keys,
                          const std::vector<std::string> &extra_tables = {},
                          const std::map<std::string, std::string> &key_keeper_keys = {});

// (Re)creates the shared rule instance from "./conf/vrx/vrx.conf": each
// manager registers the JA3 table on it once. false on failure.
bool reset_business_resources();

// A key and a certificate, owned.
struct Pki {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    Pki() = default;
    Pki(const Pki &) = delete;
    Pki &operator=(const Pki &) = delete;
    ~Pki();
};

// A self-signed CA (P-256) named cn.
std::unique_ptr<Pki> make_ca(const std::string &cn);
// A server certificate for host, signed by ca, with the serial given.
std::unique_ptr<Pki> make_leaf(const Pki &ca, const std::string &host, long serial);
// A CRL of ca revoking the serials given.
std::string crl_pem(const Pki &ca, const std::vector<long> &revoked);
using pki_test::cert_pem;
using pki_test::key_pem;

// A finished TLS connection between an OpenSSL client and a server that
// presents leaf and ca's certificate, over a memory BIO pair. The client's
// SSL keeps the server's chain for verification.
class TlsPair {
  public:
    TlsPair(const Pki &leaf, const Pki &ca, const char *sni);
    ~TlsPair();
    bool ok() const { return ok_; }
    SSL *client() const { return client_; }

  private:
    SSL_CTX *cctx_ = nullptr;
    SSL_CTX *sctx_ = nullptr;
    SSL *client_ = nullptr;
    SSL *server_ = nullptr;
    bool ok_ = false;
};

// Statistics instance writing "log/vrx.fs2" of the current directory, the
// engine's way (caller drives the output), published as the engine's
// instance through g_vrx_proxy. Stopped by the destructor.
class StatHandle {
  public:
    StatHandle();
    ~StatHandle();
    void *get() const { return handle_; }
    // Writes the table now and returns the file's text.
    std::string output();

  private:
    void *handle_ = nullptr;
};

// Starts the process's Prometheus endpoint on a free loopback port (once);
// the port, or 0 when it could not start.
int prometheus_port();
// GET of the endpoint's path over loopback; the body ("" on failure).
std::string prometheus_fetch();

// The value of a "name value ..." line of the statistics table; -1 when the
// name is not there.
double table_value(const std::string &table, const std::string &name);
// The value of a Prometheus sample; -1 when absent.
double prometheus_value(const std::string &body, const std::string &metric);

} // namespace mgr_test
