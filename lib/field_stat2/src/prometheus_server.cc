// The process-wide Prometheus endpoint: one evhttp server on its own thread,
// rendering every live handle on each scrape.
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "field_stat2.h"
#include "stat_handle.h"

namespace fs2 {

namespace {

// Longer URL paths are refused by FS_library_set_prometheus_url_path.
constexpr size_t kMaxUrlPath = 1024;

// Every member is read and written under mu. base and http are set only once the server thread
// runs.
struct Endpoint {
    std::mutex mu;
    unsigned short port = 0;
    std::string url_path = "/metrics";
    std::string bind_address = "0.0.0.0";
    bool running = false;
    struct event_base *base = nullptr;
    struct evhttp *http = nullptr;
};

// Never destroyed: the server thread runs until the process ends.
Endpoint &endpoint() {
    // Function-local static initialisation runs once even with concurrent first calls, so every
    // caller shares one Endpoint.
    static Endpoint *e = new Endpoint;
    return *e;
}

// The endpoint's settings change only while it does not serve.
int set_while_stopped(std::string Endpoint::*setting, const char *value) {
    auto &e = endpoint();
    std::lock_guard<std::mutex> lk(e.mu);
    if (e.running) {
        return -EBUSY;
    }
    try {
        e.*setting = value;
    } catch (...) {
        return -ENOMEM;
    }
    return 0;
}

// Runs on the server thread, with arg pointing at the endpoint's url_path. Only an exact path
// match is served, so "/metrics/" gets 404 when the path is "/metrics". The body renders every
// registered handle.
void handle_request(struct evhttp_request *req, void *arg) {
    const std::string *url_path = static_cast<const std::string *>(arg);
    enum evhttp_cmd_type cmd = evhttp_request_get_command(req);
    if (cmd != EVHTTP_REQ_GET && cmd != EVHTTP_REQ_HEAD) {
        evhttp_send_error(req, 405, "Method Not Allowed");
        return;
    }
    const struct evhttp_uri *uri = evhttp_request_get_evhttp_uri(req);
    const char *path = uri ? evhttp_uri_get_path(uri) : nullptr;
    if (!path || *url_path != path) {
        evhttp_send_error(req, HTTP_NOTFOUND, "Not Found");
        return;
    }
    std::string body;
    try {
        body = prometheus_text(registry_views());
    } catch (...) {
        evhttp_send_error(req, HTTP_INTERNAL, "Internal Server Error");
        return;
    }
    struct evbuffer *buf = evbuffer_new();
    if (!buf) {
        evhttp_send_error(req, HTTP_INTERNAL, "Internal Server Error");
        return;
    }
    evbuffer_add(buf, body.data(), body.size());
    evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", "text/plain; version=0.0.4");
    evhttp_send_reply(req, HTTP_OK, "OK", buf);
    evbuffer_free(buf);
}

}  // namespace

}  // namespace fs2

using fs2::endpoint;

// Port 0, the starting value, means no endpoint: FS_library_init then returns 0 without serving.
extern "C" int FS_library_set_prometheus_port(unsigned short port) {
    auto &e = endpoint();
    std::lock_guard<std::mutex> lk(e.mu);
    if (e.running) {
        return -EBUSY;
    }
    e.port = port;
    return 0;
}

extern "C" int FS_library_set_prometheus_url_path(const char *url_path) {
    if (!url_path || url_path[0] != '/' || strnlen(url_path, fs2::kMaxUrlPath + 1) > fs2::kMaxUrlPath) {
        return -EINVAL;
    }
    return fs2::set_while_stopped(&fs2::Endpoint::url_path, url_path);
}

// Addresses of 64 characters or more are refused.
extern "C" int FS_library_set_prometheus_bind(const char *address) {
    if (!address || !*address || strnlen(address, 64) >= 64) {
        return -EINVAL;
    }
    return fs2::set_while_stopped(&fs2::Endpoint::bind_address, address);
}

// The setters must be called before this. Every failure frees what was built and leaves running
// false, so the call can be repeated. Any bind failure is reported as -EADDRINUSE, and once the
// endpoint is serving, later calls return 0.
extern "C" int FS_library_init(void) {
    auto &e = endpoint();
    std::lock_guard<std::mutex> lk(e.mu);
    if (e.running || e.port == 0) {
        return 0;  // already serving, or no endpoint wanted
    }
    struct event_base *base = event_base_new();
    if (!base) {
        return -ENOMEM;
    }
    struct evhttp *http = evhttp_new(base);
    if (!http) {
        event_base_free(base);
        return -ENOMEM;
    }
    evhttp_set_allowed_methods(http, EVHTTP_REQ_GET | EVHTTP_REQ_HEAD);
    // Requests time out after 10 seconds.
    evhttp_set_timeout(http, 10);
    // The path is fixed from here on, so the callback may read it unlocked.
    evhttp_set_gencb(http, fs2::handle_request, &e.url_path);
    if (!evhttp_bind_socket_with_handle(http, e.bind_address.c_str(), e.port)) {
        evhttp_free(http);
        event_base_free(base);
        return -EADDRINUSE;
    }
    try {
        std::thread([base]() {
            pthread_setname_np(pthread_self(), "fs2-prometheus");
            event_base_dispatch(base);
        }).detach();
    } catch (...) {
        evhttp_free(http);
        event_base_free(base);
        return -EAGAIN;
    }
    e.base = base;
    e.http = http;
    e.running = true;
    return 0;
}
