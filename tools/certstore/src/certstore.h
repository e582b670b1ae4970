// certstore: a certificate-store service for tests and demos. It answers the
// key keeper's "/ca" requests with a keyring signed by its own CA, answers
// health checks, and can misbehave on request (error statuses, malformed
// replies, slow replies, refused connections).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

struct event_base;

namespace certstore {

// How a keyring request is answered when the status is 200.
enum class reply_mode {
    ok,
    not_json,
    no_certificate,
    no_private_key,
    no_chain,
    certificate_not_string,
    private_key_not_string,
    bad_certificate,
    bad_private_key,
    wrong_private_key,
    chain_not_array,
    empty_chain,
    bad_chain_entry,
};

enum class key_type { rsa2048, ec_p256 };

struct options {
    std::string listen_addr = "127.0.0.1";
    int port = 0; // 0: a free port, printed at start
    std::string ca_path;
    std::string untrusted_ca_path; // empty: the trusted CA signs every request
    int validity_hours = 24;
    key_type keys = key_type::rsa2048;
    int status = 200;
    reply_mode reply = reply_mode::ok;
    int delay_ms = 0;
    bool quiet = false;
};

// Parses the command line; false (after printing why) on a bad option.
// *exit_now is set for --help.
bool parse_options(int argc, char **argv, options *out, bool *exit_now);
bool parse_reply_mode(const std::string &text, reply_mode *out);

struct ca {
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
};

class service;

// Creates the service on the base, listening as the options say. Null (after
// printing why) when a CA cannot be loaded or the address cannot be bound.
service *service_create(struct event_base *base, const options &opts);
void service_free(service *svc);
int service_port(const service *svc);
// Refused connections: stop listening, then listen again on the same port.
void service_stop_listening(service *svc);
bool service_resume_listening(service *svc);

// The JSON body of a keyring reply in the given mode.
std::string reply_body(reply_mode mode, const std::string &cert_pem, const std::string &key_pem,
                       const std::string &chain_pem);

} // namespace certstore
