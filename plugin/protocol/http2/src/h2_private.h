// The HTTP/2 plugin's own records behind the public object model: the
// per-stream connection record with its two nghttp2 sessions (one facing the
// client, one facing the server), one HTTP session per HTTP/2 stream, and the
// halves with their header lists and body buffers. Everything runs on the
// stream's worker thread.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "http2_codec.h"
#include "http_frame.h"
#include "vrx_http.h"
#include "vrx_stream.h"

struct evbuffer;
struct event;
struct h2_connection;
struct h2_session_private;

enum h2_body_state {
    H2_BODY_NONE = 0,
    H2_BODY_BEGUN = 1,
    H2_BODY_ENDED = 2,
};

enum h2_message_state {
    H2_MSG_NONE = 0,
    H2_MSG_STREAMING = 1,
    H2_MSG_COMPLETE = 2,
};

// What the connection does with the bytes just fed to nghttp2.
enum h2_action {
    H2_ACTION_FORWARD = 0,
    H2_ACTION_DEFER = 1,
    H2_ACTION_DROP = 2,
};

struct h2_field {
    int id = 0;          // standard id, or 0
    std::string name;    // the name used on the wire
    std::string value;
    uint8_t nv_flags = NGHTTP2_NV_FLAG_NONE;
};

struct h2_half_private {
    struct vrx_http_half head; // first: a pointer to the record is the public pointer
    struct h2_session_private *session = nullptr;

    std::vector<h2_field> fields;
    std::vector<h2_field> trailers;
    uint8_t headers_flags = 0; // flags of the HEADERS frame that carried the fields
    std::string url_text;      // given to request_create: the ":path" sent for this half
    // The texts the public record points at.
    std::string uri, host, url, content_type, content_encoding, content_length;

    uint16_t encoding = HTTP_ENCODING_NONE;
    bool end_stream = false; // the body's last byte is in the buffer
    uint8_t padlen = 0;      // padding of the last DATA frame received
    struct h2_content_decoder *decoder = nullptr;
    struct h2_content_encoder *encoder = nullptr;
    uint64_t decoded_bytes = 0;
    bool decode_limited = false;
    struct evbuffer *body = nullptr;
    int body_state = H2_BODY_NONE;
    int message_state = H2_MSG_NONE;

    bool built = false;     // made by a plugin
    bool installed = false; // owned by its session
    bool submitted = false; // its data provider is on an nghttp2 stream
    bool trailers_due = false;
};

struct h2_session_private {
    struct vrx_http_session head; // first, as above
    struct h2_connection *conn = nullptr;
    int32_t down_id = -1; // the stream id toward the client (server session)
    int32_t up_id = -1;   // the stream id toward the server (client session)
    struct http_frame_session_ctx *frame = nullptr; // null once the end was raised
    struct h2_half_private *req = nullptr;
    struct h2_half_private *user_req = nullptr;
    struct h2_half_private *resp = nullptr;
    struct h2_half_private *user_resp = nullptr;
    // Built halves a later plugin replaced: the plugin that built one may
    // still hold it until the session ends, so they are freed only then.
    std::vector<struct h2_half_private *> replaced;
    // PUSH_PROMISE headers on this stream, waiting to be relayed (a promise
    // comes before the response's own HEADERS).
    std::vector<h2_field> promise;
    bool down_closed = false;
    bool up_closed = false;
    bool up_opened = false;
    bool built_sent = false;
    // Stream window the client granted before the upstream stream was on the
    // wire (a client may send WINDOW_UPDATE right behind its HEADERS, or while
    // a built request waits): nghttp2 drops an update for a stream it has not
    // opened yet, so it is held here and relayed once the HEADERS went out.
    int32_t window_held = 0;
    // A business plugin holds the transaction (suspend): the HEADERS it was
    // raised for wait here instead of going on, until resume. held_dir is
    // the side they came from, -1 while nothing is held.
    bool hold_requested = false;
    int held_dir = -1;
    // The engine answered the client's expect: 100-continue itself: the
    // server's own 100, if one comes, is not relayed.
    bool continue_sent = false;
};

struct h2_side {
    nghttp2_session *ng = nullptr;
    // nghttp2 acknowledges a peer's SETTINGS as soon as it reads them, but a
    // peer takes anything but a SETTINGS frame as the first frame we send for
    // a broken connection: acknowledgements wait here for our own first one.
    bool settings_sent = false;
    bool settings_submitted = false; // one is queued, relayed or our own
    unsigned acks_held = 0;
};

struct h2_connection {
    struct vrx_stream *stream = nullptr;
    unsigned thread_id = 0;
    bool goaway_seen = false;
    bool kill_requested = false;
    bool failed = false;
    bool feeding = false; // inside nghttp2_session_mem_recv: the feed flushes at its end
    // Built bodies that grow outside a feed (a plugin's timer) go out from
    // the event loop, never from inside the plugin's call: sending can end
    // the stream, and with it the session the plugin is working on.
    struct event *flush_ev = nullptr;
    int action = H2_ACTION_DROP;
    struct h2_side server; // faces the client: receives its frames, sends to it
    struct h2_side client; // faces the server
    std::vector<struct h2_session_private *> sessions; // in creation order
    std::map<int32_t, struct h2_session_private *> by_down, by_up;
};

static inline struct h2_half_private *h2_half_priv(const struct vrx_http_half *half)
{
    return reinterpret_cast<struct h2_half_private *>(const_cast<struct vrx_http_half *>(half));
}

static inline struct h2_session_private *h2_session_priv(const struct vrx_http_session *session)
{
    return reinterpret_cast<struct h2_session_private *>(const_cast<struct vrx_http_session *>(session));
}

// --- plugin-wide (h2_plugin.cc) --------------------------------------------

void *h2_logger(void);
uint64_t h2_decoded_body_limit(void);
// Fatal-level line of the "http2" log (also on standard error in verbose mode).
void h2_log_fatal(const char *module, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// --- halves (h2_half.cc) ---------------------------------------------------

struct h2_half_private *h2_half_new(struct h2_session_private *s, enum vrx_http_direction dir);
void h2_half_free(struct h2_half_private *h);
// A received header into the half's list (or its promise list).
void h2_half_add_received(struct h2_half_private *h, std::vector<h2_field> &list, const uint8_t *name,
                          size_t namelen, const uint8_t *value, size_t valuelen, uint8_t nv_flags);
// The public texts from the collected fields.
void h2_half_fill_request(struct h2_half_private *h);
void h2_half_fill_response(struct h2_half_private *h);
// A name/value array over a field list; path, when given, stands for ":path".
std::vector<nghttp2_nv> h2_fields_to_nv(const std::vector<h2_field> &fields, const std::string *path);
// Replaces every field of that wire name by one with the value (at the head
// when front is set).
void h2_fields_set(std::vector<h2_field> &fields, int id, const char *name, const std::string &value, bool front);
size_t h2_half_body_length(const struct h2_half_private *h);
extern const struct vrx_http_half_ops g_h2_half_ops;

// --- sessions (h2_session.cc) ----------------------------------------------

// A session for the HTTP/2 stream of that id toward the client; its begin
// is raised.
struct h2_session_private *h2_session_new(struct h2_connection *conn, int32_t down_id);
void h2_session_raise(struct h2_session_private *s, enum vrx_http_event event, const unsigned char *data,
                      size_t len);
// Unlinks the session, raises its end once and frees it with its halves.
void h2_session_finish(struct h2_session_private *s);
void h2_session_finish_all(struct h2_connection *conn);
struct h2_session_private *h2_session_by_down(struct h2_connection *conn, int32_t id);
struct h2_session_private *h2_session_by_up(struct h2_connection *conn, int32_t id);
extern const struct vrx_http_session_ops g_h2_session_ops;

// --- the connection (h2_connection.cc) --------------------------------------

struct h2_connection *h2_connection_new(struct vrx_stream *stream, unsigned thread_id);
void h2_connection_free(struct h2_connection *conn);
enum vrx_stream_action h2_connection_data(struct h2_connection *conn, enum vrx_conn_dir dir,
                                          const unsigned char *data, size_t len);
// Sends what a session has queued; false (logged, the connection marked
// failed) when it could not.
bool h2_flush(struct h2_connection *conn, nghttp2_session *ng, int dir);
// Before the engine sends the client a frame of its own making: the client
// must get a SETTINGS frame first.
void h2_client_settings_first(struct h2_connection *conn);
// The provider that feeds a half's body buffer to nghttp2.
nghttp2_data_provider h2_body_provider(void);
// Starts (or wakes) the data provider that carries a half's body.
void h2_half_send_data(struct h2_connection *conn, struct h2_session_private *s, struct h2_half_private *h);
// A built half's body grew or ended: wake its provider.
void h2_half_body_changed(struct h2_half_private *h);

// --- relaying (h2_relay.cc) -------------------------------------------------

int h2_relay_frame(struct h2_connection *conn, const nghttp2_frame *frame, int dir);
// A frame went out on one of the sessions.
int h2_relay_frame_sent(struct h2_connection *conn, const nghttp2_frame *frame, int dir);
int h2_relay_data_chunk(struct h2_connection *conn, int dir, uint8_t flags, int32_t stream_id, const uint8_t *data,
                        size_t len);
int h2_relay_stream_close(struct h2_connection *conn, int dir, int32_t stream_id, uint32_t error_code);
int h2_relay_begin_headers(struct h2_connection *conn, const nghttp2_frame *frame, int dir);
int h2_relay_header(struct h2_connection *conn, const nghttp2_frame *frame, int dir, const nghttp2_nv *nv);
ssize_t h2_relay_read_body(struct h2_connection *conn, nghttp2_session *ng, int32_t stream_id, uint8_t *buf,
                           size_t length, uint32_t *data_flags);
// Sends on what a held transaction kept back (the side's HEADERS, and what
// a plugin built in their place meanwhile).
void h2_relay_release(struct h2_connection *conn, struct h2_session_private *s, int dir);
// Sends what the sessions queued, from the event loop when outside a feed.
void h2_connection_flush_soon(struct h2_connection *conn);
// Sends a built response in place of the server's, once it can go.
void h2_send_built_response(struct h2_connection *conn, struct h2_session_private *s);
void h2_send_built_request(struct h2_connection *conn, struct h2_session_private *s);
