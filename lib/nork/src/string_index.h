// The Hyperscan databases of one string table: one for whole-text scans
// (block mode) and one for text in pieces (stream mode), over the same
// patterns, each reporting a pattern at most once per scan.
#pragma once

#include <hs/hs.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cond.h"
#include "rows.h"

namespace nork {

struct StringPattern {
    CondRef cond;
    const StringItem *item;   // valid during build only
    const std::string *line;  // the row, for messages
};

class StringIndex {
public:
    ~StringIndex();

    // Compiles the patterns. A pattern Hyperscan refuses is reported through
    // bad(line, reason) and left out; the rest compile. Null when nothing
    // could be compiled at all (also reported).
    static std::shared_ptr<const StringIndex> build(const std::vector<StringPattern> &patterns,
                                                    const std::function<void(const std::string &, const std::string &)> &bad);

    const hs_database_t *block_db() const { return block_; }
    const hs_database_t *stream_db() const { return stream_; }
    uint64_t block_serial() const { return block_serial_; }
    uint64_t stream_serial() const { return stream_serial_; }

    struct Cond {
        CondRef ref;
        std::string district;
    };
    const Cond &cond(unsigned id) const { return conds_[id]; }
    size_t size() const { return conds_.size(); }

private:
    StringIndex() = default;
    hs_database_t *block_ = nullptr;
    hs_database_t *stream_ = nullptr;
    uint64_t block_serial_ = 0, stream_serial_ = 0;
    std::vector<Cond> conds_;
};

// Scratch space of one thread. Grows to fit every database it is used with.
class Scratch {
public:
    Scratch() = default;
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch();
    // Null when Hyperscan cannot provide one.
    hs_scratch_t *fit(const hs_database_t *db, uint64_t serial);

private:
    // hs_alloc_scratch checks the whole database each time (1.5 ms for
    // 100,000 patterns), so it must not run whenever a thread moves from one
    // table to another. It only ever grows the scratch, which therefore stays
    // fit for every database it was fitted to: those are remembered.
    static constexpr size_t kRemembered = 64;
    hs_scratch_t *s_ = nullptr;
    std::vector<uint64_t> fitted_;  // serials, oldest first
};

}  // namespace nork
