/*
 * Lays out and fills the HDR histogram. create derives the bucket layout from the trackable range
 * and the significant figures, and allocates one atomic counter per slot. record clamps a value,
 * maps it to a slot with counts_index, and updates the counter, sum, minimum and maximum.
 * value_at_quantile walks a snapshot's copied counters and turns the slot it stops at back into a
 * value through value_at_index and highest_equivalent.
 */
#include "hdr_histogram.h"

#include <cmath>
#include <new>

namespace fs2 {

namespace {

int floor_log2(uint64_t v) { return 63 - __builtin_clzll(v); }

// ceil_log2(2000) is 11, as 2^11 = 2048, and values 0 and 1 give 0. floor_log2 is only called with
// lowest, which is at least 1.
int ceil_log2(uint64_t v) { return v <= 1 ? 0 : 64 - __builtin_clzll(v - 1); }

}  // namespace

std::unique_ptr<HdrHistogram> HdrHistogram::create(int64_t lowest, int64_t highest, int sigfig) {
    if (lowest < 1 || sigfig < 1 || sigfig > 5 || highest < 2 * lowest) {
        return nullptr;
    }
    std::unique_ptr<HdrHistogram> h(new (std::nothrow) HdrHistogram());
    if (!h) {
        return nullptr;
    }
    h->lowest_ = lowest;
    h->highest_ = highest;

    // Below 2 * 10^sigfig every integer gets its own counter; above it the
    // bucket width doubles with each power of two.
    int64_t single_unit_limit = 2;
    for (int i = 0; i < sigfig; ++i) {
        single_unit_limit *= 10;
    }
    // For 3 significant figures the limit is 2000 and the magnitude 11. That gives a half-count
    // magnitude of 10, so 2048 sub-buckets with 1024 in the upper half. lowest 1 gives unit
    // magnitude 0 and mask 2047.
    int sub_bucket_count_magnitude = ceil_log2(static_cast<uint64_t>(single_unit_limit));
    h->sub_bucket_half_count_magnitude_ = (sub_bucket_count_magnitude > 1 ? sub_bucket_count_magnitude : 1) - 1;
    h->unit_magnitude_ = floor_log2(static_cast<uint64_t>(lowest));
    if (h->unit_magnitude_ + h->sub_bucket_half_count_magnitude_ + 1 > 62) {
        return nullptr;
    }
    h->sub_bucket_count_ = int64_t{1} << (h->sub_bucket_half_count_magnitude_ + 1);
    h->sub_bucket_half_count_ = h->sub_bucket_count_ / 2;
    h->sub_bucket_mask_ = (h->sub_bucket_count_ - 1) << h->unit_magnitude_;

    // Each further bucket doubles the covered range. With the layout above and highest 10000, 2048
    // doubles to 4096, 8192 and 16384, giving 4 buckets. That makes (4 + 1) * 1024 = 5120
    // counters, since the first bucket uses all 2048 sub-buckets and each later one only its upper
    // 1024.
    int64_t smallest_untrackable = h->sub_bucket_count_ << h->unit_magnitude_;
    int buckets = 1;
    while (smallest_untrackable <= highest) {
        // Doubling stops before it would overflow int64, counting one last bucket.
        if (smallest_untrackable > INT64_MAX / 2) {
            ++buckets;
            break;
        }
        smallest_untrackable <<= 1;
        ++buckets;
    }
    h->bucket_count_ = buckets;
    h->counts_len_ = static_cast<size_t>(buckets + 1) * static_cast<size_t>(h->sub_bucket_half_count_);
    h->counts_.reset(new (std::nothrow) std::atomic<int64_t>[h->counts_len_]);
    if (!h->counts_) {
        return nullptr;
    }
    for (size_t i = 0; i < h->counts_len_; ++i) {
        h->counts_[i].store(0, std::memory_order_relaxed);
    }
    return h;
}

// With that layout, 5000 has 13 significant bits after OR-ing the mask. So it lands in bucket 2,
// sub-bucket 5000 >> 2 = 1250, at index (3 << 10) + 1250 - 1024 = 3298. A value below 2048, such
// as 100, lands in bucket 0 at index 100.
size_t HdrHistogram::counts_index(int64_t value) const {
    uint64_t v = static_cast<uint64_t>(value);
    int pow2ceiling = 64 - __builtin_clzll(v | static_cast<uint64_t>(sub_bucket_mask_));
    int bucket_index = pow2ceiling - unit_magnitude_ - (sub_bucket_half_count_magnitude_ + 1);
    int64_t sub_bucket_index = static_cast<int64_t>(v >> (bucket_index + unit_magnitude_));
    int64_t bucket_base = static_cast<int64_t>(bucket_index + 1) << sub_bucket_half_count_magnitude_;
    return static_cast<size_t>(bucket_base + (sub_bucket_index - sub_bucket_half_count_));
}

// The inverse of counts_index: 3298 gives bucket 2 and sub-bucket 226 + 1024 = 1250, so value
// 5000. Indexes below 1024 fall in bucket 0 and map to themselves.
int64_t HdrHistogram::value_at_index(size_t index) const {
    int bucket_index = static_cast<int>(index >> sub_bucket_half_count_magnitude_) - 1;
    int64_t sub_bucket_index = static_cast<int64_t>(index & static_cast<size_t>(sub_bucket_half_count_ - 1)) +
                               sub_bucket_half_count_;
    if (bucket_index < 0) {
        sub_bucket_index -= sub_bucket_half_count_;
        bucket_index = 0;
    }
    return sub_bucket_index << (bucket_index + unit_magnitude_);
}

// Returns the last value sharing the slot: 5000 in bucket 2 spans 4 values, so the result is 5003.
int64_t HdrHistogram::highest_equivalent(int64_t value) const {
    uint64_t v = static_cast<uint64_t>(value);
    int pow2ceiling = 64 - __builtin_clzll(v | static_cast<uint64_t>(sub_bucket_mask_));
    int bucket_index = pow2ceiling - unit_magnitude_ - (sub_bucket_half_count_magnitude_ + 1);
    int64_t sub_bucket_index = static_cast<int64_t>(v >> (bucket_index + unit_magnitude_));
    int adjusted_bucket = sub_bucket_index >= sub_bucket_count_ ? bucket_index + 1 : bucket_index;
    int64_t lowest_equivalent = sub_bucket_index << (bucket_index + unit_magnitude_);
    int64_t range = int64_t{1} << (unit_magnitude_ + adjusted_bucket);
    return lowest_equivalent + range - 1;
}

void HdrHistogram::record(int64_t value) {
    if (value < 0) {
        value = 0;
    } else if (value > highest_) {
        value = highest_;
    }
    size_t idx = counts_index(value);
    if (idx >= counts_len_) {  // cannot happen once clamped; kept as a guard
        idx = counts_len_ - 1;
    }
    counts_[idx].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(value, std::memory_order_relaxed);

    // compare_exchange_weak reloads cur on failure, so each loop ends once the stored minimum or
    // maximum is no longer beaten by value.
    int64_t cur = min_.load(std::memory_order_relaxed);
    while (value < cur && !min_.compare_exchange_weak(cur, value, std::memory_order_relaxed)) {
    }
    cur = max_.load(std::memory_order_relaxed);
    while (value > cur && !max_.compare_exchange_weak(cur, value, std::memory_order_relaxed)) {
    }
}

HdrHistogram::Snapshot HdrHistogram::snapshot() const {
    Snapshot s;
    s.counts.resize(counts_len_);
    for (size_t i = 0; i < counts_len_; ++i) {
        s.counts[i] = counts_[i].load(std::memory_order_relaxed);
        s.total += s.counts[i];
    }
    s.sum = sum_.load(std::memory_order_relaxed);
    if (s.total > 0) {
        s.min = min_.load(std::memory_order_relaxed);
        s.max = max_.load(std::memory_order_relaxed);
        if (s.min == INT64_MAX) {  // a recorder is between its count and its minimum
            s.min = 0;
        }
    }
    return s;
}

int64_t HdrHistogram::value_at_quantile(const Snapshot &snap, double quantile) const {
    if (snap.total <= 0 || snap.counts.size() != counts_len_) {
        return 0;
    }
    if (!(quantile > 0.0)) {
        quantile = 0.0;
    } else if (quantile > 1.0) {
        quantile = 1.0;
    }
    // wanted is the rank sought, at least 1: 10 values at quantile 0.9 ask for the 9th, and
    // quantile 0 asks for the first. A snapshot whose length differs from this histogram's gives
    // 0.
    int64_t wanted = static_cast<int64_t>(std::llround(quantile * static_cast<double>(snap.total)));
    if (wanted < 1) {
        wanted = 1;
    }
    int64_t seen = 0;
    for (size_t i = 0; i < counts_len_; ++i) {
        seen += snap.counts[i];
        if (seen >= wanted) {
            int64_t v = highest_equivalent(value_at_index(i));
            return snap.max > 0 && v > snap.max ? snap.max : v;
        }
    }
    return snap.max;
}

}  // namespace fs2
