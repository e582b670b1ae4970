/*
 * Runs real TLS handshakes between an OpenSSL client and server inside one process, over a
 * non-blocking UNIX socket pair stepped from one thread. Every server context made here presents
 * the same self-signed P-256 identity, which is built on first use. connect_once steps both
 * handshakes in turn and then pushes one byte from the server to the client. It closes both sides
 * with close_notify and returns both sessions, so tests can offer one for resumption and tell
 * sessions apart by master_key.
 */
#include "tls_pair_util.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tls_test {

namespace {

// A self-signed certificate with serial 1 and CN tls.test, valid from one hour before creation to
// one day after; the issuer name is the subject itself.
struct Identity {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    Identity()
    {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("tls.test"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, key);
        X509_sign(cert, key, EVP_sha256());
    }
    ~Identity()
    {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// A function-local static: built on the first call, then shared by every server context until the
// process exits.
const Identity &identity()
{
    static Identity id;
    return id;
}

} // namespace

CtxPtr make_server_ctx(int min_version, int max_version)
{
    CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_set_min_proto_version(ctx.get(), min_version);
    SSL_CTX_set_max_proto_version(ctx.get(), max_version);
    SSL_CTX_use_certificate(ctx.get(), identity().cert);
    SSL_CTX_use_PrivateKey(ctx.get(), identity().key);
    // Sessions from this context carry this id context; sizeof - 1 leaves out the terminating NUL.
    static const unsigned char sid_ctx[] = "tlsstores-test";
    SSL_CTX_set_session_id_context(ctx.get(), sid_ctx, sizeof sid_ctx - 1);
    return ctx;
}

CtxPtr make_client_ctx(int min_version, int max_version)
{
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(ctx.get(), min_version);
    SSL_CTX_set_max_proto_version(ctx.get(), max_version);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    // The client context stores no sessions internally, so a session is resumed only when it is
    // passed to connect_once as resume.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    return ctx;
}

// Returns a Result with ok false if the socket pair cannot be made or either handshake fails.
Result connect_once(SSL_CTX *client_ctx, SSL_CTX *server_ctx, const char *sni, SSL_SESSION *resume)
{
    Result r;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0)
        return r;
    SSL *c = SSL_new(client_ctx);
    SSL *s = SSL_new(server_ctx);
    SSL_set_fd(c, fds[0]);
    SSL_set_fd(s, fds[1]);
    SSL_set_connect_state(c);
    SSL_set_accept_state(s);
    if (sni != nullptr)
        SSL_set_tlsext_host_name(c, sni);
    if (resume != nullptr)
        SSL_set_session(c, resume);

    bool c_done = false, s_done = false, failed = false;
    // At most 200 rounds. WANT_READ or WANT_WRITE only means the peer has not answered yet; any
    // other error on either side ends the loop.
    for (int i = 0; i < 200 && !(c_done && s_done) && !failed; i++) {
        if (!c_done) {
            int rc = SSL_do_handshake(c);
            c_done = rc == 1;
            int e = SSL_get_error(c, rc);
            failed |= rc <= 0 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
        }
        if (!s_done) {
            int rc = SSL_do_handshake(s);
            s_done = rc == 1;
            int e = SSL_get_error(s, rc);
            failed |= rc <= 0 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
        }
    }
    if (c_done && s_done) {
        // One byte from the server carries TLS 1.3 tickets to the client
        // ahead of it.
        char byte = 'x', got = 0;
        bool sent = SSL_write(s, &byte, 1) == 1;
        // Up to 200 read attempts. WANT_READ retries, and any other failure gives up with got
        // still 0, so ok stays false.
        for (int i = 0; sent && i < 200 && got != 'x'; i++) {
            int n = SSL_read(c, &got, 1);
            if (n != 1 && SSL_get_error(c, n) != SSL_ERROR_WANT_READ)
                break;
        }
        r.ok = got == 'x';
        // Resumption is judged on the server side. The version is read from the client.
        r.reused = SSL_session_reused(s) == 1;
        r.version = SSL_version(c);
        // get1 adds a reference, which the SessionPtr releases.
        r.client_session.reset(SSL_get1_session(c));
        r.server_session.reset(SSL_get1_session(s));
    }
    // A connection freed without its close_notify would have OpenSSL drop its
    // session as not resumable, as after a broken connection.
    SSL_shutdown(c);
    SSL_shutdown(s);
    SSL_free(c);
    SSL_free(s);
    close(fds[0]);
    close(fds[1]);
    return r;
}

std::string master_key(const SSL_SESSION *s)
{
    unsigned char buf[SSL_MAX_MASTER_KEY_LENGTH];
    // n is the key's actual length, which may be less than the buffer size.
    size_t n = SSL_SESSION_get_master_key(s, buf, sizeof buf);
    return std::string(reinterpret_cast<char *>(buf), n);
}

} // namespace tls_test
