// Start-up pieces of the engine, kept apart from what plugins may call.
#pragma once

#include "vrx_proxy.h"

#define VRX_PROFILE_MAIN "./conf/vrx/vrx.conf"
#define VRX_PROFILE_ZLOG "./conf/vrx/zlog.conf"
#define VRX_PROFILE_FUTURE "./conf/vrx/future.conf"
#define VRX_STAT_FILE "log/vrx.fs2"

// The default runtime log ("vrx"), what vrx_proxy_get_error_logger returns.
extern void *g_vrx_logger;

// Reads the engine's own keys (sections system, debug, ratelimit, tcp) and
// checks the worker and CPU settings. 0, or -1 with the reason logged.
int vrx_proxy_config(struct vrx_proxy *proxy, const char *profile);

// Creates the statistics instance with the engine's 18 fields.
int vrx_proxy_stat_init(struct vrx_proxy *proxy, const char *profile);
// Copies every counter into the statistics instance and writes it out.
void vrx_proxy_gc_collect(struct vrx_proxy *proxy);

// What the main loop does with a delivered signal.
void vrx_proxy_signal_handle(struct vrx_proxy *proxy, int signo);

// Creates the one enabled DOV acceptor; fatal on error.
void vrx_proxy_acceptor_init(struct vrx_proxy *proxy, const char *profile);

// The whole process: start-up, then the main loop. Returns the exit status.
int vrx_main(int argc, char **argv);

// Logs a start-up failure and ends the process with status 1.
[[noreturn]] void vrx_proxy_fatal(const char *module, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
