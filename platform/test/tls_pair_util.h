// Real TLS handshakes between an OpenSSL client and server of the test
// process, over a non-blocking socket pair driven from one thread.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace tls_test {

struct SslCtxFree {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
struct SessionFree {
    void operator()(SSL_SESSION *s) const { SSL_SESSION_free(s); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

// A server context with a fresh self-signed P-256 certificate, limited to
// [min_version, max_version], with the given session id context.
CtxPtr make_server_ctx(int min_version, int max_version);
// A client context that does not verify and keeps no sessions of its own.
CtxPtr make_client_ctx(int min_version, int max_version);

struct Result {
    bool ok = false;          // handshake and one byte of data went through
    bool reused = false;      // the server resumed a session
    int version = 0;          // negotiated version
    SessionPtr client_session; // what the client would offer next time
    SessionPtr server_session; // what the server keeps of the connection
};

// One connection: client offers `resume` (may be null) and `sni` (may be
// null). Bounded in iterations; never blocks.
Result connect_once(SSL_CTX *client_ctx, SSL_CTX *server_ctx, const char *sni, SSL_SESSION *resume);

// Master key of a session, to tell sessions apart.
std::string master_key(const SSL_SESSION *s);

} // namespace tls_test
