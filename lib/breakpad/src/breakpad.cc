// Crash reporter: reads its keys, prepares everything the signal handler
// needs (directory descriptor, version text, a loaded unwinder, an alternate
// stack) and installs the handler for the fatal signals.
#include "breakpad.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "crash_writer.h"
#include "vexo_log.h"
#include "vexo_profile.h"

namespace {

constexpr const char *kModule = "breakpad_init";
constexpr const char *kDefaultDir = "./crashreport";
constexpr size_t kAltStackSize = 256 * 1024;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

struct BreakpadState {
    int enabled = 0;
    breakpad::CrashConfig crash;
};

BreakpadState g_state;
// Thread id of the thread writing a crash file, 0 when none.
std::atomic<long> g_crashing_tid{0};

void restore_default_and_raise(int sig) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    // Pending until the handler returns (the signal is blocked inside it),
    // then the default action ends the process with a core dump. This also
    // covers signals that were sent rather than caused by a fault.
    raise(sig);
}

void fatal_signal_handler(int sig, siginfo_t *info, void *) {
    int saved_errno = errno;
    long self = syscall(SYS_gettid);
    long expected = 0;
    if (!g_crashing_tid.compare_exchange_strong(expected, self)) {
        if (expected != self) {
            // Another thread is writing its report; give it time to finish
            // and end the process. Bounded, then die anyway.
            for (int i = 0; i < 50; ++i) {
                struct timespec ts = {0, 100 * 1000 * 1000};
                nanosleep(&ts, nullptr);
            }
        }
        restore_default_and_raise(sig);  // a fault inside the handler itself lands here
        errno = saved_errno;
        return;
    }
    breakpad::write_crash_file(g_state.crash, sig, info, nullptr);
    restore_default_and_raise(sig);
    errno = saved_errno;
}

#define BREAKPAD_LOG(logger, level, ...)                        \
    do {                                                        \
        if (logger) {                                           \
            Vexo_runtime_log(logger, level, kModule, __VA_ARGS__); \
        }                                                       \
    } while (0)

// Like "mkdir -p", with owner-and-group permissions: reports carry addresses
// and the memory map of the process.
int make_dirs(const std::string &path) {
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (cur.empty() || cur == "." || cur == "..") {
            continue;
        }
        if (mkdir(cur.c_str(), 0750) != 0 && errno != EEXIST) {
            return -errno;
        }
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return -errno;
    }
    return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}

// Alternate stacks belong to threads: breakpad_init gives one to the thread
// that calls it (the main thread), breakpad_thread_init to any other, so a
// stack overflow there is still reported. A thread without one runs the
// handler on its own stack, which an overflow has used up.
int install_alt_stack() {
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= kAltStackSize) {
        return 0;
    }
    void *mem = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) {
        return -errno;
    }
    stack_t ss;
    memset(&ss, 0, sizeof(ss));
    ss.ss_sp = mem;
    ss.ss_size = kAltStackSize;
    if (sigaltstack(&ss, nullptr) != 0) {
        int err = errno;
        munmap(mem, kAltStackSize);
        return -err;
    }
    return 0;  // kept for the life of the process
}

void uninstall_handlers() {
    for (int sig : kFatalSignals) {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = SIG_DFL;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

int install_handlers() {
    for (int sig : kFatalSignals) {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_sigaction = fatal_signal_handler;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        for (int other : kFatalSignals) {
            sigaddset(&sa.sa_mask, other);
        }
        if (sigaction(sig, &sa, nullptr) != 0) {
            return -errno;
        }
    }
    return 0;
}

}  // namespace

extern "C" void *breakpad_init(const char *profile, const char *section, void *logger, const char *version) {
    if (!profile || !section) {
        return nullptr;
    }
    int enable = 1;
    char dir[4096];
    if (Vexo_prof_load_int(profile, section, "breakpad_enable", &enable, 1) == VEXO_PROF_NO_FILE) {
        BREAKPAD_LOG(logger, VEXO_LOG_INFO, "Profile %s not readable, crash reporter uses its defaults.", profile);
    }
    Vexo_prof_load_string(profile, section, "breakpad_dir", dir, sizeof(dir), kDefaultDir);
    if (dir[0] == '\0') {
        strcpy(dir, kDefaultDir);
    }

    if (!enable) {
        if (g_state.enabled) {
            uninstall_handlers();
        }
        g_state.enabled = 0;
        BREAKPAD_LOG(logger, VEXO_LOG_INFO, "Crash reporter disabled by breakpad_enable.");
        return &g_state;
    }

    std::string path;
    try {
        path = dir;
    } catch (...) {
        return nullptr;
    }
    int rc = make_dirs(path);
    if (rc != 0) {
        BREAKPAD_LOG(logger, VEXO_LOG_FATAL, "Cannot create crash directory %s: %s", dir, strerror(-rc));
        return nullptr;
    }
    int dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        BREAKPAD_LOG(logger, VEXO_LOG_FATAL, "Cannot open crash directory %s: %s", dir, strerror(errno));
        return nullptr;
    }

    // The first backtrace() loads the unwinder, which allocates; do it now
    // rather than inside a signal handler.
    void *frames[4];
    backtrace(frames, 4);

    int old_fd = g_state.crash.dir_fd;
    strncpy(g_state.crash.version, version ? version : "", breakpad::kMaxVersion - 1);
    g_state.crash.version[breakpad::kMaxVersion - 1] = '\0';
    g_state.crash.dir_fd = dir_fd;
    if (old_fd >= 0) {
        close(old_fd);
    }

    if ((rc = install_alt_stack()) != 0) {
        BREAKPAD_LOG(logger, VEXO_LOG_FATAL, "Cannot set an alternate signal stack: %s", strerror(-rc));
        return nullptr;
    }
    if ((rc = install_handlers()) != 0) {
        BREAKPAD_LOG(logger, VEXO_LOG_FATAL, "Cannot install fatal signal handlers: %s", strerror(-rc));
        return nullptr;
    }
    g_state.enabled = 1;
    BREAKPAD_LOG(logger, VEXO_LOG_INFO, "Crash reporter writes to %s (version %s).", dir, g_state.crash.version);
    return &g_state;
}

extern "C" void breakpad_segv_generate(void) {
    if (!g_state.enabled) {
        return;
    }
    breakpad::write_crash_file(g_state.crash, SIGSEGV, nullptr, "generated on request");
}

extern "C" int breakpad_thread_init(void) {
    return install_alt_stack();
}
