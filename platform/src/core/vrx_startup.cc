// Process start-up in its fixed order, the main thread's signal and
// statistics events, and the main loop.
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <event2/event.h>
#include <event2/thread.h>
#include <systemd/sd-daemon.h>

#include "acceptor_dov_v1.h"
#include "acceptor_dov_v2.h"
#include "acceptor_dov_v3.h"
#include "breakpad.h"
#include "field_stat2.h"
#include "future.h"
#include "key_keeper.h"
#include "sender_scm.h"
#include "ssl_manager.h"
#include "ssl_policy_enforcer.h"
#include "ssl_service_cache.h"
#include "vexo_log.h"
#include "vexo_profile.h"
#include "vrx_business_resource.h"
#include "vrx_plugin.h"
#include "vrx_proxy_internal.h"
#include "watchdog_dov.h"

namespace {

// Options gathered from the command line; -g is the only one that lasts past parsing.
struct vrx_cmdline {
    bool gen_coredump = false;
};

// Timer callback of the main loop, fired every statsd_cycle seconds to publish the counters.
void __gc_cb(evutil_socket_t, short, void *arg)
{
    vrx_proxy_gc_collect(static_cast<struct vrx_proxy *>(arg));
}

// libevent delivers the signal as an event on the main loop, so the handler runs as ordinary code
// on the main thread rather than in signal context.
void __signal_cb(evutil_socket_t signo, short, void *arg)
{
    vrx_proxy_signal_handle(static_cast<struct vrx_proxy *>(arg), (int)signo);
}

// What an operator starting the engine by hand needs first: the options and
// the working directory every relative path below is resolved against.
constexpr const char *kUsage =
    "Usage: vrx [-v] [-g] [-h]\n"
    "  -v  print the version and exit\n"
    "  -g  make the crash reporter write a dump as soon as it is up (checks crash reporting)\n"
    "  -h  print this help and exit\n"
    "\n"
    "vrx takes no other arguments; it runs from its working directory, which holds:\n"
    "  conf/vrx/vrx.conf      main profile (conf/vrx/zlog.conf: runtime log, conf/vrx/future.conf: futures)\n"
    "  conf/torvi/, conf/doh/ profiles of the policy and DoH plugins\n"
    "  resource/vrx/          the gateway's CAs vexolab-ca.pem and vexolab-ca-untrust.pem\n"
    "                         (scripts/gen-ca.sh creates them) and the trusted store\n"
    "  log/                   runtime logs and statistics (log/vrx.fs2), created when missing\n"
    "The DOV intake socket is dov.scm_socket_file in conf/vrx/vrx.conf\n"
    "(default /var/run/.vrx_kmod_scm_socket). See docs/getting-started.md.\n";

// Returns 1 when the process should end at once with status 0 (-v, -h).
int __parse_cmdline(int argc, char **argv, struct vrx_cmdline *cmd)
{
    int c;
    // Keeps getopt from printing its own errors. Unknown options reach the default case and are
    // ignored, and start-up goes on.
    opterr = 0;
    while ((c = getopt(argc, argv, "vgh")) != -1) {
        switch (c) {
        case 'v':
            fprintf(stderr, "Velkagate, Version: %s\n", vrx_version());
            return 1;
        case 'h':
            fputs(kUsage, stdout);
            return 1;
        case 'g':
            fprintf(stderr, "Velkagate, prepare to generate a coredump.");
            cmd->gen_coredump = true;
            break;
        default:
            break;
        }
    }
    return 0;
}

void __explain_log_config_failure(const char *path)
{
    // Once log creation has failed, opening the file again tells two cases apart: a missing or
    // unreadable path, reported with errno and the current directory, and a file that opened but
    // whose contents were refused.
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        int err = errno;
        char cwd[4096];
        fprintf(stderr, "vrx: cannot open %s (%s) in %s; start vrx from its working directory (vrx -h)\n", path,
                strerror(err), getcwd(cwd, sizeof cwd) != nullptr ? cwd : "the current directory");
        return;
    }
    fclose(f);
    fprintf(stderr, "vrx: %s has an invalid value (each key and its values are described in the file)\n", path);
}

void __create_signal_events(struct vrx_proxy *proxy)
{
    // Same order as the comment on proxy->signal_events, so index i there holds this table's
    // signal i.
    static const int signals[3] = {SIGHUP, SIGPIPE, SIGUSR1};
    for (int i = 0; i < 3; i++) {
        proxy->signal_events[i] = evsignal_new(proxy->main_evbase, signals[i], __signal_cb, proxy);
        if (proxy->signal_events[i] == nullptr) {
            // vrx_proxy_fatal never returns, so event_add below never receives a null event.
            vrx_proxy_fatal("main", "Failed at create signal event. Exit.");
        }
        event_add(proxy->signal_events[i], nullptr);
    }
}

void __init_plugins(struct vrx_proxy *proxy, void *logger)
{
    unsigned cursor = 0;
    struct vrx_plugin *plugin;
    // Iterates in registration order, which main.cc fixes before vrx_main runs. The first on_init
    // that returns a negative value ends the process, so later plugins are never initialised. A
    // plugin without on_init is still logged as initialised.
    while ((plugin = vrx_plugin_iterate(&cursor)) != nullptr) {
        if (plugin->on_init != nullptr && plugin->on_init(proxy) < 0) {
            vrx_proxy_fatal("main", "Plugin %s init failed. Exit. ", plugin->name);
        }
        Vexo_runtime_log(logger, VEXO_LOG_INFO, "main", "Plugin %s initialized. ", plugin->name);
    }
}

} // namespace

void vrx_proxy_fatal(const char *module, const char *fmt, ...)
{
    char msg[4096];
    va_list ap;
    va_start(ap, fmt);
    // Messages longer than 4095 characters are cut, since vsnprintf stops at the buffer size.
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    // The runtime log echoes to standard error, with a newline, while the
    // verbose flag is on; without a handle only that echo is left.
    Vexo_runtime_log(g_vrx_logger, VEXO_LOG_FATAL, module, "%s", msg);
    Vexo_runtime_log_flush();
    // Flushes every stdio stream, including the echo to standard error, because _exit below skips
    // stdio's own flushing.
    fflush(NULL);
    // Background threads (key pool, health check, statistics) may be inside
    // OpenSSL or the log right now; running the exit-time destructors under
    // them crashes instead of ending with status 1. Everything worth keeping
    // has been flushed above.
    _exit(1);
}

void vrx_proxy_signal_handle(struct vrx_proxy *proxy, int signo)
{
    // SIGHUP, SIGQUIT and SIGTERM all take the reload path, and the log line names SIGHUP
    // whichever of them arrived.
    switch (signo) {
    case SIGHUP:
    case SIGQUIT:
    case SIGTERM:
        Vexo_runtime_log(proxy->logger, VEXO_LOG_FATAL, "vrx_proxy_signal_handle", "recv SIGHUP, reload zlog.conf");
        // None of these three ends the process here: the runtime log is rebuilt and the loop goes
        // on.
        Vexo_handle_runtime_log_reconstruction(nullptr);
        break;
    case SIGUSR1:
        // The operator's way to have services passed through for pinning,
        // failures or mutual authentication inspected again.
        if (proxy->ssl_mgr != nullptr)
            ssl_service_cache_clear(proxy->ssl_mgr->svc_cache);
        break;
    case SIGPIPE:
        // Because libevent catches SIGPIPE, a write to a closed socket does not end the process.
        // Each one is counted and published by the statistics timer.
        vrx_proxy_stat_add(proxy, VRX_STAT_SIGPIPE, 1);
        Vexo_runtime_log(proxy->logger, VEXO_LOG_INFO, "vrx_proxy_signal_handle", "Warning: Received SIGPIPE; ignoring.\n");
        break;
    default:
        Vexo_runtime_log(proxy->logger, VEXO_LOG_FATAL, "vrx_proxy_signal_handle",
                         "Warning: Received unexpected signal %i\n", signo);
        break;
    }
}

void vrx_proxy_acceptor_init(struct vrx_proxy *proxy, const char *profile)
{
    // Defaults are v1 off, v2 on and v3 off. Example: a profile that sets enable_dov_v3 = 1 but
    // leaves v2 at its default counts 2 and stops start-up, so v2 must be set to 0 as well.
    Vexo_prof_load_uint(profile, "system", "enable_dov_v1", &proxy->enable_dov_v1, 0);
    Vexo_prof_load_uint(profile, "system", "enable_dov_v2", &proxy->enable_dov_v2, 1);
    Vexo_prof_load_uint(profile, "system", "enable_dov_v3", &proxy->enable_dov_v3, 0);
    // Compared one by one so that large values cannot wrap the sum to 1.
    unsigned enabled = (proxy->enable_dov_v1 != 0) + (proxy->enable_dov_v2 != 0) + (proxy->enable_dov_v3 != 0);
    if (enabled != 1) {
        vrx_proxy_fatal("vrx_proxy_acceptor_init", "Invalid DOV acceptor. Exit.");
    }
    // Past the check exactly one flag is non-zero, so testing v2, then v1, and falling through to
    // v3 picks that one.
    if (proxy->enable_dov_v2) {
        proxy->dov_v2_acceptor = acceptor_dov_v2_create(proxy, profile, proxy->logger);
        if (proxy->dov_v2_acceptor == nullptr) {
            vrx_proxy_fatal("vrx_proxy_acceptor_init", "Failed at init DOVv2 acceptor. Exit. ");
        }
        return;
    }
    if (proxy->enable_dov_v1) {
        proxy->dov_v1_acceptor = acceptor_dov_v1_create(proxy, profile, proxy->logger);
        if (proxy->dov_v1_acceptor == nullptr) {
            vrx_proxy_fatal("vrx_proxy_acceptor_init", "Failed at init DOVv1 acceptor. Exit. ");
        }
        return;
    }
    proxy->dov_v3_acceptor = acceptor_dov_v3_create(proxy, profile, proxy->logger);
    if (proxy->dov_v3_acceptor == nullptr) {
        vrx_proxy_fatal("vrx_proxy_acceptor_init", "Failed at init DOVv3 acceptor. Exit. ");
    }
}

int vrx_main(int argc, char **argv)
{
    struct vrx_cmdline cmd;
    // -v and -h end here with status 0, before any log, profile or library is touched.
    if (__parse_cmdline(argc, argv, &cmd) != 0) {
        return 0;
    }
    fprintf(stderr, "Velkagate, Version: %s", vrx_version());

    if (Vexo_handle_runtime_log_creation(VRX_PROFILE_ZLOG) != 0) {
        // The version line has no newline of its own; the failure goes on a
        // line of its own, followed by what the operator can do about it.
        fprintf(stderr, "\nVexo_handle_runtime_log_creation return error\n");
        __explain_log_config_failure(VRX_PROFILE_ZLOG);
        exit(1);
    }
    // libevent needs its pthread locking switched on before any event base is created; the main
    // and worker bases all come later.
    evthread_use_pthreads();
    void *logger = Vexo_create_runtime_log_handle("vrx", VEXO_LOG_DEBUG);
    if (logger == nullptr) {
        vrx_proxy_fatal("main", "Failed at creating default logger: %s", "log/vrx.log");
    }
    // Published before anything else can fail, so vrx_proxy_fatal and vrx_proxy_get_error_logger
    // have a handle from here on.
    g_vrx_logger = logger;

    // calloc leaves every pointer null and every flag zero. The checks before the acceptor start
    // calls rely on the two acceptors that are never created staying null.
    auto *proxy = static_cast<struct vrx_proxy *>(calloc(1, sizeof(struct vrx_proxy)));
    if (proxy == nullptr) {
        vrx_proxy_fatal("main", "Failed at allocating the engine object. Exit.");
    }
    snprintf(proxy->name, sizeof(proxy->name), "%s", "vrx3a");
    // Published at once, so the accessors, the TLS forwarders and vrx_bussiness_resouce_init below
    // can reach the engine object.
    g_vrx_proxy = proxy;

    // Started before the libraries and the profile so that a crash anywhere later in start-up is
    // reported; -g then makes it write a dump at once.
    proxy->breakpad = breakpad_init(VRX_PROFILE_MAIN, "system", logger, vrx_version());
    if (proxy->breakpad == nullptr) {
        vrx_proxy_fatal("main", "Failed at starting breakpad. Exit.");
    }
    if (cmd.gen_coredump) {
        breakpad_segv_generate();
    }

    // The Prometheus port and path go to the statistics library before FS_library_init. Example:
    // with neither key in section STAT, it gets 9001 and /vrx_prometheus.
    int prometheus_port = 9001;
    char prometheus_path[1024];
    Vexo_prof_load_int(VRX_PROFILE_MAIN, "STAT", "statsd_set_prometheus_port", &prometheus_port, 9001);
    Vexo_prof_load_string(VRX_PROFILE_MAIN, "STAT", "statsd_set_prometheus_url_path", prometheus_path,
                          sizeof(prometheus_path), "/vrx_prometheus");
    FS_library_set_prometheus_port((unsigned short)prometheus_port);
    FS_library_set_prometheus_url_path(prometheus_path);
    FS_library_init();

    future_promise_library_init(VRX_PROFILE_FUTURE);
    // The object cache library starts here once it is part of the engine.

    if (vrx_proxy_config(proxy, VRX_PROFILE_MAIN) < 0) {
        vrx_proxy_fatal("main", "Failed at loading profile %s, Exit.", VRX_PROFILE_MAIN);
    }
    // Registers the counters before the statistics timer that publishes them is armed below.
    vrx_proxy_stat_init(proxy, VRX_PROFILE_MAIN);

    // proxy->logger is first set here. The signal handler and the acceptors read it, and both are
    // set up after this point.
    proxy->logger = logger;
    proxy->main_evbase = event_base_new();
    if (proxy->main_evbase == nullptr) {
        vrx_proxy_fatal("main", "Failed at creating evbase for main thread. Exit.");
    }
    // A repeating timer with no descriptor. It is armed later, once the period has been read.
    proxy->gc_event = event_new(proxy->main_evbase, -1, EV_PERSIST, __gc_cb, proxy);
    if (proxy->gc_event == nullptr) {
        vrx_proxy_fatal("main", "Failed at creating GC event. Exit. ");
    }

    // The key keeper comes before the TLS manager, which is built on it.
    proxy->key_keeper = key_keeper_init(VRX_PROFILE_MAIN, "key_keeper", logger);
    if (proxy->key_keeper == nullptr) {
        vrx_proxy_fatal("main", "Failed at init Key keeper. Exit.");
    }
    // Receives the worker count through vrx_proxy_get_work_thread_count, which already reflects
    // the nr_worker_threads loaded by vrx_proxy_config.
    if (vrx_bussiness_resouce_init() != 0) {
        vrx_proxy_fatal("main", "VRX bussiness resource init failed. Exit.");
    }
    proxy->ssl_mgr = ssl_manager_init(VRX_PROFILE_MAIN, "ssl", proxy->main_evbase, proxy->key_keeper, logger);
    if (proxy->ssl_mgr == nullptr) {
        vrx_proxy_fatal("main", "Failed at init SSL manager. Exit.");
    }

    __create_signal_events(proxy);

    int statsd_cycle = 2;
    // Example: statsd_cycle = 0 or -5 gives a 1-second period; the default is 2 seconds.
    Vexo_prof_load_int(VRX_PROFILE_MAIN, "STAT", "statsd_cycle", &statsd_cycle, 2);
    // A zero or negative period would fire the timer in a busy loop.
    struct timeval gc_period = {statsd_cycle > 0 ? statsd_cycle : 1, 0};
    event_add(proxy->gc_event, &gc_period);

    // The worker contexts exist before the acceptor is created, and the threads themselves are
    // started only after every acceptor has started.
    if (vrx_proxy_work_thread_create_ctx(proxy) < 0) {
        vrx_proxy_fatal("main", "Failed at creating worker contexts. Exit.");
    }
    vrx_proxy_acceptor_init(proxy, VRX_PROFILE_MAIN);
    proxy->scm_sender = sender_scm_init(VRX_PROFILE_MAIN, "dov", logger);
    if (proxy->scm_sender == nullptr) {
        vrx_proxy_fatal("main", "Failed at creating scm sender, Exit.");
    }

    // Plugins are initialised after the acceptor and the sender exist but before the intake
    // starts, so no flow reaches a plugin whose on_init has not run.
    __init_plugins(proxy, logger);
    proxy->ssl_policy_enforcer = ssl_policy_enforcer_create(logger);
    if (proxy->ssl_policy_enforcer == nullptr) {
        vrx_proxy_fatal("main", "Failed at creating SSL policy enforcer. Exit.");
    }
    // Hands the enforcer to the TLS manager as the argument of its new-upstream callback; the
    // enforcer must exist first, hence the null check above.
    ssl_manager_set_new_upstream_cb(proxy->ssl_mgr, ssl_policy_enforce, proxy->ssl_policy_enforcer);

    // The intake was created with the workers; it takes flows only now, once
    // everything a flow meets exists (the sender, the plugins, the policy).
    // DOV's hand-overs made meanwhile wait in its socket.
    if (proxy->dov_v1_acceptor != nullptr && acceptor_dov_v1_start(proxy->dov_v1_acceptor) < 0) {
        vrx_proxy_fatal("main", "Failed at starting DOVv1 acceptor. Exit.");
    }
    if (proxy->dov_v2_acceptor != nullptr && acceptor_dov_v2_start(proxy->dov_v2_acceptor) < 0) {
        vrx_proxy_fatal("main", "Failed at starting DOVv2 acceptor. Exit.");
    }
    if (proxy->dov_v3_acceptor != nullptr && acceptor_dov_v3_start(proxy->dov_v3_acceptor) < 0) {
        vrx_proxy_fatal("main", "Failed at starting DOVv3 acceptor. Exit.");
    }
    if (vrx_proxy_work_thread_run(proxy) < 0) {
        vrx_proxy_fatal("main", "Failed at creating thread. Exit.");
    }
    proxy->dov_watchdog = watchdog_dov_create(proxy, VRX_PROFILE_MAIN, logger);
    if (proxy->dov_watchdog == nullptr) {
        vrx_proxy_fatal("main", "Failed at creating DOV watchdog, Exit.");
    }

    Vexo_runtime_log(logger, VEXO_LOG_FATAL, "main", "Velkagate initialized, Version: %s.", vrx_version());
    // NOTIFY_SOCKET is set when systemd runs the service. Readiness is then reported, and the
    // verbose echo to standard error is turned off.
    if (getenv("NOTIFY_SOCKET") != nullptr) {
        sd_notify(0, "READY=1");
        Vexo_set_verbose(0);
        sleep(1);
    }

    // Blocks, running the signal and statistics events, until vrx_proxy_loopbreak is called; the
    // function then returns status 0.
    event_base_dispatch(proxy->main_evbase);
    return 0;
}
