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

    // Indexes are freed by an update thread. When a worker lets go of the
    // last reference (a stream that outlived its rules), the index waits
    // here: its databases are tens of megabytes for 100,000 patterns, and
    // giving them back to the system takes milliseconds a scan must not
    // spend. The thread that runs this frees what waits.
    static void free_released();
    // Marks the calling thread as one that frees indexes at once.
    static void frees_at_once();
    // Indexes alive in the process (for tests).
    static size_t alive();

private:
    StringIndex();
    static void release(StringIndex *idx);
    StringIndex *next_released_ = nullptr;
    hs_database_t *block_ = nullptr;
    hs_database_t *stream_ = nullptr;
    uint64_t block_serial_ = 0, stream_serial_ = 0;
    std::vector<Cond> conds_;
};

// A scratch the update thread fits to every database an instance builds, in
// the order it builds them, so that workers can take a copy of it instead of
// fitting their own to new databases: hs_alloc_scratch reads the whole
// database (3 ms for 100,000 patterns), which is reload work, not scan work.
struct ScratchProto {
    hs_scratch_t *s = nullptr;
    uint64_t covers = 0;  // fit for every database of the instance with a serial up to this
    ScratchProto() = default;
    ScratchProto(const ScratchProto &) = delete;
    ScratchProto &operator=(const ScratchProto &) = delete;
    ~ScratchProto() { hs_free_scratch(s); }
};

// The prototype after `base` that also fits idx, or null when Hyperscan
// cannot provide one (workers then fit their scratch themselves).
std::shared_ptr<const ScratchProto> grow_proto(const ScratchProto *base, const StringIndex &idx);

// Scratch space of one thread. Grows to fit every database it is used with.
class Scratch {
public:
    Scratch() = default;
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch();
    // Null when Hyperscan cannot provide one. proto: the instance's
    // prototype, only for a scratch that serves that one instance.
    hs_scratch_t *fit(const hs_database_t *db, uint64_t serial, const ScratchProto *proto = nullptr);

private:
    // hs_alloc_scratch checks the whole database each time (1.5 ms for
    // 100,000 patterns), so it must not run whenever a thread moves from one
    // table to another. It only ever grows the scratch, which therefore stays
    // fit for every database it was fitted to: those are remembered.
    static constexpr size_t kRemembered = 64;
    hs_scratch_t *s_ = nullptr;
    uint64_t covered_ = 0;          // copied from a prototype that covers up to this serial
    std::vector<uint64_t> fitted_;  // serials, oldest first
};

}  // namespace nork
