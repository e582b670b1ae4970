/*
 * Checks HdrHistogram: create refuses ranges and precisions it cannot represent, small values come
 * back exactly, large ones keep three significant figures, out-of-range values are clamped but
 * counted, and an empty histogram reports zero. Each test records values, takes a snapshot and
 * asks quantiles of that snapshot.
 */
#include "hdr_histogram.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using fs2::HdrHistogram;

// Refused: low bound 0, equal bounds, a range as narrow as 10..19, 0 or 6 significant figures, and
// a negative low bound.
TEST(HdrHistogram, RejectsRangesItCannotRepresent) {
    struct Case {
        long long lo, hi;
        int sig;
    } cases[] = {{0, 100, 3}, {1, 1, 3}, {10, 19, 3}, {1, 100, 0}, {1, 100, 6}, {-5, 100, 2}};
    for (const auto &c : cases) {
        EXPECT_EQ(HdrHistogram::create(c.lo, c.hi, c.sig), nullptr) << c.lo << " " << c.hi << " " << c.sig;
    }
    // A range up to 2^34 with three figures is accepted.
    EXPECT_NE(HdrHistogram::create(1, 17179869184LL, 3), nullptr);
}

// Every one of 1..1000 must come back exactly, so quantile q returns 1000 * q, e.g. 0.95 gives 950
// and 0.0001 gives the first value, 1.
TEST(HdrHistogram, QuantilesOfAUniformRunAreExactBelowTheUnitLimit) {
    auto h = HdrHistogram::create(1, 30000, 3);
    ASSERT_NE(h, nullptr);
    for (int v = 1; v <= 1000; ++v) {
        h->record(v);
    }
    auto snap = h->snapshot();
    EXPECT_EQ(snap.total, 1000);
    EXPECT_EQ(snap.min, 1);
    EXPECT_EQ(snap.max, 1000);
    EXPECT_EQ(snap.sum, 500500);
    struct {
        double q;
        long long want;
    } cases[] = {{0.5, 500}, {0.8, 800}, {0.9, 900}, {0.95, 950}, {0.99, 990}, {1.0, 1000}, {0.0001, 1}};
    for (const auto &c : cases) {
        EXPECT_EQ(h->value_at_quantile(snap, c.q), c.want) << c.q;
    }
}

// Each value goes in its own histogram, so its median is the value itself, allowed off by v /
// 1000: 5000000000 may be off by up to 5000000.
TEST(HdrHistogram, LargeValuesKeepTheirSignificantFigures) {
    auto h = HdrHistogram::create(1, 17179869184LL, 3);
    ASSERT_NE(h, nullptr);
    const long long values[] = {123456789LL, 987654321LL, 5000000000LL, 17000000000LL};
    for (long long v : values) {
        auto one = HdrHistogram::create(1, 17179869184LL, 3);
        one->record(v);
        auto snap = one->snapshot();
        long long got = one->value_at_quantile(snap, 0.5);
        EXPECT_LE(std::llabs(got - v), v / 1000) << v;
    }
}

// -7 is counted as 0 and 5000 as the high bound 1000; both count toward the total of 2.
TEST(HdrHistogram, OutOfRangeValuesAreClampedAndCounted) {
    auto h = HdrHistogram::create(1, 1000, 2);
    ASSERT_NE(h, nullptr);
    h->record(-7);
    h->record(5000);
    auto snap = h->snapshot();
    EXPECT_EQ(snap.total, 2);
    EXPECT_EQ(snap.min, 0);
    EXPECT_EQ(snap.max, 1000);
    EXPECT_EQ(h->value_at_quantile(snap, 1.0), 1000);
}

// With nothing recorded the total is 0 and any quantile is 0.
TEST(HdrHistogram, EmptyHistogramReportsZero) {
    auto h = HdrHistogram::create(1, 1000, 2);
    auto snap = h->snapshot();
    EXPECT_EQ(snap.total, 0);
    EXPECT_EQ(h->value_at_quantile(snap, 0.5), 0);
}

}  // namespace
