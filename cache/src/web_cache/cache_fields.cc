// Field reads for the cache rules.
#include "cache_fields.h"

#include <strings.h>

const char *cache_field_read(const struct vrx_http_half *half, int field_id)
{
    // The name carries a standard id and no text, so the half's field_read is asked to find the
    // field by id alone.
    struct http_field_name name = {field_id, nullptr};
    return half->ops->field_read(half, &name);
}

const char *cache_field_read_named(const struct vrx_http_half *half, const char *text)
{
    struct http_field_name name = {HTTP_UNKNOWN_FIELD, text};
    return half->ops->field_read(half, &name);
}

namespace {

bool __same_field(const struct http_field_name &a, const struct http_field_name &b)
{
    if (a.field_id != b.field_id) {
        return false;
    }
    // Equal ids decide for a standard field, but two unknown-id names match only when both carry
    // text that is equal in any case, so an unknown name with null text matches nothing.
    return a.field_id != HTTP_UNKNOWN_FIELD ||
           (a.field_name != nullptr && b.field_name != nullptr && strcasecmp(a.field_name, b.field_name) == 0);
}

} // namespace

std::string cache_field_join(const struct vrx_http_half *half, const struct http_field_name &name, bool *present)
{
    std::string joined;
    bool found = false;
    // An opaque cursor that field_iterate keeps moving; the loop ends at its first null value.
    void *iter = nullptr;
    struct http_field_name got = {};
    while (const char *value = half->ops->field_iterate(half, &iter, &got)) {
        if (!__same_field(got, name)) {
            continue;
        }
        // The separator goes only between values: "gzip" then "br" gives "gzip, br".
        if (found) {
            joined += ", ";
        }
        joined += value;
        found = true;
    }
    if (present != nullptr) {
        *present = found;
    }
    return joined;
}
