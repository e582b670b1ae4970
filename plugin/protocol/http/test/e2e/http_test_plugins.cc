// vrx_http_e2e: the engine process with the "HTTP" and "HTTP2" plugins and two business
// plugins that exist only for the end-to-end tests. What the first plugin
// does to a transaction is asked for by the request's "X-Test" field; both
// write every event they see to ./log/http_test.journal, one line each:
//   <plugin> <client port> <session id> <event> <length>
// and the second adds "<plugin> <port> <id> BODY <REQ|RESP> <md5> <bytes>" at
// the end of each body it read.
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

#include <event2/event.h>
#include <openssl/evp.h>

#include "vrx_http.h"
#include "vrx_http2_plugin.h"
#include "vrx_http_plugin.h"
#include "vrx_plugin.h"
#include "vrx_proxy.h"
#include "vrx_proxy_internal.h"
#include "vrx_stream.h"

namespace {

// Serialises journal appends across workers. Each line opens and closes the file, so every line is
// complete on disk when a test reads the journal.
std::mutex g_journal_mu;

void __journal(const std::string &line)
{
    std::lock_guard<std::mutex> lk(g_journal_mu);
    FILE *f = fopen("./log/http_test.journal", "a");
    if (f != nullptr) {
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }
}

const char *__event_name(int event)
{
    switch (event) {
    case HTTP_EVENT_REQ_HDR: return "REQ_HDR";
    case HTTP_EVENT_REQ_BODY_BEGIN: return "REQ_BODY_BEGIN";
    case HTTP_EVENT_REQ_BODY_CONT: return "REQ_BODY_CONT";
    case HTTP_EVENT_REQ_BODY_END: return "REQ_BODY_END";
    case HTTP_EVENT_REQ_END: return "REQ_END";
    case HTTP_EVENT_RESP_HDR: return "RESP_HDR";
    case HTTP_EVENT_RESP_BODY_BEGIN: return "RESP_BODY_BEGIN";
    case HTTP_EVENT_RESP_BODY_CONT: return "RESP_BODY_CONT";
    case HTTP_EVENT_RESP_BODY_END: return "RESP_BODY_END";
    case HTTP_EVENT_RESP_END: return "RESP_END";
    default: return "?";
    }
}

std::string __client_port(struct vrx_stream *stream, const std::string &known)
{
    if (stream == nullptr || stream->addr_str == nullptr) {
        return known;
    }
    char ip[64], port[16];
    // addr_str is read as two whitespace-separated fields, the second taken as the port. Anything
    // else keeps the fallback.
    return sscanf(stream->addr_str, "%63s %15s", ip, port) == 2 ? std::string(port) : known;
}

struct Digest {
    EVP_MD_CTX *ctx = nullptr;
    uint64_t bytes = 0;
    void add(const unsigned char *d, size_t n)
    {
        // The MD5 context is made at the first piece.
        if (ctx == nullptr) {
            ctx = EVP_MD_CTX_new();
            EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
        }
        EVP_DigestUpdate(ctx, d, n);
        bytes += n;
    }
    std::string finish()
    {
        // An empty body still gets a digest: a zero-length update creates the context, so the
        // result is the MD5 of no bytes.
        if (ctx == nullptr) {
            add(nullptr, 0);
        }
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        EVP_DigestFinal_ex(ctx, md, &n);
        EVP_MD_CTX_free(ctx);
        // The context is freed and reset, so each body is finished once and ctx reads null
        // afterwards.
        ctx = nullptr;
        std::string hex;
        char b[3];
        for (unsigned i = 0; i < n; i++) {
            snprintf(b, sizeof(b), "%02x", md[i]);
            hex += b;
        }
        return hex;
    }
};

// One transaction as a test plugin sees it.
struct TestSession {
    // 0 is plugin A, 1 is plugin B. It selects the journal prefix and whether __act runs.
    int plugin = 0;
    std::string port;
    std::string actions; // the request's X-Test value
    struct vrx_http_session *session = nullptr;
    // The built response the timer feeds. It is null when there is none or once its body ended.
    struct vrx_http_half *streamed = nullptr;
    struct event *timer = nullptr;
    unsigned thread_id = 0;
    int pieces = 0;
    bool suspended_once = false;
    // Set when the end came while a late timer was pending. __timer_cb then frees the record.
    bool ended = false;
    Digest req_body, resp_body;
};

bool __wants(const TestSession *t, const char *action)
{
    // Commas on both sides match whole entries only: "stream" is not found inside ",stream-late,".
    std::string list = "," + t->actions + ",";
    return list.find(std::string(",") + action + ",") != std::string::npos;
}

void __line(TestSession *t, const std::string &what)
{
    __journal(std::string(t->plugin == 0 ? "A " : "B ") + t->port + " " + std::to_string(t->session->session_id) +
              " " + what);
}

void __free_session(TestSession *t)
{
    if (t->timer != nullptr) {
        event_free(t->timer);
    }
    delete t;
}

const char kStreamPiece[] = "streamed piece of a built body\n";
constexpr int kStreamPieces = 5;

void __add_field(struct vrx_http_half *h, int id, const char *name, const char *value)
{
    struct http_field_name n = {id, name};
    h->ops->field_write(h, &n, value);
}

// A fixed small page built in place of the server's answer.
struct vrx_http_half *__built_page(struct vrx_http_session *s, int code, const char *text)
{
    struct vrx_http_half *h = s->ops->response_create(s, code);
    __add_field(h, HTTP_CONT_TYPE, nullptr, "text/plain");
    __add_field(h, 0, "content-length", "999"); // replaced by the real length
    h->ops->append_body(h, (const unsigned char *)text, strlen(text), 0);
    h->ops->append_body(h, nullptr, 0, 0);
    return h;
}

void __timer_cb(evutil_socket_t, short, void *arg)
{
    auto *t = static_cast<TestSession *>(arg);
    // One timer serves two uses: feeding a streamed body piece by piece, or resuming a suspended
    // session.
    if (t->streamed != nullptr) {
        if (t->pieces < kStreamPieces) {
            t->pieces++;
            t->streamed->ops->body_data(t->streamed, (const unsigned char *)kStreamPiece, strlen(kStreamPiece));
            // A piece every 20 ms, or every 200 ms for stream-late, so five pieces take about a
            // second.
            struct timeval tv = {0, __wants(t, "stream-late") ? 200000 : 20000};
            evtimer_add(t->timer, &tv);
            return;
        }
        // After five pieces of 31 bytes, 155 bytes in all, matching the Content-Length set in
        // __stream_response.
        t->streamed->ops->body_end(t->streamed);
        t->streamed = nullptr;
        __journal("A " + t->port + " STREAM_DONE");
    } else {
        t->session->ops->resume(t->session);
    }
    // Reached only after the body ended or the session was resumed. While pieces remain, the
    // function returned above with the timer re-armed, so the record is not freed early.
    if (t->ended) {
        // The session ended while this timer was pending; it was the last user.
        __free_session(t);
    }
}

void __start_timer(TestSession *t, long usec)
{
    if (t->timer == nullptr) {
        // Made once, on the session's own worker base, and reused for every later arming.
        t->timer = evtimer_new(vrx_proxy_get_work_thread_evbase(t->thread_id), __timer_cb, t);
    }
    // Microseconds are split into seconds and remainder: 1500000 becomes {1, 500000}.
    struct timeval tv = {usec / 1000000, usec % 1000000};
    evtimer_add(t->timer, &tv);
}

void __stream_response(TestSession *t)
{
    struct vrx_http_session *s = t->session;
    struct vrx_http_half *h = s->ops->response_create(s, 200);
    __add_field(h, HTTP_CONT_TYPE, nullptr, "text/plain");
    // The exact total of the pieces: 31 × 5 = 155.
    __add_field(h, HTTP_CONT_LENGTH, nullptr, std::to_string(strlen(kStreamPiece) * kStreamPieces).c_str());
    h->ops->body_begin(h, 1);
    // Installed before any piece is sent; the pieces follow from the timer.
    s->ops->response_set(s, h);
    t->streamed = h;
    __start_timer(t, 20000);
}

// The first plugin's actions at one event; the result goes to the dispatcher.
int __act(TestSession *t, int event)
{
    struct vrx_http_session *s = t->session;
    // The actions are read once, at the request header. Several may be listed in X-Test, and they
    // run in the order below.
    if (event == HTTP_EVENT_REQ_HDR) {
        struct http_field_name x = {0, "X-Test"};
        const char *v = s->req->ops->field_read(s->req, &x);
        t->actions = v != nullptr ? v : "";
        if (__wants(t, "respond")) {
            s->ops->response_set(s, __built_page(s, 403, "answered by the test plugin\n"));
        }
        if (__wants(t, "stream") || __wants(t, "stream-late")) {
            __stream_response(t);
        }
        if (__wants(t, "rewrite-request")) {
            // The same request for another target: "?t=orig" becomes "?t=rewritten".
            std::string url = s->req->spec.req.uri;
            size_t at = url.find("t=orig");
            if (at != std::string::npos) {
                // 6 is the length of "t=orig".
                url.replace(at, 6, "t=rewritten");
            }
            struct vrx_http_half *r = s->ops->request_create(s, s->req->spec.req.method, url.c_str());
            void *iter = nullptr;
            struct http_field_name name;
            const char *v;
            // Every received field is copied onto the new request unchanged, Host included.
            while ((v = s->req->ops->field_iterate(s->req, &iter, &name)) != nullptr) {
                r->ops->field_write(r, &name, v);
            }
            r->ops->append_body(r, nullptr, 0, 0);
            s->ops->request_set(s, r);
        }
        if (__wants(t, "detach")) {
            s->ops->detach(s);
        }
        if (__wants(t, "kill")) {
            s->ops->kill(s);
        }
        if (__wants(t, "hide")) {
            // hide returns -1 to the dispatcher instead of 0, after every other action above has
            // run.
            return -1;
        }
    }
    if (event == HTTP_EVENT_RESP_HDR) {
        if (__wants(t, "replace")) {
            s->ops->response_set(s, __built_page(s, 299, "replaced by the test plugin\n"));
        }
        bool suspend = __wants(t, "suspend") || __wants(t, "suspend-late");
        // suspended_once limits the suspension to the first response header this session sees.
        if (suspend && !t->suspended_once) {
            t->suspended_once = true;
            s->ops->suspend(s);
            // The timer resumes the session after 300 ms, or 1.5 s for suspend-late.
            __start_timer(t, __wants(t, "suspend-late") ? 1500000 : 300000);
        }
    }
    return 0;
}

// The plugin index as a template argument gives two separate callback sets from one body. The
// record is stored through pme and returned at every data and end call.
template <int I> void __begin(struct vrx_stream *stream, struct vrx_http_session *session, unsigned thread_id, void **pme)
{
    auto *t = new TestSession();
    t->plugin = I;
    t->port = __client_port(stream, "?");
    t->session = session;
    t->thread_id = thread_id;
    *pme = t;
    __line(t, "BEGIN 0");
}

template <int I>
int __data(struct vrx_stream *, struct vrx_http_session *, int event, const unsigned char *data, size_t len, unsigned,
           void **pme)
{
    auto *t = static_cast<TestSession *>(*pme);
    __line(t, std::string(__event_name(event)) + " " + std::to_string(len));
    // Only plugin B hashes bodies.
    if (I == 1 && event == HTTP_EVENT_REQ_BODY_CONT) {
        t->req_body.add(data, len);
    }
    if (I == 1 && event == HTTP_EVENT_RESP_BODY_CONT) {
        t->resp_body.add(data, len);
    }
    if (I == 1 && event == HTTP_EVENT_REQ_END) {
        // The count is read before finish, so evaluation order inside the concatenation does not
        // matter.
        uint64_t n = t->req_body.bytes;
        __line(t, "BODY REQ " + t->req_body.finish() + " " + std::to_string(n));
    }
    if (I == 1 && event == HTTP_EVENT_RESP_END) {
        uint64_t n = t->resp_body.bytes;
        __line(t, "BODY RESP " + t->resp_body.finish() + " " + std::to_string(n));
    }
    return I == 0 ? __act(t, event) : 0;
}

template <int I> void __end(struct vrx_stream *stream, struct vrx_http_session *, unsigned, void **pme)
{
    auto *t = static_cast<TestSession *>(*pme);
    *pme = nullptr;
    __line(t, std::string("END ") + (stream != nullptr ? "1" : "0"));
    bool late = __wants(t, "suspend-late") || __wants(t, "stream-late");
    // Only for the late variants, and only while the timer is still pending, is freeing left to
    // __timer_cb. Otherwise __free_session frees the timer and the record here.
    if (t->timer != nullptr && evtimer_pending(t->timer, nullptr) && late) {
        // A careless plugin: its timer resumes the session after the end.
        t->ended = true;
        return;
    }
    // A body that never reached its end still holds an MD5 context. Finishing releases it.
    if (t->req_body.ctx != nullptr) {
        t->req_body.finish();
    }
    if (t->resp_body.ctx != nullptr) {
        t->resp_body.finish();
    }
    __free_session(t);
}

struct vrx_plugin g_test_a = {
    .name = "http_test_a",
    .type = VRX_PLUGIN_TYPE_BUSINESS,
    .on_session_begin = __begin<0>,
    .on_session_data = __data<0>,
    .on_session_end = __end<0>,
};
struct vrx_plugin g_test_b = {
    .name = "http_test_b",
    .type = VRX_PLUGIN_TYPE_BUSINESS,
    .on_session_begin = __begin<1>,
    .on_session_data = __data<1>,
    .on_session_end = __end<1>,
};

} // namespace

int main(int argc, char **argv)
{
    // Protocol plugins are registered first, then A before B. vrx_main runs the engine with them.
    vrx_plugin_register(&vrx_http_plugin);
    vrx_plugin_register(&vrx_http2_plugin);
    vrx_plugin_register(&g_test_a);
    vrx_plugin_register(&g_test_b);
    return vrx_main(argc, argv);
}
