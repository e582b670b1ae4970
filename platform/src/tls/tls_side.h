// The TLS side of a stream: everything the stream layer calls to serve a TLS
// flow (protocol 1), and everything the TLS legs know of that flow.
//
// The legs sit below the stream: the stream engages them, holds the legs
// they hand back next to its connection objects and calls the side
// operations below on them; the legs never call the stream. What they learn
// of the flow comes in the tls_side_flow the stream fills before engaging,
// and their outcomes go back through the futures "ssl_up" and "ssl_down",
// whose callbacks belong to the stream (stream_tls.cc): only the stream
// creates connection objects, writes close records and destroys itself.
//
// A flow's road through this interface:
//   1. ssl_async_upstream_create on the worker: ClientHello peek, service
//      cache, decision callback, handshake toward the server. The result
//      says pass through, shut down, or intercept, and hands over the
//      server leg and its bufferevent.
//   2. on intercept, ssl_async_downstream_create: keyring, handshake toward
//      the client; hands over the client leg and its bufferevent.
//   3. while relaying: tls_side_read_held after each read callback,
//      tls_side_flush and tls_side_unsent around writes, tls_side_shut for a
//      half-close, tls_side_error and tls_side_zero_eof to classify how a
//      side ended.
//   4. tls_side_close on each leg when the stream closes a side or ends.
// Everything here runs on the stream's worker thread.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "ssl_stream.h"

struct bufferevent;
struct evbuffer;
struct future;
struct ssl_mgr;
struct vrx_cmsg;
struct vrx_stream;
struct vrx_thread_ctx;

// What the legs know of the flow they serve. Filled by the stream before it
// engages the legs and kept by it for as long as any leg lives.
struct tls_side_flow {
    struct vrx_stream *stream;           // public head: the address text
    struct vrx_cmsg *cmsg;               // where the legs write what they found (may be null)
    const struct vrx_thread_ctx *worker; // the flow's worker: event base, key-keeper client
    const uint64_t *bytes_upstream;      // bytes relayed from the server, for the close log
};

// Both handshakes together may take the TLS manager's handshake_timeout_ms
// from the hand-over: the stream gives each operation's future what is left
// of it (future_set_timeout), and the operation bounds its own waits by it.
// What is left counted from the monotonic time `since` (at least a
// millisecond, so that a spent time-out still fires, at once); false when
// the manager sets no limit.
bool tls_side_time_left(const struct ssl_mgr *mgr, const struct timespec *since, struct timeval *left);

#ifdef __cplusplus
extern "C" {
#endif

// ---- engaging the legs -------------------------------------------------------

// Starts the server-side leg. The future succeeds with the operation's
// context, read during the callback with the four calls below (the context
// and what is left in it are freed afterwards); it fails with
// FUTURE_ERR_FAILED and one of "upstream fd closed", "upstream create failed
// for no client hello in downstream.", "upstream ossl init failed" or
// "<reason>, sni=<SNI>". The descriptors are never closed here.
void ssl_async_upstream_create(struct future *f, struct ssl_mgr *mgr, int fd_upstream, int fd_downstream,
                               const struct tls_side_flow *flow);
enum ssl_stream_action ssl_upstream_create_result_release_action(void *result);
int ssl_upstream_create_result_release_fd(void *result);
// The server leg; the caller owns it from now on.
struct ssl_stream *ssl_upstream_create_result_release_stream(void *result);
// Its OpenSSL bufferevent, enabled; the caller owns it. Null when the flow
// is passed through.
struct bufferevent *ssl_upstream_create_result_release_bev(void *result);

// Starts the client-side leg once the server leg is connected. The future
// succeeds with the operation's context (take the results with the two calls
// below during the callback) or fails with the key keeper's code and text,
// or FUTURE_ERR_FAILED and "<reason> : sni=<SNI>".
void ssl_async_downstream_create(struct future *f, struct ssl_mgr *mgr, struct ssl_stream *upstream,
                                 int fd_downstream, const struct tls_side_flow *flow);
struct ssl_stream *ssl_downstream_create_result_release_stream(void *result);
struct bufferevent *ssl_downstream_create_result_release_bev(void *result);

// ---- a side that carries a leg -------------------------------------------------

// Closes a leg the stream holds (null is ignored): its TLS error, if its
// socket failed, is logged and classified, our close notification is sent
// and bev is disabled; the caller frees bev and closes the socket after.
// A server leg that the client leg `client` still reads (its SNI, ALPN
// choice and verdict) lives on with the client leg; otherwise the leg is
// freed now.
void tls_side_close(struct ssl_stream *leg, struct bufferevent *bev, struct ssl_stream *client);
// A leg and its bufferevent that never became a connection object: both go.
void tls_side_drop(struct ssl_stream *leg, struct bufferevent *bev);
// Ends our direction toward the leg's peer: close notification, then the
// socket's end of file; the other direction keeps flowing.
void tls_side_shut(struct ssl_stream *leg, int fd);
// An error on the side: its TLS error is logged; when there is one it is
// written in the control message and what it says about the service goes to
// the service cache. Returns the TLS reason code, 0 when the error was not
// one of TLS.
int tls_side_error(struct ssl_stream *leg, struct bufferevent *bev);
// The side's peer hung up before sending a byte (a client that refused the
// forged certificate without a word counts toward pinning).
void tls_side_zero_eof(struct ssl_stream *leg);

// Socket I/O. A leg reads ahead, from its handshake on: one socket read
// takes as many records as have arrived, so the socket's readiness no longer
// shows them. Once both handshakes are done the stream asks each leg whether
// it holds records already (tls_side_holds: a request sent with the client's
// last handshake flight) and runs the side's read callback for those; after
// every read callback of the side the stream calls tls_side_read_held, which moves into bev's input everything the leg holds,
// decrypted; read_ahead says whether the next reads may read ahead (not while
// the relay waits for a number of bytes, nor under a rate limit). An end of
// file or error met in held records is reported as bev's event. Returns the
// bytes moved.
size_t tls_side_read_held(struct ssl_stream *leg, struct bufferevent *bev, bool read_ahead);
bool tls_side_holds(const struct ssl_stream *leg);
// A leg gathers records for its socket: flush hands them over (from the
// side's write callback, once its output is written; what the socket
// refuses goes when it can, followed by another write callback); unsent
// counts what still waits.
void tls_side_flush(struct ssl_stream *leg, struct bufferevent *bev);
size_t tls_side_unsent(const struct ssl_stream *leg);
// Encrypts up to n bytes of src into the leg and hands them to its socket at
// once, when nothing waits in bev's output (the caller checks): a kept-alive
// request or response then costs no wait for the socket's readiness and no
// loop turn. Returns the bytes taken from src; the rest goes through bev.
size_t tls_side_write_now(struct ssl_stream *leg, struct bufferevent *bev, struct evbuffer *src, size_t n);

#ifdef __cplusplus
}
#endif
