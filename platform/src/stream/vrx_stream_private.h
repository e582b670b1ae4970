// Inside of a stream: shared by the stream's own files (hand-over, TLS side,
// connections, relay, splice, plugins, plugin API, the end). Nothing outside
// the stream reads it: the TLS legs see only the tls_side_flow kept here.
#pragma once

#include <stdint.h>
#include <time.h>

#include "tls_side.h"
#include "vrx_plugin.h"
#include "vrx_proxy.h"
#include "vrx_stream.h"

struct bufferevent;
struct event;
struct ev_token_bucket_cfg;
struct future;
struct ssl_stream;
struct vrx_stream_private;

// One side of a stream: its socket and bufferevent.
struct vrx_conn_private {
    struct vrx_stream_private *stream;
    enum vrx_conn_dir dir;
    int fd;
    struct bufferevent *bev;
    struct ev_token_bucket_cfg *ratelimit;
    bool writing;     // a plugin holds an open fragment write toward this side
    bool eof;         // the peer of this socket sent its end of file: nothing more to read
    bool shut;        // our end of file was sent toward this side (shutdown SHUT_WR)
    bool backlogged;  // reading paused until the other side's output drains
    bool read_held;   // reading paused while a fragment write toward the other side is open
    bool deferring;   // a read low watermark set by a plugin's defer count is in place
    bool recorded;    // this side's close record is written
    bool direct_write; // plain socket without rate limit: the relay may write to it itself
    // Spliced relay (stream_splice.cc): the bufferevent stays disabled and
    // these events drive the socket; bytes toward this side wait in a pipe
    // (taken from the worker's pool while they are in flight, -1 otherwise).
    bool splice;
    struct event *ev_read;
    struct event *ev_write;
    int pipe_rd = -1;
    int pipe_wr = -1;
    size_t pipe_len = 0; // bytes in the pipe, not yet written to this side
    // What plugins write toward this side while their data callback runs
    // waits here and leaves in one piece when the callback returns (straight
    // to the socket when nothing waits in the output): the frames of an h2
    // response or a built HTTP/1 message then cost one record and one send,
    // not a write event, a loop turn and two epoll_ctl calls. Made on the
    // first such write, freed with the connection.
    struct evbuffer *staged = nullptr;
};

struct vrx_stream_write_ctx {
    struct vrx_stream_private *stream; // null once cut loose from the stream
    enum vrx_conn_dir dir;
};

enum vrx_plugin_entry_state {
    VRX_PLUGIN_ENTRY_ACTIVE = 0,
    VRX_PLUGIN_ENTRY_PREEMPTING = 1,
    VRX_PLUGIN_ENTRY_DETACHED = 2,
};

struct vrx_plugin_entry {
    int state;
    bool opened;
    void *pme;
};

enum vrx_stream_close_kind {
    VRX_CLOSE_FD_PEER = 0,
    VRX_CLOSE_FD_EOF = 1,
    VRX_CLOSE_FD_ERR = 2,
    VRX_CLOSE_SSL_ERR = 3,
    VRX_CLOSE_SSL_TIMEOUT = 4, // the handshakes outlasted the TLS manager's handshake_timeout_ms
    VRX_CLOSE_KEY_KEEPER_ERR = 5, // no certificate for the client leg (the key keeper failed)
};

#define VRX_STREAM_MAX_CLOSE_RECORDS 8
#define VRX_STREAM_SSL_INFO_SIZE 2048

struct vrx_stream_close_record {
    int kind;
    int side;
};

struct vrx_stream_private {
    struct vrx_stream head; // addr_str, addr
    unsigned thread_id;
    void *logger;
    struct vrx_proxy *proxy;
    struct vrx_thread_ctx *thread_ctx;
    struct vrx_cmsg *cmsg;
    int protocol;
    struct vrx_stream_write_ctx *write_ctx_up;
    struct vrx_stream_write_ctx *write_ctx_down;
    struct vrx_conn_private *conn_upstream;
    struct vrx_conn_private *conn_downstream;
    struct ssl_mgr *ssl_mgr;
    struct ssl_stream *ssl_downstream;
    struct ssl_stream *ssl_upstream;
    bool data_seen;
    int calling_plugin;
    uint64_t forward_bytes;
    uint64_t drop_bytes;
    uint64_t defer_bytes;
    unsigned char action_opt_1[16];
    struct vrx_plugin_entry *plugin_entries;
    unsigned nr_plugin_entries;
    bool passthrough;
    int fd_downstream_owned; // -1 once a connection object or the TLS layer took it
    int fd_upstream_owned;
    struct future *future_ssl_up;
    struct future *future_ssl_down;
    struct tls_side_flow tls_flow; // what the TLS legs know of this flow
    bool suspended;
    enum vrx_conn_dir suspended_dir;
    bool killed;
    int access_log_tag;
    int fd_downstream;
    int fd_upstream;
    struct vrx_stream_close_record close_records[VRX_STREAM_MAX_CLOSE_RECORDS];
    int nr_close_records;
    // Texts of the two TLS legs for the access log: allocated with new[]
    // (VRX_STREAM_SSL_INFO_SIZE bytes each) only for flows whose TLS legs
    // exist, null otherwise; freed with the stream.
    char *ssl_info_downstream;
    char *ssl_info_upstream;
    uint64_t bytes_downstream;
    uint64_t bytes_upstream;
    int in_callback; // depth of engine callbacks running for this stream
    bool staging;    // plugin writes go to the sides' staged buffers (a data callback runs)
    struct timespec handed_over; // monotonic; the TLS handshakes' time-out counts from here
};

static inline struct vrx_stream_private *vrx_stream_priv(struct vrx_stream *s)
{
    return reinterpret_cast<struct vrx_stream_private *>(s);
}

// The flow's address text for log lines, "-" before it is known.
static inline const char *vrx_stream_addr_text(const struct vrx_stream_private *s)
{
    return s->head.addr_str != nullptr ? s->head.addr_str : "-";
}

static inline struct vrx_conn_private *vrx_stream_conn(struct vrx_stream_private *s, int dir)
{
    return dir == CONN_DIR_UPSTREAM ? s->conn_upstream : s->conn_downstream;
}

static inline struct vrx_stream_write_ctx **vrx_stream_write_ctx_slot(struct vrx_stream_private *s, int dir)
{
    return dir == CONN_DIR_UPSTREAM ? &s->write_ctx_up : &s->write_ctx_down;
}

// The declarations below follow the files in the order a flow meets them;
// stream.cc (the hand-over) needs none of its own.

// --- TLS side (stream_tls.cc, on tls/tls_side.h) ------------------------------

// Starts a TLS flow (protocol 1) on the stream's worker; called on the
// intake thread. 0 when the flow is being served, -1 leaves both
// descriptors to the caller.
int vrx_stream_tls_engage(struct vrx_stream_private *stream);
// The TLS decision to pass a flow through: relays the raw sockets.
int vrx_stream_tls_passthrough(struct vrx_stream_private *stream);

// --- connection objects (stream_conn.cc) -----------------------------------

// A connection object on a socket (bev null) or on a bufferevent handed over
// by the TLS layer. Created disabled; null on failure (the socket stays open).
struct vrx_conn_private *vrx_conn_create(struct vrx_stream_private *stream, enum vrx_conn_dir dir, int fd,
                                         struct bufferevent *bev);
// Frees the bufferevent and rate limit, closes the socket, counts it.
void vrx_conn_destroy(struct vrx_conn_private *conn);
// Frees the connection object without closing its socket (failed start-up).
void vrx_conn_release(struct vrx_conn_private *conn);
// Enables reading and writing as the side's state allows.
void vrx_conn_update_events(struct vrx_conn_private *conn);

// What waits to be written to a side: its bufferevent's output and, when
// spliced, its pipe.
size_t vrx_conn_output_length(struct vrx_conn_private *conn);

// A side's TLS leg as the relay and the stream's end reach it (each call
// does nothing on a plain side): close the leg before its connection object
// goes; half-close (false for a plain side, whose end of file the relay
// sends itself); classify an error or an end of file before any byte; move
// what the leg read ahead into the side's input after each read callback;
// hand gathered records to the socket from the write callback, and count
// what still waits.
void vrx_stream_tls_close_leg(struct vrx_stream_private *stream, enum vrx_conn_dir dir);
bool vrx_stream_tls_shut_leg(struct vrx_stream_private *stream, enum vrx_conn_dir dir);
void vrx_stream_tls_leg_error(struct vrx_stream_private *stream, enum vrx_conn_dir dir);
void vrx_stream_tls_leg_zero_eof(struct vrx_stream_private *stream, enum vrx_conn_dir dir);
size_t vrx_stream_tls_read_held(struct vrx_stream_private *stream, enum vrx_conn_dir dir, bool read_ahead);
void vrx_stream_tls_flush(struct vrx_stream_private *stream, enum vrx_conn_dir dir);
size_t vrx_stream_tls_unsent(struct vrx_stream_private *stream, enum vrx_conn_dir dir);
// Bytes of src the side's TLS leg took and sent at once (0 for a side
// without a leg); the caller gives the rest to the side's output.
size_t vrx_stream_tls_write_now(struct vrx_stream_private *stream, enum vrx_conn_dir dir, struct evbuffer *src,
                                size_t n);

static inline struct ssl_stream *vrx_stream_tls_leg(struct vrx_stream_private *s, int dir)
{
    return dir == CONN_DIR_UPSTREAM ? s->ssl_upstream : s->ssl_downstream;
}

// --- relay (stream_relay.cc) -------------------------------------------------

// Creates both connection objects on the raw sockets (upstream first) and
// starts relaying on the worker thread. -1 leaves the sockets to the caller.
int vrx_stream_start_relay_on_fds(struct vrx_stream_private *stream);
// The bufferevent callbacks of a connection object, chosen by the stream's
// mode (vrx_conn_create sets them): passthrough reads relay bytes as they
// come, inspect reads offer them to the plugins first.
void vrx_stream_passthrough_readcb(struct bufferevent *bev, void *arg);
void vrx_stream_inspect_readcb(struct bufferevent *bev, void *arg);
void vrx_stream_writecb(struct bufferevent *bev, void *arg);
void vrx_stream_eventcb(struct bufferevent *bev, short what, void *arg);
// First data of a stream and the bytes a side delivered, counted as the
// relay counts them.
void vrx_stream_count_data(struct vrx_stream_private *stream, enum vrx_conn_dir dir, uint64_t n);

// --- spliced relay (stream_splice.cc) ----------------------------------------

// Moves a stream whose bytes nobody looks at (no plugin entry, plain sockets
// without rate limit on both sides) to splice(2) through pipes. Called on the
// worker before its first event; false leaves it on the bufferevents.
bool vrx_splice_start(struct vrx_stream_private *stream);
// Enables the side's events as its state allows (spliced sides only).
void vrx_splice_update_events(struct vrx_conn_private *conn);
// Frees the side's events and gives its pipe back (spliced sides only).
void vrx_splice_conn_free(struct vrx_conn_private *conn);
// Descriptors of the idle pipes the workers' pools hold.
int vrx_splice_pooled_fds(void);

// --- plugins (plugin_registry.cc) --------------------------------------------

// One round of data calls; returns the decision of the preempting plugin,
// or forward when none holds the stream.
enum vrx_stream_action vrx_plugins_call_data(struct vrx_stream_private *stream, enum vrx_conn_dir dir,
                                             const unsigned char *data, size_t length);
// Whether a data call would hand the bytes to any plugin (one that is not
// detached and has a data callback); otherwise they need not be contiguous.
bool vrx_plugins_read_data(const struct vrx_stream_private *stream);
// Whether any registered plugin is called for streams at all (open, data or
// close); a plugin that switched itself off at start-up clears its callbacks.
bool vrx_plugins_watch_streams(void);
void vrx_plugins_call_close(struct vrx_stream_private *stream);

// --- the end of a stream (stream_close.cc) -----------------------------------

// A side's end of file or error (bufferevent event flags, errno of the
// error): close records, the side closed or marked ended, then progress.
void vrx_stream_side_event(struct vrx_stream_private *stream, enum vrx_conn_dir dir, short what, int err);
// Sends our end of file and closes sides whose work is done; destroys the
// stream (close callbacks included) when both sides are closed. Returns 1
// when the stream is gone.
int vrx_stream_progress(struct vrx_stream_private *stream);
// Closes a side now, with its TLS object, and cuts loose fragment writes.
void vrx_stream_close_side(struct vrx_stream_private *stream, enum vrx_conn_dir dir);
void vrx_stream_add_close_record(struct vrx_stream_private *stream, enum vrx_stream_close_kind kind,
                                 enum vrx_conn_dir side);
// Ends the stream if the round of callbacks running allows it: resets both
// sides, runs the close callbacks and destroys it.
void vrx_stream_kill_now(struct vrx_stream_private *stream);
