// The per-transaction state of an insert action: both messages rebuilt, the
// operator's script placed into an HTML body at its end.
#pragma once

#include <stddef.h>

#include <string>

#include "rebuilt_message.h"

struct insert_rule {
    std::string script;   // the script or style sheet text
    std::string type;     // "js" or "css"
    std::string position; // "after_page_load" or anything else
};

struct insert_ctx {
    struct rebuilt_transaction messages;
    struct insert_rule rule;
    bool inserted = false; // the script went into a page
};

// Carries one event out. Returns true on the body end that inserted the
// script (for the caller's statistics).
bool insert_ctx_event(struct insert_ctx *ctx, struct vrx_http_session *session, int event, const unsigned char *data,
                      size_t len);
