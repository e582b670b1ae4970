// Scans: find the conditions a value hits, record them in the scan status and
// report the rules whose every group has now hit.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "feather.h"
#include "text_util.h"

using nork::CondRef;
using nork::Kind;

// Hits are kept by (compile table, rule id, group) rather than by anything of
// a snapshot, so a status stays meaningful across reloads.
struct Nork_scan_status_s {
    // Lower case, set by Nork_set_scan_status; a string condition bound to a district counts only
    // when its district equals this one, so while this is empty only patterns with no district can
    // hit.
    std::string district;  // lower case
    // Key from rule_slot to a bitmask in which bit g-1 is set once group g of that rule has hit;
    // for example, hits of groups 1 and 3 give 0b101.
    std::unordered_map<uint64_t, uint32_t> groups_hit;
    // Keys already written into a result; settle ignores any further hit for them, so one status
    // reports each rule at most once.
    std::unordered_set<uint64_t> reported;
    // Carried into the next settle call as candidates, so a crowded-out rule comes back even when
    // that call has no new hits.
    std::vector<uint64_t> pending;  // complete, but found no room yet
};

// The string index is taken when the stream starts and held by the shared_ptr, so the stream keeps
// matching against the database it opened even after a reload publishes another snapshot.
struct Nork_stream_s {
    Nork_feather_s *f;
    int table;
    int thread_id;
    std::shared_ptr<const nork::StringIndex> index;
    hs_stream_t *hs = nullptr;
};

namespace nork {

namespace {

// Table in the high 32 bits, rule in the low 32; the rule goes through uint32_t so a negative id
// does not sign-extend into the table bits. For example, table 2 and rule 7 give
// 0x0000000200000007, and settle splits it back with >> 32 and the low mask.
uint64_t rule_slot(uint16_t table, int32_t rule) {
    return (static_cast<uint64_t>(table) << 32) | static_cast<uint32_t>(rule);
}

// Per-thread buffers, reused so a scan does not allocate in the common case.
thread_local std::vector<CondRef> t_conds;
// Hyperscan expression ids of the current scan, filled by on_match and turned into conditions by
// ids_to_conds.
thread_local std::vector<unsigned> t_ids;

// Returning 0 tells Hyperscan to keep scanning. The offsets are ignored, so one id can be pushed
// several times; settle sets each group bit only once and dedups its candidates.
int on_match(unsigned id, unsigned long long, unsigned long long, unsigned, void *ctx) {
    static_cast<std::vector<unsigned> *>(ctx)->push_back(id);
    return 0;
}

// status is required; result may be null only when rule_num is 0, and a negative rule_num is
// refused.
bool check_result_args(const Nork_rule_t *result, int rule_num, Nork_scan_status_t *status) {
    return status && rule_num >= 0 && (result || rule_num == 0);
}

// Creates the status on first use; on allocation failure *status stays null and callers return
// -12.
Nork_scan_status_s *status_of(Nork_scan_status_t *status) {
    if (!*status) *status = new (std::nothrow) Nork_scan_status_s();
    return *status;
}

// Records the hits and writes newly complete rules into result.
int settle(const Snapshot &snap, Nork_scan_status_s &st, const std::vector<CondRef> &hits, Nork_rule_t *result,
           int room) {
    // Rules left pending by an earlier call go first into the candidates, so they are checked
    // again even when hits is empty.
    std::vector<uint64_t> candidates = std::move(st.pending);
    st.pending.clear();
    for (const CondRef &c : hits) {
        uint64_t key = rule_slot(c.compile_table, c.rule);
        if (st.reported.count(key)) continue;
        uint32_t &mask = st.groups_hit[key];
        // Group g maps to bit g-1: group 1 gives 0x1 and group 32 gives 0x80000000.
        uint32_t bit = 1u << (c.group - 1);
        // Only a newly set bit makes the rule a candidate, so repeated hits of the same group do
        // not queue it again.
        if (!(mask & bit)) {
            mask |= bit;
            candidates.push_back(key);
        }
    }
    struct Done {
        uint64_t key;
        const RuleDef *rule;
    };
    std::vector<Done> done;
    std::sort(candidates.begin(), candidates.end());
    // A rule can be queued both from pending and from several hits; sorting and unique leave each
    // key once.
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (uint64_t key : candidates) {
        if (st.reported.count(key)) continue;
        // Looked up in the snapshot being read now, so a rule that a reload removed, or one with
        // groups 0, is skipped while its hit bits stay recorded.
        const RuleDef *rule = snap.find_rule(static_cast<int>(key >> 32), static_cast<int32_t>(key & 0xffffffffu));
        if (!rule || rule->groups == 0) continue;
        // Mask of groups 1..groups; for example, groups 3 gives 0b111. The value 32 is
        // special-cased because shifting 1u by 32 bits is undefined.
        uint32_t full = rule->groups == 32 ? 0xffffffffu : ((1u << rule->groups) - 1);
        if ((st.groups_hit[key] & full) == full) done.push_back({key, rule});
    }
    // Higher rule ids first: when the room runs short they are the ones kept.
    std::sort(done.begin(), done.end(), [](const Done &a, const Done &b) {
        // Ties on id, such as the same id in two compile tables, fall back to the key, so the
        // order is fixed.
        return a.rule->id != b.rule->id ? a.rule->id > b.rule->id : a.key < b.key;
    });
    int n = 0;
    for (const Done &d : done) {
        // The first room rules are written and marked reported; the rest go to pending for a later
        // call. With room 0, every completed rule is pending.
        if (n < room) {
            Nork_rule_t &r = result[n++];
            // Zeroes the fields this code does not set.
            std::memset(&r, 0, sizeof r);
            r.config_id = d.rule->id;
            r.service_id = d.rule->service;
            r.do_log = d.rule->do_log;
            r.action = d.rule->action;
            r.compile_table = static_cast<uint16_t>(d.key >> 32);
            r.serv_def_len = static_cast<int32_t>(d.rule->user_region.size());
            st.reported.insert(d.key);
        } else {
            st.pending.push_back(d.key);
        }
    }
    // Number of rules written, never more than room.
    return n;
}

// Table of the scan's kind for a registered table id, or -1.
int part_of(const Nork_feather_s *f, int table_id, Kind k) {
    // An out-of-range id gives -1; otherwise the table's entry for the kind is returned as it is,
    // and callers treat any negative value as "no such table" (-2).
    if (table_id < 0 || static_cast<size_t>(table_id) >= f->info.tables.size()) return -1;
    return f->info.tables[table_id].part[static_cast<int>(k)];
}

// Adds one scan and the reported rule count to the table's counters when stat_on is set; time is
// measured only when perf_on is also set. Relaxed atomics are enough because the values are plain
// tallies.
class ScanTimer {
public:
    ScanTimer(Nork_feather_s *f, int slot, int table) : f_(f), slot_(slot), table_(table) {
        if (f_->opts.stat_on && f_->opts.perf_on) start_ = std::chrono::steady_clock::now();
    }
    void done(int hits) {
        if (!f_->opts.stat_on) return;
        TableCounters &c = f_->counter(slot_, table_);
        c.scans.fetch_add(1, std::memory_order_relaxed);
        if (hits > 0) c.hits.fetch_add(static_cast<uint64_t>(hits), std::memory_order_relaxed);
        if (f_->opts.perf_on) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
            c.nanos.fetch_add(static_cast<uint64_t>(ns.count()), std::memory_order_relaxed);
        }
    }

private:
    Nork_feather_s *f_;
    int slot_, table_;
    std::chrono::steady_clock::time_point start_;
};

// District filter: a pattern bound to a district only counts inside it.
void ids_to_conds(const StringIndex &idx, const Nork_scan_status_s &st, const std::vector<unsigned> &ids,
                  std::vector<CondRef> &out) {
    for (unsigned id : ids) {
        // Ids outside the index are dropped rather than read.
        if (id >= idx.size()) continue;
        const StringIndex::Cond &c = idx.cond(id);
        if (!c.district.empty() && c.district != st.district) continue;
        out.push_back(c.ref);
    }
}

// Reads 16 bytes in network order, first byte most significant; for example, ::1 gives the value
// 1.
u128 v6_value(const uint8_t *b) {
    u128 v = 0;
    for (int i = 0; i < 16; ++i) v = (v << 8) | b[i];
    return v;
}

// A scan of a table whose index answers with conditions directly (integers,
// addresses): lookup(table, conds) fills them.
template <typename Lookup>
int lookup_and_settle(Nork_feather_t f, int t, Nork_scan_status_s &st, int thread_id, Nork_rule_t *result,
                      int rule_num, Lookup lookup) {
    // The guard pins one snapshot for the whole call, so the lookup and settle see the same tables
    // and rules.
    ReadGuard g(f, thread_id);
    ScanTimer timer(f, g.counter_slot(), t);
    std::vector<CondRef> &conds = t_conds;
    conds.clear();
    // The lambda picks the index to use and leaves conds empty when the table lacks it; settle
    // still runs so pending rules can be reported.
    lookup(*g.snap().tables[t], conds);
    int n = settle(g.snap(), st, conds, result, rule_num);
    timer.done(n);
    return n;
}

}  // namespace

}  // namespace nork

extern "C" {

// Returns -22 for bad arguments, -2 when table_id has no integer table, -12 when out of memory,
// and otherwise the number of rules written.
int Nork_scan_intval(Nork_feather_t f, int table_id, long long value, Nork_rule_t *result, int rule_num,
                     Nork_scan_status_t *status, int thread_id) {
    if (!f || !nork::check_result_args(result, rule_num, status)) return -22;
    int t = nork::part_of(f, table_id, Kind::Integer);
    if (t < 0) return -2;
    Nork_scan_status_s *st = nork::status_of(status);
    if (!st) return -12;
    return nork::lookup_and_settle(f, t, *st, thread_id, result, rule_num, [value](const auto &table, auto &conds) {
        if (table.ints) table.ints->lookup(value, conds);
    });
}

int Nork_scan_proto_addr(Nork_feather_t f, int table_id, const struct Nork_ipaddr *addr, unsigned short proto,
                         Nork_rule_t *result, int rule_num, Nork_scan_status_t *status, int thread_id) {
    if (!f || !addr || !nork::check_result_args(result, rule_num, status)) return -22;
    if (addr->addr_type != NORK_ADDR_IPV4 && addr->addr_type != NORK_ADDR_IPV6) return -22;
    // The protocol is kept in 8 bits, so larger values are refused instead of truncated.
    if (proto > 255) return -22;
    int t = nork::part_of(f, table_id, Kind::Address);
    if (t < 0) return -2;
    Nork_scan_status_s *st = nork::status_of(status);
    if (!st) return -12;
    nork::AddrQuery q{};
    if (addr->addr_type == NORK_ADDR_IPV4) {
        q.family = 4;
        // Converted to host order so the addresses compare numerically against the range bounds;
        // the ports below are handled the same way.
        q.src = ntohl(addr->v4.saddr);
        q.dst = ntohl(addr->v4.daddr);
    } else {
        q.family = 6;
        q.src = nork::v6_value(addr->v6.saddr);
        q.dst = nork::v6_value(addr->v6.daddr);
    }
    q.sport = ntohs(addr->sport);
    q.dport = ntohs(addr->dport);
    q.proto = static_cast<uint8_t>(proto);
    return nork::lookup_and_settle(f, t, *st, thread_id, result, rule_num, [&q](const auto &table, auto &conds) {
        if (table.addrs) table.addrs->lookup(q, conds);
    });
}

int Nork_full_scan_string(Nork_feather_t f, int table_id, int charset, const char *data, int data_len,
                          Nork_rule_t *result, int rule_num, Nork_scan_status_t *status, int thread_id) {
    if (!f || !nork::check_result_args(result, rule_num, status)) return -22;
    if (charset < 0 || charset >= NORK_CHARSET_MAX || data_len < 0 || (!data && data_len > 0)) return -22;
    int t = nork::part_of(f, table_id, Kind::String);
    if (t < 0) return -2;
    Nork_scan_status_s *st = nork::status_of(status);
    if (!st) return -12;
    nork::ReadGuard g(f, thread_id);
    nork::ScanTimer timer(f, g.counter_slot(), t);
    std::vector<CondRef> &conds = nork::t_conds;
    conds.clear();
    const auto &idx = g.snap().tables[t]->strings;
    // With no string index or no data, Hyperscan is not called, but settle still runs for pending
    // rules.
    if (idx && data_len > 0) {
        // Scratch fitted to the block database and its serial; null is reported as -12.
        hs_scratch_t *scratch = g.fit(idx->block_db(), idx->block_serial());
        if (!scratch) return -12;
        std::vector<unsigned> &ids = nork::t_ids;
        ids.clear();
        if (hs_scan(idx->block_db(), data, static_cast<unsigned>(data_len), 0, scratch, nork::on_match, &ids) !=
            HS_SUCCESS) {
            // Returns before settle, so a failed scan leaves the status unchanged.
            return -5;
        }
        nork::ids_to_conds(*idx, *st, ids, conds);
    }
    int n = nork::settle(g.snap(), *st, conds, result, rule_num);
    timer.done(n);
    return n;
}

// Returns null on every failure. The guard is held only long enough to copy the index pointer, and
// the stream owns that reference afterwards.
Nork_stream_t Nork_stream_scan_string_start(Nork_feather_t f, int table_id, int charset, int thread_id) {
    if (!f || charset < 0 || charset >= NORK_CHARSET_MAX) return nullptr;
    int t = nork::part_of(f, table_id, Kind::String);
    if (t < 0) return nullptr;
    auto *s = new (std::nothrow) Nork_stream_s();
    if (!s) return nullptr;
    s->f = f;
    s->table = t;
    s->thread_id = thread_id;
    {
        nork::ReadGuard g(f, thread_id);
        s->index = g.snap().tables[t]->strings;
    }
    // A table without a string index still gives a stream, with hs null; its scans then only
    // settle pending rules. If opening fails, the stream object is freed.
    if (s->index && hs_open_stream(s->index->stream_db(), 0, &s->hs) != HS_SUCCESS) {
        delete s;
        return nullptr;
    }
    return s;
}

int Nork_stream_scan_string(Nork_stream_t s, const char *data, int data_len, Nork_rule_t *result, int rule_num,
                            Nork_scan_status_t *status) {
    if (!s || !nork::check_result_args(result, rule_num, status)) return -22;
    if (data_len < 0 || (!data && data_len > 0)) return -22;
    Nork_scan_status_s *st = nork::status_of(status);
    if (!st) return -12;
    // A fresh guard on each chunk: matching uses the stream's own index, while settle reads the
    // rule definitions of the snapshot current now.
    nork::ReadGuard g(s->f, s->thread_id);
    nork::ScanTimer timer(s->f, g.counter_slot(), s->table);
    std::vector<CondRef> &conds = nork::t_conds;
    conds.clear();
    if (s->hs && data_len > 0) {
        hs_scratch_t *scratch = g.fit(s->index->stream_db(), s->index->stream_serial());
        if (!scratch) return -12;
        std::vector<unsigned> &ids = nork::t_ids;
        ids.clear();
        if (hs_scan_stream(s->hs, data, static_cast<unsigned>(data_len), 0, scratch, nork::on_match, &ids) !=
            HS_SUCCESS) {
            return -5;
        }
        nork::ids_to_conds(*s->index, *st, ids, conds);
    }
    int n = nork::settle(g.snap(), *st, conds, result, rule_num);
    timer.done(n);
    return n;
}

int Nork_stream_scan_string_end(Nork_stream_t *stream, Nork_rule_t *result, int rule_num, Nork_scan_status_t *status) {
    // *stream is cleared before any work, so the caller's handle is never used again, whatever the
    // outcome.
    if (!stream || !*stream) return -22;
    Nork_stream_s *s = *stream;
    *stream = nullptr;
    // Without all three, the Hyperscan stream is closed without a callback and any matches at end
    // of stream are dropped.
    bool report = result && rule_num > 0 && status;
    int n = 0;
    if (s->hs) {
        if (!report) {
            hs_close_stream(s->hs, nullptr, nullptr, nullptr);
        } else {
            nork::ReadGuard g(s->f, s->thread_id);
            hs_scratch_t *scratch = g.fit(s->index->stream_db(), s->index->stream_serial());
            std::vector<unsigned> &ids = nork::t_ids;
            ids.clear();
            // Closing with a callback delivers matches that only complete at end of data; if no
            // scratch could be fitted, the callback is left out and those matches are lost.
            hs_close_stream(s->hs, scratch, scratch ? nork::on_match : nullptr, &ids);
            Nork_scan_status_s *st = nork::status_of(status);
            if (st) {
                std::vector<CondRef> &conds = nork::t_conds;
                conds.clear();
                nork::ids_to_conds(*s->index, *st, ids, conds);
                n = nork::settle(g.snap(), *st, conds, result, rule_num);
            }
        }
    }
    // Freed on every path; returns the rules written, or 0 when not reporting.
    delete s;
    return n;
}

int Nork_set_scan_status(Nork_feather_t f, Nork_scan_status_t *status, enum NORK_SCAN_OPT type, const void *value,
                         int size) {
    if (!f || !status || size < 0) return -22;
    // Only the district option is accepted.
    if (type != NORK_SCAN_OPT_DISTRICT) return -22;
    Nork_scan_status_s *st = nork::status_of(status);
    if (!st) return -12;
    // A null value or size 0 clears the district, so from then on only district-free patterns
    // count.
    if (!value || size == 0) {
        st->district.clear();
        return 0;
    }
    const char *p = static_cast<const char *>(value);
    // strnlen stops at the first NUL within size bytes, so the value need not be NUL-terminated;
    // lower-casing matches the lower-case districts stored in items.
    st->district = nork::to_lower(std::string_view(p, strnlen(p, static_cast<size_t>(size))));
    return 0;
}

void Nork_clean_status(Nork_scan_status_t *status) {
    if (!status) return;
    // Deleting a null status is harmless, and setting *status to null makes a second call harmless
    // too.
    delete *status;
    *status = nullptr;
}

}  // extern "C"
