// A stream is one diverted TCP flow: the two sockets DOV handed over, relayed
// on one worker thread. Plugins receive the public head below and act on the
// flow only through these calls, always on the stream's worker thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vrx_cmsg.h"
#include "vrx_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

struct vrx_proxy;
struct vrx_thread_ctx;

struct vrx_stream {
    char *addr_str;               // "client port server port"
    struct vrx_stream_addr *addr; // client to server
};

// What a plugin's data callback asks the engine to do with the data offered.
enum vrx_stream_action {
    ACTION_FORWARD_DATA = 0,
    ACTION_DEFER_DATA = 1,
    ACTION_DROP_DATA = 2,
};

// Per-round options a plugin sets alongside its decision.
enum vrx_stream_action_opt {
    VRX_ACTION_OPT_FORWARD_BYTES = 0, // uint64: forward only this many bytes (0: all)
    VRX_ACTION_OPT_RESERVED_16 = 1,   // 16 bytes, stored and not read by the engine
    VRX_ACTION_OPT_DEFER_BYTES = 2,   // uint64: offer again once this many bytes are buffered
    VRX_ACTION_OPT_DROP_BYTES = 3,    // uint64: drop only this many bytes (0: all)
};

enum vrx_stream_info {
    VRX_STREAM_INFO_DOWNSTREAM_BYTES = 0, // uint64: bytes consumed from the client side
    VRX_STREAM_INFO_UPSTREAM_BYTES = 1,   // uint64: bytes consumed from the server side
};

enum vrx_stream_close_reason {
    VRX_STREAM_CLOSE_NORMAL = 0,
};

// Options of vrx_stream_option_set.
enum vrx_stream_opt {
    VRX_STREAM_OPT_PROTOCOL = 0,       // int: 0 plain TCP, 1 TLS
    VRX_STREAM_OPT_PASSTHROUGH = 1,    // one byte: relay without plugins
    VRX_STREAM_OPT_ACCESS_LOG_TAG = 2, // int: printed in the access log
};

enum vrx_stream_protocol {
    VRX_STREAM_PROTO_PLAIN = 0,
    VRX_STREAM_PROTO_SSL = 1,
};

struct vrx_stream_write_ctx;

// --- Stream API for plugins -------------------------------------------------

// The calling plugin decides what happens to the data from now on. -1 while
// another plugin of the stream holds that right.
int vrx_stream_preempt(struct vrx_stream *stream);
// The calling plugin gets no more data calls for this stream.
void vrx_stream_detach(struct vrx_stream *stream);
// Stops reading and writing on both sides; dir is the side whose data is
// being handled, offered again by vrx_stream_resume.
void vrx_stream_suspend(struct vrx_stream *stream, enum vrx_conn_dir dir);
void vrx_stream_resume(struct vrx_stream *stream);

// Fragment writes toward one side: null when one is already open toward it.
struct vrx_stream_write_ctx *vrx_stream_write_frag_start(struct vrx_stream *stream, enum vrx_conn_dir dir);
// 0, -1 when buffering fails, -32 when the stream or that side is gone.
int vrx_stream_write_frag(struct vrx_stream_write_ctx *ctx, const unsigned char *data, size_t length);
void vrx_stream_write_frag_end(struct vrx_stream_write_ctx *ctx);
// Ends a fragment write that cannot be completed: the stream is killed (as
// vrx_stream_kill), so the peer never takes the part it got for a whole
// message. Frees ctx.
void vrx_stream_write_frag_abort(struct vrx_stream_write_ctx *ctx);
int vrx_stream_write(struct vrx_stream *stream, enum vrx_conn_dir dir, const unsigned char *data, size_t length);

// 0 when stored (or option unknown), -22 on a wrong size.
int vrx_stream_action_set_opt(struct vrx_stream *stream, enum vrx_stream_action_opt option, const void *value,
                              size_t size);
// 8 on success, -22 for a wrong size or info, -107 when that side is closed.
int vrx_stream_info_get(struct vrx_stream *stream, enum vrx_stream_info info, void *out, size_t size);
// Resets both connections and ends the stream at the end of the current read.
void vrx_stream_kill(struct vrx_stream *stream);
struct vrx_cmsg *vrx_stream_get0_cmsg(struct vrx_stream *stream);
void vrx_stream_write_access_log(struct vrx_stream *stream, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Kept for plugins written against them; they change nothing.
int vrx_stream_set_integer_opt(struct vrx_stream *stream, int option, int value);
int vrx_stream_shutdown(struct vrx_stream *stream);
int vrx_stream_shutdown_dir(struct vrx_stream *stream, enum vrx_conn_dir dir);

// --- Engine side: the intake's hand-over ---------------------------------

// Hands a flow over to a worker: the stream takes the message in every case
// and the descriptors on success; on failure (-1) the caller closes them.
int vrx_proxy_fds_accept(struct vrx_proxy *proxy, int fd_downstream, int fd_upstream, struct vrx_cmsg *cmsg);

struct vrx_stream *vrx_stream_create(struct vrx_proxy *proxy, struct vrx_thread_ctx *thread_ctx);
int vrx_stream_option_set(struct vrx_stream *stream, enum vrx_stream_opt option, const void *value, size_t size);
void vrx_stream_cmsg_setup(struct vrx_stream *stream, struct vrx_cmsg *cmsg);
// 0 when the flow is being served; -1 leaves both descriptors to the caller.
int vrx_stream_init_by_fds(struct vrx_stream *stream, int fd_downstream, int fd_upstream);
void vrx_stream_destory(struct vrx_stream *stream);

#ifdef __cplusplus
}
#endif
