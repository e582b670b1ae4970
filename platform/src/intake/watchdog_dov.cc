// The DOV watchdog: one TCP connection to DOV, re-attempted every two
// seconds while DOV is away. Losing DOV changes nothing but the log.
#include "watchdog_dov.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <atomic>
#include <new>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/util.h>

#include "breakpad.h"
#include "vexo_log.h"
#include "vexo_profile.h"

namespace {
constexpr int VRX_WATCHDOG_RETRY_SECONDS = 2;
}

struct watchdog_dov {
    struct vrx_proxy *proxy = nullptr;
    const char *profile = nullptr;
    void *logger = nullptr;
    unsigned watchdog_switch = 0;
    struct sockaddr_in addr = {};
    char addr_text[INET_ADDRSTRLEN] = {};
    unsigned port = 0;
    std::atomic<int> connected{0};
    struct event_base *evbase = nullptr;
    struct bufferevent *bev = nullptr;
    struct event *retry_event = nullptr;
    std::atomic<int> retry_times{0};
    pthread_t thread = {};
};

namespace {

void __watchdog_connect(struct watchdog_dov *w);

void __watchdog_reset(struct watchdog_dov *w)
{
    if (w->bev != nullptr) {
        bufferevent_disable(w->bev, EV_READ | EV_WRITE);
        bufferevent_free(w->bev);
    }
    w->bev = bufferevent_socket_new(w->evbase, -1, BEV_OPT_CLOSE_ON_FREE);
    if (w->bev == nullptr) {
        Vexo_runtime_log(w->logger, VEXO_LOG_FATAL, "watchdog_dov_reset", "DIE: Failed at bufferevent_socket_new(), Exit.");
        abort();
    }
    w->connected = 0;
}

int __watchdog_make_keepalive(struct watchdog_dov *w, evutil_socket_t fd)
{
    static const struct {
        int level, name;
        const char *fmt;
    } opts[] = {
        {SOL_SOCKET, SO_KEEPALIVE, "watchdog fd setup setsockopt(SO_KEEPALIVE, %d) failed : %s"},
        {IPPROTO_TCP, TCP_KEEPCNT, "watchdog fd setup setsockopt(TCP_KEEPCNT, %d) failed: %s"},
        {IPPROTO_TCP, TCP_KEEPINTVL, "watchdog fd setup setsockopt(TCP_KEEPINTVL, %d) failed: %s"},
        {IPPROTO_TCP, TCP_KEEPIDLE, "watchdog fd setup setsockopt(TCP_KEEPIDLE, %d) failed: %s"},
    };
    evutil_make_socket_nonblocking(fd);
    int one = 1;
    for (const auto &o : opts) {
        if (setsockopt(fd, o.level, o.name, &one, sizeof(one)) < 0) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            Vexo_runtime_log(w->logger, VEXO_LOG_FATAL, "watchdog_dov_fd_make_keepalive", o.fmt, fd, strerror(errno));
#pragma GCC diagnostic pop
            return -1;
        }
    }
    return 0;
}

void __watchdog_readcb(struct bufferevent *bev, void *)
{
    struct evbuffer *input = bufferevent_get_input(bev);
    evbuffer_drain(input, evbuffer_get_length(input));
}

void __watchdog_retry_cb(evutil_socket_t, short, void *arg)
{
    __watchdog_connect(static_cast<struct watchdog_dov *>(arg));
}

void __watchdog_eventcb(struct bufferevent *bev, short what, void *arg)
{
    auto *w = static_cast<struct watchdog_dov *>(arg);
    if (what & BEV_EVENT_CONNECTED) {
        Vexo_runtime_log(w->logger, VEXO_LOG_INFO, "watchdog_dov_eventcb", "DOV watchdog connection is established.");
        w->connected = 1;
        w->retry_times = 0;
        __watchdog_make_keepalive(w, bufferevent_getfd(bev));
        return;
    }
    if (what & BEV_EVENT_TIMEOUT) {
        Vexo_runtime_log(w->logger, VEXO_LOG_FATAL, "watchdog_dov_eventcb",
                         "DOV watchdog connection timeout, DOV is shutdown.");
    } else if (what & BEV_EVENT_EOF) {
        Vexo_runtime_log(w->logger, VEXO_LOG_FATAL, "watchdog_dov_eventcb",
                         "DOV watchdog connection broken, DOV is shutdown.");
    } else if (what & BEV_EVENT_ERROR) {
        int err = EVUTIL_SOCKET_ERROR();
        Vexo_runtime_log(w->logger, VEXO_LOG_FATAL, "watchdog_dov_eventcb", "DOV watchdog connection broken: %s.",
                         evutil_socket_error_to_string(err));
    } else {
        return;
    }
    __watchdog_reset(w);
    if (w->retry_event != nullptr) {
        event_free(w->retry_event);
    }
    w->retry_event = event_new(w->evbase, -1, 0, __watchdog_retry_cb, w);
    if (w->retry_event == nullptr) {
        Vexo_runtime_log(w->logger, VEXO_LOG_FATAL, "watchdog_dov_eventcb", "DIE: Failed at event_new() for retry event.");
        abort();
    }
    struct timeval tv = {VRX_WATCHDOG_RETRY_SECONDS, 0};
    event_add(w->retry_event, &tv);
    w->retry_times++;
}

void __watchdog_connect(struct watchdog_dov *w)
{
    bufferevent_socket_connect(w->bev, (struct sockaddr *)&w->addr, sizeof(w->addr));
    bufferevent_setcb(w->bev, __watchdog_readcb, nullptr, __watchdog_eventcb, w);
    bufferevent_enable(w->bev, EV_READ | EV_WRITE);
    Vexo_runtime_log(w->logger, VEXO_LOG_INFO, "watchdog_dov_connect", "watchdog connecting(retry times: %d) to %s:%u. ",
                     w->retry_times.load(), w->addr_text, w->port);
}

void *__watchdog_thread(void *arg)
{
    auto *w = static_cast<struct watchdog_dov *>(arg);
    prctl(PR_SET_NAME, "vrx:watchdog");
    // A stack overflow here must still leave a crash file.
    breakpad_thread_init();
    for (;;) {
        if (event_base_loop(w->evbase, EVLOOP_NO_EXIT_ON_EMPTY) < 0) {
            Vexo_runtime_log(w->logger, VEXO_LOG_FATAL, "watchdog_dov_thread", "DIE: watchdog thread is terminated.");
            abort();
        }
    }
    return nullptr;
}

} // namespace

struct watchdog_dov *watchdog_dov_create(struct vrx_proxy *proxy, const char *profile, void *logger)
{
    auto *w = new (std::nothrow) watchdog_dov{};
    if (w == nullptr) {
        return nullptr;
    }
    w->proxy = proxy;
    w->profile = profile;
    w->logger = logger;
    Vexo_prof_load_uint(profile, "dov", "watchdog_switch", &w->watchdog_switch, 0);
    if (w->watchdog_switch == 0) {
        return w;
    }

    char ip[2048];
    Vexo_prof_load_string(profile, "dov", "ip", ip, sizeof(ip), "127.0.0.1");
    Vexo_prof_load_uint(profile, "dov", "watchdog_port", &w->port, 2476);
    if (inet_pton(AF_INET, ip, &w->addr.sin_addr) != 1 || w->port == 0 || w->port > 65535) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, "watchdog_dov_create",
                         "failed at parsing dov's address, in file %s, section %s, entry %s: %s", profile, "dov", "ip",
                         ip);
        delete w;
        return nullptr;
    }
    w->addr.sin_family = AF_INET;
    w->addr.sin_port = htons((uint16_t)w->port);
    inet_ntop(AF_INET, &w->addr.sin_addr, w->addr_text, sizeof(w->addr_text));

    w->evbase = event_base_new();
    if (w->evbase == nullptr) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, "watchdog_dov_create", "failed at watchdog event_base_new(): %s",
                         strerror(errno));
        delete w;
        return nullptr;
    }
    __watchdog_reset(w);
    __watchdog_connect(w);
    int ret = pthread_create(&w->thread, nullptr, __watchdog_thread, w);
    if (ret != 0) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, "watchdog_dov_create", "Failed at creating watchdog thread: %s",
                         strerror(ret));
        bufferevent_free(w->bev);
        event_base_free(w->evbase);
        delete w;
        return nullptr;
    }
    Vexo_runtime_log(logger, VEXO_LOG_INFO, "watchdog_dov_create", "DOV watchdog module init successfully.");
    return w;
}

int watchdog_dov_retry_times(struct watchdog_dov *w)
{
    return w != nullptr ? w->retry_times.load() : 0;
}

int watchdog_dov_connected(struct watchdog_dov *w)
{
    return w != nullptr ? w->connected.load() : 0;
}
