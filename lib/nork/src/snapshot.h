// The immutable state scans read: per table its rows (with their parsed form
// and the callers' EX objects) and the matching index. A reload builds a new
// snapshot, sharing the rows and tables that did not change, and publishes it;
// the old one is freed once no reader can reach it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "nork.h"
#include "range_index.h"
#include "rows.h"
#include "string_index.h"

namespace nork {

// One caller object (EX data). Nork's own reference is dropped with the
// caller's free when the last snapshot holding the row goes away.
struct ExHolder {
    void *data = nullptr;
    Nork_EX_free_func_t *free_fn = nullptr;
    Nork_EX_dup_func_t *dup_fn = nullptr;
    int id = 0;
    long argl = 0;
    void *argp = nullptr;

    ExHolder() = default;
    ExHolder(const ExHolder &) = delete;
    ExHolder &operator=(const ExHolder &) = delete;
    ~ExHolder() {
        if (data) free_fn(id, &data, argl, argp);
    }
    // A new reference for a caller.
    void *dup() const {
        void *to = nullptr;
        void *from = data;
        dup_fn(id, &to, &from, argl, argp);
        return to;
    }
};

using Parsed = std::variant<std::monostate, RuleDef, StringItem, IntItem, AddrItem>;

struct RowEntry {
    std::string line;
    uint64_t seq = 0;  // load order, for replaying rows in source order
    Parsed parsed;
    std::shared_ptr<ExHolder> plugin_ex;
    std::vector<std::pair<int, std::shared_ptr<ExHolder>>> rule_ex;  // (index, object)
};
using RowPtr = std::shared_ptr<const RowEntry>;

struct TableState {
    std::unordered_map<std::string, RowPtr> rows;
    std::shared_ptr<const StringIndex> strings;
    std::shared_ptr<const IntIndex> ints;
    std::shared_ptr<const AddrIndex> addrs;
};
using TablePtr = std::shared_ptr<const TableState>;

struct Snapshot {
    uint64_t version = 0;  // the source's version of the rules
    uint64_t serial = 0;   // counts publications
    std::vector<TablePtr> tables;
    // Fit for every database of this and all earlier snapshots; null when
    // workers must fit their scratch themselves.
    std::shared_ptr<const ScratchProto> proto;

    const RowEntry *find_row(int table, const std::string &key) const {
        if (table < 0 || static_cast<size_t>(table) >= tables.size()) return nullptr;
        auto it = tables[table]->rows.find(key);
        return it == tables[table]->rows.end() ? nullptr : it->second.get();
    }
    const RuleDef *find_rule(int compile_table, int32_t id) const;
};

// Key text of a compile row: its rule id in canonical decimal form.
std::string rule_key(int32_t id);

}  // namespace nork
