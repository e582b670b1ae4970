// A high-dynamic-range histogram: values are kept in buckets whose width grows
// with the value, so that every value is known to the configured number of
// significant figures while the memory stays small and fixed. Recording is
// one relaxed atomic add per counter, so worker threads can record on every
// operation without taking a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace fs2 {

class HdrHistogram {
public:
    // Null when the range or the precision cannot be represented.
    static std::unique_ptr<HdrHistogram> create(int64_t lowest_trackable, int64_t highest_trackable,
                                                int significant_figures);

    // Values below zero count as zero; values above the highest trackable
    // value count as that value, so the total count stays exact.
    void record(int64_t value);

    // A consistent-enough copy for output: each counter is read atomically,
    // and the totals are computed from the copied counters.
    struct Snapshot {
        std::vector<int64_t> counts;
        int64_t total = 0;
        int64_t min = 0;  // 0 when empty
        int64_t max = 0;
        int64_t sum = 0;
        double mean() const { return total ? static_cast<double>(sum) / static_cast<double>(total) : 0.0; }
    };
    Snapshot snapshot() const;

    // The value below or at which the given fraction (0..1] of the recorded
    // values lie, as the highest value equivalent to the bucket found (never
    // above the largest value recorded). 0 when nothing was recorded.
    int64_t value_at_quantile(const Snapshot &snap, double quantile) const;

    int64_t lowest_trackable() const { return lowest_; }
    int64_t highest_trackable() const { return highest_; }
    size_t counts_length() const { return counts_len_; }

private:
    HdrHistogram() = default;
    size_t counts_index(int64_t value) const;
    int64_t value_at_index(size_t index) const;
    int64_t highest_equivalent(int64_t value) const;

    int64_t lowest_ = 1;
    int64_t highest_ = 2;
    int unit_magnitude_ = 0;
    int sub_bucket_half_count_magnitude_ = 0;
    int64_t sub_bucket_count_ = 0;
    int64_t sub_bucket_half_count_ = 0;
    int64_t sub_bucket_mask_ = 0;
    int bucket_count_ = 0;
    size_t counts_len_ = 0;

    std::unique_ptr<std::atomic<int64_t>[]> counts_;
    std::atomic<int64_t> sum_{0};
    std::atomic<int64_t> min_{INT64_MAX};
    std::atomic<int64_t> max_{0};
};

}  // namespace fs2
