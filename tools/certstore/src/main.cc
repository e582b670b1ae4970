// certstore entry: options, signals, the event loop.
#include <event2/event.h>

#include <csignal>
#include <cstdio>

#include "certstore.h"

namespace {

struct signal_ctx {
    struct event_base *base;
    certstore::service *svc;
};

// Runs on the event loop, not in signal context, so the service can be touched here.
void __on_signal(evutil_socket_t sig, short, void *arg)
{
    auto *ctx = static_cast<signal_ctx *>(arg);
    switch (sig) {
    case SIGUSR1:
        certstore::service_stop_listening(ctx->svc);
        fputs("listening stopped\n", stdout);
        fflush(stdout);
        break;
    case SIGUSR2:
        if (certstore::service_resume_listening(ctx->svc)) {
            fputs("listening resumed\n", stdout);
            fflush(stdout);
        }
        break;
    // SIGINT and SIGTERM end up here; loopexit lets dispatch return so that cleanup below runs.
    default: event_base_loopexit(ctx->base, nullptr); break;
    }
}

} // namespace

int main(int argc, char **argv)
{
    certstore::options opts;
    bool exit_now = false;
    if (!certstore::parse_options(argc, argv, &opts, &exit_now))
        return 2;
    if (exit_now)
        return 0;
    // A client that hangs up while its reply is written must not end us.
    signal(SIGPIPE, SIG_IGN);

    struct event_base *base = event_base_new();
    if (base == nullptr)
        return 1;
    certstore::service *svc = certstore::service_create(base, opts);
    if (svc == nullptr) {
        event_base_free(base);
        return 1;
    }
    // ctx lives on main's stack, which outlasts the dispatch loop that uses it.
    signal_ctx ctx{base, svc};
    const int signals[] = {SIGUSR1, SIGUSR2, SIGINT, SIGTERM};
    struct event *events[4] = {};
    for (int i = 0; i < 4; i++) {
        events[i] = evsignal_new(base, signals[i], __on_signal, &ctx);
        // A signal whose event cannot be made is left unhandled; its null entry is skipped when
        // freeing.
        if (events[i] != nullptr)
            event_add(events[i], nullptr);
    }
    // service_port reports the bound port, so with --port 0 this line carries the port actually
    // chosen.
    printf("certstore listening on %s:%d\n", opts.listen_addr.c_str(), certstore::service_port(svc));
    fflush(stdout);

    event_base_dispatch(base);

    // Events are freed before the service and the base they belong to.
    for (struct event *ev : events)
        if (ev != nullptr)
            event_free(ev);
    certstore::service_free(svc);
    event_base_free(base);
    return 0;
}
