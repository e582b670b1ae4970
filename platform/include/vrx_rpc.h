// Asynchronous HTTP client on evhttp: one call sends one request over a
// connection the caller owns and completes a future with the reply or an error.
#pragma once

#include <stddef.h>

#include "future.h"

#ifdef __cplusplus
extern "C" {
#endif

struct event_base;
struct evdns_base;
struct evhttp_connection;

enum VRX_RPC_METHOD {
    VRX_RPC_GET = 0,  // no body
    VRX_RPC_POST = 1, // the caller's buffer is the body
};

enum VRX_RPC_FLAG {
    // Every received chunk completes the future with that chunk; a final
    // success with an empty body marks the end of the reply.
    VRX_RPC_CHUNK_REPLY = 0,
    // The whole reply body is delivered once, when the request finishes.
    VRX_RPC_WHOLE_REPLY = 1,
};

// What the success callback receives. Valid only during the callback: the
// status line and the body belong to libevent and the record is freed as soon
// as the callback returns.
struct vrx_rpc_response_result {
    int status_code;
    const char *status_line; // may be null
    const char *data;        // never null; "" when the body is empty
    size_t len;
};

// Sends one request. Takes ownership of data (malloc'ed or null) and frees it
// in every case. evdns is unused: the connection is already bound to its
// resolver. Every outcome is reported through the future; an HTTP error
// status is a success at this layer. Failure texts: "parse url failed!",
// "parse host failed!", "create connection failed!", "get request url failed",
// "method is invalid!", "make request failed!", "connect failed!" and the
// "EVREQ_HTTP_*" names of libevent's request errors.
void vrx_rpc_async_ask(struct future *f, const char *url, enum VRX_RPC_METHOD method, enum VRX_RPC_FLAG flag,
                       char *data, size_t data_len, struct event_base *evbase, struct evdns_base *evdns,
                       struct evhttp_connection *evhttp);

// Success callbacks call this on their result to obtain the reply record.
struct vrx_rpc_response_result *vrx_rpc_release(void *result);

#ifdef __cplusplus
}
#endif
