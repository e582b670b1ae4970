// Inside of the TLS legs: the leg object both operations share, the
// per-worker TLS contexts and the helpers the two operations have in common.
#pragma once

#include <stdint.h>
#include <sys/socket.h>
#include <time.h>

#include <string>

#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <openssl/ssl.h>

#include "key_keeper.h"
#include "ssl_chello.h"
#include "ssl_manager.h"
#include "ssl_service_cache.h"
#include "ssl_stream.h"
#include "ssl_trusted_cert_storage.h"
#include "tls_side.h"
#include "vrx_proxy.h"
#include "vrx_stream.h"

#define SSL_STREAM_ALPN_SIZE 16

struct ssl_stream {
    enum vrx_conn_dir dir;
    SSL *ssl;
    struct ssl_mgr *mgr;
    struct keyring *keyring; // downstream: one reference held
    struct cert_verify_param verify_param;
    struct cert_verify_result verify_result;
    struct ssl_service_status svc_status;
    int block_fake_cert;
    enum ssl_stream_action action;
    int alpn_allowed;
    int keyring_id;
    struct ssl_chello *chello; // upstream: owned
    int is_valid;
    int min_version;
    int max_version;
    int version;
    // The server's ALPN choice in wire form (length byte, then the name);
    // alpn_selected[0] == 0 when there is none.
    unsigned char alpn_selected[SSL_STREAM_ALPN_SIZE];
    const struct tls_side_flow *flow; // the stream's facts, kept by the stream
    long handshake_ms;
    struct ssl_stream *peer; // downstream: the upstream leg
    // Downstream: the stream layer closed the upstream leg first; its object
    // is freed with this one.
    bool owns_peer;
    struct sockaddr_storage peer_addr;
    socklen_t peer_addrlen;
    // Upstream: the cached session offered to the server (compared only,
    // never used: OpenSSL holds its own reference). A handshake that
    // resumed it unchanged has nothing new to store.
    const SSL_SESSION *offered_session;
    int fd;
    enum ssl_stream_error error;
    // TLS 1.3 secrets caught while key logging is on, written with the
    // session's record once the handshake is done.
    std::string *keylog_lines;
    // Socket I/O (ssl_stream_io.cc): the TLS error met in records read
    // ahead, reported with the side's error event; the wait for the socket
    // to take what waits in the write buffer, and whether reading waits
    // for it too.
    unsigned long held_error;
    struct event *io_wait;
    struct bufferevent *io_bev;
    bool io_read_waits;
};

// A zeroed leg on fd. Upstream: keeps chello and takes its version bounds;
// downstream: keeps the keyring reference and the peer. Counts ussl_new or
// dssl_new. Null on failure (nothing taken over).
struct ssl_stream *ssl_stream_new(struct ssl_mgr *mgr, int fd, enum vrx_conn_dir dir, struct ssl_chello *chello,
                                  struct keyring *keyring, struct ssl_stream *peer, const struct tls_side_flow *flow);

// Closing steps of ssl_stream_free (error log, close notification, the
// bufferevent disabled) without freeing the object.
void ssl_stream_close_conn(struct ssl_stream *s, struct bufferevent *bev);

// Socket I/O of a leg (see ssl_stream_io.cc for why).
// Gives ssl its socket: reads straight from fd, writes gathered in a buffer.
// 0, or -1 when out of memory.
int ssl_stream_attach_socket(SSL *ssl, int fd);
// Hands the gathered records to the socket; what it does not take goes
// once it is writable, followed by bev's write callback.
void ssl_stream_flush(struct ssl_stream *s, struct bufferevent *bev);
// Our close notification, handed to the socket at once (best effort, as
// with any non-blocking write); clears the thread's OpenSSL errors.
void ssl_stream_send_close_notify(SSL *ssl);
// Encrypts up to n bytes of src (drained as they go) straight into the
// leg's write buffer and hands them to the socket, without the bufferevent's
// output and its wait for the socket to be writable: what a request or
// response costs on a kept-alive connection. Only on a connection at rest
// and only as much as the write buffer takes without a retry; returns the
// bytes taken, and the caller gives the rest to the bufferevent.
size_t ssl_stream_write_now(struct ssl_stream *s, struct bufferevent *bev, struct evbuffer *src, size_t n);
// Bytes gathered for the socket and not yet taken by it.
size_t ssl_stream_unsent(const struct ssl_stream *s);
// A leg reads ahead: one socket read takes as many records as have
// arrived. Records read ahead are in the TLS object,
// not in the socket, so its readiness no longer shows them: the relay calls
// this after every read callback of the side, and it moves everything the
// object holds into bev's input, decrypted. What remains is at most a
// record still arriving, whose rest will make the socket readable.
// read_ahead says whether the next reads of the bufferevent may read ahead
// (not while the relay waits for a number of bytes, nor under a rate limit:
// there the read callback does not follow every read). An end of file or
// error met in held records is reported as the bufferevent's event.
// Returns the bytes moved.
size_t ssl_stream_read_held(struct ssl_stream *s, struct bufferevent *bev, bool read_ahead);
// Lets ssl read ahead (from its handshake on).
void ssl_stream_read_ahead(SSL *ssl);
// Whether the leg holds records read ahead (a client's first request that
// came with its last handshake flight).
bool ssl_stream_holds(const struct ssl_stream *s);
// The error that ended reading held records, or else bev's own.
unsigned long ssl_stream_take_error(struct ssl_stream *s, struct bufferevent *bev);
// Cancels the waits above; before the leg's bufferevent goes.
void ssl_stream_io_stop(struct ssl_stream *s);

// The SNI of the flow's ClientHello (the upstream leg's, also for the
// downstream leg), or null.
const char *ssl_stream_sni(const struct ssl_stream *s);
// The same, "null" when absent (for log lines).
const char *ssl_stream_sni_text(const struct ssl_stream *s);
// The flow's address text, "-" without one.
const char *ssl_stream_addr_text(const struct ssl_stream *s);

// Control-message values written by the legs: integers as 8 bytes, texts
// without terminating zero. Nothing when the stream has no message.
void ssl_stream_cmsg_set_int(const struct tls_side_flow *flow, uint16_t type, int64_t value);
void ssl_stream_cmsg_set_text(const struct tls_side_flow *flow, uint16_t type, const char *text);

// Service-cache access with the flow's ClientHello (upstream leg's).
void ssl_stream_svc_write(struct ssl_stream *upstream);

// Appends the leg's key-log record when key logging is on.
void ssl_stream_key_log(struct ssl_stream *s);

// Milliseconds between two monotonic times.
long ssl_stream_elapsed_ms(const struct timespec *since);
// What is left of `timeout` counted from the monotonic time `since`; at
// least a millisecond, so that a spent time-out still fires (at once).
struct timeval ssl_stream_timeout_left(const struct timeval *timeout, const struct timespec *since);
// Arms a timer `timeout` from now: from the real time, not from the loop's
// cached time, which lags by a busy round and would end the wait early.
int ssl_stream_timer_add(struct event *timer, struct event_base *evbase, const struct timeval *timeout);

// Both legs' handshakes, from the TLS bufferevent to its hand-over.
// A TLS bufferevent on fd for the handshake in `state`, with its event
// callback and reading and writing on; null on failure. A peer that closes
// without a close notification is not an error of the flow.
struct bufferevent *ssl_stream_bev_open(struct event_base *evbase, int fd, SSL *ssl, enum bufferevent_ssl_state state,
                                        bufferevent_event_cb eventcb, void *arg);
// Out of the event loop (no callbacks, no reading or writing); the socket
// stays open, it belongs to the stream.
void ssl_stream_bev_silence(struct bufferevent *bev);
// Hands the bufferevent in *slot to the stream layer, still silenced (the
// stream turns on the events it wants once the flow's sides are set up:
// each turn on and off is an epoll_ctl pair); null when there is none.
struct bufferevent *ssl_stream_bev_take(struct bufferevent **slot);
// A finished handshake's time since `since`: kept in s->handshake_ms,
// logged as `side` when over a second, and written in control message
// `cmsg_type`.
void ssl_stream_handshake_timed(struct ssl_stream *s, const struct timespec *since, const struct tls_side_flow *flow,
                                uint16_t cmsg_type, const char *side, const char *module);
// A failed handshake (s->error set): its bufferevent silenced, the OpenSSL
// error queue emptied, the reason written in the control message. Returns
// the reason's text.
const char *ssl_stream_handshake_failed(struct ssl_stream *s, struct bufferevent *bev, const struct tls_side_flow *flow);

// Per-worker contexts: a new connection object of the leg's kind, with the
// leg attached; null when the worker's context cannot be built (logged).
SSL *ssl_stream_upstream_ssl_new(struct ssl_mgr *mgr, struct ssl_stream *s);
SSL *ssl_stream_downstream_ssl_new(struct ssl_mgr *mgr, struct ssl_stream *s);

// The leg attached to an OpenSSL connection (or null).
struct ssl_stream *ssl_stream_of(const SSL *ssl, const struct ssl_mgr *mgr);
