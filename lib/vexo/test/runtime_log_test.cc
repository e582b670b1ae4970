/*
 * Tests the process-wide runtime log: loading its configuration file, creating named handles,
 * level filtering, line format, reconfiguration, echo to standard error, threading and size-based
 * rotation. The log state survives between tests, so every test writes its own configuration and
 * log directory under one temporary tree set up once for the suite. The first test relies on
 * running before any log exists. Vexo_handle_runtime_log_creation must succeed before handles can
 * be made. Each handle writes to "<name>.log" in the configured dir.
 */
#include "vexo_log.h"
#include "vrx_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite.
vrx_test_support::TempDir *g_tmp = nullptr;
std::string g_root; // one temporary tree for the whole binary: the log is process-wide

std::string ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> Lines(const std::string &path)
{
    // Flushing first makes buffered log lines visible in the file before it is read.
    Vexo_runtime_log_flush();
    std::vector<std::string> out;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::string WriteConf(const std::string &name, const std::string &text)
{
    std::string path = g_root + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // the path is returned.
    std::ofstream(path, std::ios::trunc) << text;
    return path;
}

// Runs fn with standard error sent to a file and returns what was written.
template <typename Fn> std::string CaptureStderr(Fn fn)
{
    std::string path = g_root + "/stderr.txt";
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    // The original stderr descriptor is kept in saved so it can be restored after fn. The file's
    // own descriptor is closed once it has been duplicated onto descriptor 2.
    int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
    fn();
    dup2(saved, STDERR_FILENO);
    close(saved);
    return ReadFile(path);
}

class RuntimeLogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_tmp = new vrx_test_support::TempDir("vexo_log");
        g_root = g_tmp->path();
    }
    // Handles keep their files open; removing the tree under them is harmless.
    static void TearDownTestSuite() { delete g_tmp; }
    // Echo to stderr is off during each test and turned back on afterwards; the verbose test
    // switches it itself.
    void SetUp() override { Vexo_set_verbose(0); }
    void TearDown() override { Vexo_set_verbose(1); }
};

// Declared first: gtest runs tests in declaration order, and this one needs
// the log not yet created.
TEST_F(RuntimeLogTest, CreationAndBadConfigurations)
{
    // Before any successful creation there is no log, so handles cannot be made and reconstruction
    // with no path fails.
    EXPECT_EQ(Vexo_create_runtime_log_handle("early", 10), nullptr);
    EXPECT_LT(Vexo_handle_runtime_log_reconstruction(nullptr), 0);
    EXPECT_LT(Vexo_handle_runtime_log_creation((g_root + "/absent.conf").c_str()), 0);
    // Each of these files is rejected: an unknown level name, a level out of range, a bad size
    // suffix, a negative size, and keeping zero rotated files.
    for (const char *bad : {"min_level = loud\n", "min_level = 1000\n", "rotate_size = 10X\n", "rotate_size = -1\n",
                            "rotate_keep = 0\n"}) {
        EXPECT_LT(Vexo_handle_runtime_log_creation(WriteConf("bad.conf", bad).c_str()), 0) << bad;
    }
    // The failed creations left no log behind.
    EXPECT_EQ(Vexo_create_runtime_log_handle("early", 10), nullptr);

    std::string dir = g_root + "/nested/logs";
    // The trailing slash on dir must be accepted, and the nested directories do not exist yet.
    std::string conf = WriteConf("zlog.conf", "# test\nmin_level = debug\ndir = " + dir + "/\n");
    ASSERT_EQ(Vexo_handle_runtime_log_creation(conf.c_str()), 0);
    struct stat st;
    EXPECT_EQ(stat(dir.c_str(), &st), 0); // created with its parents

    void *h = Vexo_create_runtime_log_handle("first", VEXO_LOG_DEBUG);
    ASSERT_NE(h, nullptr);
    // Asking again for the same name returns the existing handle, whatever level is passed.
    EXPECT_EQ(Vexo_create_runtime_log_handle("first", VEXO_LOG_FATAL), h);
    // Names that are empty, are dot entries, or contain a slash are refused, so a handle cannot
    // write outside the log directory.
    for (const char *bad : {"", ".", "..", "../escape", "a/b"})
        EXPECT_EQ(Vexo_create_runtime_log_handle(bad, 10), nullptr) << bad;
    EXPECT_EQ(Vexo_create_runtime_log_handle(nullptr, 10), nullptr);
}

TEST_F(RuntimeLogTest, LevelFilteringAndLineFormat)
{
    std::string dir = g_root + "/fmt";
    ASSERT_EQ(Vexo_handle_runtime_log_creation(WriteConf("fmt.conf", "min_level = 10\ndir = " + dir).c_str()), 0);
    void *h = Vexo_create_runtime_log_handle("fmt", VEXO_LOG_INFO);
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(Vexo_runtime_log_enabled(h, VEXO_LOG_DEBUG));
    EXPECT_TRUE(Vexo_runtime_log_enabled(h, VEXO_LOG_INFO));
    Vexo_runtime_log(h, VEXO_LOG_DEBUG, "mod", "hidden %d", 1);
    Vexo_runtime_log(h, VEXO_LOG_INFO, "vrx_proxy_fds_accept", "shown %s %d", "info", 2);
    Vexo_runtime_log(h, VEXO_LOG_FATAL, "main", "Warning: Received SIGPIPE; ignoring.\n");
    Vexo_runtime_log(h, VEXO_LOG_FATAL, nullptr, "forged\nline\r\x01");
    std::string big(5000, 'z');
    Vexo_runtime_log(h, VEXO_LOG_INFO, "big", "%s", big.c_str());

    // The DEBUG line is below min_level = 10, which leaves four lines.
    auto lines = Lines(dir + "/fmt.log");
    ASSERT_EQ(lines.size(), 4u);
    // The stamp "YYYY-MM-DD HH:MM:SS.mmm " is 10 + 1 + 12 + 1 = 24 characters, so substr(24)
    // starts at the level name.
    const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
    for (const auto &l : lines)
        EXPECT_TRUE(std::regex_search(l, stamp)) << l;
    EXPECT_EQ(lines[0].substr(24), "INFO vrx_proxy_fds_accept: shown info 2");
    // The message's trailing newline is not written into the file.
    EXPECT_EQ(lines[1].substr(24), "FATAL main: Warning: Received SIGPIPE; ignoring.");
    // A null module prints as "-", and control characters are written as \xNN escapes, so one
    // message cannot add lines. The 5000-byte message on the next row is kept whole.
    EXPECT_EQ(lines[2].substr(24), "FATAL -: forged\\x0aline\\x0d\\x01");
    EXPECT_EQ(lines[3].substr(24), "INFO big: " + big);
}

TEST_F(RuntimeLogTest, ReconstructionChangesLevelAndDirectoryKeepingHandles)
{
    std::string dir1 = g_root + "/re1", dir2 = g_root + "/re2";
    std::string conf = WriteConf("re.conf", "min_level = 10\ndir = " + dir1);
    ASSERT_EQ(Vexo_handle_runtime_log_creation(conf.c_str()), 0);
    void *h = Vexo_create_runtime_log_handle("re", VEXO_LOG_DEBUG);
    ASSERT_NE(h, nullptr);
    Vexo_runtime_log(h, VEXO_LOG_INFO, "m", "before");

    WriteConf("re.conf", "min_level = fatal\ndir = " + dir2);
    // Reconstruction rereads the creation path. It moves output to dir2 and raises the minimum to
    // fatal while the handle stays valid.
    ASSERT_EQ(Vexo_handle_runtime_log_reconstruction(nullptr), 0); // the path given at creation
    EXPECT_EQ(Vexo_create_runtime_log_handle("re", VEXO_LOG_DEBUG), h);
    Vexo_runtime_log(h, VEXO_LOG_INFO, "m", "filtered by the new minimum");
    Vexo_runtime_log(h, VEXO_LOG_FATAL, "m", "after");
    // dir1 holds only the line written before the switch. dir2 holds only the FATAL line, since
    // the INFO line is now filtered.
    auto old_lines = Lines(dir1 + "/re.log");
    auto new_lines = Lines(dir2 + "/re.log");
    ASSERT_EQ(old_lines.size(), 1u);
    EXPECT_NE(old_lines[0].find("before"), std::string::npos);
    ASSERT_EQ(new_lines.size(), 1u);
    EXPECT_NE(new_lines[0].find("FATAL m: after"), std::string::npos);

    // A broken file keeps the running configuration.
    WriteConf("re.conf", "min_level = nonsense\n");
    // The failed reload keeps min_level fatal and dir2. INFO therefore stays disabled, and the
    // FATAL line becomes the second line in dir2.
    EXPECT_LT(Vexo_handle_runtime_log_reconstruction(nullptr), 0);
    EXPECT_FALSE(Vexo_runtime_log_enabled(h, VEXO_LOG_INFO));
    Vexo_runtime_log(h, VEXO_LOG_FATAL, "m", "still here");
    EXPECT_EQ(Lines(dir2 + "/re.log").size(), 2u);
}

TEST_F(RuntimeLogTest, VerboseEchoToStandardError)
{
    std::string dir = g_root + "/verbose";
    ASSERT_EQ(Vexo_handle_runtime_log_creation(WriteConf("v.conf", "min_level = 20\ndir = " + dir).c_str()), 0);
    void *h = Vexo_create_runtime_log_handle("verbose", VEXO_LOG_DEBUG);
    ASSERT_NE(h, nullptr);
    Vexo_set_verbose(1);
    EXPECT_EQ(Vexo_get_verbose(), 1);
    std::string on = CaptureStderr([&] {
        Vexo_runtime_log(h, VEXO_LOG_FATAL, "main", "Failed at creating default logger: %s", "log/vrx.log");
        Vexo_runtime_log(h, VEXO_LOG_DEBUG, "main", "below the minimum");
        Vexo_runtime_log(nullptr, VEXO_LOG_INFO, "main", "no handle");
        Vexo_runtime_log(h, VEXO_LOG_INFO, "main", "ends with newline\n");
    });
    // The echo is the bare message without stamp or level. One newline is added unless already
    // present, lines below the minimum are not echoed, and a null handle is still echoed.
    EXPECT_EQ(on, "Failed at creating default logger: log/vrx.log\nno handle\nends with newline\n");
    Vexo_set_verbose(0);
    EXPECT_EQ(Vexo_get_verbose(), 0);
    std::string off = CaptureStderr([&] {
        Vexo_runtime_log(h, VEXO_LOG_FATAL, "main", "file only");
        Vexo_runtime_log(nullptr, VEXO_LOG_FATAL, "main", "dropped");
    });
    EXPECT_EQ(off, "");
    // The file gets the two FATAL lines and the INFO line. The DEBUG line is filtered, and
    // null-handle lines have no file to go to.
    EXPECT_EQ(Lines(dir + "/verbose.log").size(), 3u);
}

TEST_F(RuntimeLogTest, ConcurrentWritersLoseNoLines)
{
    std::string dir = g_root + "/mt";
    ASSERT_EQ(Vexo_handle_runtime_log_creation(WriteConf("mt.conf", "dir = " + dir).c_str()), 0);
    constexpr int kThreads = 8, kPerThread = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            // Half the threads share one handle; the rest race to create it.
            void *h = Vexo_create_runtime_log_handle("mt", VEXO_LOG_DEBUG);
            for (int i = 0; i < kPerThread; i++)
                Vexo_runtime_log(h, VEXO_LOG_INFO, "worker", "t=%d i=%d pad=%s", t, i, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
        });
    }
    // A reconstruction in the middle must not lose or tear lines either.
    Vexo_handle_runtime_log_reconstruction(nullptr);
    // Writers are joined only after the mid-run reconstruction above, whose result is not checked.
    for (auto &th : threads)
        th.join();
    auto lines = Lines(dir + "/mt.log");
    // 8 threads times 2000 lines gives 16000. Each line must match the full pattern and each (t,
    // i) pair must appear once, so no line is lost, duplicated or torn.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
    std::set<std::pair<int, int>> seen;
    const std::regex re(R"(^\S+ \S+ INFO worker: t=(\d+) i=(\d+) pad=x{34}$)");
    for (const auto &l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, re)) << l;
        seen.emplace(std::stoi(m[1]), std::stoi(m[2]));
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST_F(RuntimeLogTest, RotationBySize)
{
    std::string dir = g_root + "/rot";
    ASSERT_EQ(Vexo_handle_runtime_log_creation(
                  WriteConf("rot.conf", "dir = " + dir + "\nrotate_size = 1K\nrotate_keep = 2\n").c_str()),
              0);
    void *h = Vexo_create_runtime_log_handle("rot", VEXO_LOG_DEBUG);
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < 200; i++)
        Vexo_runtime_log(h, VEXO_LOG_INFO, "m", "line %d of a rotating file", i);
    Vexo_runtime_log_flush();
    struct stat st;
    ASSERT_EQ(stat((dir + "/rot.log").c_str(), &st), 0);
    EXPECT_LE(st.st_size, 1024);
    EXPECT_EQ(stat((dir + "/rot.1.log").c_str(), &st), 0);
    EXPECT_EQ(stat((dir + "/rot.2.log").c_str(), &st), 0);
    EXPECT_NE(stat((dir + "/rot.3.log").c_str(), &st), 0); // only rotate_keep kept
    auto last = Lines(dir + "/rot.log");
    ASSERT_FALSE(last.empty());
    // The newest line, number 199, must be in the current file, not in a rotated one.
    EXPECT_NE(last.back().find("line 199 of"), std::string::npos);
}

} // namespace
