// Writing a half built by a plugin onto the stream in place of the received
// message: start line, fields in stored order with their standard spellings,
// the engine's mark, then the body (or the first part of a streamed one).
#include <inttypes.h>
#include <stdio.h>

#include <event2/buffer.h>

#include "http_session.h"
#include "vrx_proxy.h"

namespace {

void __set_field(struct http_half_private *h, int id, const char *value)
{
    struct http_field_name name = {id, nullptr};
    // Always writes null first and the value only when one is given, so a null value leaves only
    // the first write, as for Transfer-Encoding below.
    h->head.ops->field_write(&h->head, &name, nullptr);
    if (value != nullptr) {
        h->head.ops->field_write(&h->head, &name, value);
    }
}

// The fields that describe the body as it will be sent.
int __settle_body_fields(struct http_half_private *h)
{
    // The final flush (last argument 1) runs before the body length is measured, so Content-Length
    // counts compressed bytes.
    if (h->encoder != nullptr && h->body != nullptr &&
        hf_content_compress_write(h->encoder, nullptr, 0, h->body, 1) != 0) {
        return -1;
    }
    if (h->body_encoding != HTTP_ENCODING_NONE) {
        __set_field(h, HTTP_CONT_ENCODING, http_content_encoding_int2str(h->body_encoding));
    }
    // Only a whole body gets a fixed length; e.g. 1234 buffered bytes give "Content-Length: 1234"
    // and no Transfer-Encoding, while a streamed body keeps the plugins' fields.
    if (h->body != nullptr && !h->streaming) {
        // 32 bytes hold any size_t in decimal.
        char length[32];
        snprintf(length, sizeof(length), "%zu", evbuffer_get_length(h->body));
        __set_field(h, HTTP_CONT_LENGTH, length);
        __set_field(h, HTTP_TRANSFER_ENCODING, nullptr);
    }
    return 0;
}

int __serialise(struct http_half_private *h, struct evbuffer *out)
{
    const struct vrx_http_half *pub = &h->head;
    int ret;
    if (pub->direction == VRX_HTTP_REQUEST) {
        const char *method = http_std_method_to_string(pub->spec.req.method);
        // A missing method or URL is printed as an empty string.
        ret = evbuffer_add_printf(out, "%s %s HTTP/%d.%d\r\n", method != nullptr ? method : "",
                                  pub->spec.req.url != nullptr ? pub->spec.req.url : "", pub->major, pub->minor);
    } else {
        const char *reason = http_std_status_to_string(pub->spec.resp.resp_code);
        ret = evbuffer_add_printf(out, "HTTP/%d.%d %d %s\r\n", pub->major, pub->minor, pub->spec.resp.resp_code,
                                  reason != nullptr ? reason : "");
    }
    // Each step runs only while every earlier one succeeded.
    for (const http_field &f : h->fields) {
        // Standard fields print their canonical spelling; unknown ones their stored text.
        struct http_field_name name = {f.id, f.name.c_str()};
        if (ret >= 0) {
            ret = evbuffer_add_printf(out, "%s: %s\r\n", http_field_name_to_string(&name), f.value.c_str());
        }
    }
    if (ret >= 0) {
        // The mark is the last field and its extra CRLF ends the header block.
        ret = evbuffer_add_printf(out, "X-VK-Construct-By: vrx/%s\r\n\r\n", vrx_version());
    }
    if (ret >= 0 && h->body != nullptr) {
        // evbuffer_add_buffer moves the body bytes, leaving the half's body buffer empty.
        ret = evbuffer_add_buffer(out, h->body);
    }
    return ret < 0 ? -1 : 0;
}

int __write(struct http_half_private *h, struct vrx_stream *stream, enum vrx_conn_dir dir, struct evbuffer *out)
{
    size_t len = evbuffer_get_length(out);
    // Pullup makes the whole output contiguous so it can go out as one byte range.
    const unsigned char *bytes = evbuffer_pullup(out, -1);
    if (len > 0 && bytes == nullptr) {
        return -1;
    }
    // The context is kept in the half, where __body_data and __body_end use it for the remaining
    // body.
    if (h->streaming && h->message_state != HTTP_MSG_COMPLETE) {
        // The rest of the body follows through this context as it comes.
        h->frag = vrx_stream_write_frag_start(stream, dir);
        if (h->frag == nullptr) {
            return -1;
        }
        return vrx_stream_write_frag(h->frag, bytes, len);
    }
    return vrx_stream_write(stream, dir, bytes, len);
}

} // namespace

int http_half_write_out(struct http_half_private *h, struct vrx_stream *stream, enum vrx_conn_dir dir)
{
    // Writes at most once; later calls return 0.
    if (h->written) {
        return 0;
    }
    // A streamed half is ready once body_begin has created its buffer; any other waits for the
    // complete message.
    bool ready = h->streaming ? h->body != nullptr : h->message_state == HTTP_MSG_COMPLETE;
    if (!ready) {
        return 0;
    }
    // Marked before the attempt, so a failed write is not retried.
    h->written = true;
    struct evbuffer *out = evbuffer_new();
    if (out == nullptr) {
        return -1;
    }
    int ret = __settle_body_fields(h);
    if (ret == 0) {
        ret = __serialise(h, out);
    }
    if (ret == 0) {
        ret = __write(h, stream, dir, out);
    }
    evbuffer_free(out);
    // Positive results from the stream write are reported as 0.
    return ret < 0 ? ret : 0;
}
