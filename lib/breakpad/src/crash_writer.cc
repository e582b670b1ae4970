/*
 * Writes one crash report as a text file into the configured directory: a header with version,
 * signal, fault code and address, pid, thread id and time, then the backtrace and a copy of the
 * memory map. Numbers are formatted by hand into fixed stack buffers, and the report goes out
 * through plain write calls on one descriptor, with no stdio and no heap. Writer carries the first
 * write error and stops writing after it. write_crash_file returns that error, or a failing
 * fsync's, as a negative errno.
 */
#include "crash_writer.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace breakpad {

namespace {

constexpr int kMaxFrames = 128;

// Distinguishes several dumps of one process within one second.
std::atomic<unsigned> g_sequence{0};

struct Writer {
    int fd;
    // First failure as a negative errno; once it is set, every later raw call writes nothing.
    int err = 0;

    void raw(const char *s, size_t n) {
        while (n > 0 && err == 0) {
            // Short writes resume from where they stopped, and EINTR is retried.
            ssize_t w = write(fd, s, n);
            if (w < 0) {
                if (errno == EINTR) {
                    continue;
                }
                err = -errno;
                return;
            }
            s += w;
            n -= static_cast<size_t>(w);
        }
    }
    void str(const char *s) { raw(s, strlen(s)); }
    void num(unsigned long long v, unsigned base = 10) {
        char buf[32];
        size_t n = format_unsigned(buf, sizeof(buf), v, base);
        if (base == 16) {
            str("0x");
        }
        raw(buf, n);
    }
    void snum(long long v) {
        if (v < 0) {
            str("-");
            // Negating in unsigned arithmetic keeps the most negative value from overflowing; -5
            // prints as "-" followed by 5.
            num(0ULL - static_cast<unsigned long long>(v));
        } else {
            num(static_cast<unsigned long long>(v));
        }
    }
};

// Copies /proc/self/maps so that the addresses of the backtrace can be
// resolved offline despite address-space randomisation.
void copy_maps(Writer &w) {
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        w.str("(maps unavailable)\n");
        return;
    }
    char buf[4096];
    for (int i = 0; i < 4096; ++i) {  // bounded: a few MiB at most
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        w.raw(buf, static_cast<size_t>(n));
    }
    close(fd);
}

}  // namespace

// Digits go least significant first into tmp and are copied back reversed. The result is cut to
// size - 1 characters, keeping the leading digits, and is always terminated. 255 in base 16 gives
// "ff" and returns 2, and zero still gives "0". A size of zero or a base outside 2..16 returns 0
// and leaves buf untouched.
size_t format_unsigned(char *buf, size_t size, unsigned long long v, unsigned base) {
    if (size == 0 || base < 2 || base > 16) {
        return 0;
    }
    char tmp[64];
    size_t n = 0;
    do {
        tmp[n++] = "0123456789abcdef"[v % base];
        v /= base;
    } while (v != 0 && n < sizeof(tmp));
    size_t out = n < size - 1 ? n : size - 1;
    for (size_t i = 0; i < out; ++i) {
        buf[i] = tmp[n - 1 - i];
    }
    buf[out] = '\0';
    return out;
}

const char *signal_name(int sig) {
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "signal";
    }
}

int write_crash_file(const CrashConfig &cfg, int sig, const siginfo_t *info, const char *reason) {
    // Without a directory, no file is created.
    if (cfg.dir_fd < 0) {
        return -EBADF;
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    pid_t pid = getpid();
    long tid = syscall(SYS_gettid);
    unsigned seq = g_sequence.fetch_add(1, std::memory_order_relaxed);

    // crash-<seconds>-<pid>-<sequence>.txt
    char name[96];
    size_t len = 0;
    auto add = [&](const char *s) {
        // Longer names are cut at 95 characters, which leaves room for the terminator.
        while (*s && len + 1 < sizeof(name)) {
            name[len++] = *s++;
        }
        name[len] = '\0';
    };
    char num[32];
    add("crash-");
    format_unsigned(num, sizeof(num), static_cast<unsigned long long>(now.tv_sec), 10);
    add(num);
    add("-");
    format_unsigned(num, sizeof(num), static_cast<unsigned long long>(pid), 10);
    add(num);
    add("-");
    format_unsigned(num, sizeof(num), seq, 10);
    add(num);
    add(".txt");

    // Because of O_EXCL, an existing file of that name makes the open fail rather than be
    // overwritten.
    int fd = openat(cfg.dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -errno;
    }
    Writer w{fd};
    w.str("crash report\nversion: ");
    w.str(cfg.version);
    w.str("\nsignal: ");
    w.snum(sig);
    w.str(" (");
    w.str(signal_name(sig));
    w.str(")\n");
    if (reason) {
        w.str("reason: ");
        w.str(reason);
        w.str("\n");
    }
    if (info) {
        w.str("code: ");
        w.snum(info->si_code);
        w.str("\naddress: ");
        w.num(reinterpret_cast<unsigned long long>(info->si_addr), 16);
        w.str("\n");
    }
    w.str("pid: ");
    w.snum(pid);
    w.str("\ntid: ");
    w.snum(tid);
    w.str("\ntime: ");
    w.snum(now.tv_sec);
    w.str("\nbacktrace:\n");
    void *frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    // Frames are written straight to fd, outside Writer, so a failure here is not recorded. This
    // step is skipped once an earlier write has failed.
    if (w.err == 0 && n > 0) {
        backtrace_symbols_fd(frames, n, fd);
    }
    w.str("maps:\n");
    copy_maps(w);
    int rc = w.err;
    // EINVAL from fsync is ignored, and an earlier write error takes precedence over a failing
    // fsync.
    if (fsync(fd) != 0 && rc == 0 && errno != EINVAL) {
        rc = -errno;
    }
    close(fd);
    return rc;
}

}  // namespace breakpad
