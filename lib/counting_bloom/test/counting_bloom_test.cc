// Counting bloom filter: error rate at capacity, counts, sizes, and the
// backing file's safety.
#include "counting_bloom.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "vrx_test_support.h"

namespace {

using bloom_ptr = std::unique_ptr<counting_bloom, decltype(&counting_bloom_free)>;

// A failed create yields an empty pointer, which tests check as false. Freeing it is harmless,
// since counting_bloom_free ignores null.
bloom_ptr make(uint64_t capacity, double rate, const char *path = nullptr)
{
    return bloom_ptr(counting_bloom_new(capacity, rate, path), counting_bloom_free);
}

int add(counting_bloom *b, const std::string &k)
{
    // Hashes only the string's bytes, without the terminator.
    return counting_bloom_add(b, k.data(), k.size());
}

int count(const counting_bloom *b, const std::string &k)
{
    return counting_bloom_count(b, k.data(), k.size());
}

// Filled to capacity, keys never added are reported present about as often
// as the filter was sized for, and no added key is ever missed.
TEST(CountingBloom, ErrorRateAtCapacity)
{
    // At 0.01 the filter gets 1,917,012 counters and 7 positions; at 0.001 it gets about 14.4
    // counters per key and 10 positions.
    constexpr int kKeys = 200000;
    for (double rate : {0.01, 0.001}) {
        bloom_ptr b = make(kKeys, rate);
        ASSERT_TRUE(b);
        for (int i = 0; i < kKeys; i++) {
            add(b.get(), "http://host/page/" + std::to_string(i));
        }
        int missed = 0, false_hits = 0;
        for (int i = 0; i < kKeys; i++) {
            missed += count(b.get(), "http://host/page/" + std::to_string(i)) == 0;
            // The "other" path is never added, so any count above 0 is a false hit.
            false_hits += count(b.get(), "http://host/other/" + std::to_string(i)) > 0;
        }
        double measured = (double)false_hits / kKeys;
        // Records the measured rate in the test's XML output.
        RecordProperty(rate == 0.01 ? "false_positive_rate_0_01" : "false_positive_rate_0_001", std::to_string(measured));
        EXPECT_EQ(0, missed);
        // The band is half to one and a half times the target; at 0.001 that is 100 to 300 false
        // hits out of 200,000.
        EXPECT_GT(measured, rate * 0.5) << "rate " << rate;
        EXPECT_LT(measured, rate * 1.5) << "rate " << rate;
    }
}

TEST(CountingBloom, CountsAddRemoveAndSaturation)
{
    bloom_ptr b = make(1000, 0.01);
    ASSERT_TRUE(b);
    EXPECT_EQ(0, count(b.get(), "a"));
    EXPECT_EQ(1, add(b.get(), "a"));
    EXPECT_EQ(2, add(b.get(), "a"));
    EXPECT_EQ(1, add(b.get(), "b"));
    EXPECT_EQ(2, count(b.get(), "a"));
    // The key is just the one byte "a".
    EXPECT_EQ(1, counting_bloom_remove(b.get(), "a", 1));
    EXPECT_EQ(1, count(b.get(), "b"));
    // Taking back a key never added leaves the others alone.
    EXPECT_EQ(0, counting_bloom_remove(b.get(), "zz", 2));
    EXPECT_EQ(1, count(b.get(), "a"));
    EXPECT_EQ(1, count(b.get(), "b"));

    // Twenty adds exceed the 15 a counter can hold, so every position of "hot" saturates.
    for (int i = 0; i < 20; i++) {
        add(b.get(), "hot");
    }
    EXPECT_EQ(COUNTING_BLOOM_COUNT_MAX, count(b.get(), "hot"));
    // Full counters are never lowered, so the count stays 15.
    EXPECT_EQ(COUNTING_BLOOM_COUNT_MAX, counting_bloom_remove(b.get(), "hot", 3));

    ASSERT_EQ(0, counting_bloom_clear(b.get()));
    EXPECT_EQ(0, count(b.get(), "a"));
    EXPECT_EQ(0, count(b.get(), "hot"));
    EXPECT_EQ(1, add(b.get(), "a"));
}

// What the web cache's default (16,000,000 keys at 0.01) costs per worker.
TEST(CountingBloom, Sizes)
{
    bloom_ptr b = make(16000000, 0.01);
    ASSERT_TRUE(b);
    // The expected value is ceil(16e6 × 4.60517 / 0.480453); the tolerance of 2 allows for
    // floating-point rounding near the ceiling.
    EXPECT_NEAR(153360935.0, (double)counting_bloom_counters(b.get()), 2);
    EXPECT_EQ(7, counting_bloom_hashes(b.get()));
    // (153,360,935 + 1) / 2 bytes of counters plus the 64-byte header gives 76,680,532.
    EXPECT_LT(counting_bloom_bytes(b.get()), 77u * 1000 * 1000);
    RecordProperty("bytes_for_16M_at_0_01", std::to_string(counting_bloom_bytes(b.get())));

    EXPECT_FALSE(make(0, 0.01));
    EXPECT_FALSE(make(100, 0));
    EXPECT_FALSE(make(100, 1));
    // 2^62 keys would need about 4.4e19 counters, far above the 2^40 limit.
    EXPECT_FALSE(make(1ULL << 62, 0.01));
}

struct CountingBloomFile : ::testing::Test {
    vrx_test_support::TempDir dir{"counting-bloom"};
    std::string path = dir.file("cache_blooms.00");
};

TEST_F(CountingBloomFile, OwnerOnlyAndEmptiedAtCreation)
{
    // A file left from an earlier run, readable by others.
    dir.write("cache_blooms.00", std::string(100000, 'x'));
    ASSERT_EQ(0, chmod(path.c_str(), 0644));
    // With the mask at 0, it cannot be the mask that brings the mode down to 0600.
    mode_t old_mask = umask(0);
    bloom_ptr b = make(10000, 0.01, path.c_str());
    umask(old_mask);
    ASSERT_TRUE(b) << strerror(errno);
    // Adding "k" makes counters non-zero, which the search past the 64-byte header below relies
    // on.
    EXPECT_EQ(1, add(b.get(), "k"));

    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    // The file holds exactly the header plus the counters.
    EXPECT_EQ((off_t)counting_bloom_bytes(b.get()), st.st_size);
    std::string content = vrx_test_support::read_file(path);
    EXPECT_EQ(0, content.compare(0, 7, "VRXCBF1"));
    EXPECT_EQ(std::string::npos, content.find('x')) << "the old content is gone";
    EXPECT_NE(std::string::npos, content.find_first_not_of('\0', 64)) << "the counters are in the file";

    // A filter made afresh on the same path starts empty.
    bloom_ptr next = make(10000, 0.01, path.c_str());
    // The first filter is freed only after the second has emptied the shared file.
    b.reset();
    ASSERT_TRUE(next);
    EXPECT_EQ(0, count(next.get(), "k"));
}

TEST_F(CountingBloomFile, PlantedNamesAreRefused)
{
    dir.write("victim", "keep me");
    const std::string victim = dir.file("victim");

    // A symbolic link at the filter's own name must fail with ELOOP.
    ASSERT_EQ(0, symlink(victim.c_str(), path.c_str()));
    errno = 0;
    EXPECT_FALSE(make(1000, 0.01, path.c_str()));
    EXPECT_EQ(ELOOP, errno);
    // A link to a name that does not exist yet is not followed to create it.
    const std::string dangling = dir.file("cache_blooms.01");
    ASSERT_EQ(0, symlink(dir.file("made-through-link").c_str(), dangling.c_str()));
    EXPECT_FALSE(make(1000, 0.01, dangling.c_str()));
    // The link's target must not have been created through the link.
    EXPECT_NE(0, access(dir.file("made-through-link").c_str(), F_OK));

    const std::string hard = dir.file("cache_blooms.02");
    ASSERT_EQ(0, link(victim.c_str(), hard.c_str()));
    errno = 0;
    EXPECT_FALSE(make(1000, 0.01, hard.c_str()));
    // The second name gives a link count of 2, so creation fails with EEXIST before the file is
    // truncated.
    EXPECT_EQ(EEXIST, errno);

    const std::string fifo = dir.file("cache_blooms.03");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // The FIFO is not a plain file, so it is refused; the non-blocking open keeps the test from
    // hanging.
    EXPECT_FALSE(make(1000, 0.01, fifo.c_str()));

    // None of the refusals changed the victim's content.
    EXPECT_EQ("keep me", vrx_test_support::read_file(victim));
}

} // namespace
