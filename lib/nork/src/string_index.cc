#include "string_index.h"

#include <algorithm>
#include <atomic>

namespace nork {

namespace {

// Databases get a process-wide serial so a thread's scratch can tell whether
// it has already been fitted to one (addresses are reused after a free).
std::atomic<uint64_t> g_db_serial{0};

uint64_t next_serial() { return g_db_serial.fetch_add(1, std::memory_order_relaxed) + 1; }

// Released indexes, a stack that workers push to without locking and an
// update thread empties whole.
std::atomic<StringIndex *> g_released{nullptr};
std::atomic<size_t> g_alive{0};
thread_local bool t_frees_at_once = false;

struct CompileInput {
    std::vector<std::string> exprs;
    std::vector<unsigned> flags;
    std::vector<unsigned> ids;
    std::vector<size_t> origin;  // index into the patterns
};

// Compiles in one mode. On a pattern error returns false and sets bad_index
// to the position of the refused expression (or -1 for a whole-set failure).
bool compile(const CompileInput &in, unsigned mode, hs_database_t **db, int &bad_index, std::string &msg) {
    std::vector<const char *> ptrs;
    ptrs.reserve(in.exprs.size());
    for (const std::string &e : in.exprs) ptrs.push_back(e.c_str());
    hs_compile_error_t *err = nullptr;
    hs_error_t rc = hs_compile_multi(ptrs.data(), in.flags.data(), in.ids.data(),
                                     static_cast<unsigned>(ptrs.size()), mode, nullptr, db, &err);
    if (rc == HS_SUCCESS) return true;
    bad_index = err ? err->expression : -1;
    msg = err && err->message ? err->message : "compile failed";
    hs_free_compile_error(err);
    *db = nullptr;
    return false;
}

}  // namespace

StringIndex::StringIndex() { g_alive.fetch_add(1, std::memory_order_relaxed); }

StringIndex::~StringIndex() {
    hs_free_database(block_);
    hs_free_database(stream_);
    g_alive.fetch_sub(1, std::memory_order_relaxed);
}

void StringIndex::release(StringIndex *idx) {
    if (t_frees_at_once) {
        delete idx;
        return;
    }
    idx->next_released_ = g_released.load(std::memory_order_relaxed);
    while (!g_released.compare_exchange_weak(idx->next_released_, idx, std::memory_order_release,
                                             std::memory_order_relaxed)) {
    }
}

void StringIndex::free_released() {
    StringIndex *p = g_released.exchange(nullptr, std::memory_order_acquire);
    while (p) {
        StringIndex *next = p->next_released_;
        delete p;
        p = next;
    }
}

void StringIndex::frees_at_once() { t_frees_at_once = true; }

size_t StringIndex::alive() { return g_alive.load(std::memory_order_relaxed); }

std::shared_ptr<const StringIndex> StringIndex::build(
    const std::vector<StringPattern> &patterns,
    const std::function<void(const std::string &, const std::string &)> &bad) {
    if (patterns.empty()) return nullptr;
    std::shared_ptr<StringIndex> idx(new StringIndex(), &StringIndex::release);
    CompileInput in;
    for (size_t i = 0; i < patterns.size(); ++i) {
        const StringPattern &p = patterns[i];
        in.exprs.push_back(hs_expression(*p.item));
        in.flags.push_back(HS_FLAG_SINGLEMATCH | (p.item->nocase ? HS_FLAG_CASELESS : 0u));
        in.ids.push_back(static_cast<unsigned>(in.ids.size()));
        in.origin.push_back(i);
    }
    // Each failed round removes the refused pattern, so the loop ends after
    // at most one round per pattern.
    while (!in.exprs.empty()) {
        int bad_index = -1;
        std::string msg;
        hs_database_t *block = nullptr, *stream = nullptr;
        bool ok = compile(in, HS_MODE_BLOCK, &block, bad_index, msg) &&
                  compile(in, HS_MODE_STREAM, &stream, bad_index, msg);
        if (ok) {
            idx->block_ = block;
            idx->stream_ = stream;
            break;
        }
        hs_free_database(block);
        if (bad_index < 0 || static_cast<size_t>(bad_index) >= in.exprs.size()) {
            bad(std::string(), "the table's patterns cannot be compiled: " + msg);
            return nullptr;
        }
        bad(*patterns[in.origin[bad_index]].line, "pattern refused: " + msg);
        in.exprs.erase(in.exprs.begin() + bad_index);
        in.flags.erase(in.flags.begin() + bad_index);
        in.origin.erase(in.origin.begin() + bad_index);
        in.ids.pop_back();  // ids stay 0..n-1
    }
    if (in.exprs.empty()) return nullptr;
    idx->block_serial_ = next_serial();
    idx->stream_serial_ = next_serial();
    idx->conds_.reserve(in.origin.size());
    for (size_t o : in.origin) {
        const StringPattern &p = patterns[o];
        idx->conds_.push_back({p.cond, p.item->district});
    }
    return idx;
}

Scratch::~Scratch() { hs_free_scratch(s_); }

std::shared_ptr<const ScratchProto> grow_proto(const ScratchProto *base, const StringIndex &idx) {
    hs_scratch_t *s = nullptr;
    if (base && hs_clone_scratch(base->s, &s) != HS_SUCCESS) return nullptr;
    if (hs_alloc_scratch(idx.block_db(), &s) != HS_SUCCESS || hs_alloc_scratch(idx.stream_db(), &s) != HS_SUCCESS) {
        hs_free_scratch(s);
        return nullptr;
    }
    auto p = std::make_shared<ScratchProto>();
    p->s = s;
    p->covers = std::max(idx.block_serial(), idx.stream_serial());
    return p;
}

hs_scratch_t *Scratch::fit(const hs_database_t *db, uint64_t serial, const ScratchProto *proto) {
    if (s_ && (serial <= covered_ || std::find(fitted_.rbegin(), fitted_.rend(), serial) != fitted_.rend())) return s_;
    if (proto && serial <= proto->covers) {
        // A copy of the prototype fits this database and every older one of
        // the instance (streams may still scan those), without reading them.
        hs_scratch_t *copy = nullptr;
        if (hs_clone_scratch(proto->s, &copy) == HS_SUCCESS) {
            hs_free_scratch(s_);
            s_ = copy;
            covered_ = proto->covers;
            fitted_.clear();
            return s_;
        }
    }
    if (hs_alloc_scratch(db, &s_) != HS_SUCCESS) {
        // A failed resize leaves no scratch behind.
        covered_ = 0;
        fitted_.clear();
        return nullptr;
    }
    // Databases of replaced rules are not met again: forget the oldest.
    if (fitted_.size() >= kRemembered) fitted_.erase(fitted_.begin());
    fitted_.push_back(serial);
    return s_;
}

}  // namespace nork
