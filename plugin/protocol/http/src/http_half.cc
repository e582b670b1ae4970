// HTTP/1 halves: creation, the field list and the half operations business
// plugins call.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <event2/buffer.h>

#include "http_field_list.h"
#include "http_session.h"

namespace {

// A name as stored: a text that spells a standard field counts as that field.
http_field __stored_name(const struct http_field_name *name)
{
    http_field f;
    f.id = name->field_id;
    // For example, {HTTP_UNKNOWN_FIELD, "content-type"} is stored as the Content-Type id without
    // text, so it reaches the same entry as the parsed header; unmatched text keeps its text.
    if (f.id == HTTP_UNKNOWN_FIELD && name->field_name != nullptr) {
        f.id = http_std_field_lookup(name->field_name, strlen(name->field_name));
        if (f.id == HTTP_UNKNOWN_FIELD) {
            f.name = name->field_name;
        }
    }
    return f;
}

const char *__field_read(const struct vrx_http_half *half, const struct http_field_name *name)
{
    if (half == nullptr || name == nullptr) {
        return nullptr;
    }
    // Null half or name reads as absent.
    return http_field_list::read(http_half_priv(half)->fields, __stored_name(name));
}

int __field_write(struct vrx_http_half *half, const struct http_field_name *name, const char *value)
{
    if (half == nullptr || name == nullptr) {
        return -22;
    }
    return http_field_list::write(http_half_priv(half)->fields, __stored_name(name), value);
}

struct vrx_http_half *__allow_write(const struct vrx_http_half *half)
{
    // Hands back the same half as writable; nothing is copied.
    return const_cast<struct vrx_http_half *>(half);
}

const char *__field_iterate(const struct vrx_http_half *half, void **iter, struct http_field_name *name)
{
    if (half == nullptr || iter == nullptr) {
        return nullptr;
    }
    const http_field *f = http_field_list::next(http_half_priv(half)->fields, iter);
    if (f == nullptr) {
        return nullptr;
    }
    // field_id is set before the lookup on the next line, so http_field_name_to_string sees the
    // new id and returns the canonical spelling for standard fields.
    if (name != nullptr) {
        name->field_id = f->id;
        // For unknown ids the pointer is into the stored field's own string and stays usable only
        // while that field is unchanged in the list.
        name->field_name = f->id == HTTP_UNKNOWN_FIELD ? f->name.c_str() : http_field_name_to_string(name);
    }
    return f->value.c_str();
}

bool __ensure_body(struct http_half_private *h)
{
    // The body buffer is created on first use, so a half with no body keeps it null.
    if (h->body == nullptr) {
        h->body = evbuffer_new();
    }
    return h->body != nullptr;
}

// Body bytes into the body buffer, through the half's compressor if any.
int __body_add(struct http_half_private *h, const unsigned char *data, size_t len)
{
    if (!__ensure_body(h)) {
        return -1;
    }
    if (h->encoder != nullptr) {
        // The final argument 0 leaves the compressor open; __settle_body_fields flushes it with 1
        // just before writing out.
        return hf_content_compress_write(h->encoder, data, len, h->body, 0);
    }
    return evbuffer_add(h->body, data, len) == 0 ? 0 : -1;
}

int __append_body(struct vrx_http_half *half, const unsigned char *data, size_t len, int)
{
    struct http_half_private *h = http_half_priv(half);
    // Null data with zero length marks the message complete and adds nothing; zero length with
    // data is a no-op.
    if (data == nullptr && len == 0) {
        h->message_state = HTTP_MSG_COMPLETE;
        return 0;
    }
    return len > 0 ? __body_add(h, data, len) : 0;
}

int __body_begin(struct vrx_http_half *half, int streaming)
{
    struct http_half_private *h = http_half_priv(half);
    // Any earlier body is discarded, so each begin restarts the body from empty.
    if (h->body != nullptr) {
        evbuffer_free(h->body);
        h->body = nullptr;
    }
    if (!__ensure_body(h)) {
        return -1;
    }
    if (streaming) {
        // Pieces go out as they come: nothing to compress them as a whole.
        if (h->encoder != nullptr) {
            hf_content_compress_destroy(h->encoder);
            h->encoder = nullptr;
        }
        h->body_encoding = HTTP_ENCODING_NONE;
        h->streaming = true;
        // Takes at most one session reference per half, marked by holds_ref; __body_end releases
        // it.
        if (!h->holds_ref && h->session != nullptr) {
            h->holds_ref = true;
            h->session->refs++;
        }
    }
    return 0;
}

int __body_data(struct vrx_http_half *half, const unsigned char *data, size_t len)
{
    struct http_half_private *h = http_half_priv(half);
    // Once the message is complete, further data is refused.
    if (h->message_state == HTTP_MSG_COMPLETE) {
        return -22;
    }
    // A write context exists only after write-out started a streamed half, and bytes then go
    // straight to the stream.
    if (h->frag != nullptr) {
        // Once the stream is gone the write context reports it and writes nothing.
        return vrx_stream_write_frag(h->frag, data, len);
    }
    // A half already written whole cannot take more body.
    if (h->written) {
        return -32;
    }
    return __body_add(h, data, len);
}

int __body_end(struct vrx_http_half *half)
{
    struct http_half_private *h = http_half_priv(half);
    // Marks completion even when no write context was opened, so a streamed half not yet written
    // out is sent as finished.
    h->message_state = HTTP_MSG_COMPLETE;
    if (h->frag != nullptr) {
        vrx_stream_write_frag_end(h->frag);
        h->frag = nullptr;
    }
    if (h->holds_ref) {
        h->holds_ref = false;
        http_session_unref(h->session);
    }
    return 0;
}

void __half_free_op(struct vrx_http_half *half)
{
    struct http_half_private *h = http_half_priv(half);
    // Installed halves are left alone; any other half is released with http_half_free.
    if (h != nullptr && !h->installed) {
        http_half_free(h);
    }
}

// One Accept-Encoding element: its coding and whether "q=0" refuses it.
struct AcceptedCoding {
    std::string coding;
    bool refused = false;
};

// Splits on commas without trimming, keeping the text before ';' as the coding; for example
// "gzip;q=0,br" gives gzip refused and br accepted, and "gzip," gives "gzip" and then an empty
// element.
std::vector<AcceptedCoding> __accept_encoding_split(const char *value)
{
    std::vector<AcceptedCoding> out;
    std::string text(value);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string element = text.substr(start, end - start);
        AcceptedCoding c;
        size_t semi = element.find(';');
        c.coding = element.substr(0, semi);
        if (semi != std::string::npos) {
            const char *q = strcasestr(element.c_str() + semi, "q=");
            // "q=0", "q=0.0" and an unparseable q all give 0.0 from strtod, so each counts as a
            // refusal.
            c.refused = q != nullptr && strtod(q + 2, nullptr) == 0.0;
        }
        out.push_back(std::move(c));
        start = end + 1;
    }
    return out;
}

} // namespace

// For example, "deflate,gzip;q=0" finds gzip only refused, then finds deflate, and returns
// HTTP_ENCODING_DEFLATE.
int http_accept_encoding_choose(const char *value)
{
    if (value == nullptr) {
        return HTTP_ENCODING_NONE;
    }
    // The first coding of the fixed order that the client lists and does not
    // refuse: a client that says "gzip;q=0" cannot read gzip.
    static const int order[] = {HTTP_ENCODING_GZIP, HTTP_ENCODING_DEFLATE, HTTP_ENCODING_BZIP2, HTTP_ENCODING_BR};
    std::vector<AcceptedCoding> codings = __accept_encoding_split(value);
    for (int id : order) {
        for (const AcceptedCoding &c : codings) {
            if (!c.refused && http_content_encoding_str2int(c.coding.c_str()) == id) {
                return id;
            }
        }
    }
    return HTTP_ENCODING_NONE;
}

// One table shared by every half this module creates.
const struct vrx_http_half_ops g_http_half_ops = {
    .field_read = __field_read,
    .field_write = __field_write,
    .allow_write = __allow_write,
    .field_iterate = __field_iterate,
    .append_body = __append_body,
    .body_begin = __body_begin,
    .body_data = __body_data,
    .body_end = __body_end,
    .free = __half_free_op,
};

struct http_half_private *http_half_new(struct http_session_private *session, enum vrx_http_direction dir)
{
    // Returns null rather than throwing when allocation fails.
    auto *h = new (std::nothrow) http_half_private();
    if (h == nullptr) {
        return nullptr;
    }
    h->head.direction = dir;
    h->head.ops = &g_http_half_ops;
    // Version 1.0 until the parser reports the real one when the headers complete.
    h->head.major = 1;
    h->head.minor = 0;
    h->session = session;
    http_parser_init(&h->parser, dir == VRX_HTTP_REQUEST ? HTTP_REQUEST : HTTP_RESPONSE);
    // Back pointer through which every parser callback finds its half.
    h->parser.data = h;
    return h;
}

void http_half_free(struct http_half_private *h)
{
    if (h == nullptr) {
        return;
    }
    if (h->decoder != nullptr) {
        hf_content_uncompress_destroy(h->decoder);
    }
    if (h->encoder != nullptr) {
        hf_content_compress_destroy(h->encoder);
    }
    if (h->body != nullptr) {
        evbuffer_free(h->body);
    }
    if (h->frag != nullptr) {
        // An open write context is ended before the half goes away.
        vrx_stream_write_frag_end(h->frag);
    }
    delete h;
}
