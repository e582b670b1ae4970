/*
 * Tests the crash reporter from outside. Each test writes a profile whose [system] section holds
 * the test's settings, after an [other] section that switches reporting off, and calls
 * breakpad_init for "system". Requested dumps must return and leave one owner-only report each,
 * carrying version, signal, reason, backtrace and memory map. A switched-off start must restore
 * the default SIGSEGV handler and write nothing, and an uncreatable directory must make init fail.
 * Real crashes run in forked children, each of which must leave exactly one complete report and
 * still die by its own signal.
 */
#include "breakpad.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crash_writer.h"
#include "vrx_test_support.h"

namespace {

namespace fsys = std::filesystem;

using vrx_test_support::read_file;

// A missing path gives an empty list rather than an error, so tests can assert that nothing was
// written to a directory that was never created.
std::vector<fsys::path> files_in(const fsys::path &dir) {
    std::vector<fsys::path> out;
    if (fsys::is_directory(dir)) {
        for (auto &e : fsys::directory_iterator(dir)) {
            out.push_back(e.path());
        }
    }
    return out;
}

struct Breakpad : ::testing::Test {
    vrx_test_support::TempDir tmp{"breakpad_test"};
    fsys::path root = tmp.path();
    fsys::path crash_dir = root / "reports" / "crash";
    fsys::path profile = root / "vrx.conf";

    void write_profile(const std::string &body) {
        // The Crash test sets no breakpad_enable in [system] yet expects a report, so the 0 in
        // [other] must not leak into the section that init reads.
        std::ofstream(profile) << "[other]\nbreakpad_enable = 0\n[system]\n" << body;
    }
    // The default version string is what the report checks search for.
    void *init(const char *version = "4.3.30-test") {
        return breakpad_init(profile.c_str(), "system", nullptr, version);
    }
};

TEST_F(Breakpad, RequestedDumpWritesAFileAndReturns) {
    write_profile("breakpad_enable = 1\nbreakpad_dir = " + crash_dir.string() + "\n");
    ASSERT_NE(init(), nullptr);
    ASSERT_TRUE(fsys::is_directory(crash_dir)) << "created with its parents";
    breakpad_segv_generate();
    breakpad_segv_generate();
    auto files = files_in(crash_dir);
    ASSERT_EQ(files.size(), 2u) << "each dump gets its own file";
    std::string text = read_file(files[0]);
    EXPECT_NE(text.find("version: 4.3.30-test\n"), std::string::npos) << text;
    EXPECT_NE(text.find("signal: 11 (SIGSEGV)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("reason: generated on request\n"), std::string::npos) << text;
    size_t bt = text.find("backtrace:\n");
    size_t maps = text.find("maps:\n");
    ASSERT_NE(bt, std::string::npos);
    ASSERT_NE(maps, std::string::npos);
    // At least 10 bytes must lie between the backtrace and maps headings, so the section holds
    // frame text and not just the heading.
    EXPECT_GT(maps - bt, strlen("backtrace:\n") + 10) << "frames listed";
    // The test binary's own path appears in the process's memory map, so its name must occur after
    // the maps heading.
    EXPECT_NE(text.find("breakpad_test", maps), std::string::npos) << "memory map of the process";
    // Others get no permission bits at all on a report.
    EXPECT_EQ(fsys::status(files[0]).permissions() & fsys::perms::others_all, fsys::perms::none);
}

TEST_F(Breakpad, DisabledGivesAHandleThatDoesNothing) {
    fsys::path other = root / "other";
    write_profile("breakpad_dir = " + other.string() + "\n");
    // This first start has no breakpad_enable in [system], so reporting is on and aimed at the
    // other directory.
    ASSERT_NE(init(), nullptr);
    // Switched off on a later start: the handlers go back to the default.
    write_profile("breakpad_enable = 0\nbreakpad_dir = " + crash_dir.string() + "\n");
    EXPECT_NE(init(), nullptr);
    struct sigaction sa;
    sigaction(SIGSEGV, nullptr, &sa);
    // The restart with reporting off must put SIGSEGV back to the default action.
    EXPECT_EQ(sa.sa_handler, SIG_DFL);
    breakpad_segv_generate();
    // Reporting is off, so the requested dump must not even create the directory.
    EXPECT_FALSE(fsys::exists(crash_dir));
    EXPECT_TRUE(files_in(other).empty());
}

TEST_F(Breakpad, UncreatableDirectoryFails) {
    std::ofstream(root / "plain_file") << "x";
    write_profile("breakpad_dir = " + (root / "plain_file" / "crash").string() + "\n");
    // The crash directory would sit under a plain file, so it cannot be created and init must
    // return null.
    EXPECT_EQ(init(), nullptr);
    EXPECT_EQ(breakpad_init(nullptr, "system", nullptr, "v"), nullptr);
}

TEST(CrashWriter, FormatsNumbersWithoutTheCLibrary) {
    char buf[32];
    struct {
        unsigned long long v;
        unsigned base;
        const char *want;
    } cases[] = {{0, 10, "0"}, {1234567890123ULL, 10, "1234567890123"}, {255, 16, "ff"}, {~0ULL, 16, "ffffffffffffffff"}};
    for (const auto &c : cases) {
        breakpad::format_unsigned(buf, sizeof(buf), c.v, c.base);
        EXPECT_STREQ(buf, c.want);
    }
    char small[4];
    // The 4-byte buffer takes three digits plus the terminator; the return value is the number of
    // digits written.
    EXPECT_EQ(breakpad::format_unsigned(small, sizeof(small), 123456, 10), 3u) << "cut, terminated";
    EXPECT_STREQ(small, "123");
}

// Each crash runs in a child that installs the reporter itself; the child
// must leave a report and still die by the original signal.
struct CrashCase {
    const char *name;
    int signal;
    void (*crash)();
};

// Read through volatile at each level, so the recursion cannot be proven endless and folded away.
volatile bool g_recurse = true;

// A real fault on a page that exists but may not be touched; a null store
// would be stopped by the undefined-behaviour checker before it faults.
void write_protected_page() {
    // The 4096-byte page is mapped PROT_NONE, so the store below raises a true SIGSEGV.
    void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int *>(page) = 1;
}

[[gnu::noinline]] int overflow(int depth) {
    volatile char pad[4096];
    pad[0] = static_cast<char>(depth);
    // Adding pad[0] after the call stops it from being a tail call. Every level keeps its 4 KiB
    // frame until the stack runs out, so a report here means the handler ran without the
    // overflowed stack.
    return g_recurse ? overflow(depth + 1) + pad[0] : 0;
}

const CrashCase kCrashes[] = {
    {"protected_page", SIGSEGV, [] { write_protected_page(); }},
    {"stack_overflow", SIGSEGV, [] { overflow(0); }},
    {"abort", SIGABRT, [] { abort(); }},
    {"bus", SIGBUS, [] { raise(SIGBUS); }},
    {"fpe", SIGFPE, [] { raise(SIGFPE); }},
    {"ill", SIGILL, [] { raise(SIGILL); }},
    {"other_thread", SIGSEGV, [] {
         // Faults in a thread other than the one that called init.
         std::thread([] { write_protected_page(); }).join();
     }},
    {"stack_overflow_other_thread", SIGSEGV, [] {
         std::thread([] {
             // The new thread calls breakpad_thread_init before it overflows its own stack.
             breakpad_thread_init();
             overflow(0);
         }).join();
     }},
};

class Crash : public Breakpad, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(Crash, ChildLeavesAReportAndDiesByItsSignal) {
    const CrashCase &c = GetParam();
    write_profile("breakpad_dir = " + crash_dir.string() + "\n");
    // The child installs the reporter itself, so the parent's handlers stay untouched.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit no_core = {0, 0};
        // A zero core limit keeps the dying child from leaving a core dump.
        setrlimit(RLIMIT_CORE, &no_core);
        if (!init()) {
            // Exit code 3 means init failed and 4 means the crash returned. Either one fails the
            // WIFSIGNALED check, which prints the code.
            _exit(3);
        }
        c.crash();
        _exit(4);
    }
    int status = 0;
    pid_t done = 0;
    // 200 polls 100 ms apart, so at most 20 s.
    for (int i = 0; i < 200 && done == 0; ++i) {  // at most 20 s
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        // Reaps the killed child so that it does not stay a zombie.
        waitpid(pid, &status, 0);
        FAIL() << "child did not end";
    }
    // The handler must hand the signal back so that the child dies by it.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(WTERMSIG(status), c.signal);
    auto files = files_in(crash_dir);
    ASSERT_EQ(files.size(), 1u);
    std::string text = read_file(files[0]);
    std::string want = "signal: " + std::to_string(c.signal) + " (";
    EXPECT_NE(text.find(want), std::string::npos) << text;
    EXPECT_NE(text.find("version: 4.3.30-test"), std::string::npos);
    // maps is the last section, so finding it shows the report was written to its end.
    EXPECT_NE(text.find("maps:\n"), std::string::npos) << "report written to the end";
}

INSTANTIATE_TEST_SUITE_P(Signals, Crash, ::testing::ValuesIn(kCrashes),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
