#include "doh_held_request.h"

namespace {

void __copy_fields(const struct vrx_http_half *from, struct vrx_http_half *to)
{
    void *iter = nullptr;
    struct http_field_name name = {0, nullptr};
    for (const char *value = from->ops->field_iterate(from, &iter, &name); value != nullptr;
         value = from->ops->field_iterate(from, &iter, &name)) {
        to->ops->field_write(to, &name, value);
    }
}

} // namespace

bool doh_hold_begin(struct doh_held_request *h, struct vrx_http_session *session)
{
    struct vrx_http_session *writable = session->ops->allow_write(session);
    const struct vrx_http_half *received = session->req;
    if (writable == nullptr || received == nullptr) {
        return false;
    }
    const char *target = received->spec.req.uri != nullptr ? received->spec.req.uri : "";
    struct vrx_http_half *built = writable->ops->request_create(writable, received->spec.req.method, target);
    if (built == nullptr) {
        return false;
    }
    __copy_fields(received, built);
    // An empty body from the start: a POST without one still goes with its
    // own length (0) rather than a framing (chunked) it no longer has.
    if (built->ops->body_begin(built, 0) < 0) {
        built->ops->free(built);
        return false;
    }
    writable->ops->request_set(writable, built);
    h->built = built;
    h->released = false;
    return true;
}

bool doh_hold_active(const struct doh_held_request *h)
{
    return h->built != nullptr && !h->released;
}

void doh_hold_pass(struct doh_held_request *h, const unsigned char *data, size_t len)
{
    if (doh_hold_active(h) && len > 0) {
        h->built->ops->append_body(h->built, data, len, 0);
    }
}

void doh_hold_pass(struct doh_held_request *h, const std::string &bytes)
{
    doh_hold_pass(h, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

void doh_hold_release(struct doh_held_request *h, const std::string &rest)
{
    if (!doh_hold_active(h)) {
        return;
    }
    doh_hold_pass(h, rest);
    h->built->ops->append_body(h->built, nullptr, 0, 0);
    h->released = true;
}
