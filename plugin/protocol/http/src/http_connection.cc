// The data path of the HTTP/1 plugin: one call per buffer of one side,
// parsed into the matching session's half, with the decision of what the
// stream does with the bytes.
#include <stdio.h>

#include "http_session.h"
#include "vexo_log.h"

namespace {

void __log(const char *fmt, const char *arg = nullptr)
{
    Vexo_runtime_log(http_logger(), VEXO_LOG_FATAL, "http", fmt, arg);
}

enum vrx_stream_action __detach(struct http_connection *conn)
{
    vrx_stream_detach(conn->stream);
    return ACTION_FORWARD_DATA;
}

// The buffer on standard error, 16 bytes a line. Only in verbose mode: the
// bytes are decrypted traffic (cookies, credentials) and must not end up in
// the service manager's journal.
void __dump(const unsigned char *data, size_t len)
{
    if (!Vexo_get_verbose()) {
        return;
    }
    fprintf(stderr, "%s at [%p], len=%u\n", "Failed at parsing stream as HTTP", (const void *)data, (unsigned)len);
    for (size_t off = 0; off < len; off += 16) {
        size_t n = len - off < 16 ? len - off : 16;
        fprintf(stderr, "%08X:", (unsigned)off);
        for (size_t i = 0; i < n; i++) {
            fprintf(stderr, " %02X", data[off + i]);
        }
        for (size_t i = n; i < 16; i++) {
            fprintf(stderr, " | ");
        }
        fprintf(stderr, " | ");
        for (size_t i = 0; i < n; i++) {
            unsigned char c = data[off + i];
            fputc(c >= 0x20 && c <= 0x7E ? c : '.', stderr);
        }
        fputc('\n', stderr);
    }
}

enum vrx_stream_action __parse_error(struct http_connection *conn, struct http_half_private *h,
                                     const unsigned char *data, size_t len)
{
    auto err = (enum http_errno)h->parse_errno;
    Vexo_runtime_log(http_logger(), VEXO_LOG_FATAL, "http", "%s: Failed at parsing stream as HTTP, %u, %s, %s",
                     conn->stream->addr_str, (unsigned)err, http_errno_name(err), http_errno_description(err));
    __dump(data, len);
    return __detach(conn);
}

// Bytes the plugin held while an upgrade was undecided are offered again
// once the server has answered (whatever the answer). The stream offers
// deferred bytes again only when more arrive, which the client may never
// send: a resume has them offered again at once.
void __release_client(struct http_connection *conn)
{
    if (conn->client_held) {
        conn->client_held = false;
        vrx_stream_suspend(conn->stream, CONN_DIR_DOWNSTREAM);
        vrx_stream_resume(conn->stream);
    }
}

// A throw-away parse of the first bytes: do they start an HTTP/1 request?
bool __looks_like_http(const unsigned char *data, size_t len)
{
    http_parser probe;
    http_parser_settings settings = {};
    // Only the first message counts: what follows is judged when it is parsed.
    settings.on_message_complete = [](http_parser *p) {
        http_parser_pause(p, 1);
        return 0;
    };
    http_parser_init(&probe, HTTP_REQUEST);
    http_parser_execute(&probe, &settings, reinterpret_cast<const char *>(data), len);
    enum http_errno err = HTTP_PARSER_ERRNO(&probe);
    return err == HPE_OK || err == HPE_PAUSED;
}

struct http_session_private *__request_session(struct http_connection *conn, bool *hold)
{
    struct http_session_private *s = conn->sessions.empty() ? nullptr : conn->sessions.back();
    if (s != nullptr && http_half_priv(s->head.req)->message_state == HTTP_MSG_COMPLETE) {
        if (http_half_priv(s->head.req)->upgrade) {
            // What follows an upgrade request is the new protocol if the
            // server agrees, the next request if it does not: wait for it.
            *hold = true;
            return s;
        }
        s = nullptr;
    }
    return s != nullptr ? s : http_session_new(conn);
}

struct http_session_private *__response_session(struct http_connection *conn)
{
    if (conn->sessions.empty()) {
        __log("Standlone HTTP response emerged. Malformed HTTP Protocol, detached. ");
        return nullptr;
    }
    struct http_session_private *s = conn->sessions.front();
    if (s->head.resp == nullptr) {
        struct http_half_private *h = http_half_new(s, VRX_HTTP_RESPONSE);
        if (h == nullptr) {
            return nullptr;
        }
        if (s->user_resp != nullptr) {
            h->action_override = ACTION_DROP_DATA;
            h->override_set = true;
        }
        s->head.resp = &h->head;
    }
    return s;
}

// A resumed suspension: the interrupted event goes to every plugin again
// before parsing goes on.
void __resume_pending(struct http_session_private *s, struct http_half_private *h)
{
    s->suspended = false;
    s->suspend_count++;
    http_session_unref(s);
    int event = s->pending_event;
    s->pending_event = 0;
    s->resumed = false;
    http_session_raise(h, (enum vrx_http_event)event, nullptr, 0);
    if (h->override_set) {
        h->action = h->action_override;
    } else if (!s->suspend_requested) {
        h->action = ACTION_FORWARD_DATA;
    } else {
        s->pending_event = event;
    }
}

enum vrx_stream_action __suspend(struct http_connection *conn, struct http_session_private *s,
                                 enum vrx_conn_dir dir)
{
    s->suspend_requested = false;
    s->refs++;
    s->suspend_count++;
    s->suspended = true;
    vrx_stream_suspend(conn->stream, dir);
    return ACTION_DEFER_DATA;
}

// Built messages go out in place of the received ones. false: a write
// failed and the plugin has detached.
bool __write_built(struct http_connection *conn, struct http_session_private *s, struct http_half_private *h,
                   bool *answered)
{
    if (h->head.direction == VRX_HTTP_RESPONSE) {
        if (s->user_resp == nullptr) {
            return true;
        }
        if (http_half_write_out(s->user_resp, conn->stream, CONN_DIR_DOWNSTREAM) < 0) {
            __log("Failed to write HTTP response setup by user.");
            return false;
        }
        if (h->action == ACTION_DEFER_DATA) {
            h->action = ACTION_DROP_DATA;
        }
        return true;
    }
    if (h->message_state != HTTP_MSG_COMPLETE) {
        return true;
    }
    if (s->user_req != nullptr) {
        if (http_half_write_out(s->user_req, conn->stream, CONN_DIR_UPSTREAM) < 0) {
            __log("Failed to write HTTP request setup by user. ");
            return false;
        }
        h->action = ACTION_DROP_DATA;
    }
    if (s->user_resp != nullptr && h->action == ACTION_DROP_DATA) {
        if (http_half_write_out(s->user_resp, conn->stream, CONN_DIR_DOWNSTREAM) < 0) {
            __log("Failed to write HTTP request setup by user.");
            return false;
        }
        *answered = true;
    }
    return true;
}

void __set_count(struct vrx_stream *stream, enum vrx_stream_action_opt opt, uint64_t n)
{
    vrx_stream_action_set_opt(stream, opt, &n, sizeof(n));
}

// The decision for the bytes parsed in this call. When a message ends
// inside the buffer, only its bytes are decided on: the stream offers the
// rest (the next message of a pipeline) again at once.
enum vrx_stream_action __decide(struct http_connection *conn, struct http_half_private *h, int result)
{
    enum vrx_stream_action action = h->action;
    if (result == 0) {
        if (action != ACTION_DEFER_DATA) {
            h->cursor = 0;
        }
        return action;
    }
    uint64_t consumed = h->cursor;
    h->cursor = 0;
    if (action == ACTION_DROP_DATA) {
        __set_count(conn->stream, VRX_ACTION_OPT_DROP_BYTES, consumed);
        return ACTION_DROP_DATA;
    }
    __set_count(conn->stream, VRX_ACTION_OPT_FORWARD_BYTES, consumed);
    return ACTION_FORWARD_DATA;
}

// A 1xx went to the client as it came (or was dropped: see continue_sent);
// the final response starts afresh.
enum vrx_stream_action __interim_done(struct http_connection *conn, struct http_session_private *s,
                                      struct http_half_private *h)
{
    uint64_t consumed = h->cursor;
    bool drop = h->action == ACTION_DROP_DATA;
    s->head.resp = nullptr;
    http_half_free(h);
    __set_count(conn->stream, drop ? VRX_ACTION_OPT_DROP_BYTES : VRX_ACTION_OPT_FORWARD_BYTES, consumed);
    return drop ? ACTION_DROP_DATA : ACTION_FORWARD_DATA;
}

// A client that sent Expect: 100-continue waits for a 100 before sending
// its body. When a plugin has taken the request over (a built request or
// answer installed in place of the received one), the request does not
// reach the server as it came, so no server answers that 100: the client
// would wait out its own timer (curl: 1 s) before the body comes. The
// engine, which now needs the body itself, answers the 100. Only once the
// earlier responses of the connection have gone out (a 100 must not land
// inside one of them), and only before any of the body arrived.
void __continue_if_taken_over(struct http_connection *conn)
{
    struct http_session_private *s = conn->sessions.empty() ? nullptr : conn->sessions.front();
    if (s == nullptr || s->continue_sent || s->head.resp != nullptr) {
        return;
    }
    struct http_half_private *req = http_half_priv(s->head.req);
    if (!req->override_set || req->action_override != ACTION_DROP_DATA ||
        req->message_state != HTTP_MSG_IN_PROGRESS || req->body_state != HTTP_BODY_NONE ||
        !http_request_expects_continue(&req->head)) {
        return;
    }
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    if (vrx_stream_write(conn->stream, CONN_DIR_DOWNSTREAM, reinterpret_cast<const unsigned char *>(kContinue),
                         sizeof(kContinue) - 1) >= 0) {
        s->continue_sent = true;
    }
}

enum vrx_stream_action __after_parse(struct http_connection *conn, struct http_session_private *s,
                                     struct http_half_private *h, enum vrx_conn_dir dir, int result,
                                     const unsigned char *data, size_t len)
{
    bool response = dir == CONN_DIR_UPSTREAM;
    if (h->early_final) {
        __log("Response arrival when request is not completed, detached. ");
        return __detach(conn);
    }
    if (s->suspend_requested) {
        return __suspend(conn, s, dir);
    }
    if (s->killed) {
        vrx_stream_kill(conn->stream);
        http_session_finish(s);
        return ACTION_DROP_DATA;
    }
    if (h->passthrough) {
        return __detach(conn);
    }
    if (result < 0) {
        return __parse_error(conn, h, data, len);
    }
    if (response && h->interim && h->message_state == HTTP_MSG_COMPLETE) {
        return __interim_done(conn, s, h);
    }
    bool answered = false;
    if (!__write_built(conn, s, h, &answered)) {
        return __detach(conn);
    }
    enum vrx_stream_action action = __decide(conn, h, result);
    bool complete = h->message_state == HTTP_MSG_COMPLETE;
    if (response && complete) {
        bool upgraded = h->upgrade;
        http_session_finish(s);
        __release_client(conn);
        if (upgraded) {
            // The connection speaks another protocol from here on.
            vrx_stream_detach(conn->stream);
            return ACTION_FORWARD_DATA;
        }
    } else if (answered) {
        http_session_finish(s);
    }
    // The oldest request may now be one taken over that waits for its 100.
    __continue_if_taken_over(conn);
    return action;
}

} // namespace

enum vrx_stream_action http_connection_data(struct http_connection *conn, enum vrx_conn_dir dir,
                                            const unsigned char *data, size_t len)
{
    if (!conn->identified) {
        if (dir == CONN_DIR_UPSTREAM || len <= 3 || !__looks_like_http(data, len) ||
            vrx_stream_preempt(conn->stream) < 0) {
            return __detach(conn);
        }
        conn->identified = true;
    }
    struct http_session_private *s;
    if (dir == CONN_DIR_DOWNSTREAM) {
        bool hold = false;
        s = __request_session(conn, &hold);
        if (hold) {
            conn->client_held = true;
            return ACTION_DEFER_DATA;
        }
    } else {
        s = __response_session(conn);
    }
    if (s == nullptr) {
        return __detach(conn);
    }
    struct http_half_private *h = http_half_priv(dir == CONN_DIR_DOWNSTREAM ? s->head.req : s->head.resp);
    if (s->suspended) {
        if (!s->resumed) {
            return ACTION_DEFER_DATA;
        }
        __resume_pending(s, h);
        if (s->suspend_requested) {
            return __suspend(conn, s, dir);
        }
    }
    int result = http_half_parse(h, data, len);
    return __after_parse(conn, s, h, dir, result, data, len);
}
