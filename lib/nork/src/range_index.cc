/*
 * Stores the address conditions of a table and finds those a packet tuple satisfies. Each item is
 * filed in a single place, and lookup uses the interval indexes only to narrow the candidates,
 * then checks every field with matches().
 */
#include "range_index.h"

namespace nork {

void AddrIndex::add(const CondRef &c, const AddrItem &item) {
    // The entry's position in entries is the payload the interval indexes hand back to lookup.
    uint32_t i = static_cast<uint32_t>(entries.size());
    entries.push_back({c, item});
    // Family 0 means neither side names an address, so there is nothing to stab and the item is
    // checked on every lookup.
    if (item.family == 0) {
        wildcard.push_back(i);
    } else if (!item.dst_any) {
        (item.family == 4 ? v4_dst : v6_dst).add(item.dst_lo, item.dst_hi, i);
    } else {
        (item.family == 4 ? v4_src : v6_src).add(item.src_lo, item.src_hi, i);
    }
}

// Must run after the last add and before any lookup, because stab relies on the sort and tree
// built here.
void AddrIndex::build() {
    v4_dst.build();
    v4_src.build();
    v6_dst.build();
    v6_src.build();
}

namespace {

bool matches(const AddrItem &it, const AddrQuery &q) {
    if (it.family != 0 && it.family != q.family) return false;
    if (!it.src_any && (q.src < it.src_lo || q.src > it.src_hi)) return false;
    if (!it.dst_any && (q.dst < it.dst_lo || q.dst > it.dst_hi)) return false;
    if (q.sport < it.sp_lo || q.sport > it.sp_hi) return false;
    if (q.dport < it.dp_lo || q.dport > it.dp_hi) return false;
    // Protocol 0 on either side matches any protocol, while both port ranges are always tested
    // inclusively.
    if (q.proto != 0 && it.proto != 0 && it.proto != q.proto) return false;
    return true;
}

}  // namespace

void AddrIndex::lookup(const AddrQuery &q, std::vector<CondRef> &out) const {
    auto check = [&](uint32_t i) {
        const Entry &e = entries[i];
        if (matches(e.item, q)) out.push_back(e.cond);
    };
    // Any family other than 4 is searched in the IPv6 indexes. Since each entry is filed once, no
    // condition is pushed twice.
    if (q.family == 4) {
        v4_dst.stab(q.dst, check);
        v4_src.stab(q.src, check);
    } else {
        v6_dst.stab(q.dst, check);
        v6_src.stab(q.src, check);
    }
    for (uint32_t i : wildcard) check(i);
}

}  // namespace nork
