/*
 * Builds a throwaway PKI for trust tests and runs handshakes against it. issue makes a P-256 key
 * and a certificate, either a CA or a leaf, self-signed or signed by an issuer, with optional DNS
 * names, a policy OID and an embedded SCT list. make_crl revokes certificates by serial, and the
 * write_* helpers save PEM or text files and return their paths. handshake serves a chain, or no
 * certificate when the chain is empty, over a socket pair and returns the client connection for
 * inspection. Every OpenSSL failure goes through check, which prints the error queue and throws.
 */
#include "trust_test_pki.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "vexo_log.h"

namespace trust_test {

namespace {

// Shared and atomic, so each certificate issued in the process gets its own serial; make_crl
// revokes by serial, so only the certificate named in the list is revoked.
std::atomic<long> g_serial{1000};

// The runtime log echoes to standard error until told otherwise; tests read
// it through log_capture only, and elsewhere the echo is noise.
struct quiet_log {
    // A namespace-scope object, so echo is switched off at load time, before any test runs.
    quiet_log() { Vexo_set_verbose(0); }
} g_quiet_log;

struct ctx_free {
    void operator()(SSL_CTX *p) const { SSL_CTX_free(p); }
};
struct ext_free {
    void operator()(X509_EXTENSION *p) const { X509_EXTENSION_free(p); }
};
struct bio_free {
    void operator()(BIO *p) const { BIO_free(p); }
};
using ctx_ptr = std::unique_ptr<SSL_CTX, ctx_free>;

// Printing also empties OpenSSL's error queue. The exception fails the calling test.
void check(bool ok, const char *what)
{
    if (!ok) {
        ERR_print_errors_fp(stderr);
        throw std::runtime_error(what);
    }
}

// The context names both issuer and subject, so extensions that refer to either can be filled in.
// Without a config database, value must be self-contained, as in critical,CA:TRUE.
void add_ext(X509 *crt, X509 *issuer, int nid, const std::string &value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, crt, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ext_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    check(ext && X509_add_ext(crt, ext.get(), -1) == 1, "extension");
}

// certificatePolicies with one policy OID (the text form needs a config
// database, so the structure is built directly).
void add_policy(X509 *crt, const std::string &oid)
{
    CERTIFICATEPOLICIES *pols = CERTIFICATEPOLICIES_new();
    POLICYINFO *info = POLICYINFO_new();
    check(pols && info, "policies");
    // The new POLICYINFO's own object is released before the parsed OID takes its place.
    ASN1_OBJECT_free(info->policyid);
    info->policyid = OBJ_txt2obj(oid.c_str(), 1);
    // A push returns the new element count, so a count above 0 means success; from then on pols
    // owns info and frees it at the free call below.
    check(info->policyid && sk_POLICYINFO_push(pols, info) > 0, "policy oid");
    int ok = X509_add1_ext_i2d(crt, NID_certificate_policies, pols, 0, X509V3_ADD_DEFAULT);
    CERTIFICATEPOLICIES_free(pols);
    check(ok == 1, "policy extension");
}

// An embedded SCT list: the extension's value is a DER OCTET STRING holding
// the TLS-encoded list of one SCT (v1, a log id, a time stamp, no
// extensions, an ECDSA-SHA256 signature of made-up bytes).
void add_sct_list(X509 *crt)
{
    // Worked size: 1 + 32 + 8 + 6 + 8 gives 55 bytes for the SCT, so the list is 4 + 55 = 59 bytes
    // and the DER value 2 + 59 = 61 bytes.
    std::vector<unsigned char> sct = {0x00};
    sct.insert(sct.end(), 32, 0xA5);                                    // log id
    for (unsigned char b : {0x00, 0x00, 0x01, 0x8B, 0x00, 0x00, 0x00, 0x00}) // time stamp
        sct.push_back(b);
    sct.insert(sct.end(), {0x00, 0x00, 0x04, 0x03, 0x00, 0x08});        // no extensions, sha256/ecdsa, 8 bytes
    sct.insert(sct.end(), 8, 0x5A);
    // The outer two-byte length covers the inner two-byte length plus the SCT, hence size + 2.
    // Every length here is written as a single byte, which holds only while these sizes stay
    // small.
    std::vector<unsigned char> list = {0x00, static_cast<unsigned char>(sct.size() + 2), 0x00,
                                       static_cast<unsigned char>(sct.size())};
    list.insert(list.end(), sct.begin(), sct.end());
    std::vector<unsigned char> der = {0x04, static_cast<unsigned char>(list.size())};
    der.insert(der.end(), list.begin(), list.end());

    ASN1_OCTET_STRING *value = ASN1_OCTET_STRING_new();
    check(value && ASN1_OCTET_STRING_set(value, der.data(), static_cast<int>(der.size())) == 1, "sct value");
    // The extension is created non-critical.
    std::unique_ptr<X509_EXTENSION, ext_free> ext(X509_EXTENSION_create_by_NID(nullptr, NID_ct_precert_scts, 0, value));
    ASN1_OCTET_STRING_free(value);
    check(ext && X509_add_ext(crt, ext.get(), -1) == 1, "sct extension");
}

} // namespace

// Each call makes a fresh key and takes the next serial. With no issuer the certificate signs
// itself: signer is the certificate and its own key.
identity issue(const cert_spec &spec, const identity *issuer)
{
    identity id;
    id.key.reset(EVP_EC_gen("P-256"), key_free());
    check(id.key != nullptr, "key");
    id.cert.reset(X509_new(), x509_free());
    X509 *crt = id.cert.get();
    check(crt && X509_set_version(crt, 2) == 1, "version");
    ASN1_INTEGER_set(X509_get_serialNumber(crt), g_serial.fetch_add(1));
    X509_NAME *name = X509_get_subject_name(crt);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Trust Test"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(spec.cn.c_str()), -1,
                               -1, 0);
    X509 *signer = issuer ? issuer->cert.get() : crt;
    EVP_PKEY *signer_key = issuer ? issuer->key.get() : id.key.get();
    // For a self-signed certificate this reads the subject set just above, so the name entries
    // must come first.
    check(X509_set_issuer_name(crt, X509_get_subject_name(signer)) == 1, "issuer");
    // not_before and not_after are offsets in seconds from now.
    X509_gmtime_adj(X509_getm_notBefore(crt), spec.not_before);
    X509_gmtime_adj(X509_getm_notAfter(crt), spec.not_after);
    check(X509_set_pubkey(crt, id.key.get()) == 1, "pubkey");
    if (spec.ca) {
        add_ext(crt, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(crt, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // No key usage on leaves: a self-signed leaf then counts as self-signed.
        add_ext(crt, signer, NID_basic_constraints, "CA:FALSE");
    }
    if (!spec.dns.empty()) {
        std::string san;
        for (const std::string &d : spec.dns)
            san += (san.empty() ? "DNS:" : ",DNS:") + d;
        add_ext(crt, signer, NID_subject_alt_name, san);
    }
    if (!spec.policy.empty())
        add_policy(crt, spec.policy);
    if (spec.sct)
        add_sct_list(crt);
    // Signing comes last because the signature covers every field and extension set above.
    check(X509_sign(crt, signer_key, EVP_sha256()) > 0, "sign");
    return id;
}

crl_ptr make_crl(const identity &issuer, const std::vector<X509 *> &revoked)
{
    crl_ptr crl(X509_CRL_new());
    // Version value 1 selects a v2 CRL.
    check(crl && X509_CRL_set_version(crl.get(), 1) == 1, "crl");
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.cert.get()));
    // lastUpdate is one hour ago and nextUpdate 30 days ahead; set1 keeps copies, so both are
    // freed after the loop.
    ASN1_TIME *last = X509_gmtime_adj(nullptr, -3600);
    ASN1_TIME *next = X509_gmtime_adj(nullptr, 30 * 86400);
    X509_CRL_set1_lastUpdate(crl.get(), last);
    X509_CRL_set1_nextUpdate(crl.get(), next);
    for (X509 *crt : revoked) {
        X509_REVOKED *r = X509_REVOKED_new();
        X509_REVOKED_set_serialNumber(r, X509_get_serialNumber(crt));
        X509_REVOKED_set_revocationDate(r, last);
        // add0 hands r over to the CRL.
        X509_CRL_add0_revoked(crl.get(), r);
    }
    ASN1_TIME_free(last);
    ASN1_TIME_free(next);
    // Sorting reorders the revoked list, so it must happen before the signature that covers it.
    X509_CRL_sort(crl.get());
    check(X509_CRL_sign(crl.get(), issuer.key.get(), EVP_sha256()) > 0, "crl sign");
    return crl;
}

std::string write_certs(const std::string &path, const std::vector<X509 *> &certs)
{
    // Opening with "w" truncates. The certificates go out as concatenated PEM in the given order,
    // and the BIO is closed when this scope ends.
    std::unique_ptr<BIO, bio_free> bio(BIO_new_file(path.c_str(), "w"));
    check(bio != nullptr, "open");
    for (X509 *c : certs)
        check(PEM_write_bio_X509(bio.get(), c) == 1, "write cert");
    return path;
}

std::string write_crls(const std::string &path, const std::vector<X509_CRL *> &crls)
{
    std::unique_ptr<BIO, bio_free> bio(BIO_new_file(path.c_str(), "w"));
    check(bio != nullptr, "open");
    for (X509_CRL *c : crls)
        check(PEM_write_bio_X509_CRL(bio.get(), c) == 1, "write crl");
    return path;
}

std::string write_text(const std::string &path, const std::string &text)
{
    // The stream's state is not checked; the path is returned either way.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return path;
}

namespace {

ctx_ptr server_ctx(const tls_server &server)
{
    ctx_ptr ctx(SSL_CTX_new(TLS_server_method()));
    check(ctx != nullptr, "server ctx");
    // TLS 1.3 has no anonymous suites, so this mode is capped at TLS 1.2 and needs security level
    // 0 to allow aNULL ciphers.
    if (server.chain.empty()) {
        // Anonymous key exchange: the server sends no certificate at all.
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
        check(SSL_CTX_set_cipher_list(ctx.get(), "aNULL:@SECLEVEL=0") == 1, "anonymous ciphers");
        return ctx;
    }
    // chain[0] is the leaf matching key; the rest are sent after it in order.
    check(SSL_CTX_use_certificate(ctx.get(), server.chain[0].get()) == 1, "server cert");
    check(SSL_CTX_use_PrivateKey(ctx.get(), server.key.get()) == 1, "server key");
    for (size_t i = 1; i < server.chain.size(); i++)
        check(SSL_CTX_add1_chain_cert(ctx.get(), server.chain[i].get()) == 1, "chain cert");
    return ctx;
}

ctx_ptr client_ctx(bool anonymous)
{
    ctx_ptr ctx(SSL_CTX_new(TLS_client_method()));
    check(ctx != nullptr, "client ctx");
    // Like the engine's upstream leg: OpenSSL does not judge, the store does.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    // An anonymous client must offer the same aNULL suites as the anonymous server, or no cipher
    // is shared.
    if (anonymous) {
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
        check(SSL_CTX_set_cipher_list(ctx.get(), "aNULL:@SECLEVEL=0") == 1, "anonymous ciphers");
    }
    return ctx;
}

// Steps one side; false on a hard failure.
bool step(SSL *ssl, bool *done)
{
    // Once a side is done it is not stepped again, so it stays true.
    if (*done)
        return true;
    int rc = SSL_do_handshake(ssl);
    if (rc == 1) {
        *done = true;
        return true;
    }
    int err = SSL_get_error(ssl, rc);
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
}

} // namespace

ssl_ptr handshake(const tls_server &server, const char *sni, std::string *err)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
        *err = "socketpair";
        return nullptr;
    }
    ctx_ptr sctx = server_ctx(server);
    // Both contexts are freed on return; each SSL object keeps its own reference to its context.
    ctx_ptr cctx = client_ctx(server.chain.empty());
    ssl_ptr srv(SSL_new(sctx.get()));
    ssl_ptr cli(SSL_new(cctx.get()));
    SSL_set_fd(srv.get(), sv[0]);
    SSL_set_fd(cli.get(), sv[1]);
    SSL_set_accept_state(srv.get());
    SSL_set_connect_state(cli.get());
    if (sni != nullptr)
        SSL_set_tlsext_host_name(cli.get(), sni);
    bool cdone = false, sdone = false, ok = true;
    // Each round moves at least one flight; a handshake needs a handful.
    for (int round = 0; ok && !(cdone && sdone) && round < 100; round++)
        ok = step(cli.get(), &cdone) && step(srv.get(), &sdone);
    if (!(cdone && sdone)) {
        char buf[256];
        // On failure, err holds the first queued OpenSSL error and null is returned; on success
        // err is left untouched.
        ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
        *err = std::string("handshake failed: ") + buf;
        cli.reset();
    }
    // The error queue is cleared either way, so later checks in the test do not see stale errors.
    ERR_clear_error();
    srv.reset();
    close(sv[0]);
    close(sv[1]);
    // The sockets are already closed, so the returned client can only be inspected (peer
    // certificates, verify result), not used for traffic.
    return cli;
}

log_capture::log_capture()
{
    // Capture starts before verbosity is raised, so everything the runtime echoes goes into the
    // capture.
    testing::internal::CaptureStderr();
    Vexo_set_verbose(1);
}

// Ending any capture still open here keeps it from outliving the object.
log_capture::~log_capture() { take(); }

std::string log_capture::take()
{
    // Only the first call while capturing ends the capture and turns the echo off again; later
    // calls return the same stored text.
    if (active_) {
        Vexo_set_verbose(0);
        text_ = testing::internal::GetCapturedStderr();
        active_ = false;
    }
    return text_;
}

} // namespace trust_test
