// The HTTP object model business plugins work on. A protocol plugin (HTTP/1
// or HTTP/2) turns a stream's clear text into transactions and hands each one
// to the business plugins as a vrx_http_session holding two vrx_http_half
// records, the request and the response. A business plugin reads and changes
// a transaction only through the two operation tables below, so it never
// knows which protocol carries it.
//
// A business plugin fills the three session slots of its vrx_plugin
// descriptor (vrx_plugin.h):
//   on_session_begin(stream, session, thread_id, pme)   a new transaction; the
//       request half exists but its method, target and fields are still empty
//   on_session_data(stream, session, event, data, len, thread_id, pme)
//       one vrx_http_event; returning -1 hides this event from the plugins
//       registered after this one
//   on_session_end(stream, session, thread_id, pme)     the transaction is over
//       or the stream closed; free what *pme holds. stream may be null when
//       the end comes from deferred collection.
// Everything of a session runs on its stream's worker thread: no locks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "http_content_encoding.h"

#ifdef __cplusplus
extern "C" {
#endif

enum vrx_http_direction {
    VRX_HTTP_REQUEST = 1,
    VRX_HTTP_RESPONSE = 2,
};

// The events of one transaction, in this order:
// REQ_HDR, [REQ_BODY_BEGIN, REQ_BODY_CONT..., REQ_BODY_END], REQ_END,
// RESP_HDR, [RESP_BODY_BEGIN, RESP_BODY_CONT..., RESP_BODY_END], RESP_END.
enum vrx_http_event {
    HTTP_EVENT_REQ_HDR = 1,           // request line and fields parsed; no data
    HTTP_EVENT_REQ_BODY_BEGIN = 2,    // len: announced content length (HTTP/1)
    HTTP_EVENT_REQ_BODY_CONT = 4,     // a piece of request body
    HTTP_EVENT_REQ_BODY_END = 8,      // only when a body began
    HTTP_EVENT_REQ_END = 16,          // request message complete
    HTTP_EVENT_RESP_HDR = 32,         // status line and fields parsed; no data
    HTTP_EVENT_RESP_BODY_BEGIN = 64,  // len: announced content length (HTTP/1)
    HTTP_EVENT_RESP_BODY_CONT = 128,  // a piece of response body, decoded (gzip, deflate, br)
    HTTP_EVENT_RESP_BODY_END = 256,   // only when a body began
    HTTP_EVENT_RESP_END = 512,        // response message complete
};

// Request methods, numbered as http_parser numbers them.
enum vrx_http_std_method {
    VRX_HTTP_METHOD_DELETE = 0,
    VRX_HTTP_METHOD_GET,
    VRX_HTTP_METHOD_HEAD,
    VRX_HTTP_METHOD_POST,
    VRX_HTTP_METHOD_PUT,
    VRX_HTTP_METHOD_CONNECT,
    VRX_HTTP_METHOD_OPTIONS,
    VRX_HTTP_METHOD_TRACE,
    VRX_HTTP_METHOD_COPY,
    VRX_HTTP_METHOD_LOCK,
    VRX_HTTP_METHOD_MKCOL,
    VRX_HTTP_METHOD_MOVE,
    VRX_HTTP_METHOD_PROPFIND,
    VRX_HTTP_METHOD_PROPPATCH,
    VRX_HTTP_METHOD_SEARCH,
    VRX_HTTP_METHOD_UNLOCK,
    VRX_HTTP_METHOD_BIND,
    VRX_HTTP_METHOD_REBIND,
    VRX_HTTP_METHOD_UNBIND,
    VRX_HTTP_METHOD_ACL,
    VRX_HTTP_METHOD_REPORT,
    VRX_HTTP_METHOD_MKACTIVITY,
    VRX_HTTP_METHOD_CHECKOUT,
    VRX_HTTP_METHOD_MERGE,
    VRX_HTTP_METHOD_MSEARCH,
    VRX_HTTP_METHOD_NOTIFY,
    VRX_HTTP_METHOD_SUBSCRIBE,
    VRX_HTTP_METHOD_UNSUBSCRIBE,
    VRX_HTTP_METHOD_PATCH,
    VRX_HTTP_METHOD_PURGE,
    VRX_HTTP_METHOD_MKCALENDAR,
    VRX_HTTP_METHOD_LINK,
    VRX_HTTP_METHOD_UNLINK,
    VRX_HTTP_METHOD_SOURCE,
    VRX_HTTP_METHOD_MAX,
};

// A status is its integer code (0 to 1023).
typedef int vrx_http_std_status;

// Standard field ids; each is written out with the spelling in its comment.
enum http_std_field {
    HTTP_UNKNOWN_FIELD = 0, // a field named by the text of http_field_name
    HTTP_HOST = 1,
    HTTP_REFERER,             // Referer
    HTTP_USER_AGENT,          // User-Agent
    HTTP_COOKIE,              // Cookie
    HTTP_SET_COOKIE,          // Set-Cookie
    HTTP_PROXY_AUTHORIZATION, // Proxy-Authorization
    HTTP_AUTHORIZATION,       // Authorization
    HTTP_LOCATION,            // Location
    HTTP_SERVER,              // Server
    HTTP_ETAG,                // Etag
    HTTP_DATE,                // Date
    HTTP_TRAILER,             // Trailer
    HTTP_TRANSFER_ENCODING,   // Transfer-Encoding
    HTTP_VIA,                 // Via
    HTTP_PRAGMA,              // Pragma
    HTTP_CONNECTION,          // Connection
    HTTP_CONT_ENCODING,       // Content-Encoding
    HTTP_CONT_LANGUAGE,       // Content-Language
    HTTP_CONT_LOCATION,       // Content-Location
    HTTP_CONT_RANGE,          // Content-Range
    HTTP_CONT_LENGTH,         // Content-Length
    HTTP_CONT_TYPE,           // Content-Type
    HTTP_CONT_DISPOSITION,    // Content-Disposition
    HTTP_EXPIRES,             // Expires
    HTTP_ACCEPT_ENCODING,     // Accept-Encoding
    HTTP_CACHE_CONTROL,       // Cache-Control
    HTTP_IF_MATCH,            // If-Match
    HTTP_IF_NONE_MATCH,       // If-None-Match
    HTTP_IF_MODIFIED_SINCE,   // If-Modified-Since
    HTTP_IF_UNMODIFIED_SINCE, // If-Unmodified-Since
    HTTP_LAST_MODIFIED,       // Last-Modified
    HTTP_STD_FIELD_MAX,
};

// A field name: a nonzero field_id names a standard field (field_name is
// then ignored); id 0 names a non-standard field by its text.
struct http_field_name {
    int field_id;
    const char *field_name;
};

struct vrx_http_half_ops;
struct vrx_http_session_ops;

// One message. Protocol plugins embed it at the start of their own record.
// Every text belongs to the half and lives as long as it does; each may be
// null (not received).
struct vrx_http_half {
    enum vrx_http_direction direction;
    const struct vrx_http_half_ops *ops;
    uint16_t major;
    uint16_t minor;
    union {
        struct {
            int method; // vrx_http_std_method
            char *uri;  // the request target as received
            char *host; // the Host field
            char *url;  // host and target joined
        } req;
        struct {
            int resp_code; // vrx_http_std_status
            char *content_encoding;
            char *content_type;
            char *content_length;
        } resp;
    } spec;
};

// One transaction. HTTP/1: session_id counts the transactions of a stream
// from 0; HTTP/2: the HTTP/2 stream id.
struct vrx_http_session {
    uint32_t session_id;
    uint16_t major;
    uint16_t minor;
    const struct vrx_http_session_ops *ops;
    struct vrx_http_half *req;  // the request as received
    struct vrx_http_half *resp; // the response as received (null before its first byte)
};

struct vrx_http_session_ops {
    // The session itself when the calling plugin may change it, else null.
    struct vrx_http_session *(*allow_write)(const struct vrx_http_session *session);
    // The calling plugin gets no more events of this session (its end still comes).
    void (*detach)(const struct vrx_http_session *session);
    void (*drop)(struct vrx_http_session *session);
    // HTTP/1: the current event's processing stops once the callback returns;
    // resume raises the interrupted event again to every plugin.
    void (*suspend)(struct vrx_http_session *session);
    void (*resume)(struct vrx_http_session *session);
    void (*kill)(struct vrx_http_session *session);
    // Send this half instead of the received request / response. The session
    // owns an installed half from then on.
    void (*request_set)(struct vrx_http_session *session, struct vrx_http_half *half);
    void (*response_set)(struct vrx_http_session *session, struct vrx_http_half *half);
    // New halves belong to the caller until installed (or freed with ops->free).
    struct vrx_http_half *(*request_create)(struct vrx_http_session *session, int method, const char *url);
    // The new response's body is compressed with the coding chosen from the
    // request's Accept-Encoding (a coding given "q=0" is never chosen).
    struct vrx_http_half *(*response_create)(struct vrx_http_session *session, int status);
};

struct vrx_http_half_ops {
    // Value of the first field with this name, or null.
    const char *(*field_read)(const struct vrx_http_half *half, const struct http_field_name *name);
    // value given: appends a copy of the field, 0. value null: removes every
    // field of that name, 0, or -2 when there was none.
    int (*field_write)(struct vrx_http_half *half, const struct http_field_name *name, const char *value);
    struct vrx_http_half *(*allow_write)(const struct vrx_http_half *half);
    // Fields in stored order: start with *iter = null; returns the value and
    // fills *name (its text stays the half's), or null at the end.
    const char *(*field_iterate)(const struct vrx_http_half *half, void **iter, struct http_field_name *name);
    // Appends body bytes (compressed when the half compresses); data null and
    // len 0 marks the message complete.
    int (*append_body)(struct vrx_http_half *half, const unsigned char *data, size_t len, int flags);
    // Starts a fresh body. streaming: pieces go to the peer as they come,
    // uncompressed, closed by body_end.
    int (*body_begin)(struct vrx_http_half *half, int streaming);
    int (*body_data)(struct vrx_http_half *half, const unsigned char *data, size_t len);
    int (*body_end)(struct vrx_http_half *half);
    // Frees a half that was created but never installed.
    void (*free)(struct vrx_http_half *half);
};

// --- Helpers -------------------------------------------------------------

// "GET" and its siblings; null outside the table.
const char *http_std_method_to_string(int method);
// The reason phrase of a registered status code; null for other codes.
const char *http_std_status_to_string(int code);

// The standard spelling of a standard id, else the name's text.
const char *http_field_name_to_string(const struct http_field_name *name);
// A heap copy (the text is copied only for id 0); free with _destory.
struct http_field_name *http_field_name_duplicate(const struct http_field_name *name);
void http_field_name_destory(struct http_field_name *name);
// Difference of the ids; for two id-0 names the case-insensitive order of
// their texts.
int http_field_name_compare(const struct http_field_name *a, const struct http_field_name *b);
// The standard id of a received name (whole name, any case), or 0.
int http_std_field_lookup(const char *name, size_t len);

// Whether a request asks for "100 Continue" before sending its body: an
// Expect field of exactly "100-continue" (any case, blanks around it), on
// HTTP/1.1 or later (it means nothing before).
int http_request_expects_continue(const struct vrx_http_half *req);

// The coding a header value names: case-insensitive substring tests for
// "gzip", "deflate", "bzip2", "br" in that order; 0 for none.
int http_content_encoding_str2int(const char *value);
// "gzip", "deflate", ... ; "" for an unknown id.
const char *http_content_encoding_int2str(int encoding);

#ifdef __cplusplus
}
#endif
