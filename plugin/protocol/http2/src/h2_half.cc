// HTTP/2 halves: creation, the header lists and the half operations business
// plugins call.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <event2/buffer.h>

#include "h2_private.h"
#include "http_field_list.h"

namespace {

// The wire name of a field: HTTP/2 names are lower case, and ":authority"
// stands for Host.
std::string __wire_name(int id, const char *text)
{
    // Host always goes out as ":authority", whatever text the caller gave with it.
    if (id == HTTP_HOST) {
        return ":authority";
    }
    // A standard id takes its registered spelling and only an unknown id uses the caller's text;
    // with neither, the name stays empty.
    std::string name;
    if (id != HTTP_UNKNOWN_FIELD) {
        struct http_field_name n = {id, nullptr};
        name = http_field_name_to_string(&n);
    } else if (text != nullptr) {
        name = text;
    }
    // Lower-cased in place, so a caller's "X-Trace" is stored and sent as "x-trace".
    for (char &c : name) {
        c = (char)tolower((unsigned char)c);
    }
    return name;
}

// A name as stored: a text that spells a standard field counts as that field.
h2_field __stored_name(const struct http_field_name *name)
{
    // Only an unknown id with a text is looked up again; a known id is kept as given.
    h2_field f;
    f.id = name->field_id;
    if (f.id == HTTP_UNKNOWN_FIELD && name->field_name != nullptr) {
        size_t len = strlen(name->field_name);
        // ":authority" in any case becomes HTTP_HOST, while a literal "host" keeps the unknown id,
        // so the two stay separate fields.
        if (len == 10 && strcasecmp(name->field_name, ":authority") == 0) {
            f.id = HTTP_HOST;
        } else if (strcasecmp(name->field_name, "host") != 0) {
            // For example "Content-Type" given as text gets the standard id here, and its wire
            // name then comes from that id, lower-cased.
            f.id = http_std_field_lookup(name->field_name, len);
        }
    }
    f.name = __wire_name(f.id, name->field_name);
    return f;
}

// Both the id form and the text form of a name are normalised first, so the Host id and the text
// ":authority" find the same field.
const char *__field_read(const struct vrx_http_half *half, const struct http_field_name *name)
{
    if (half == nullptr || name == nullptr) {
        return nullptr;
    }
    return http_field_list::read(h2_half_priv(half)->fields, __stored_name(name));
}

int __field_write(struct vrx_http_half *half, const struct http_field_name *name, const char *value)
{
    // A null half or name is refused before the field list is touched.
    if (half == nullptr || name == nullptr) {
        return -22;
    }
    return http_field_list::write(h2_half_priv(half)->fields, __stored_name(name), value);
}

struct vrx_http_half *__allow_write(const struct vrx_http_half *half)
{
    // Halves are always writable in place: the const is simply cast away.
    return const_cast<struct vrx_http_half *>(half);
}

// iter is an opaque cursor that http_field_list::next advances. The name and value pointers point
// into the stored field and hold only while that field is not changed or removed.
const char *__field_iterate(const struct vrx_http_half *half, void **iter, struct http_field_name *name)
{
    if (half == nullptr || iter == nullptr) {
        return nullptr;
    }
    const h2_field *f = http_field_list::next(h2_half_priv(half)->fields, iter);
    if (f == nullptr) {
        return nullptr;
    }
    if (name != nullptr) {
        name->field_id = f->id;
        name->field_name = f->name.c_str();
    }
    return f->value.c_str();
}

// The buffer is made on first need; false only when evbuffer_new fails.
bool __ensure_body(struct h2_half_private *h)
{
    if (h->body == nullptr) {
        h->body = evbuffer_new();
    }
    return h->body != nullptr;
}

// Body bytes into the body buffer, compressed when the half has a coding.
int __body_add(struct h2_half_private *h, const unsigned char *data, size_t len, int finish)
{
    if (!__ensure_body(h)) {
        return -1;
    }
    if (h->encoding != HTTP_ENCODING_NONE) {
        return deflate_write(&h->encoder, data, len, h->body, h->encoding, finish);
    }
    if (len == 0) {
        return 0;
    }
    return evbuffer_add(h->body, data, len) == 0 ? 0 : -1;
}

// Null data with zero length marks the end: the compressor is finished, the message is complete
// and the provider is woken. Non-null data of zero length does nothing, and the last argument is
// ignored.
int __append_body(struct vrx_http_half *half, const unsigned char *data, size_t len, int)
{
    struct h2_half_private *h = h2_half_priv(half);
    if (data == nullptr && len == 0) {
        int ret = h->encoding != HTTP_ENCODING_NONE ? __body_add(h, nullptr, 0, 1) : 0;
        h->message_state = H2_MSG_COMPLETE;
        h2_half_body_changed(h);
        return ret;
    }
    return len > 0 ? __body_add(h, data, len, 0) : 0;
}

int __body_begin(struct vrx_http_half *half, int streaming)
{
    // Any earlier body and coding state is dropped before a fresh empty buffer is made.
    struct h2_half_private *h = h2_half_priv(half);
    inflate_finished(&h->decoder);
    deflate_finished(&h->encoder);
    // A non-streaming body keeps the half's coding and is compressed as it is added.
    if (streaming) {
        // Pieces go out as they come: nothing compresses them as a whole.
        h->encoding = HTTP_ENCODING_NONE;
        h->message_state = H2_MSG_STREAMING;
    }
    if (h->body != nullptr) {
        evbuffer_free(h->body);
        h->body = nullptr;
    }
    return __ensure_body(h) ? 0 : -1;
}

int __body_data(struct vrx_http_half *half, const unsigned char *data, size_t len)
{
    struct h2_half_private *h = h2_half_priv(half);
    // Once the message is complete, no more data is taken.
    if (h->message_state == H2_MSG_COMPLETE) {
        return -22;
    }
    int ret = __body_add(h, data, len, 0);
    // The provider is woken even when the add failed.
    h2_half_body_changed(h);
    return ret;
}

int __body_end(struct vrx_http_half *half)
{
    struct h2_half_private *h = h2_half_priv(half);
    // Both states are set, so later __body_data calls are refused.
    int ret = h->encoding != HTTP_ENCODING_NONE ? __body_add(h, nullptr, 0, 1) : 0;
    h->body_state = H2_BODY_ENDED;
    h->message_state = H2_MSG_COMPLETE;
    h2_half_body_changed(h);
    return ret;
}

void __half_free_op(struct vrx_http_half *half)
{
    struct h2_half_private *h = h2_half_priv(half);
    // An installed half belongs to its session and is freed with it, so only a loose one goes
    // here.
    if (h != nullptr && !h->installed) {
        h2_half_free(h);
    }
}

// Takes the first match, ignoring case; a missing field and an empty one both give an empty
// string.
std::string __text_of(const std::vector<h2_field> &fields, const char *name)
{
    for (const h2_field &f : fields) {
        if (strcasecmp(f.name.c_str(), name) == 0) {
            return f.value;
        }
    }
    return std::string();
}

} // namespace

const struct vrx_http_half_ops g_h2_half_ops = {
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

struct h2_half_private *h2_half_new(struct h2_session_private *s, enum vrx_http_direction dir)
{
    auto *h = new (std::nothrow) h2_half_private();
    if (h == nullptr) {
        return nullptr;
    }
    // Every half made here reports version 2.0; its lists and body start empty.
    h->head.direction = dir;
    h->head.ops = &g_h2_half_ops;
    h->head.major = 2;
    h->head.minor = 0;
    h->session = s;
    return h;
}

void h2_half_free(struct h2_half_private *h)
{
    if (h == nullptr) {
        return;
    }
    // Coding state is released before the buffer and the record.
    inflate_finished(&h->decoder);
    deflate_finished(&h->encoder);
    if (h->body != nullptr) {
        evbuffer_free(h->body);
    }
    delete h;
}

void h2_half_add_received(struct h2_half_private *h, std::vector<h2_field> &list, const uint8_t *name,
                          size_t namelen, const uint8_t *value, size_t valuelen, uint8_t nv_flags)
{
    // Lists whose first entry is added here get room for 16 fields up front.
    if (list.empty()) {
        // One allocation for a usual header block instead of doubling steps.
        list.reserve(16);
    }
    h2_field f;
    f.name.assign((const char *)name, namelen);
    f.value.assign((const char *)value, valuelen);
    f.nv_flags = nv_flags;
    // Names are compared exactly here: ":authority" maps to HTTP_HOST, "host" keeps the default id
    // 0, and other names are looked up.
    if (f.name == ":authority") {
        f.id = HTTP_HOST;
    } else if (f.name != "host") {
        f.id = http_std_field_lookup(f.name.c_str(), namelen);
    }
    // Only the half's own field list sets the body coding; a promise or trailer list passed in
    // never changes it.
    if (f.id == HTTP_CONT_ENCODING && &list == &h->fields) {
        h->encoding = (uint16_t)http_content_encoding_str2int(f.value.c_str());
    }
    list.push_back(std::move(f));
}

void h2_half_fill_request(struct h2_half_private *h)
{
    std::string method = __text_of(h->fields, ":method");
    // VRX_HTTP_METHOD_MAX remains when no standard method text matches ":method".
    h->head.spec.req.method = VRX_HTTP_METHOD_MAX;
    for (int m = 0; m < VRX_HTTP_METHOD_MAX; m++) {
        const char *text = http_std_method_to_string(m);
        if (text != nullptr && method == text) {
            h->head.spec.req.method = m;
            break;
        }
    }
    h->host = __text_of(h->fields, ":authority");
    h->uri = __text_of(h->fields, ":path");
    // For example, ":authority" "example.com" with ":path" "/a?b" gives the url "example.com/a?b".
    h->url = h->host + h->uri;
    // The public pointers point into the half's own strings, so reassigning those strings moves
    // them.
    h->head.spec.req.host = h->host.data();
    h->head.spec.req.uri = h->uri.data();
    h->head.spec.req.url = h->url.data();
}

void h2_half_fill_response(struct h2_half_private *h)
{
    // atoi yields 0 when ":status" is missing or not a number.
    h->head.spec.resp.resp_code = atoi(__text_of(h->fields, ":status").c_str());
    h->content_type = __text_of(h->fields, "content-type");
    h->content_encoding = __text_of(h->fields, "content-encoding");
    h->content_length = __text_of(h->fields, "content-length");
    // An empty or missing field is published as null rather than as an empty text.
    h->head.spec.resp.content_type = h->content_type.empty() ? nullptr : h->content_type.data();
    h->head.spec.resp.content_encoding = h->content_encoding.empty() ? nullptr : h->content_encoding.data();
    h->head.spec.resp.content_length = h->content_length.empty() ? nullptr : h->content_length.data();
}

std::vector<nghttp2_nv> h2_fields_to_nv(const std::vector<h2_field> &fields, const std::string *path)
{
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (const h2_field &f : fields) {
        // When path is given, it takes the place of every ":path" value.
        const std::string &value = path != nullptr && f.name == ":path" ? *path : f.value;
        nghttp2_nv nv;
        // The entries borrow the fields' and path's memory, so the array holds only while those
        // stay alive and unchanged.
        nv.name = (uint8_t *)f.name.data();
        nv.namelen = f.name.size();
        nv.value = (uint8_t *)value.data();
        nv.valuelen = value.size();
        nv.flags = f.nv_flags;
        nva.push_back(nv);
    }
    return nva;
}

void h2_fields_set(std::vector<h2_field> &fields, int id, const char *name, const std::string &value, bool front)
{
    // Every field whose name matches, ignoring case, is removed, so exactly one remains, with
    // default flags.
    std::erase_if(fields, [&](const h2_field &f) { return strcasecmp(f.name.c_str(), name) == 0; });
    h2_field f;
    f.id = id;
    f.name = name;
    f.value = value;
    // front puts it at the head, where HTTP/2 needs pseudo-headers to come before regular fields.
    fields.insert(front ? fields.begin() : fields.end(), std::move(f));
}

size_t h2_half_body_length(const struct h2_half_private *h)
{
    // A half with no buffer yet counts as an empty body.
    return h->body != nullptr ? evbuffer_get_length(h->body) : 0;
}
