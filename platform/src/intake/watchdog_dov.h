// Keeps a TCP connection open to DOV's watchdog port so that DOV going away
// or coming back shows in the engine's log. Runs on its own thread.
#pragma once

struct vrx_proxy;
struct watchdog_dov;

// Returns the watchdog (also when switched off) or null on failure.
struct watchdog_dov *watchdog_dov_create(struct vrx_proxy *proxy, const char *profile, void *logger);
// Number of connection attempts since the last success (tests and logs).
int watchdog_dov_retry_times(struct watchdog_dov *watchdog);
// 1 while connected to DOV.
int watchdog_dov_connected(struct watchdog_dov *watchdog);
