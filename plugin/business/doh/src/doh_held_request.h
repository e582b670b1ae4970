// A DoH POST held back from the server until its body is complete. The
// protocol plugins pass a request on as it arrives, so a query this plugin
// answers at the end of its body would already have reached the server (and
// with it the client's DNS question). Instead, the received request is
// replaced at its header by a built copy (same method, target and fields)
// that goes out only once it is complete: either the query is answered and
// the copy is never completed, or the body is handed to it unchanged and it
// goes to the server as the client sent it.
#pragma once

#include <stddef.h>

#include <string>

#include "vrx_http.h"

struct doh_held_request {
    struct vrx_http_half *built = nullptr; // installed: the session owns it
    bool released = false;                 // completed and on its way
};

// Header event of a POST: installs the built copy. False (nothing changed)
// when the session cannot be written or the copy not built.
bool doh_hold_begin(struct doh_held_request *h, struct vrx_http_session *session);

// Whether a request is held and not yet released.
bool doh_hold_active(const struct doh_held_request *h);

// Body bytes that go on to the server whatever happens (a body past the
// bound): appended to the copy as they are.
void doh_hold_pass(struct doh_held_request *h, const std::string &bytes);
void doh_hold_pass(struct doh_held_request *h, const unsigned char *data, size_t len);

// Not answered: the rest of the body goes to the copy, which is complete
// and goes to the server. Once only; later calls do nothing.
void doh_hold_release(struct doh_held_request *h, const std::string &rest);
