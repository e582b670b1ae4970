// Asynchronous HTTP requests for the engine's peers (the certificate store).
// The connection belongs to the caller, who has set its time-outs, retries and
// resolver; this file only turns one request and its reply into one future.
#include "vrx_rpc.h"

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct rpc_request_ctx {
    struct event_base *evbase;
    enum VRX_RPC_FLAG flag;
    struct evhttp_connection *evhttp;
};

struct uri_deleter {
    void operator()(struct evhttp_uri *u) const { evhttp_uri_free(u); }
};
using uri_ptr = std::unique_ptr<struct evhttp_uri, uri_deleter>;

struct malloc_deleter {
    void operator()(char *p) const { free(p); }
};
using malloc_ptr = std::unique_ptr<char, malloc_deleter>;

const char *__rpc_error_text(enum evhttp_request_error error, enum e_future_error *code)
{
    *code = FUTURE_ERR_FAILED;
    switch (error) {
    case EVREQ_HTTP_TIMEOUT:
        *code = FUTURE_ERR_TIMED_OUT;
        return "EVREQ_HTTP_TIMEOUT";
    case EVREQ_HTTP_EOF:
        return "EVREQ_HTTP_EOF";
    case EVREQ_HTTP_INVALID_HEADER:
        return "EVREQ_HTTP_INVALID_HEADER";
    case EVREQ_HTTP_BUFFER_ERROR:
        return "EVREQ_HTTP_BUFFER_ERROR";
    case EVREQ_HTTP_REQUEST_CANCEL:
        *code = FUTURE_ERR_CANCELLED;
        return "EVREQ_HTTP_REQUEST_CANCEL";
    case EVREQ_HTTP_DATA_TOO_LONG:
        return "EVREQ_HTTP_DATA_TOO_LONG";
    }
    return "EVREQ_HTTP_UNKOWN_EXCEPTION";
}

bool __rpc_is_chunked(struct promise *p)
{
    auto *ctx = static_cast<rpc_request_ctx *>(promise_get_ctx(p));
    return ctx != nullptr && ctx->flag == VRX_RPC_CHUNK_REPLY;
}

// A chunked request's promise allows many successes, so every terminal event
// must also release the producer's reference.
void __rpc_fail(struct promise *p, enum e_future_error code, const char *what)
{
    bool chunked = __rpc_is_chunked(p);
    promise_failed(p, code, what);
    if (chunked)
        promise_finish(p);
}

void __rpc_deliver(struct promise *p, struct evhttp_request *req, bool last)
{
    struct evbuffer *input = evhttp_request_get_input_buffer(req);
    size_t len = evbuffer_get_length(input);
    const unsigned char *body = len > 0 ? evbuffer_pullup(input, -1) : nullptr;

    auto *result = static_cast<vrx_rpc_response_result *>(calloc(1, sizeof(vrx_rpc_response_result)));
    if (result == nullptr || (len > 0 && body == nullptr)) {
        free(result);
        __rpc_fail(p, FUTURE_ERR_FAILED, "EVREQ_HTTP_BUFFER_ERROR");
        return;
    }
    result->status_code = evhttp_request_get_response_code(req);
    result->status_line = evhttp_request_get_response_code_line(req);
    result->data = body != nullptr ? reinterpret_cast<const char *>(body) : "";
    result->len = body != nullptr ? len : 0;

    bool chunked = __rpc_is_chunked(p);
    promise_success(p, result);
    free(result);
    if (chunked && last)
        promise_finish(p);
}

void __rpc_chunk_cb(struct evhttp_request *req, void *arg)
{
    if (req == nullptr || evhttp_request_get_input_buffer(req) == nullptr)
        return;
    if (evbuffer_get_length(evhttp_request_get_input_buffer(req)) == 0)
        return;
    __rpc_deliver(static_cast<struct promise *>(arg), req, false);
}

void __rpc_complete_cb(struct evhttp_request *req, void *arg)
{
    // libevent calls this with a null request after the error callback ran.
    if (req == nullptr || evhttp_request_get_input_buffer(req) == nullptr)
        return;
    auto *p = static_cast<struct promise *>(arg);
    // A connection that could not be made ends here with no response at all
    // (and no error callback); that is a failure, not a reply.
    if (evhttp_request_get_response_code(req) == 0) {
        __rpc_fail(p, FUTURE_ERR_FAILED, "connect failed!");
        return;
    }
    __rpc_deliver(p, req, true);
}

void __rpc_error_cb(enum evhttp_request_error error, void *arg)
{
    enum e_future_error code;
    const char *what = __rpc_error_text(error, &code);
    __rpc_fail(static_cast<struct promise *>(arg), code, what);
}

void __rpc_close_cb(struct evhttp_connection *, void *) {}

std::string __rpc_request_target(const struct evhttp_uri *uri)
{
    const char *path = evhttp_uri_get_path(uri);
    const char *query = evhttp_uri_get_query(uri);
    std::string target = (path != nullptr && path[0] != '\0') ? path : "/";
    if (query != nullptr && query[0] != '\0') {
        target += '?';
        target += query;
    }
    return target;
}

// Builds and sends the request; returns null on success or the failure text.
// On failure nothing of the request is left behind.
const char *__rpc_send(struct promise *p, rpc_request_ctx *ctx, const char *url, enum VRX_RPC_METHOD method,
                       const char *data, size_t data_len)
{
    uri_ptr uri(url != nullptr ? evhttp_uri_parse(url) : nullptr);
    if (!uri)
        return "parse url failed!";
    const char *host = evhttp_uri_get_host(uri.get());
    if (host == nullptr || host[0] == '\0')
        return "parse host failed!";
    if (ctx->evhttp == nullptr)
        return "create connection failed!";
    evhttp_connection_set_closecb(ctx->evhttp, __rpc_close_cb, nullptr);

    std::string target = __rpc_request_target(uri.get());
    if (target.size() > strlen(url))
        return "get request url failed";

    enum evhttp_cmd_type type;
    if (method == VRX_RPC_GET)
        type = EVHTTP_REQ_GET;
    else if (method == VRX_RPC_POST)
        type = EVHTTP_REQ_POST;
    else
        return "method is invalid!";

    struct evhttp_request *req = evhttp_request_new(__rpc_complete_cb, p);
    if (req == nullptr)
        return "make request failed!";
    if (ctx->flag == VRX_RPC_CHUNK_REPLY)
        evhttp_request_set_chunked_cb(req, __rpc_chunk_cb);
    evhttp_request_set_error_cb(req, __rpc_error_cb);

    struct evkeyvalq *headers = evhttp_request_get_output_headers(req);
    if (evhttp_add_header(headers, "Host", host) != 0 || evhttp_add_header(headers, "Connection", "keep-alive") != 0 ||
        (type == EVHTTP_REQ_POST && data_len > 0 &&
         evbuffer_add(evhttp_request_get_output_buffer(req), data, data_len) != 0)) {
        evhttp_request_free(req);
        return "make request failed!";
    }

    // On success the request belongs to the connection. It may even have
    // completed already (a refused local connect), so the promise is not
    // touched here again. On failure libevent has only unlinked it.
    if (evhttp_make_request(ctx->evhttp, req, type, target.c_str()) != 0) {
        evhttp_request_free(req);
        return "make request failed!";
    }
    return nullptr;
}

} // namespace

extern "C" void vrx_rpc_async_ask(struct future *f, const char *url, enum VRX_RPC_METHOD method,
                                  enum VRX_RPC_FLAG flag, char *data, size_t data_len, struct event_base *evbase,
                                  struct evdns_base *evdns, struct evhttp_connection *evhttp)
{
    (void)evdns;
    malloc_ptr owned_data(data);
    struct promise *p = future_to_promise(f);
    if (p == nullptr)
        return;

    auto *ctx = static_cast<rpc_request_ctx *>(calloc(1, sizeof(rpc_request_ctx)));
    if (ctx == nullptr) {
        promise_failed(p, FUTURE_ERR_FAILED, "make request failed!");
        return;
    }
    ctx->evbase = evbase;
    ctx->flag = flag == VRX_RPC_CHUNK_REPLY ? VRX_RPC_CHUNK_REPLY : VRX_RPC_WHOLE_REPLY;
    ctx->evhttp = evhttp;
    promise_set_ctx(p, ctx, free);
    if (ctx->flag == VRX_RPC_CHUNK_REPLY)
        promise_allow_many_successes(p);

    const char *error = __rpc_send(p, ctx, url, method, data, data_len);
    if (error == nullptr)
        return;

    free(promise_dettach_ctx(p));
    owned_data.reset();
    // A chunked promise is not finished by a failure; finish it here since no
    // callback of libevent will ever run for it.
    bool chunked = flag == VRX_RPC_CHUNK_REPLY;
    promise_failed(p, FUTURE_ERR_FAILED, error);
    if (chunked)
        promise_finish(p);
}

extern "C" struct vrx_rpc_response_result *vrx_rpc_release(void *result)
{
    return static_cast<struct vrx_rpc_response_result *>(result);
}
