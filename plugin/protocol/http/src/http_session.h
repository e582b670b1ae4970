// The HTTP/1 plugin's own records behind the public object model: halves,
// sessions and the per-stream connection record, and the steps that work on
// them. Everything runs on the stream's worker thread.
#pragma once

#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

#include <http_parser.h>

#include "http_codec.h"
#include "http_frame.h"
#include "vrx_http.h"
#include "vrx_stream.h"

struct evbuffer;
struct http_session_private;
struct http_connection;

enum http_body_state {
    HTTP_BODY_NONE = 0,
    HTTP_BODY_BEGUN = 1,
    HTTP_BODY_ENDED = 2,
};

enum http_message_state {
    HTTP_MSG_NOT_BEGUN = 0,
    HTTP_MSG_IN_PROGRESS = 1,
    HTTP_MSG_COMPLETE = 2,
};

struct http_field {
    int id;           // standard id, or 0
    std::string name; // the received spelling, for id 0
    std::string value;
};

struct http_half_private {
    struct vrx_http_half head; // first: a pointer to the record is the public pointer
    struct http_session_private *session = nullptr;

    http_parser parser;
    size_t cursor = 0; // bytes of the side's current buffer already parsed
    int parse_errno = 0;

    std::vector<http_field> fields;
    std::string target, name_buf, value_buf;
    bool name_in_progress = false;
    bool value_in_progress = false;
    // The texts the public record points at.
    std::string uri, host, url, content_type, content_encoding, content_length;

    int accept_encoding = HTTP_ENCODING_NONE; // request: coding for built responses
    int body_encoding = HTTP_ENCODING_NONE;   // coding of this half's body
    struct hf_content_decoder *decoder = nullptr;
    struct hf_content_encoder *encoder = nullptr;
    uint64_t decoded_bytes = 0;
    bool decode_limited = false; // the plugins got no more decoded pieces of this body

    int body_state = HTTP_BODY_NONE;
    int message_state = HTTP_MSG_NOT_BEGUN;
    enum vrx_stream_action action = ACTION_DEFER_DATA;
    enum vrx_stream_action action_override = ACTION_FORWARD_DATA;
    bool override_set = false;

    bool built = false;     // made by a plugin
    bool streaming = false; // body goes out piece by piece
    bool written = false;   // serialised onto the stream
    bool installed = false; // owned by its session
    bool holds_ref = false; // a streaming body keeps its session
    struct evbuffer *body = nullptr;
    struct vrx_stream_write_ctx *frag = nullptr;

    bool upgrade = false;     // CONNECT or an Upgrade handshake
    bool passthrough = false; // given up on: the stream passes unparsed
    bool interim = false;     // a 1xx response before the final one
    bool early_final = false; // a final response before its request was complete
};

struct http_session_private {
    struct vrx_http_session head; // first, as above
    std::string stream_info;      // the stream's address text, for the access log
    struct http_connection *conn = nullptr;
    struct http_frame_session_ctx *frame = nullptr; // null once the end was raised
    struct http_half_private *user_req = nullptr;
    struct http_half_private *user_resp = nullptr;
    // Built halves a later plugin replaced: the plugin that built one may
    // still hold it until the session ends, so they are freed only then.
    std::vector<struct http_half_private *> replaced;
    int pending_event = 0;
    bool suspended = false;
    bool suspend_requested = false;
    bool resumed = false;
    int refs = 0; // +1 while suspended, +1 while a built body streams
    unsigned thread_id = 0;
    unsigned suspend_count = 0;
    bool in_collection = false;
    bool killed = false;
    // The engine answered the client's Expect: 100-continue itself: the
    // server's own 100 for this request, if one comes, is not relayed.
    bool continue_sent = false;
};

struct http_connection {
    struct vrx_stream *stream = nullptr;
    unsigned thread_id = 0;
    std::deque<struct http_session_private *> sessions; // oldest first
    bool identified = false;
    uint32_t next_session_id = 0;
    bool client_held = false; // client bytes held until the server answers an upgrade
};

static inline struct http_half_private *http_half_priv(const struct vrx_http_half *half)
{
    return reinterpret_cast<struct http_half_private *>(const_cast<struct vrx_http_half *>(half));
}

static inline struct http_session_private *http_session_priv(const struct vrx_http_session *session)
{
    return reinterpret_cast<struct http_session_private *>(const_cast<struct vrx_http_session *>(session));
}

// --- plugin-wide -----------------------------------------------------------

void *http_logger(void);
// Decoded bytes per body the plugins may see (0: no bound).
uint64_t http_decoded_body_limit(void);

// --- halves (http_half.cc, http_parse.cc, http_serialise.cc) ----------------

struct http_half_private *http_half_new(struct http_session_private *session, enum vrx_http_direction dir);
void http_half_free(struct http_half_private *h);
extern const struct vrx_http_half_ops g_http_half_ops;
// The coding for built responses from an Accept-Encoding value.
int http_accept_encoding_choose(const char *value);

// Parses data[h->cursor, len). 0: all consumed, message not complete;
// 1: paused (message complete or suspension); -1: parse error.
int http_half_parse(struct http_half_private *h, const unsigned char *data, size_t len);

// Writes a built half toward dir once it is ready. 0 done or not yet ready,
// negative on a failed write.
int http_half_write_out(struct http_half_private *h, struct vrx_stream *stream, enum vrx_conn_dir dir);

// --- sessions (http_session.cc) --------------------------------------------

struct http_session_private *http_session_new(struct http_connection *conn);
// Raises an event of the half's session to every plugin.
void http_session_raise(struct http_half_private *h, enum vrx_http_event event, const unsigned char *data,
                        size_t len);
// The transaction is over: end raised, unlinked, destroyed or set aside.
void http_session_finish(struct http_session_private *s);
// The stream is closing: every queued session ends with it.
void http_session_close_all(struct http_connection *conn);
void http_session_unref(struct http_session_private *s);
extern const struct vrx_http_session_ops g_http_session_ops;

// Per-thread collection of sessions set aside while references held them.
int http_collection_init(void);
void http_collection_add(struct http_session_private *s);
// Destroys the set-aside sessions of a thread that no reference holds any more.
void http_collection_step(unsigned thread_id);

// --- the data path (http_connection.cc) ------------------------------------

enum vrx_stream_action http_connection_data(struct http_connection *conn, enum vrx_conn_dir dir,
                                            const unsigned char *data, size_t len);
// One access line for a session about to be destroyed.
void http_access_log_write(const struct http_session_private *s);
