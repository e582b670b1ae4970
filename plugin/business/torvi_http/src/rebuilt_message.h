// One message of a transaction rebuilt by a replace or insert action: the
// half built in place of the received one, and the body held until its end
// so that a whole-body edit can run over it. Bodies are held only up to a
// process-wide bound: a body announced larger is not rebuilt at all (the
// received message passes as it came), and one that grows past the bound
// while held is handed on unchanged from then on. Either way the client gets
// every byte; the event is counted and logged once per message.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "vrx_http.h"

enum rebuilt_message_state {
    REBUILT_NONE = 0, // no header event seen for this side yet
    REBUILT_BUILDING, // a built half is installed and takes the body
    REBUILT_PASSING,  // this message goes as received
};

struct rebuilt_message {
    enum rebuilt_message_state state = REBUILT_NONE;
    struct vrx_http_half *built = nullptr; // installed: the session owns it
    bool hold = false;                     // collect the body for an edit at its end
    bool over_bound = false;               // the body outgrew the bound and went on unchanged
    std::string body;                      // the held body
};

// Edits one field value while the received fields are copied; returns true
// and fills *out to change it.
typedef bool (*rebuilt_field_edit)(void *arg, const struct http_field_name *name, const char *value,
                                   std::string *out);

// Bytes of one body an action may hold (0: no bound). Process-wide.
void rebuilt_message_set_body_limit(uint64_t bytes);
uint64_t rebuilt_message_body_limit(void);
// Messages passed unchanged because their body was over the bound, since start.
uint64_t rebuilt_message_over_limit_count(void);
// Where the once-per-message notice about an over-bound body goes.
void rebuilt_message_set_log(void *log);

// The received half of this header event's side.
const struct vrx_http_half *rebuilt_message_received(const struct vrx_http_session *session, int event);

// Header event: builds the request (method, `target`) or response (received
// status), installs it, and copies every received field in order through
// `edit` (may be null). A message announcing a body over the bound is left
// as received instead (state PASSING). Returns the state.
enum rebuilt_message_state rebuilt_message_begin(struct rebuilt_message *m, struct vrx_http_session *session,
                                                 int event, const char *target, rebuilt_field_edit edit, void *arg);

// Body events of the side being rebuilt. body_begin starts a fresh body and
// sets whether it is held for an edit; body_data holds or hands on a piece.
void rebuilt_message_body_begin(struct rebuilt_message *m, bool hold);
void rebuilt_message_body_data(struct rebuilt_message *m, const unsigned char *data, size_t len);
// Body end: `edit` (may be null) gets the held body and returns true with a
// new one in *out; the result (or the body unchanged) goes to the built half.
typedef bool (*rebuilt_body_edit)(void *arg, const std::string &body, std::string *out);
void rebuilt_message_body_end(struct rebuilt_message *m, rebuilt_body_edit edit, void *arg);
// End event: the built message is complete and goes out.
void rebuilt_message_end(struct rebuilt_message *m);

// A value contains `needle`, in any case.
bool rebuilt_contains_nocase(const char *value, const char *needle);

// What an action changes while both messages of a transaction are rebuilt.
// Every hook may be null (nothing changed); `request` tells the side.
struct rebuilt_hooks {
    // Whether this message is rebuilt at all: one the action cannot change
    // goes as received, so its body is never held by anyone.
    bool (*wanted)(void *arg, bool request, const struct vrx_http_half *received);
    // The request target to send; true with *out to change it.
    bool (*target)(void *arg, const char *uri, std::string *out);
    // A field value while fields are copied.
    bool (*field)(void *arg, bool request, const struct http_field_name *name, const char *value, std::string *out);
    // Whether the body of this message is held for an edit at its end.
    bool (*hold)(void *arg, bool request, const struct rebuilt_message *m);
    // The whole held body at its end.
    bool (*body)(void *arg, bool request, const struct rebuilt_message *m, const std::string &body, std::string *out);
};

// The two messages a replace or insert action rebuilds.
struct rebuilt_transaction {
    struct rebuilt_message request;
    struct rebuilt_message response;
};

// Carries one event of the transaction out on the rebuilt messages.
void rebuilt_transaction_event(struct rebuilt_transaction *t, struct vrx_http_session *session, int event,
                               const unsigned char *data, size_t len, const struct rebuilt_hooks *hooks, void *arg);

// A header event (the two events that may start a rebuild).
bool rebuilt_is_header_event(int event);
