// Field names: the standard ids with their canonical spellings, and the
// helpers that copy and compare names.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string_view>

#include "vrx_http.h"

namespace {

// Indexed by standard field id; slot 0 holds no name, and every reader here either starts at id 1
// or checks that the id is above 0 before indexing.
const char *const g_field_names[HTTP_STD_FIELD_MAX] = {
    nullptr,
    "Host",
    "Referer",
    "User-Agent",
    "Cookie",
    "Set-Cookie",
    "Proxy-Authorization",
    "Authorization",
    "Location",
    "Server",
    "Etag",
    "Date",
    "Trailer",
    "Transfer-Encoding",
    "Via",
    "Pragma",
    "Connection",
    "Content-Encoding",
    "Content-Language",
    "Content-Location",
    "Content-Range",
    "Content-Length",
    "Content-Type",
    "Content-Disposition",
    "Expires",
    "Accept-Encoding",
    "Cache-Control",
    "If-Match",
    "If-None-Match",
    "If-Modified-Since",
    "If-Unmodified-Since",
    "Last-Modified",
};

// True only for ids that index a name in the table; 0 and anything at or above HTTP_STD_FIELD_MAX
// fall back to the caller's own text.
bool __is_std_id(int id)
{
    return id > 0 && id < HTTP_STD_FIELD_MAX;
}

// Lowers ASCII capitals only and passes every other byte through, so 'E' becomes 'e' while '-' and
// digits stay as they are.
unsigned char __lower(char c)
{
    return c >= 'A' && c <= 'Z' ? (unsigned char)(c - 'A' + 'a') : (unsigned char)c;
}

// The lengths and the last letters of the canonical spellings: every
// received field name is looked up (about twenty a transaction), and most
// are told apart by length and last letter alone (the Content-* names share
// their first letters and several lengths), without a case-blind compare.
struct std_lengths {
    // strlen of each canonical name, so a lookup can reject an id without touching its text.
    size_t len[HTTP_STD_FIELD_MAX] = {};
    // Final letter of each canonical name, already lowered, to compare against the lowered last
    // byte of the received name.
    unsigned char last[HTTP_STD_FIELD_MAX] = {};
    // Fills both arrays from the table once, when the module's statics are initialised; slot 0
    // stays zero.
    std_lengths()
    {
        for (int id = 1; id < HTTP_STD_FIELD_MAX; id++) {
            len[id] = strlen(g_field_names[id]);
            last[id] = __lower(g_field_names[id][len[id] - 1]);
        }
    }
};
const std_lengths g_field_lengths;

} // namespace

extern "C" int http_std_field_lookup(const char *name, size_t len)
{
    // An empty name would make name[len - 1] read before the buffer, so it is answered before that
    // read.
    if (len == 0) {
        return HTTP_UNKNOWN_FIELD;
    }
    // For example, "content-length" has length 14 and last letter 'h'; only Content-Length has
    // both, so strncasecmp runs once.
    unsigned char last = __lower(name[len - 1]);
    for (int id = 1; id < HTTP_STD_FIELD_MAX; id++) {
        // With the lengths already equal, strncasecmp over len bytes compares the whole name, so
        // name need not end in a NUL.
        if (g_field_lengths.len[id] == len && g_field_lengths.last[id] == last &&
            strncasecmp(g_field_names[id], name, len) == 0) {
            return id;
        }
    }
    return HTTP_UNKNOWN_FIELD;
}

extern "C" const char *http_field_name_to_string(const struct http_field_name *name)
{
    if (name == nullptr) {
        return nullptr;
    }
    // Ids outside the table return the caller's stored text, which may itself be null.
    return __is_std_id(name->field_id) ? g_field_names[name->field_id] : name->field_name;
}

// name must not be null. The copy owns text only for an unknown id: for standard ids calloc leaves
// field_name null, and the name comes from the table.
extern "C" struct http_field_name *http_field_name_duplicate(const struct http_field_name *name)
{
    auto *copy = static_cast<struct http_field_name *>(calloc(1, sizeof(struct http_field_name)));
    if (copy == nullptr) {
        return nullptr;
    }
    copy->field_id = name->field_id;
    // An unknown id with null text gives a copy with null text too.
    if (name->field_id == HTTP_UNKNOWN_FIELD && name->field_name != nullptr) {
        copy->field_name = strdup(name->field_name);
        if (copy->field_name == nullptr) {
            free(copy);
            return nullptr;
        }
    }
    return copy;
}

// Frees the text only for unknown ids, matching http_field_name_duplicate, which allocates text
// only then.
extern "C" void http_field_name_destory(struct http_field_name *name)
{
    if (name == nullptr) {
        return;
    }
    if (name->field_id == HTTP_UNKNOWN_FIELD) {
        free(const_cast<char *>(name->field_name));
    }
    free(name);
}

// Orders by id first; two equal standard ids are equal whatever their text, and unknown names
// compare case-blind, with null text sorting first.
extern "C" int http_field_name_compare(const struct http_field_name *a, const struct http_field_name *b)
{
    if (a->field_id != b->field_id) {
        return a->field_id - b->field_id;
    }
    if (a->field_id != HTTP_UNKNOWN_FIELD) {
        return 0;
    }
    if (a->field_name == nullptr || b->field_name == nullptr) {
        // With a null and b "X" this gives 0 - 1 = -1, so null sorts first; with both null it
        // gives 0.
        return (a->field_name != nullptr) - (b->field_name != nullptr);
    }
    return strcasecmp(a->field_name, b->field_name);
}

extern "C" int http_request_expects_continue(const struct vrx_http_half *req)
{
    // HTTP/1.0 and earlier never expect a continue, so their Expect field is not read at all.
    if (req == nullptr || req->major < 1 || (req->major == 1 && req->minor < 1)) {
        return 0;
    }
    // Passed as text; the half's field_read resolves it against the standard names before
    // searching (see __stored_name).
    struct http_field_name name = {HTTP_UNKNOWN_FIELD, "Expect"};
    const char *value = req->ops->field_read(req, &name);
    if (value == nullptr) {
        return 0;
    }
    // For example, " 100-Continue\t" trims to "100-Continue", which is 12 bytes and matches
    // case-blind, giving 1.
    std::string_view v(value);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) {
        v.remove_prefix(1);
    }
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) {
        v.remove_suffix(1);
    }
    return v.size() == 12 && strncasecmp(v.data(), "100-continue", 12) == 0 ? 1 : 0;
}
