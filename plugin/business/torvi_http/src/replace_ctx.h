// The per-transaction state of a replace action: both messages rebuilt with
// the rules of their zones applied.
#pragma once

#include <string>
#include <vector>

#include "rebuilt_message.h"
#include "replace_engine.h"

struct replace_ctx {
    struct rebuilt_transaction messages;
    // Views into the rules of the executed rule's parameter, which the
    // session holds a reference to for as long as this lives.
    std::vector<replace_engine_rule> rules;
    const struct vrx_http_session *session = nullptr; // during an event only
    bool replaced = false;                            // some rule changed some text
};

// Carries one event out: builds halves on header events, applies the uri and
// header zones while copying, holds bodies that body rules apply to and
// replaces in them at their end.
void replace_ctx_event(struct replace_ctx *ctx, struct vrx_http_session *session, int event,
                       const unsigned char *data, size_t len);
