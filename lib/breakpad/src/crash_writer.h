// The part of the crash reporter that runs inside a signal handler: every
// call here is async-signal-safe (no allocation, no stdio, no locks).
#pragma once

#include <signal.h>

namespace breakpad {

constexpr int kMaxVersion = 128;

struct CrashConfig {
    int dir_fd = -1;            // crash directory, opened once at init
    char version[kMaxVersion];  // copied at init; the handler never reads caller memory
};

// Writes one crash file into the directory; returns its descriptor's write
// result (0 or negative errno). info may be null (a requested dump).
int write_crash_file(const CrashConfig &cfg, int sig, const siginfo_t *info, const char *reason);

// Formats for the handler's own use; exposed for tests.
size_t format_unsigned(char *buf, size_t size, unsigned long long v, unsigned base);
const char *signal_name(int sig);

}  // namespace breakpad
