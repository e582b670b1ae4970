/*
 * Exercises the field statistics C API through a fixture that gives each test a fresh handle and
 * stops it afterwards. Tests register counters, histograms and ratios, drive them with FS_operate
 * and FS_set_para, and read results back by casting the opaque handle to fs2::Handle and taking a
 * view of its fields. One test runs eight writer threads that also register names lazily,
 * alongside a reader calling FS_passive_output, and checks every total is exact. The last test
 * checks name sanitising for the two name forms the cases call prom and statsd, and the quantile
 * suffixes.
 */
#include "field_stat2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "stat_handle.h"

namespace {

// The destructor stops the handle even when an ASSERT ended the test early, so no test leaks a
// handle into the next.
struct HandleFixture : ::testing::Test {
    screen_stat_handle_t h = FS_create_handle();
    ~HandleFixture() override { FS_stop(&h); }

    // The option value is passed by address with sizeof(int) as its size; the size check matters,
    // since a one-byte size is refused below.
    int set_int(int option, int v) { return FS_set_para(h, option, &v, sizeof(v)); }
    // The size counts the terminating zero, so "abc" is passed with size 4.
    int set_text(int option, const char *s) { return FS_set_para(h, option, s, static_cast<int>(strlen(s) + 1)); }
    // Takes a fresh view on every call and searches it by id; an unknown id records a failure and
    // returns an empty view so the test can go on.
    fs2::FieldView view_of(int id) {
        for (auto &f : fs2::take_view(*static_cast<fs2::Handle *>(h)).fields) {
            if (f.id == id) {
                return f;
            }
        }
        ADD_FAILURE() << "no field " << id;
        return {};
    }
};

// Ids are handed out in registration order across every kind, starting at 0. Registering "a" again
// returns its old id without using one up, so "c" gets 4, not 5.
TEST_F(HandleFixture, IdsAreDenseAndANameRegisteredAgainKeepsItsId) {
    EXPECT_EQ(FS_register(h, FS_STYLE_FIELD, FS_CALC_CURRENT, "a"), 0);
    EXPECT_EQ(FS_register(h, FS_STYLE_STATUS, FS_CALC_CURRENT, "b"), 1);
    EXPECT_EQ(FS_register_histogram(h, 0, "lat(ms)", 1, 30000, 3), 2);
    EXPECT_EQ(FS_register_ratio(h, 0, 1, 1, FS_STYLE_STATUS, 0, "a_per_b"), 3);
    EXPECT_EQ(FS_register(h, FS_STYLE_FIELD, FS_CALC_CURRENT, "a"), 0);
    // The same name as another kind is refused rather than aliased.
    EXPECT_EQ(FS_register(h, FS_STYLE_FIELD, FS_CALC_CURRENT, "lat(ms)"), -EEXIST);
    EXPECT_EQ(FS_register(h, FS_STYLE_FIELD, FS_CALC_CURRENT, "c"), 4);
}

// Each call must fail: null handle, null, empty or multi-line name, style 9, calc 7, a
// 300-character name, a histogram low bound of 0 or 9 significant figures, a ratio over unknown id
// 99, over a histogram, or with a multiplier of 0.
TEST_F(HandleFixture, BadRegistrationsAreRefused) {
    int a = FS_register(h, 0, 0, "a");
    int hist = FS_register_histogram(h, 0, "hist", 1, 1000, 2);
    ASSERT_GE(hist, 0);
    EXPECT_LT(FS_register(nullptr, 0, 0, "x"), 0);
    EXPECT_LT(FS_register(h, 0, 0, nullptr), 0);
    EXPECT_LT(FS_register(h, 0, 0, ""), 0);
    EXPECT_LT(FS_register(h, 0, 0, "new\nline"), 0);
    EXPECT_LT(FS_register(h, 9, 0, "x"), 0);
    EXPECT_LT(FS_register(h, 0, 7, "x"), 0);
    EXPECT_LT(FS_register(h, 0, 0, std::string(300, 'n').c_str()), 0);
    EXPECT_LT(FS_register_histogram(h, 0, "x", 0, 1000, 2), 0);
    EXPECT_LT(FS_register_histogram(h, 0, "x", 1, 1000, 9), 0);
    EXPECT_LT(FS_register_ratio(h, a, 99, 1, 3, 0, "x"), 0);
    EXPECT_LT(FS_register_ratio(h, a, hist, 1, 3, 0, "x"), 0);
    EXPECT_LT(FS_register_ratio(h, a, a, 0, 3, 0, "x"), 0);
}

TEST_F(HandleFixture, OperateAddsSetsSubtractsAndRecords) {
    int c = FS_register(h, 0, 0, "c");
    int hist = FS_register_histogram(h, 0, "hist", 1, 1000, 3);
    int num = FS_register(h, 0, 0, "hits");
    int den = FS_register(h, 0, 0, "queries");
    // Both ratio inputs are put through ID_MASKED before the ratio is registered, and the ratio
    // must still compute from them.
    ASSERT_EQ(set_int(ID_MASKED, num), 0);
    ASSERT_EQ(set_int(ID_MASKED, den), 0);
    int ratio = FS_register_ratio(h, num, den, 100, 3, 0, "hit_pct");

    EXPECT_EQ(FS_operate(h, c, 0, FS_OP_ADD, 5), 0);
    EXPECT_EQ(FS_operate(h, c, 0, FS_OP_ADD, 7), 0);
    EXPECT_EQ(view_of(c).value, 12);
    EXPECT_EQ(FS_operate(h, c, 0, FS_OP_SUB, 2), 0);
    EXPECT_EQ(view_of(c).value, 10);
    EXPECT_EQ(FS_operate(h, c, 0, FS_OP_SET, 42), 0);
    EXPECT_EQ(view_of(c).value, 42);

    EXPECT_EQ(view_of(ratio).ratio, 0.0);  // nothing asked yet
    FS_operate(h, num, 0, FS_OP_SET, 3);
    FS_operate(h, den, 0, FS_OP_SET, 4);
    // The ratio is 3 / 4 times the multiplier 100, giving 75.
    EXPECT_DOUBLE_EQ(view_of(ratio).ratio, 75.0);

    for (int v : {10, 20, 30, 40}) {
        EXPECT_EQ(FS_operate(h, hist, 0, FS_OP_ADD, v), 0);
    }
    auto hv = view_of(hist);
    EXPECT_EQ(hv.count, 4);
    // Sum 10 + 20 + 30 + 40 = 100 over a count of 4, with min 10 and max 40.
    EXPECT_EQ(hv.sum, 100);
    EXPECT_EQ(hv.min, 10);
    EXPECT_EQ(hv.max, 40);

    // A ratio field refuses direct writes, op 9 and a non-zero third argument are invalid, ids 99
    // and -1 are unknown, and a null handle is invalid.
    EXPECT_EQ(FS_operate(h, ratio, 0, FS_OP_SET, 1), -EINVAL);
    EXPECT_EQ(FS_operate(h, c, 0, 9, 1), -EINVAL);
    EXPECT_EQ(FS_operate(h, c, 1, FS_OP_ADD, 1), -EINVAL);
    EXPECT_EQ(FS_operate(h, 99, 0, FS_OP_ADD, 1), -ENOENT);
    EXPECT_EQ(FS_operate(h, -1, 0, FS_OP_ADD, 1), -ENOENT);
    EXPECT_EQ(FS_operate(nullptr, c, 0, FS_OP_ADD, 1), -EINVAL);
}

// Each row gives option, value and whether it should be accepted; ID_MASKED 12 fails because no
// field with id 12 exists yet.
TEST_F(HandleFixture, OptionsAreCheckedByTypeAndRange) {
    struct IntCase {
        int option, value, want_ok;
    } ints[] = {
        {PRINT_MODE, 1, 1},  {PRINT_MODE, 3, 0},      {STAT_CYCLE, 0, 1},  {STAT_CYCLE, -1, 0},
        {CREATE_THREAD, 0, 1}, {FLUSH_BY_DATE, 1, 1}, {STATS_SERVER_PORT, 8125, 1}, {STATS_SERVER_PORT, 70000, 0},
        {STATS_FORMAT, 2, 1}, {STATS_FORMAT, 3, 0},   {METRIS_FORMAT, 1, 1}, {PRINT_TRIGGER, 5, 1},
        {ID_MASKED, 12, 0},  {MAX_STAT_FIELD_NUM, 0, 0}, {MAX_STAT_FIELD_NUM, 2, 1}, {13, 1, 0},
    };
    for (const auto &c : ints) {
        int rc = set_int(c.option, c.value);
        // On a mismatch the message names the option, the value and the return code.
        EXPECT_EQ(rc == 0, c.want_ok != 0) << "option " << c.option << " = " << c.value << " rc " << rc;
    }
    struct TextCase {
        int option;
        const char *value;
        int want_ok;
    } texts[] = {
        {OUTPUT_DEVICE, "log/x.fs2", 1}, {APP_NAME, "vrx3a", 1}, {STATS_SERVER_IP, "127.0.0.1", 1},
        {HISTOGRAM_GLOBAL_BINS, "0.5,0.8,0.9,0.95", 1}, {HISTOGRAM_GLOBAL_BINS, " 0.50 , 0.99 ", 1},
        {HISTOGRAM_GLOBAL_BINS, "0.5,,1.5", 0}, {HISTOGRAM_GLOBAL_BINS, "abc", 0}, {HISTOGRAM_GLOBAL_BINS, "", 0},
        {HISTOGRAM_GLOBAL_BINS, "0.5x", 0},
    };
    // Bin lists accept comma-separated numbers with surrounding spaces, but refuse an empty item,
    // non-numbers, an empty string and trailing junk such as "0.5x".
    for (const auto &c : texts) {
        int rc = set_text(c.option, c.value);
        EXPECT_EQ(rc == 0, c.want_ok != 0) << "option " << c.option << " = '" << c.value << "' rc " << rc;
    }
    // An integer option given a size that is not an int is refused, not read past.
    char one = 1;
    EXPECT_LT(FS_set_para(h, PRINT_MODE, &one, 1), 0);
    EXPECT_LT(FS_set_para(h, APP_NAME, nullptr, 4), 0);
    // A string without its terminating zero is read no further than its size.
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    // Size 3 stops the copy at "abc" although the buffer holds four bytes and no zero.
    EXPECT_EQ(FS_set_para(h, APP_NAME, unterminated, 3), 0);
    EXPECT_EQ(static_cast<fs2::Handle *>(h)->cfg.app_name, "abc");

    // The field limit set above (2) holds.
    EXPECT_EQ(FS_register(h, 0, 0, "one"), 0);
    EXPECT_EQ(FS_register(h, 0, 0, "two"), 1);
    EXPECT_LT(FS_register(h, 0, 0, "three"), 0);
}

// Workers add and record while others register new names lazily, as the
// futures library does; every total must come out exact.
TEST_F(HandleFixture, ConcurrentOperationsKeepExactTotals) {
    // Totals worked out: 8 threads times 20000 adds of 1 give 160000; the recorded values cycle
    // 1..100, 200 cycles per thread at 5050 each.
    int counter = FS_register(h, 0, 0, "counter");
    int hist = FS_register_histogram(h, 0, "lat", 1, 30000, 3);
    ASSERT_EQ(FS_start(h), 0);
    constexpr int kThreads = 8;
    constexpr int kIterations = 20000;
    std::vector<std::thread> threads;
    std::atomic<int> bad_ids{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kIterations; ++i) {
                FS_operate(h, counter, 0, FS_OP_ADD, 1);
                FS_operate(h, hist, 0, FS_OP_ADD, (i % 100) + 1);
                // i / 500 runs 0..39, so every thread registers the same 40 names, each once, and
                // adds 1 to each.
                if (i % 500 == 0) {
                    std::string name = "lazy_" + std::to_string(i / 500);
                    int id = FS_register(h, 0, 0, name.c_str());
                    if (id < 0 || FS_operate(h, id, 0, FS_OP_ADD, 1) != 0) {
                        bad_ids.fetch_add(1);
                    }
                }
            }
            (void)t;
        });
    }
    // The reader produces output 50 times while the writers run, so output and updates overlap.
    std::thread reader([&] {
        for (int i = 0; i < 50; ++i) {
            FS_passive_output(h);
        }
    });
    for (auto &t : threads) {
        t.join();
    }
    reader.join();
    EXPECT_EQ(bad_ids.load(), 0);
    EXPECT_EQ(view_of(counter).value, kThreads * kIterations);
    auto hv = view_of(hist);
    EXPECT_EQ(hv.count, kThreads * kIterations);
    EXPECT_EQ(hv.sum, static_cast<int64_t>(kThreads) * (kIterations / 100) * 5050);
    // Every thread registered the same 40 names; each name got one field.
    int lazy0 = FS_register(h, 0, 0, "lazy_0");
    EXPECT_EQ(view_of(lazy0).value, kThreads);
    EXPECT_EQ(static_cast<fs2::Handle *>(h)->field_count.load(), 2 + kIterations / 500);
}

// The cases show the forms differ: the true form prefixes a leading digit with '_' and keeps ':',
// while the false form keeps '.' and turns ':' into '_'.
TEST(FieldStat2Names, SanitisedForEachOutput) {
    struct Case {
        const char *in;
        const char *prom;
        const char *statsd;
    } cases[] = {
        {"read(MB)", "read_MB", "read_MB"},
        {"vrx3a_stm_open", "vrx3a_stm_open", "vrx3a_stm_open"},
        {"FP__cache_wrt(ms)", "FP__cache_wrt_ms", "FP__cache_wrt_ms"},
        {"9lives", "_9lives", "9lives"},
        {"a b:c|d.e", "a_b:c_d_e", "a_b_c_d.e"},
        {"((", "_", "_"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(fs2::sanitize_name(c.in, true), c.prom) << c.in;
        EXPECT_EQ(fs2::sanitize_name(c.in, false), c.statsd) << c.in;
    }
    // A fractional percentile keeps its extra digits after an underscore: 0.999 gives p99_9.
    EXPECT_EQ(fs2::quantile_suffix(0.5), "p50");
    EXPECT_EQ(fs2::quantile_suffix(0.95), "p95");
    EXPECT_EQ(fs2::quantile_suffix(0.999), "p99_9");
}

}  // namespace
