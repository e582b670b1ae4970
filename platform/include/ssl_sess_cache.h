// TLS session caches shared by every worker: one toward servers (sessions the
// engine obtained as a client, keyed by server address and name) and one
// toward clients (sessions the engine issued as a server, keyed by session
// ID). Sessions are kept serialised, so the table owns plain bytes and every
// lookup hands the caller a session of its own.
#pragma once

#include <stddef.h>
#include <sys/socket.h>

#include <openssl/ssl.h>

#include "vrx_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

struct sess_cache;

// A cache of `slots` hash slots holding at most 4 x slots sessions, each for
// `expire` seconds at least (a session still valid then is kept longer; a
// full table drops its oldest). Null on failure (slots 0 or above
// INT32_MAX / 4, no memory).
struct sess_cache *ssl_sess_cache_create(unsigned int slots, unsigned int expire, enum vrx_conn_dir dir);
void ssl_sess_cache_destroy(struct sess_cache *cache);

// entries: sessions held now; queries: lookups (hits + misses); hits: lookups
// that returned a session. Any output may be null.
void ssl_sess_cache_stat(struct sess_cache *cache, long long *entries, long long *queries, long long *hits);

// Toward servers. The key is the server's address (IPv4 or IPv6; any other
// family keys as "(null)"), its port and the SNI (null keys as "null").
// Only a resumable session is stored; a second one for the same key replaces
// the first. version is the negotiated protocol version (0x0303 for TLS 1.2).
// 0 stored; -22 bad argument or session not resumable; -12 no memory.
int up_session_set(struct sess_cache *cache, const struct sockaddr *server_addr, socklen_t addr_len,
                   const char *sni, int version, SSL_SESSION *session);
// A new session (the caller frees it) when one is stored for the key, is
// still valid and was negotiated at a version within [min_version,
// max_version]; null otherwise (counted as a miss).
SSL_SESSION *up_session_get(struct sess_cache *cache, const struct sockaddr *server_addr, socklen_t addr_len,
                            const char *sni, int min_version, int max_version);

// Toward clients, keyed by session ID. set: 0, -22 (no ID), -12. get: a new
// session or null. del: removes the session's ID (OpenSSL's remove callback).
int down_session_set(struct sess_cache *cache, SSL_SESSION *session);
SSL_SESSION *down_session_get(struct sess_cache *cache, const unsigned char *id, int id_len);
void down_session_del(struct sess_cache *cache, SSL_SESSION *session);

#ifdef __cplusplus
}
#endif
