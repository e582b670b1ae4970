// Parsing one HTTP/1 message into a half with http_parser, raising the
// session's events as the parts of the message complete. The parser pauses
// after each complete message, so one call never runs into the next message
// of a pipeline.
#include <stdlib.h>
#include <string.h>

#include "http_session.h"
#include "vexo_log.h"

namespace {

// Reserved when the first field arrives.
constexpr size_t kUsualFields = 16;

struct http_half_private *__half(http_parser *p)
{
    return static_cast<struct http_half_private *>(p->data);
}

bool __is_request(const struct http_half_private *h)
{
    return h->head.direction == VRX_HTTP_REQUEST;
}

int __on_message_begin(http_parser *p)
{
    struct http_half_private *h = __half(p);
    // Clears the per-message state so a later message parsed into the same half starts from empty
    // buffers.
    h->target.clear();
    h->name_buf.clear();
    h->value_buf.clear();
    h->name_in_progress = h->value_in_progress = false;
    h->body_state = HTTP_BODY_NONE;
    h->message_state = HTTP_MSG_IN_PROGRESS;
    // Data is held until the header callback decides what happens to it.
    h->action = ACTION_DEFER_DATA;
    return 0;
}

int __on_url(http_parser *p, const char *at, size_t len)
{
    // http_parser may deliver the target in several pieces across calls, so pieces are appended.
    __half(p)->target.append(at, len);
    return 0;
}

void __complete_pair(struct http_half_private *h)
{
    // Nothing pending makes this a no-op, so the headers-complete callback can call it without
    // checking.
    if (!h->name_in_progress && !h->value_in_progress) {
        return;
    }
    http_field f;
    // A name matching a standard field keeps only its id and is later printed with the canonical
    // spelling; other names keep their received text.
    f.id = http_std_field_lookup(h->name_buf.data(), h->name_buf.size());
    if (f.id == HTTP_UNKNOWN_FIELD) {
        f.name = std::move(h->name_buf);
    }
    f.value = std::move(h->value_buf);
    if (h->fields.empty()) {
        // Room for a usual header at once, rather than growing it field
        // by field.
        h->fields.reserve(kUsualFields);
    }
    h->fields.push_back(std::move(f));
    h->name_buf.clear();
    h->value_buf.clear();
    h->name_in_progress = h->value_in_progress = false;
}

int __on_header_field(http_parser *p, const char *at, size_t len)
{
    struct http_half_private *h = __half(p);
    // A name piece arriving after a value means a new field has started, so the previous pair is
    // closed first; pieces of one name split across packets are appended.
    if (h->value_in_progress) {
        __complete_pair(h);
    }
    h->name_buf.append(at, len);
    h->name_in_progress = true;
    return 0;
}

int __on_header_value(http_parser *p, const char *at, size_t len)
{
    struct http_half_private *h = __half(p);
    h->value_buf.append(at, len);
    h->value_in_progress = true;
    return 0;
}

const char *__read_std(const struct http_half_private *h, int id)
{
    // A standard id with null text passes through __stored_name unchanged and reads that field's
    // entry.
    struct http_field_name name = {id, nullptr};
    return h->head.ops->field_read(&h->head, &name);
}

// Keeps a copy in the half and points the public record at it (null when absent).
char *__keep(std::string &slot, const char *value)
{
    if (value == nullptr) {
        return nullptr;
    }
    // The copy lives in the half, so the public pointer stays valid until this slot is assigned
    // again.
    slot = value;
    return slot.data();
}

void __fill_request(struct http_half_private *h)
{
    struct vrx_http_half *pub = &h->head;
    pub->spec.req.method = (int)h->parser.method;
    pub->spec.req.host = __keep(h->host, __read_std(h, HTTP_HOST));
    pub->spec.req.uri = __keep(h->uri, h->target.c_str());
    std::string url = h->host;
    if (!h->target.empty() && h->target[0] != '/') {
        url += "/";
    }
    url += h->target;
    pub->spec.req.url = __keep(h->url, url.c_str());
    // Picks the coding a response to this request may be compressed with, via
    // http_accept_encoding_choose.
    h->accept_encoding = http_accept_encoding_choose(__read_std(h, HTTP_ACCEPT_ENCODING));
}

void __fill_response(struct http_half_private *h)
{
    struct vrx_http_half *pub = &h->head;
    pub->spec.resp.resp_code = (int)h->parser.status_code;
    pub->spec.resp.content_type = __keep(h->content_type, __read_std(h, HTTP_CONT_TYPE));
    pub->spec.resp.content_length = __keep(h->content_length, __read_std(h, HTTP_CONT_LENGTH));
    pub->spec.resp.content_encoding = __keep(h->content_encoding, __read_std(h, HTTP_CONT_ENCODING));
    h->body_encoding = http_content_encoding_str2int(pub->spec.resp.content_encoding);
}

bool __request_method_is(const struct http_half_private *resp, int method)
{
    // The response's method rule depends on the request the session holds, read through the
    // session's public record.
    const struct vrx_http_half *req = resp->session->head.req;
    return req != nullptr && req->spec.req.method == method;
}

// What the parser is told about the response body: 1 none (HEAD), 2 none
// and the connection changes protocol (a CONNECT tunnel is up).
int __response_body_rule(const struct http_half_private *h)
{
    int code = h->head.spec.resp.resp_code;
    // For example, CONNECT answered 200 returns 2, while CONNECT answered 407 falls through to 0
    // and its body is parsed.
    if (__request_method_is(h, VRX_HTTP_METHOD_CONNECT) && code >= 200 && code < 300) {
        return 2;
    }
    return __request_method_is(h, VRX_HTTP_METHOD_HEAD) ? 1 : 0;
}

int __on_headers_complete(http_parser *p)
{
    struct http_half_private *h = __half(p);
    struct http_session_private *s = h->session;
    // The last pair has no following name to close it.
    __complete_pair(h);
    h->head.major = p->http_major;
    h->head.minor = p->http_minor;
    // The session's version follows the latest message whose headers completed.
    s->head.major = p->http_major;
    s->head.minor = p->http_minor;
    enum vrx_http_event event = HTTP_EVENT_REQ_HDR;
    int body_rule = 0;
    if (__is_request(h)) {
        __fill_request(h);
    } else {
        __fill_response(h);
        int code = h->head.spec.resp.resp_code;
        // 101 is not treated as interim, since it is the final answer before the protocol changes.
        if (code >= 100 && code < 200 && code != 101) {
            // An interim answer (100 Continue, 103 Early Hints): relayed as
            // it is, the transaction waits for the final response. A 100
            // the engine already gave the client itself is not given twice.
            h->interim = true;
            // Returns before any event is raised, with body rule 0.
            h->action = code == 100 && s->continue_sent ? ACTION_DROP_DATA : ACTION_FORWARD_DATA;
            return 0;
        }
        // A final response arriving before the request is complete is flagged and paused without
        // raising its header event.
        if (s->head.req == nullptr || http_half_priv(s->head.req)->message_state != HTTP_MSG_COMPLETE) {
            h->early_final = true;
            http_parser_pause(p, 1);
            return 0;
        }
        event = HTTP_EVENT_RESP_HDR;
        body_rule = __response_body_rule(h);
    }
    // Plugins may set an override or ask for a suspend during this call, and the checks below read
    // what they chose.
    http_session_raise(h, event, nullptr, 0);
    // An override wins over a suspend, and a suspend wins over the default forward.
    if (h->override_set) {
        h->action = h->action_override;
    } else if (s->suspend_requested) {
        s->pending_event = event;
        // Pausing makes http_half_parse return 1 with the cursor at this point; pending_event
        // records which event to resume with.
        http_parser_pause(p, 1);
    } else {
        h->action = ACTION_FORWARD_DATA;
    }
    return body_rule;
}

uint64_t __announced_length(const struct http_half_private *h)
{
    const char *cl = __read_std(h, HTTP_CONT_LENGTH);
    // Absent or non-numeric lengths give 0, as do chunked messages, which carry no Content-Length.
    return cl != nullptr ? strtoull(cl, nullptr, 10) : 0;
}

// One decoded piece for the plugins, until the body reaches the bound on
// decoded bytes; past it the decoder is told to stop (the wire bytes go on
// unchanged whatever the plugins see).
int __decoded_piece(struct vrx_http_half *half, int event, const unsigned char *data, size_t len, void *)
{
    struct http_half_private *h = http_half_priv(half);
    // A limit of 0 means no bound.
    uint64_t limit = http_decoded_body_limit();
    if (limit != 0 && h->decoded_bytes + len > limit) {
        // For example, with limit 100, 90 bytes already decoded and a piece of 30, room is 10:
        // only 10 bytes are raised, the count reaches 100, and 1 is returned; later pieces have
        // room 0 and raise nothing.
        size_t room = (size_t)(limit - h->decoded_bytes);
        if (room > 0) {
            h->decoded_bytes += room;
            http_session_raise(h, (enum vrx_http_event)event, data, room);
        }
        h->decode_limited = true;
        return 1;
    }
    h->decoded_bytes += len;
    http_session_raise(h, (enum vrx_http_event)event, data, len);
    return 0;
}

void __body_failed(struct http_half_private *h, const char *what, int ret)
{
    struct http_session_private *s = h->session;
    const struct vrx_http_half *req = s->head.req;
    // Logs the stream, the request URL or "-" when there is none, the failed step and its code.
    Vexo_runtime_log(http_logger(), VEXO_LOG_FATAL, "http", "%s %s %s, ret = %d. ", s->stream_info.c_str(),
                     req != nullptr && req->spec.req.url != nullptr ? req->spec.req.url : "-", what, ret);
    // The half is marked passthrough before the caller returns -1 to stop the parser.
    h->passthrough = true;
}

int __on_body(http_parser *p, const char *at, size_t len)
{
    struct http_half_private *h = __half(p);
    bool request = __is_request(h);
    // The first body callback creates the decoder and raises BODY_BEGIN once, with null data and
    // the announced length as its size.
    if (h->body_state == HTTP_BODY_NONE) {
        // Request bodies reach the plugins as received; responses decoded.
        if (!request && h->body_encoding != HTTP_ENCODING_NONE) {
            h->decoder = hf_content_uncompress_create((uint16_t)h->body_encoding, __decoded_piece, nullptr);
            if (h->decoder == nullptr) {
                __body_failed(h, "Failed at uncompress HTTP body", -12);
                return -1;
            }
        }
        http_session_raise(h, request ? HTTP_EVENT_REQ_BODY_BEGIN : HTTP_EVENT_RESP_BODY_BEGIN, nullptr,
                           (size_t)__announced_length(h));
        h->body_state = HTTP_BODY_BEGUN;
    }
    // After begin, an empty piece raises nothing.
    if (len == 0) {
        return 0;
    }
    auto *bytes = reinterpret_cast<const unsigned char *>(at);
    enum vrx_http_event event = request ? HTTP_EVENT_REQ_BODY_CONT : HTTP_EVENT_RESP_BODY_CONT;
    if (h->decoder != nullptr) {
        // The decoder hands each decoded piece to __decoded_piece, which raises the event and
        // applies the bound.
        int ret = hf_content_uncompress_write(h->decoder, &h->head, event, bytes, len);
        if (ret < 0) {
            __body_failed(h, "Failed at uncompress HTTP body", ret);
            return -1;
        }
        return 0;
    }
    http_session_raise(h, event, bytes, len);
    return 0;
}

int __on_message_complete(http_parser *p)
{
    struct http_half_private *h = __half(p);
    bool request = __is_request(h);
    // Interim and early final responses raise no end events.
    if (!h->interim && !h->early_final) {
        if (h->body_state == HTTP_BODY_BEGUN) {
            http_session_raise(h, request ? HTTP_EVENT_REQ_BODY_END : HTTP_EVENT_RESP_BODY_END, nullptr, 0);
        }
        http_session_raise(h, request ? HTTP_EVENT_REQ_END : HTTP_EVENT_RESP_END, nullptr, 0);
    }
    // Set even for interim responses; the pause makes one execute call stop at the message
    // boundary.
    h->body_state = HTTP_BODY_ENDED;
    h->message_state = HTTP_MSG_COMPLETE;
    http_parser_pause(p, 1);
    return 0;
}

const http_parser_settings g_settings = {
    .on_message_begin = __on_message_begin,
    .on_url = __on_url,
    .on_status = nullptr,
    .on_header_field = __on_header_field,
    .on_header_value = __on_header_value,
    .on_headers_complete = __on_headers_complete,
    .on_body = __on_body,
    .on_message_complete = __on_message_complete,
    .on_chunk_header = nullptr,
    .on_chunk_complete = nullptr,
};

} // namespace

int http_half_parse(struct http_half_private *h, const unsigned char *data, size_t len)
{
    // cursor counts bytes of the caller's buffer already consumed; a buffer shorter than that
    // starts again at 0, e.g. cursor 300 with a new buffer of 120 parses from byte 0.
    if (h->cursor > len) {
        h->cursor = 0;
    }
    http_parser *p = &h->parser;
    // A paused parser consumes nothing, so it is resumed before each execute call.
    if (HTTP_PARSER_ERRNO(p) == HPE_PAUSED) {
        http_parser_pause(p, 0);
    }
    size_t n = http_parser_execute(p, &g_settings, reinterpret_cast<const char *>(data) + h->cursor, len - h->cursor);
    h->cursor += n;
    // Once set, the upgrade flag stays set on the half.
    if (p->upgrade) {
        h->upgrade = true;
    }
    enum http_errno err = HTTP_PARSER_ERRNO(p);
    if (err == HPE_PAUSED) {
        // 1 covers every pause: a complete message, a plugin's suspend, or an early final
        // response.
        return 1;
    }
    if (err != HPE_OK) {
        // The parser's error code is kept on the half for the caller.
        h->parse_errno = (int)err;
        return -1;
    }
    // An upgrade stops the parser at the end of the message without pausing.
    return h->message_state == HTTP_MSG_COMPLETE ? 1 : 0;
}
