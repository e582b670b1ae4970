/*
 * Tests the profile reader's typed lookups against INI-style files written into a per-test
 * temporary directory. Each test writes a file through the fixture, calls the Vexo_prof_load_*
 * functions, and checks both the status code and the stored value. The stored value is the
 * supplied default whenever the status is not VEXO_PROF_PRESENT. The table test covers parsing
 * rules. Later tests cover missing paths, string truncation, unsigned lists, reading a file again
 * after it is rewritten, and readers racing a writer that replaces the file by rename.
 */
#include "vexo_profile.h"
#include "vrx_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

class ProfileTest : public ::testing::Test {
protected:
    // Truncates and rewrites the whole file in binary mode, so carriage returns and leading marker
    // bytes reach the disk unchanged. The stream closes at scope end, before the next load reads
    // the file.
    void Write(const std::string &text)
    {
        std::ofstream f(path_, std::ios::trunc | std::ios::binary);
        f << text;
    }
    vrx_test_support::TempDir tmp_{"vexo_profile"};
    // These members are declared after tmp_, so they are initialised only once the temporary
    // directory exists.
    std::string dir_ = tmp_.path(), path_ = tmp_.file("p.conf");
};

// One profile that exercises the parser's edge cases. Each key is read back by a row of the table
// in TypedReadsTable, and some keys are read as several types.
const char kProfile[] =
    "# leading comment\n"
    "top = outside\n"
    "[system]\n"
    "nr_worker_threads = 4\n"
    "; another comment\n"
    "   spaced   =   value with spaces   \r\n"
    "quoted = \"  keep # spaces ; \"  # comment after quotes\n"
    "squoted = 'single'\n"
    "unbalanced = \"open\n"
    "inline = 42 # trailing comment\n"
    "inline_semi = 43 ; trailing comment\n"
    "hash_in_value = a#b;c\n"
    "hex = 0x10\n"
    "lead_zero = 010\n"
    "neg = -5\n"
    "int_max = 2147483647\n"
    "int_over = 2147483648\n"
    "uint_max = 4294967295\n"
    "uint_over = 4294967296\n"
    "big64 = -9223372036854775808\n"
    "not_number = 12abc\n"
    "empty =\n"
    "ratio = 0.75\n"
    "bad_ratio = 0.75x\n"
    "dup = 1\n"
    "dup = 2\n"
    "no equals sign here\n"
    "= no key\n"
    "[ STAT ]\n"
    "statsd_server = 10.0.0.1\n"
    "[stat]\n"
    "statsd_server = lower\n"
    "[broken\n"
    "lost = 1\n";

enum Kind { INT, UINT, INT64, DOUBLE, STRING };

struct Case {
    Kind kind;
    const char *section;
    const char *key;
    int rc;
    const char *want; // expected value as text
};

// Calls the loader matching kind, stores its status in *rc, and returns the stored value as text
// so every row can compare strings. The defaults passed here (-7, 7, -7, 1.5 and "def") are what
// the want column expects for absent or rejected values.
std::string ReadAs(Kind kind, const char *file, const char *section, const char *key, int *rc)
{
    char buf[128];
    switch (kind) {
    case INT: {
        int v;
        *rc = Vexo_prof_load_int(file, section, key, &v, -7);
        return std::to_string(v);
    }
    case UINT: {
        unsigned v;
        *rc = Vexo_prof_load_uint(file, section, key, &v, 7);
        return std::to_string(v);
    }
    case INT64: {
        long long v;
        *rc = Vexo_prof_load_int64(file, section, key, &v, -7);
        return std::to_string(v);
    }
    case DOUBLE: {
        double v;
        *rc = Vexo_prof_load_double(file, section, key, &v, 1.5);
        // %g prints 0.75 as "0.75" and the default as "1.5", matching the table text.
        snprintf(buf, sizeof(buf), "%g", v);
        return buf;
    }
    case STRING:
        *rc = Vexo_prof_load_string(file, section, key, buf, sizeof(buf), "def");
        return buf;
    }
    return "";
}

TEST_F(ProfileTest, TypedReadsTable)
{
    Write(kProfile);
    // Notable rows: 0x10 reads as 16 but 010 as 10, so a leading zero is not octal. 2147483648 is
    // rejected as an int yet accepted as an int64. An empty value is bad for an int but present as
    // "". The second dup line wins. A # or ; inside a word is kept, while one after a space starts
    // a comment. An unclosed quote is kept literally.
    const Case cases[] = {
        {INT, "system", "nr_worker_threads", VEXO_PROF_PRESENT, "4"},
        {STRING, "system", "spaced", VEXO_PROF_PRESENT, "value with spaces"},
        {STRING, "system", "quoted", VEXO_PROF_PRESENT, "  keep # spaces ; "},
        {STRING, "system", "squoted", VEXO_PROF_PRESENT, "single"},
        {STRING, "system", "unbalanced", VEXO_PROF_PRESENT, "\"open"},
        {INT, "system", "inline", VEXO_PROF_PRESENT, "42"},
        {INT, "system", "inline_semi", VEXO_PROF_PRESENT, "43"},
        {STRING, "system", "hash_in_value", VEXO_PROF_PRESENT, "a#b;c"},
        {INT, "system", "hex", VEXO_PROF_PRESENT, "16"},
        {INT, "system", "lead_zero", VEXO_PROF_PRESENT, "10"},
        {INT, "system", "neg", VEXO_PROF_PRESENT, "-5"},
        {INT, "system", "int_max", VEXO_PROF_PRESENT, "2147483647"},
        {INT, "system", "int_over", VEXO_PROF_BAD_VALUE, "-7"},
        {UINT, "system", "uint_max", VEXO_PROF_PRESENT, "4294967295"},
        {UINT, "system", "uint_over", VEXO_PROF_BAD_VALUE, "7"},
        {UINT, "system", "neg", VEXO_PROF_BAD_VALUE, "7"},
        {INT64, "system", "big64", VEXO_PROF_PRESENT, "-9223372036854775808"},
        {INT64, "system", "int_over", VEXO_PROF_PRESENT, "2147483648"},
        {INT, "system", "not_number", VEXO_PROF_BAD_VALUE, "-7"},
        {INT, "system", "empty", VEXO_PROF_BAD_VALUE, "-7"},
        {STRING, "system", "empty", VEXO_PROF_PRESENT, ""},
        {DOUBLE, "system", "ratio", VEXO_PROF_PRESENT, "0.75"},
        {DOUBLE, "system", "bad_ratio", VEXO_PROF_BAD_VALUE, "1.5"},
        {INT, "system", "dup", VEXO_PROF_PRESENT, "2"},
        {INT, "system", "absent", VEXO_PROF_ABSENT, "-7"},
        {STRING, "system", "absent", VEXO_PROF_ABSENT, "def"},
        {STRING, "nosuch", "nr_worker_threads", VEXO_PROF_ABSENT, "def"},
        {STRING, "", "top", VEXO_PROF_PRESENT, "outside"},
        {STRING, "system", "top", VEXO_PROF_ABSENT, "def"},
        // Section names are case-sensitive and trimmed.
        {STRING, "STAT", "statsd_server", VEXO_PROF_PRESENT, "10.0.0.1"},
        {STRING, "stat", "statsd_server", VEXO_PROF_PRESENT, "lower"},
        // Keys after a broken header must not land in the previous section.
        {STRING, "stat", "lost", VEXO_PROF_ABSENT, "def"},
        {STRING, "broken", "lost", VEXO_PROF_ABSENT, "def"},
    };
    for (const Case &c : cases) {
        // 99 matches no status, so a loader that never writes rc fails the check.
        int rc = 99;
        std::string got = ReadAs(c.kind, path_.c_str(), c.section, c.key, &rc);
        EXPECT_EQ(rc, c.rc) << c.section << "." << c.key;
        EXPECT_EQ(got, c.want) << c.section << "." << c.key;
    }
}

TEST_F(ProfileTest, MissingFileGivesDefaultsAndFailure)
{
    std::string missing = dir_ + "/absent.conf";
    const struct {
        Kind kind;
        const char *def;
    } kinds[] = {{INT, "-7"}, {UINT, "7"}, {INT64, "-7"}, {DOUBLE, "1.5"}, {STRING, "def"}};
    // Every type falls back to its ReadAs default and reports VEXO_PROF_NO_FILE.
    for (const auto &k : kinds) {
        int rc = 99;
        EXPECT_EQ(ReadAs(k.kind, missing.c_str(), "system", "nr_worker_threads", &rc), k.def);
        EXPECT_EQ(rc, VEXO_PROF_NO_FILE);
    }
    unsigned arr[4] = {9, 9, 9, 9};
    // The array loader writes nothing when the file is missing, so the sentinel 9 survives.
    EXPECT_EQ(Vexo_prof_load_uint_array(missing.c_str(), "system", "mask", arr, 4), VEXO_PROF_NO_FILE);
    EXPECT_EQ(arr[0], 9u);
    // A directory is not a profile.
    int v = 0;
    // A directory path and a null path report the same status as a missing file and still store
    // the default.
    EXPECT_EQ(Vexo_prof_load_int(dir_.c_str(), "system", "x", &v, 3), VEXO_PROF_NO_FILE);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(Vexo_prof_load_int(nullptr, "system", "x", &v, 4), VEXO_PROF_NO_FILE);
    EXPECT_EQ(v, 4);
}

TEST_F(ProfileTest, ByteOrderMarkDoesNotHideFirstSection)
{
    // The first three bytes are the UTF-8 byte order mark. The loader must skip them, or [system]
    // would not be recognised as a section header.
    Write("\xEF\xBB\xBF[system]\nnr_worker_threads = 3\n");
    int v = 0;
    EXPECT_EQ(Vexo_prof_load_int(path_.c_str(), "system", "nr_worker_threads", &v, 1), VEXO_PROF_PRESENT);
    EXPECT_EQ(v, 3);
}

TEST_F(ProfileTest, StringIsCutAndTerminated)
{
    Write("[s]\nlong = abcdefghij\n");
    char buf[5];
    memset(buf, 'X', sizeof(buf));
    // With a five-byte buffer, at most four characters fit before the terminator, so "abcdefghij"
    // becomes "abcd".
    EXPECT_EQ(Vexo_prof_load_string(path_.c_str(), "s", "long", buf, sizeof(buf), "zz"), VEXO_PROF_PRESENT);
    EXPECT_STREQ(buf, "abcd");
    // The default is cut the same way, and a null default gives "".
    EXPECT_EQ(Vexo_prof_load_string(path_.c_str(), "s", "none", buf, sizeof(buf), "0123456789"), VEXO_PROF_ABSENT);
    EXPECT_STREQ(buf, "0123");
    EXPECT_EQ(Vexo_prof_load_string(path_.c_str(), "s", "none", buf, sizeof(buf), nullptr), VEXO_PROF_ABSENT);
    EXPECT_STREQ(buf, "");
    // A one-byte buffer has room only for the terminator, so the loader must write '\0' and no
    // characters.
    char one[1] = {'X'};
    Vexo_prof_load_string(path_.c_str(), "s", "long", one, sizeof(one), nullptr);
    EXPECT_EQ(one[0], '\0');
}

TEST_F(ProfileTest, UnsignedLists)
{
    // Values may be separated by commas, spaces or both, and may be wrapped in quotes. Empty items
    // such as ",," are skipped.
    Write("[system]\n"
          "comma = 2,3,4\n"
          "spaces = 2 3  4\n"
          "mixed = \" 1, 2 ,3 ,, 4 \"\n"
          "bad = 1,x,3\n"
          "negative = 1,-2\n"
          "empty =\n"
          "many = 1,2,3,4,5,6\n");
    struct {
        const char *key;
        int rc;
        std::vector<unsigned> want;
    } cases[] = {
        {"comma", 3, {2, 3, 4}},
        {"spaces", 3, {2, 3, 4}},
        {"mixed", 4, {1, 2, 3, 4}},
        {"bad", VEXO_PROF_BAD_VALUE, {}},
        {"negative", VEXO_PROF_BAD_VALUE, {}},
        {"empty", 0, {}},
        {"absent", 0, {}},
        {"many", 4, {1, 2, 3, 4}}, // cut at max
    };
    for (const auto &c : cases) {
        unsigned out[4] = {99, 99, 99, 99};
        int rc = Vexo_prof_load_uint_array(path_.c_str(), "system", c.key, out, 4);
        EXPECT_EQ(rc, c.rc) << c.key;
        for (size_t i = 0; i < c.want.size(); i++)
            EXPECT_EQ(out[i], c.want[i]) << c.key << "[" << i << "]";
        // Slots beyond the expected count must keep 99. This shows the loader stops at its limit
        // of 4 and writes nothing on failure.
        for (size_t i = c.want.size(); i < 4; i++)
            EXPECT_EQ(out[i], 99u) << c.key << " wrote past its values";
    }
}

// The parsed-file cache must never serve stale values, even when a rewrite
// keeps the size and the modification time.
TEST_F(ProfileTest, ChangedFileIsReadAgain)
{
    Write("[s]\nk = 1\n");
    int v = 0;
    EXPECT_EQ(Vexo_prof_load_int(path_.c_str(), "s", "k", &v, 0), VEXO_PROF_PRESENT);
    EXPECT_EQ(v, 1);
    // Both versions are ten bytes long, so a cache keyed only on size and a one-second
    // modification time would still return 1 here.
    Write("[s]\nk = 2\n"); // same size, within the same second
    EXPECT_EQ(Vexo_prof_load_int(path_.c_str(), "s", "k", &v, 0), VEXO_PROF_PRESENT);
    EXPECT_EQ(v, 2);

    // An old file is cached; rewriting it and forcing the old mtime back is
    // still seen (the inode change time moves).
    struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    // Sets both the access and the modification time to the same fixed old value.
    ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), old_times, 0), 0);
    sleep(2); // let the change time settle so that the file is cached
    EXPECT_EQ(Vexo_prof_load_int(path_.c_str(), "s", "k", &v, 0), VEXO_PROF_PRESENT);
    EXPECT_EQ(v, 2);
    // Rewriting and then restoring the old times leaves size and modification time as cached, so
    // only the inode change time reveals the new content.
    Write("[s]\nk = 3\n");
    ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), old_times, 0), 0);
    EXPECT_EQ(Vexo_prof_load_int(path_.c_str(), "s", "k", &v, 0), VEXO_PROF_PRESENT);
    EXPECT_EQ(v, 3);
}

TEST_F(ProfileTest, ConcurrentReadersWhileFileChanges)
{
    Write("[s]\nk = 100\n");
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; i++) {
        // Each of four readers makes up to 2000 reads. It counts any read that fails or yields a
        // value outside the 100..299 range the writer produces.
        readers.emplace_back([&] {
            for (int n = 0; n < 2000 && !stop.load(); n++) {
                int v = 0;
                int rc = Vexo_prof_load_int(path_.c_str(), "s", "k", &v, -1);
                // Files are replaced by rename, so every read sees a whole one.
                if (rc != VEXO_PROF_PRESENT || v < 100 || v > 299)
                    bad++;
            }
        });
    }
    for (int i = 100; i < 300; i++) {
        std::string tmp = path_ + ".new";
        {
            std::ofstream f(tmp, std::ios::trunc);
            f << "[s]\nk = " << i << "\n";
        }
        ASSERT_EQ(rename(tmp.c_str(), path_.c_str()), 0);
    }
    stop = true;
    for (auto &t : readers)
        t.join();
    // The last rename wrote 299, so a fresh read after joining must see it rather than an older
    // file.
    EXPECT_EQ(bad.load(), 0);
    int v = 0;
    EXPECT_EQ(Vexo_prof_load_int(path_.c_str(), "s", "k", &v, -1), VEXO_PROF_PRESENT);
    EXPECT_EQ(v, 299);
}

} // namespace
