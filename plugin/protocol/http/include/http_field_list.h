// The field list of a message half, shared by the protocol plugins (business
// plugins never include it: they reach fields through the half operations of
// vrx_http.h). A protocol keeps its fields in a std::vector of its own record,
// which has at least `int id` (a standard field id, or HTTP_UNKNOWN_FIELD),
// `std::string name` (the text that names an unknown field) and
// `std::string value`. How a caller's http_field_name becomes a stored name
// is the protocol's own rule (HTTP/2 lower-cases names and knows
// ":authority"); reading, writing, deleting and walking the list are the same
// for both and live here.
#pragma once

#include <stdint.h>
#include <strings.h>

#include <string>
#include <utility>
#include <vector>

#include "vrx_http.h"

namespace http_field_list {

// Two stored names are one field: the same standard id, or both unknown and
// spelled alike but for case.
template <class Field> bool same_name(const Field &a, const Field &b)
{
    return a.id == b.id && (a.id != HTTP_UNKNOWN_FIELD || strcasecmp(a.name.c_str(), b.name.c_str()) == 0);
}

// The value of the first field named like `want`, or null.
template <class Field> const char *read(const std::vector<Field> &fields, const Field &want)
{
    for (const Field &f : fields) {
        if (same_name(f, want)) {
            return f.value.c_str();
        }
    }
    return nullptr;
}

// A value appends one more field of that name; a null value deletes every
// field of that name (-2 when there was none).
template <class Field> int write(std::vector<Field> &fields, Field named, const char *value)
{
    if (value != nullptr) {
        named.value = value;
        fields.push_back(std::move(named));
        return 0;
    }
    size_t before = fields.size();
    std::erase_if(fields, [&](const Field &g) { return same_name(g, named); });
    return fields.size() < before ? 0 : -2;
}

// The next field of a walk that *iter keeps (null at the start), or null at
// the end.
template <class Field> const Field *next(const std::vector<Field> &fields, void **iter)
{
    auto at = (size_t)(uintptr_t)*iter;
    if (at >= fields.size()) {
        return nullptr;
    }
    *iter = (void *)(uintptr_t)(at + 1);
    return &fields[at];
}

} // namespace http_field_list
