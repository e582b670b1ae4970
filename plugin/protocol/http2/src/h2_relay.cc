// Frame relaying: every frame one nghttp2 session receives is made again on
// the other. Control frames are re-submitted with the same contents, HEADERS
// are rebuilt from the (possibly changed) header lists of the halves, and
// DATA goes through the halves' body buffers, pulled by data providers. The
// HTTP events reach the business plugins from here.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <event2/buffer.h>

#include "h2_private.h"
#include "vexo_log.h"
#include "vrx_proxy.h"

namespace {

constexpr int kDown = CONN_DIR_DOWNSTREAM;
constexpr int kUp = CONN_DIR_UPSTREAM;

nghttp2_session *__other(struct h2_connection *conn, int dir)
{
    return dir == kDown ? conn->client.ng : conn->server.ng;
}

nghttp2_session *__own(struct h2_connection *conn, int dir)
{
    return dir == kDown ? conn->server.ng : conn->client.ng;
}

struct h2_session_private *__session(struct h2_connection *conn, int dir, int32_t id)
{
    return dir == kDown ? h2_session_by_down(conn, id) : h2_session_by_up(conn, id);
}

// The id of the same HTTP/2 stream on the other session; -1 when it has none.
int32_t __peer_id(struct h2_connection *conn, int dir, int32_t id)
{
    if (id == 0) {
        return 0;
    }
    struct h2_session_private *s = __session(conn, dir, id);
    if (s == nullptr) {
        return -1;
    }
    if (dir == kDown) {
        return s->up_opened && !s->up_closed ? s->up_id : -1;
    }
    return s->down_closed ? -1 : s->down_id;
}

const char *__or_dash(const char *text)
{
    return text != nullptr && text[0] != '\0' ? text : "-";
}

void __log_headers(struct h2_connection *conn, struct h2_session_private *s, int dir)
{
    if (!Vexo_runtime_log_enabled(h2_logger(), VEXO_LOG_INFO)) {
        return;
    }
    char code[16] = "-";
    const struct vrx_http_half *req = s->head.req;
    const struct vrx_http_half *resp = s->head.resp;
    if (dir == kUp && resp != nullptr) {
        snprintf(code, sizeof(code), "%d", resp->spec.resp.resp_code);
    }
    Vexo_runtime_log(h2_logger(), VEXO_LOG_INFO, "http2", "%s %d %s stream_id:%d %s %s HTTP2.0 %s %s %s %s %s %s",
                     __or_dash(conn->stream->addr_str), dir, dir == kDown ? "request" : "response",
                     (int)s->head.session_id, __or_dash(http_std_method_to_string(req->spec.req.method)),
                     __or_dash(req->spec.req.url), code,
                     dir == kUp && resp != nullptr ? __or_dash(resp->spec.resp.content_type) : "-",
                     dir == kUp && resp != nullptr ? __or_dash(resp->spec.resp.content_encoding) : "-",
                     s->user_req != nullptr ? "USER/REQ" : "-", s->user_resp != nullptr ? "USER/RESP" : "-", "-");
}

void __submit_failed(int dir, const char *what, int rv)
{
    h2_log_fatal("h2_relay_frame", "dir(%d), Submit %s error: %s", dir, what, nghttp2_strerror(rv));
}

// Bytes received and not passed on: the sender is given their room back,
// as the other peer would have done had it received them.
void __credit(struct h2_connection *conn, int dir, int32_t id, size_t len)
{
    if (len > 0) {
        nghttp2_session_consume(__own(conn, dir), id, len);
    }
}

// --- body pieces for the plugins ---------------------------------------------

// One received piece, decoded when the half has a coding, raised to the
// plugins as BODY_BEGIN (first piece) and BODY_CONT.
void __raise_piece(struct h2_session_private *s, struct h2_half_private *h, const uint8_t *data, size_t len)
{
    bool request = h->head.direction == VRX_HTTP_REQUEST;
    if (h->body_state == H2_BODY_NONE) {
        h->body_state = H2_BODY_BEGUN;
        h2_session_raise(s, request ? HTTP_EVENT_REQ_BODY_BEGIN : HTTP_EVENT_RESP_BODY_BEGIN, nullptr, len);
    }
    enum vrx_http_event cont = request ? HTTP_EVENT_REQ_BODY_CONT : HTTP_EVENT_RESP_BODY_CONT;
    if (h->encoding == HTTP_ENCODING_NONE || h->decode_limited) {
        if (!h->decode_limited) {
            h2_session_raise(s, cont, data, len);
        }
        return;
    }
    uint64_t limit = h2_decoded_body_limit();
    const uint8_t *in = data;
    size_t in_len = len;
    for (;;) {
        unsigned char *out = nullptr;
        size_t out_len = 0;
        int rv = inflate_read(in, in_len, &out, &out_len, &h->decoder, h->encoding);
        in = nullptr;
        in_len = 0;
        if (rv < 0) {
            // Undecodable: the plugins see the body as it came.
            free(out);
            inflate_finished(&h->decoder);
            h->encoding = HTTP_ENCODING_NONE;
            h2_session_raise(s, cont, data, len);
            return;
        }
        if (out_len > 0) {
            if (limit != 0 && h->decoded_bytes + out_len > limit) {
                out_len = (size_t)(limit - h->decoded_bytes);
                h->decode_limited = true;
            }
            h->decoded_bytes += out_len;
            if (out_len > 0) {
                h2_session_raise(s, cont, out, out_len);
            }
        }
        free(out);
        if (rv != H2_INFLATE_MORE || h->decode_limited) {
            return;
        }
    }
}

bool __append(struct h2_half_private *h, const uint8_t *data, size_t len)
{
    if (h->body == nullptr) {
        h->body = evbuffer_new();
    }
    return h->body != nullptr && evbuffer_add(h->body, data, len) == 0;
}

// The half whose body goes toward the other side of this direction.
struct h2_half_private *__outgoing(struct h2_session_private *s, int dir)
{
    if (dir == kDown) {
        return s->user_req != nullptr ? s->user_req : s->req;
    }
    return s->user_resp != nullptr ? s->user_resp : s->resp;
}

void __end_of_body(struct h2_connection *conn, struct h2_session_private *s, int dir);

// Trailers end the message; they follow its last DATA frame.
void __relay_trailers(struct h2_connection *conn, struct h2_session_private *s, struct h2_half_private *h, int dir)
{
    h->trailers_due = !h->trailers.empty();
    __end_of_body(conn, s, dir);
}

// --- request and response HEADERS ------------------------------------------------

void __refuse_client_stream(struct h2_connection *conn, struct h2_session_private *s, uint32_t code)
{
    h2_client_settings_first(conn);
    nghttp2_submit_rst_stream(conn->server.ng, NGHTTP2_FLAG_NONE, s->down_id, code);
}

void __bind_up(struct h2_connection *conn, struct h2_session_private *s, int32_t id)
{
    s->up_id = id;
    s->up_opened = true;
    conn->by_up[id] = s;
}

// Opens the upstream stream with the given half's fields.
void __submit_request(struct h2_connection *conn, struct h2_session_private *s, struct h2_half_private *h,
                      bool with_body)
{
    // The upstream stream gets the client's id where nghttp2 allows it.
    nghttp2_session_set_next_stream_id(conn->client.ng, s->down_id);
    std::vector<nghttp2_nv> nva = h2_fields_to_nv(h->fields, h->built && !h->url_text.empty() ? &h->url_text : nullptr);
    nghttp2_data_provider provider = h2_body_provider();
    int32_t id = nghttp2_submit_request(conn->client.ng, nullptr, nva.data(), nva.size(),
                                        with_body ? &provider : nullptr, nullptr);
    if (id < 0) {
        h2_log_fatal("h2_relay_frame", "Could not submit request: %s", nghttp2_strerror(id));
        // The client may try again; the server never heard of the stream.
        __refuse_client_stream(conn, s, NGHTTP2_REFUSED_STREAM);
        return;
    }
    h->submitted = with_body;
    __bind_up(conn, s, id);
}

// A plugin asked to hold the transaction while this side's HEADERS were
// raised: they stay here until it resumes.
bool __hold(struct h2_session_private *s, int dir)
{
    if (!s->hold_requested) {
        return false;
    }
    s->hold_requested = false;
    s->held_dir = dir;
    return true;
}

// A built POST or PUT is held from the server until it is complete, so no
// server answers the 100 a client that sent expect: 100-continue waits for
// before its DATA: the engine, which needs the body itself, answers it.
void __continue_held_request(struct h2_connection *conn, struct h2_session_private *s)
{
    if (s->continue_sent || s->down_closed || !http_request_expects_continue(&s->req->head)) {
        return;
    }
    h2_client_settings_first(conn);
    static const char kStatus[] = ":status", kContinue[] = "100";
    nghttp2_nv nv = {(uint8_t *)kStatus, (uint8_t *)kContinue, sizeof(kStatus) - 1, sizeof(kContinue) - 1,
                     NGHTTP2_NV_FLAG_NONE};
    if (nghttp2_submit_headers(conn->server.ng, NGHTTP2_FLAG_NONE, s->down_id, nullptr, &nv, 1, nullptr) == 0) {
        s->continue_sent = true;
    }
}

// The request goes on upstream: as received, as a plugin rebuilt it, or not
// at all when a plugin answered it. ends: no body follows the HEADERS.
void __forward_request(struct h2_connection *conn, struct h2_session_private *s, bool ends)
{
    if (s->user_resp != nullptr) {
        h2_send_built_response(conn, s);
        return;
    }
    if (s->user_req != nullptr) {
        int m = s->req->head.spec.req.method;
        if (m == VRX_HTTP_METHOD_POST || m == VRX_HTTP_METHOD_PUT) {
            // The built request goes out once it is complete. A received
            // request that ends with its HEADERS raises no later event in
            // which its builder could complete it: it is complete as it is.
            if (ends) {
                s->user_req->message_state = H2_MSG_COMPLETE;
            } else {
                __continue_held_request(conn, s);
            }
            h2_send_built_request(conn, s);
            return;
        }
        s->user_req->end_stream = s->req->end_stream;
        if (s->user_req->message_state != H2_MSG_COMPLETE) {
            s->user_req->message_state = s->req->message_state;
        }
        __submit_request(conn, s, s->user_req, !ends);
        return;
    }
    __submit_request(conn, s, s->req, !ends);
}

void __relay_request(struct h2_connection *conn, struct h2_session_private *s, const nghttp2_frame *frame)
{
    h2_half_fill_request(s->req);
    h2_session_raise(s, HTTP_EVENT_REQ_HDR, nullptr, 0);
    __log_headers(conn, s, kDown);
    bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (ends) {
        s->req->end_stream = true;
        s->req->message_state = H2_MSG_COMPLETE;
    }
    if (!__hold(s, kDown)) {
        __forward_request(conn, s, ends);
    }
}

// The response goes on to the client, or what a plugin built in its place.
void __forward_response(struct h2_connection *conn, struct h2_session_private *s, bool ends)
{
    struct h2_half_private *h = s->resp;
    if (s->user_resp != nullptr) {
        h2_send_built_response(conn, s);
        return;
    }
    if (s->down_closed) {
        return;
    }
    std::vector<nghttp2_nv> nva = h2_fields_to_nv(h->fields, nullptr);
    nghttp2_data_provider provider = h2_body_provider();
    int rv = nghttp2_submit_response(conn->server.ng, s->down_id, nva.data(), nva.size(), ends ? nullptr : &provider);
    if (rv != 0) {
        h2_log_fatal("h2_relay_frame", "Fatal headers error: %s", nghttp2_strerror(rv));
        return;
    }
    h->submitted = !ends;
}

// The first response HEADERS after any 1xx: the response half and its events.
void __relay_response(struct h2_connection *conn, struct h2_session_private *s, const nghttp2_frame *frame)
{
    struct h2_half_private *h = s->resp;
    h2_half_fill_response(h);
    int code = h->head.spec.resp.resp_code;
    if (code >= 100 && code < 200) {
        // An interim response goes on as it came (but a 100 the engine gave
        // the client itself is not given twice); the final one follows.
        if (!s->down_closed && s->user_resp == nullptr && !(code == 100 && s->continue_sent)) {
            std::vector<nghttp2_nv> nva = h2_fields_to_nv(h->fields, nullptr);
            nghttp2_submit_headers(conn->server.ng, NGHTTP2_FLAG_NONE, s->down_id, nullptr, nva.data(), nva.size(),
                                   nullptr);
        }
        h->fields.clear();
        h->head.spec.resp.resp_code = 0;
        return;
    }
    bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    h->headers_flags = frame->hd.flags;
    if (ends) {
        h->end_stream = true;
        h->message_state = H2_MSG_COMPLETE;
    }
    h2_session_raise(s, HTTP_EVENT_RESP_HDR, nullptr, 0);
    __log_headers(conn, s, kUp);
    if (!__hold(s, kUp)) {
        __forward_response(conn, s, ends);
    }
}

void __relay_headers(struct h2_connection *conn, const nghttp2_frame *frame, int dir)
{
    int32_t id = frame->hd.stream_id;
    struct h2_session_private *s = __session(conn, dir, id);
    if (s == nullptr) {
        if (dir == kUp) {
            h2_log_fatal("h2_relay_frame", "Upstream id %d, can't find stream information(addr = %p)", id,
                         (void *)conn);
        }
        return;
    }
    bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (dir == kDown) {
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            __relay_request(conn, s, frame);
        } else if (ends) {
            __relay_trailers(conn, s, s->req, dir);
        }
        return;
    }
    if (s->resp == nullptr) {
        return;
    }
    if (s->resp->head.spec.resp.resp_code == 0) {
        __relay_response(conn, s, frame);
    } else if (ends) {
        __relay_trailers(conn, s, s->resp, dir);
    }
}

// --- control frames -------------------------------------------------------------

void __relay_settings(struct h2_connection *conn, const nghttp2_frame *frame, int dir)
{
    // An acknowledgement answers our own SETTINGS: nghttp2 has taken it. Sent
    // on, it would reach the other peer as a new SETTINGS frame, acknowledged
    // back, relayed again, without end.
    if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
        return;
    }
    int rv = nghttp2_submit_settings(__other(conn, dir), NGHTTP2_FLAG_NONE, frame->settings.iv,
                                     frame->settings.niv);
    if (rv != 0) {
        __submit_failed(dir, "settings", rv);
    } else if (dir == kUp) {
        conn->server.settings_submitted = true;
    }
}

void __relay_goaway(struct h2_connection *conn, const nghttp2_frame *frame, int dir)
{
    const nghttp2_goaway &g = frame->goaway;
    std::string opaque((const char *)g.opaque_data, g.opaque_data_len);
    int rv = nghttp2_submit_goaway(__other(conn, dir), NGHTTP2_FLAG_NONE, g.last_stream_id, g.error_code,
                                   g.opaque_data, g.opaque_data_len);
    if (rv != 0) {
        __submit_failed(dir, "goaway", rv);
    }
    // The streams the GOAWAY allows go on through both sessions; the
    // connection is over once they have.
    conn->goaway_seen = true;
    Vexo_runtime_log(h2_logger(), VEXO_LOG_DEBUG, "http2", "%s, %d, submit goaway, stream_id:%d, action:%d, errod_code:%d, data:%s",
                     __or_dash(conn->stream->addr_str), dir, g.last_stream_id, conn->action, (int)g.error_code,
                     opaque.c_str());
}

void __relay_push_promise(struct h2_connection *conn, const nghttp2_frame *frame)
{
    int32_t assoc_id = frame->hd.stream_id;
    int32_t promised_up = frame->push_promise.promised_stream_id;
    struct h2_session_private *assoc = h2_session_by_up(conn, assoc_id);
    if (assoc == nullptr || assoc->down_closed || assoc->user_resp != nullptr) {
        if (assoc == nullptr) {
            h2_log_fatal("h2_relay_frame", "Upstream id %d, can't find stream information(addr = %p)", assoc_id,
                         (void *)conn);
        }
        nghttp2_submit_rst_stream(conn->client.ng, NGHTTP2_FLAG_NONE, promised_up, NGHTTP2_REFUSED_STREAM);
        return;
    }
    std::vector<h2_field> promise = std::move(assoc->promise);
    assoc->promise.clear();
    std::vector<nghttp2_nv> nva = h2_fields_to_nv(promise, nullptr);
    int32_t promised_down =
        nghttp2_submit_push_promise(conn->server.ng, NGHTTP2_FLAG_NONE, assoc->down_id, nva.data(), nva.size(), nullptr);
    if (promised_down < 0) {
        h2_log_fatal("h2_relay_frame", "Failed to submit push promise: %s", nghttp2_strerror(promised_down));
        nghttp2_submit_rst_stream(conn->client.ng, NGHTTP2_FLAG_NONE, promised_up, NGHTTP2_REFUSED_STREAM);
        return;
    }
    // The pushed stream is a transaction of its own, on the list like any
    // other, so that it ends with its stream or with the connection.
    struct h2_session_private *s = h2_session_new(conn, promised_down);
    if (s == nullptr) {
        nghttp2_submit_rst_stream(conn->client.ng, NGHTTP2_FLAG_NONE, promised_up, NGHTTP2_INTERNAL_ERROR);
        nghttp2_submit_rst_stream(conn->server.ng, NGHTTP2_FLAG_NONE, promised_down, NGHTTP2_INTERNAL_ERROR);
        return;
    }
    __bind_up(conn, s, promised_up);
    s->req->fields = std::move(promise);
    h2_half_fill_request(s->req);
    s->req->message_state = H2_MSG_COMPLETE;
}

void __relay_rst(struct h2_connection *conn, const nghttp2_frame *frame, int dir)
{
    int32_t peer = __peer_id(conn, dir, frame->hd.stream_id);
    if (peer <= 0) {
        return;
    }
    int rv = nghttp2_submit_rst_stream(__other(conn, dir), NGHTTP2_FLAG_NONE, peer, frame->rst_stream.error_code);
    if (rv != 0) {
        __submit_failed(dir, "rst", rv);
    }
}

void __submit_window(struct h2_connection *conn, int dir, int32_t peer, int32_t increment)
{
    int rv = nghttp2_submit_window_update(__other(conn, dir), NGHTTP2_FLAG_NONE, peer, increment);
    if (rv != 0) {
        __submit_failed(dir, "window", rv);
    }
}

// True when the client's stream has an upstream stream that nghttp2 has not
// yet put on the wire (submitted and still queued, or held for a built
// request).
bool __up_not_on_wire(struct h2_connection *conn, struct h2_session_private *s)
{
    // nghttp2 creates a stream's record only when its HEADERS are prepared
    // for sending.
    return !s->up_closed && (!s->up_opened || nghttp2_session_find_stream(conn->client.ng, s->up_id) == nullptr);
}

void __relay_window_update(struct h2_connection *conn, const nghttp2_frame *frame, int dir)
{
    int32_t increment = frame->window_update.window_size_increment;
    if (dir == kDown && frame->hd.stream_id != 0) {
        struct h2_session_private *s = __session(conn, dir, frame->hd.stream_id);
        if (s != nullptr && __up_not_on_wire(conn, s)) {
            // Flow-control windows are at most 2^31-1; the peer checks the sum.
            s->window_held = (int32_t)std::min<int64_t>((int64_t)s->window_held + increment, INT32_MAX);
            return;
        }
    }
    int32_t peer = __peer_id(conn, dir, frame->hd.stream_id);
    if (peer < 0) {
        return;
    }
    __submit_window(conn, dir, peer, increment);
}

void __relay_priority(struct h2_connection *conn, const nghttp2_frame *frame, int dir)
{
    int32_t peer = __peer_id(conn, dir, frame->hd.stream_id);
    if (peer <= 0) {
        return;
    }
    nghttp2_priority_spec spec = frame->priority.pri_spec;
    int rv = nghttp2_submit_priority(__other(conn, dir), NGHTTP2_FLAG_NONE, peer, &spec);
    if (rv != 0) {
        __submit_failed(dir, "priority", rv);
    }
}

void __relay_ping(struct h2_connection *conn, const nghttp2_frame *frame, int dir)
{
    int rv = nghttp2_submit_ping(__other(conn, dir), frame->hd.flags & NGHTTP2_FLAG_ACK, frame->ping.opaque_data);
    if (rv != 0) {
        __submit_failed(dir, "ping", rv);
    }
}

// DATA with END_STREAM (or trailers): the message is complete.
void __end_of_body(struct h2_connection *conn, struct h2_session_private *s, int dir)
{
    struct h2_half_private *h = dir == kDown ? s->req : s->resp;
    if (h == nullptr) {
        return;
    }
    bool request = dir == kDown;
    bool had_body = h->body_state == H2_BODY_BEGUN;
    if (h->body_state == H2_BODY_BEGUN) {
        h->body_state = H2_BODY_ENDED;
        h2_session_raise(s, request ? HTTP_EVENT_REQ_BODY_END : HTTP_EVENT_RESP_BODY_END, nullptr, 0);
        h2_session_raise(s, request ? HTTP_EVENT_REQ_END : HTTP_EVENT_RESP_END, nullptr, 0);
    }
    h->end_stream = true;
    h->message_state = H2_MSG_COMPLETE;
    if (s->held_dir == dir) {
        return; // goes on with its HEADERS at the release
    }
    if (request && s->user_resp != nullptr && !s->up_opened) {
        // Answered while the request was held from the server (a built
        // request installed and never completed): the server never hears
        // of it, and the built answer goes now that the request is in.
        h2_send_built_response(conn, s);
    } else if (request && s->user_req != nullptr && !s->up_opened) {
        if (!had_body) {
            // An empty DATA frame ended it: no event came in which the
            // builder could complete its request, which is complete as it is.
            s->user_req->message_state = H2_MSG_COMPLETE;
        }
        h2_send_built_request(conn, s);
    } else if (!request && s->user_resp != nullptr) {
        h2_send_built_response(conn, s);
    } else if (__outgoing(s, dir) == h) {
        h2_half_send_data(conn, s, h);
    }
}

} // namespace

void h2_relay_release(struct h2_connection *conn, struct h2_session_private *s, int dir)
{
    struct h2_half_private *h = dir == kDown ? s->req : s->resp;
    bool ends = h->end_stream && h2_half_body_length(h) == 0;
    if (dir == kDown) {
        __forward_request(conn, s, ends);
    } else {
        __forward_response(conn, s, ends);
    }
}

int h2_relay_frame(struct h2_connection *conn, const nghttp2_frame *frame, int dir)
{
    switch (frame->hd.type) {
    case NGHTTP2_DATA:
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            struct h2_session_private *s = __session(conn, dir, frame->hd.stream_id);
            if (s != nullptr) {
                __end_of_body(conn, s, dir);
            }
        }
        break;
    case NGHTTP2_HEADERS:
        __relay_headers(conn, frame, dir);
        break;
    case NGHTTP2_PRIORITY:
        __relay_priority(conn, frame, dir);
        break;
    case NGHTTP2_RST_STREAM:
        __relay_rst(conn, frame, dir);
        break;
    case NGHTTP2_SETTINGS:
        __relay_settings(conn, frame, dir);
        break;
    case NGHTTP2_PUSH_PROMISE:
        if (dir == kUp) {
            __relay_push_promise(conn, frame);
        }
        break;
    case NGHTTP2_PING:
        __relay_ping(conn, frame, dir);
        break;
    case NGHTTP2_GOAWAY:
        __relay_goaway(conn, frame, dir);
        break;
    case NGHTTP2_WINDOW_UPDATE:
        __relay_window_update(conn, frame, dir);
        break;
    default:
        break;
    }
    return 0;
}

int h2_relay_frame_sent(struct h2_connection *conn, const nghttp2_frame *frame, int dir)
{
    if (dir != kUp || frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
        return 0;
    }
    struct h2_session_private *s = h2_session_by_up(conn, frame->hd.stream_id);
    if (s != nullptr && s->window_held > 0) {
        __submit_window(conn, kDown, s->up_id, s->window_held);
        s->window_held = 0;
    }
    return 0;
}

int h2_relay_begin_headers(struct h2_connection *conn, const nghttp2_frame *frame, int dir)
{
    if (frame->hd.type != NGHTTP2_HEADERS) {
        return 0;
    }
    int32_t id = frame->hd.stream_id;
    if (dir == kDown) {
        if (frame->headers.cat != NGHTTP2_HCAT_REQUEST || h2_session_by_down(conn, id) != nullptr) {
            return 0;
        }
        return h2_session_new(conn, id) != nullptr ? 0 : NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    struct h2_session_private *s = h2_session_by_up(conn, id);
    if (s == nullptr) {
        return 0;
    }
    if (s->resp == nullptr) {
        s->resp = h2_half_new(s, VRX_HTTP_RESPONSE);
        if (s->resp == nullptr) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        s->head.resp = &s->resp->head;
    }
    return 0;
}

int h2_relay_header(struct h2_connection *conn, const nghttp2_frame *frame, int dir, const nghttp2_nv *nv)
{
    int32_t id = frame->hd.stream_id;
    struct h2_session_private *s = __session(conn, dir, id);
    if (frame->hd.type == NGHTTP2_PUSH_PROMISE) {
        if (s == nullptr) {
            h2_log_fatal("h2_relay_header", "Promise stream id %d, can't find stream information", id);
            return 0;
        }
        h2_half_add_received(s->req, s->promise, nv->name, nv->namelen, nv->value, nv->valuelen, nv->flags);
        return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS) {
        return 0;
    }
    struct h2_half_private *h = s == nullptr ? nullptr : dir == kDown ? s->req : s->resp;
    if (h == nullptr) {
        h2_log_fatal("h2_relay_header", "Header stream id %d, can't find stream information", id);
        return 0;
    }
    bool first_block = dir == kDown ? frame->headers.cat == NGHTTP2_HCAT_REQUEST : h->head.spec.resp.resp_code == 0;
    std::vector<h2_field> &list = first_block ? h->fields : h->trailers;
    h2_half_add_received(h, list, nv->name, nv->namelen, nv->value, nv->valuelen, nv->flags);
    return 0;
}

int h2_relay_data_chunk(struct h2_connection *conn, int dir, uint8_t, int32_t id, const uint8_t *data, size_t len)
{
    struct h2_session_private *s = __session(conn, dir, id);
    if (s == nullptr) {
        if (dir == kDown) {
            h2_log_fatal("h2_relay_data_chunk", "On data callback can't get downstream information, id = %d", id);
        }
        __credit(conn, dir, id, len);
        return 0;
    }
    struct h2_half_private *h = dir == kDown ? s->req : s->resp;
    if (h == nullptr) {
        __credit(conn, dir, id, len);
        return 0;
    }
    // Every chunk is relayed, one byte long or not, END_STREAM or not.
    struct h2_half_private *out = __outgoing(s, dir);
    bool relayed = out == h && !(dir == kDown && s->user_resp != nullptr) && !(dir == kUp && s->down_closed);
    if (relayed) {
        if (!__append(h, data, len)) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    } else {
        // A built message replaces this one: its bytes go nowhere.
        __credit(conn, dir, id, len);
    }
    __raise_piece(s, h, data, len);
    // A held side's bytes wait in its buffer for its HEADERS.
    if (relayed && s->held_dir != dir) {
        h2_half_send_data(conn, s, h);
    }
    return 0;
}

int h2_relay_stream_close(struct h2_connection *conn, int dir, int32_t id, uint32_t error_code)
{
    if (error_code != 0) {
        Vexo_runtime_log(h2_logger(), VEXO_LOG_DEBUG, "http2", "%s close, id = %d, error_code = %d",
                         dir == kUp ? "Simulation s" : "Simulation c", id, (int)error_code);
    }
    struct h2_session_private *s = __session(conn, dir, id);
    if (s == nullptr) {
        return 0;
    }
    if (dir == kUp) {
        s->up_closed = true;
        conn->by_up.erase(id);
    } else {
        s->down_closed = true;
        conn->by_down.erase(id);
        if (s->up_opened && !s->up_closed && s->user_resp != nullptr) {
            // The client has its built answer: the server's is not wanted.
            nghttp2_submit_rst_stream(conn->client.ng, NGHTTP2_FLAG_NONE, s->up_id, NGHTTP2_CANCEL);
        }
    }
    // A transaction is over when neither side's stream carries it any more:
    // the server's stream can close while its last bytes still wait for the
    // client's window.
    if (s->down_closed && (s->up_closed || !s->up_opened)) {
        h2_session_finish(s);
    } else if (s->up_closed && s->down_id < 0) {
        h2_session_finish(s);
    }
    return 0;
}

ssize_t h2_relay_read_body(struct h2_connection *conn, nghttp2_session *ng, int32_t id, uint8_t *buf, size_t length,
                           uint32_t *data_flags)
{
    int dir = ng == conn->server.ng ? kUp : kDown; // the direction the body travels in
    struct h2_session_private *s = ng == conn->server.ng ? h2_session_by_down(conn, id) : h2_session_by_up(conn, id);
    struct h2_half_private *h = s != nullptr ? __outgoing(s, dir) : nullptr;
    if (h == nullptr) {
        h2_log_fatal("h2_relay_read_body", "Failed to send data, stream_id %d", id);
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
    }
    int n = h->body != nullptr ? evbuffer_remove(h->body, buf, length) : 0;
    if (n > 0) {
        return n;
    }
    if (h->message_state != H2_MSG_COMPLETE) {
        return NGHTTP2_ERR_DEFERRED;
    }
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    if (h->trailers_due) {
        h->trailers_due = false;
        std::vector<nghttp2_nv> nva = h2_fields_to_nv(h->trailers, nullptr);
        if (nghttp2_submit_trailer(ng, id, nva.data(), nva.size()) == 0) {
            *data_flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        }
    }
    return 0;
}

void h2_send_built_response(struct h2_connection *conn, struct h2_session_private *s)
{
    struct h2_half_private *h = s->user_resp;
    if (h == nullptr || s->built_sent || s->down_closed || h->message_state == H2_MSG_NONE || h->fields.empty()) {
        if (h != nullptr && !s->built_sent && h->fields.empty() && h->message_state == H2_MSG_COMPLETE) {
            h2_log_fatal("h2_send_built_response", "Fatal downstream send error: %s", "response without headers");
        }
        return;
    }
    char text[32];
    snprintf(text, sizeof(text), "vrx/%s", vrx_version());
    h2_fields_set(h->fields, 0, "x-vk-construct-by", text, true);
    snprintf(text, sizeof(text), "%d", h->head.spec.resp.resp_code);
    h2_fields_set(h->fields, 0, ":status", text, true);
    if (h->message_state == H2_MSG_COMPLETE) {
        h2_fields_set(h->fields, HTTP_CONT_LENGTH, "content-length", std::to_string(h2_half_body_length(h)), false);
    }
    if (h->encoding != HTTP_ENCODING_NONE) {
        h2_fields_set(h->fields, HTTP_CONT_ENCODING, "content-encoding", http_content_encoding_int2str(h->encoding),
                      false);
    }
    std::vector<nghttp2_nv> nva = h2_fields_to_nv(h->fields, nullptr);
    nghttp2_data_provider provider = h2_body_provider();
    h2_client_settings_first(conn);
    int rv = nghttp2_submit_response(conn->server.ng, s->down_id, nva.data(), nva.size(), &provider);
    if (rv != 0) {
        h2_log_fatal("h2_send_built_response", "Fatal downstream send error: %s", nghttp2_strerror(rv));
        return;
    }
    s->built_sent = true;
    h->submitted = true;
    // What the server had sent of its own response is never needed now.
    if (s->resp != nullptr && s->resp->body != nullptr) {
        evbuffer_drain(s->resp->body, evbuffer_get_length(s->resp->body));
    }
}

void h2_send_built_request(struct h2_connection *conn, struct h2_session_private *s)
{
    struct h2_half_private *h = s->user_req;
    if (h == nullptr || s->up_opened || h->message_state != H2_MSG_COMPLETE || h->fields.empty() ||
        !s->req->end_stream) {
        return;
    }
    h2_fields_set(h->fields, HTTP_CONT_LENGTH, "content-length", std::to_string(h2_half_body_length(h)), false);
    h->end_stream = true;
    __submit_request(conn, s, h, h2_half_body_length(h) > 0);
}
