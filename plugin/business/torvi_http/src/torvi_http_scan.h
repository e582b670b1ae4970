// What the HTTP policy scans: the stream's attributes at session begin, then
// each event's host, url, header values and bodies.
#pragma once

#include <stddef.h>

#include "torvi_http_ctx.h"

struct vrx_stream;
struct vrx_http_session;

// The application id of HTTP in "ZTQ_OBJ_APP_ID".
#define TORVI_HTTP_APP_ID 106

// Scans the stream's attributes into result (room for TORVI_SCAN_HITS_MAX);
// returns the number of hits.
int torvi_scan_session_begin(torvi_http_ctx *ctx, struct vrx_stream *stream, Nork_rule_t *result);

// Scans what this event carries into result (room for TORVI_SCAN_HITS_MAX);
// returns the number of hits.
int http_scan(torvi_http_ctx *ctx, const struct vrx_http_session *session, int event, const unsigned char *data,
              size_t len, Nork_rule_t *result);

// Ends an open body scan of ctx (session end).
void torvi_scan_release(torvi_http_ctx *ctx);
