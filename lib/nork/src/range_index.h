// Sorted interval search for the integer and address tables: intervals sorted
// by their low end, with a max-of-high-ends tree over that order, so that a
// stabbing query visits only the intervals that contain the value (plus a
// logarithmic walk).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "cond.h"
#include "rows.h"

namespace nork {

template <class K>
class IntervalIndex {
public:
    void add(K lo, K hi, uint32_t payload) { ivs_.push_back({lo, hi, payload}); }

    void build() {
        std::sort(ivs_.begin(), ivs_.end(), [](const Iv &a, const Iv &b) { return a.lo < b.lo; });
        size_ = 1;
        while (size_ < ivs_.size()) size_ <<= 1;
        tree_.assign(2 * size_, K{});
        has_.assign(2 * size_, 0);
        for (size_t i = 0; i < ivs_.size(); ++i) {
            tree_[size_ + i] = ivs_[i].hi;
            has_[size_ + i] = 1;
        }
        for (size_t n = size_; n-- > 1;) merge(n);
    }

    bool empty() const { return ivs_.empty(); }

    // Calls f(payload) for every interval with lo <= x <= hi.
    template <class F>
    void stab(K x, F &&f) const {
        if (ivs_.empty()) return;
        size_t end = static_cast<size_t>(
            std::upper_bound(ivs_.begin(), ivs_.end(), x, [](K v, const Iv &iv) { return v < iv.lo; }) - ivs_.begin());
        if (end == 0) return;
        walk(1, 0, size_, end, x, f);
    }

private:
    struct Iv {
        K lo, hi;
        uint32_t payload;
    };

    void merge(size_t n) {
        size_t l = 2 * n, r = 2 * n + 1;
        has_[n] = has_[l] | has_[r];
        if (has_[l] && has_[r]) tree_[n] = std::max(tree_[l], tree_[r]);
        else if (has_[l]) tree_[n] = tree_[l];
        else if (has_[r]) tree_[n] = tree_[r];
    }

    template <class F>
    void walk(size_t node, size_t l, size_t r, size_t end, K x, F &f) const {
        if (l >= end || !has_[node] || tree_[node] < x) return;
        if (r - l == 1) {
            f(ivs_[l].payload);
            return;
        }
        size_t m = (l + r) / 2;
        walk(2 * node, l, m, end, x, f);
        walk(2 * node + 1, m, r, end, x, f);
    }

    std::vector<Iv> ivs_;
    std::vector<K> tree_;
    std::vector<uint8_t> has_;
    size_t size_ = 1;
};

struct IntIndex {
    std::vector<CondRef> conds;
    IntervalIndex<int64_t> ranges;

    void lookup(int64_t v, std::vector<CondRef> &out) const {
        ranges.stab(v, [&](uint32_t i) { out.push_back(conds[i]); });
    }
};

struct AddrQuery {
    int family;  // 4 or 6
    u128 src, dst;
    uint16_t sport, dport;  // host order
    uint8_t proto;          // 0: not tested
};

struct AddrIndex {
    struct Entry {
        CondRef cond;
        AddrItem item;
    };
    std::vector<Entry> entries;
    // Each entry sits in exactly one of these: by destination when it names
    // one, else by source when it names one, else in the wildcard list.
    IntervalIndex<u128> v4_dst, v4_src, v6_dst, v6_src;
    std::vector<uint32_t> wildcard;

    void add(const CondRef &c, const AddrItem &item);
    void build();
    void lookup(const AddrQuery &q, std::vector<CondRef> &out) const;
};

}  // namespace nork
