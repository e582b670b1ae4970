/*
 * Implements test_half, a fake request or response whose fields are a vector of name/value pairs,
 * read by the cache code only through the kOps table. field_read returns the value of the first
 * field whose name compares equal to the wanted one, so with duplicate names the earlier field
 * wins. field_iterate walks the fields in order and keeps the next index in the caller's iterator
 * pointer, so a null iterator starts at the first field. Copying repoints the embedded record's
 * owner and URL at the copy.
 */
#include "test_halves.h"

#include <string.h>
#include <strings.h>

namespace {

const test_half *__owner(const struct vrx_http_half *half)
{
    return test_half::owner_of(half);
}

// The received name as the object model names it: a standard id, or id 0
// with the text.
struct http_field_name __name_of(const std::string &text)
{
    // For an unknown name the returned pointer refers into the stored string, so it stays valid
    // only while its test_half lives.
    int id = http_std_field_lookup(text.data(), text.size());
    return {id, id == HTTP_UNKNOWN_FIELD ? text.c_str() : nullptr};
}

const char *__field_read(const struct vrx_http_half *half, const struct http_field_name *want)
{
    for (const auto &[name, value] : __owner(half)->fields()) {
        struct http_field_name got = __name_of(name);
        if (http_field_name_compare(&got, want) == 0) {
            return value.c_str();
        }
    }
    return nullptr;
}

const char *__field_iterate(const struct vrx_http_half *half, void **iter, struct http_field_name *name)
{
    const auto &fields = __owner(half)->fields();
    // The iterator carries an index, not an address.
    auto next = (size_t)(uintptr_t)*iter;
    if (next >= fields.size()) {
        return nullptr;
    }
    *iter = (void *)(uintptr_t)(next + 1);
    *name = __name_of(fields[next].first);
    return fields[next].second.c_str();
}

const struct vrx_http_half_ops kOps = {
    .field_read = __field_read,
    .field_iterate = __field_iterate,
};

} // namespace

test_half test_half::request(int method, const std::string &url, const fields_t &fields)
{
    test_half t;
    t.rec_.head.direction = VRX_HTTP_REQUEST;
    t.rec_.head.ops = &kOps;
    t.rec_.head.spec.req.method = method;
    t.fields_ = fields;
    t.url_ = url;
    t.rec_.head.spec.req.url = t.url_.empty() ? nullptr : t.url_.data();
    return t;
}

test_half test_half::response(int status, const fields_t &fields)
{
    test_half t;
    t.rec_.head.direction = VRX_HTTP_RESPONSE;
    t.rec_.head.ops = &kOps;
    t.rec_.head.spec.resp.resp_code = status;
    t.fields_ = fields;
    return t;
}

// Copying passes this as the record's owner and repoints the URL at the copy's own string. A plain
// member-wise copy would leave both pointing into the source object.
test_half::test_half(const test_half &other) : rec_{other.rec_.head, this}, fields_(other.fields_), url_(other.url_)
{
    if (rec_.head.direction == VRX_HTTP_REQUEST) {
        rec_.head.spec.req.url = url_.empty() ? nullptr : url_.data();
    }
}
