// The instance behind a Nork_feather_t handle.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nork.h"
#include "snapshot.h"
#include "source.h"
#include "string_index.h"
#include "table_info.h"

namespace nork {

struct Options {
    int effect_interval_ms = 60000;
    int gc_delay_ms = 0;
    std::string full_dir, inc_dir, json_path;
    bool stat_on = false, perf_on = false;
    std::string stat_file;
    std::string instance = "nork";
    std::string redis_host;
    int redis_port = 6379, redis_db = 0;
    bool deferred = false;
    std::string accept_tags;
    std::string file_dir;
};

struct CallbackReg {
    Nork_start_callback_t *start;
    Nork_update_callback_t *update;
    Nork_finish_callback_t *finish;
    void *u_para;
};

struct PluginExReg {
    Nork_plugin_EX_new_func_t *new_fn = nullptr;
    Nork_EX_free_func_t *free_fn = nullptr;
    Nork_EX_dup_func_t *dup_fn = nullptr;
    long argl = 0;
    void *argp = nullptr;
};

struct RuleExReg {
    int idx;
    int table;
    Nork_rule_EX_new_func_t *new_fn;
    Nork_EX_free_func_t *free_fn;
    Nork_EX_dup_func_t *dup_fn;
    long argl;
    void *argp;
};

// Per-table registrations; changed and read only under the update mutex.
struct TableRegs {
    std::vector<CallbackReg> callbacks;
    bool has_plugin_ex = false;
    PluginExReg plugin_ex;
};

// Scan counters of one table on one reader slot.
struct TableCounters {
    std::atomic<uint64_t> scans{0}, hits{0}, nanos{0};
};

// The state a worker thread owns while it scans: its hazard pointer, which
// keeps the snapshot it reads from being freed, and its scratch space.
struct alignas(64) ReaderSlot {
    std::atomic<const Snapshot *> hazard{nullptr};
    std::atomic<bool> busy{false};
    Scratch scratch;
};

// Accepted tags of the instance: tag name → accepted values.
using AcceptTags = std::map<std::string, std::set<std::string>>;

}  // namespace nork

struct Nork_feather_s {
    int threads = 1;
    void *logger = nullptr;
    std::string table_info_path;
    nork::TableInfo info;
    nork::Options opts;
    bool initiated = false;
    bool have_tags = false;
    nork::AcceptTags tags;

    std::unique_ptr<nork::Source> source;

    // Serialises everything that builds or publishes snapshots: the update
    // thread and the registrations. Scans never take it.
    std::mutex update_mu;
    std::vector<nork::TableRegs> regs;
    std::vector<nork::RuleExReg> rule_ex;
    uint64_t next_seq = 1;
    uint64_t serial = 0;
    bool have_rules = false;  // a load has succeeded
    uint64_t reloads = 0, load_failures = 0;
    // The prototype scratch the next snapshot carries (see ScratchProto);
    // once it could not grow it is dropped for good.
    std::shared_ptr<const nork::ScratchProto> proto;
    bool proto_broken = false;
    struct Retired {
        std::shared_ptr<const nork::Snapshot> snap;
        std::chrono::steady_clock::time_point since;
    };
    std::deque<Retired> retired;

    // Published snapshot: the raw pointer for hazard readers, the owning
    // pointer for the rare reader that finds no free slot. current_mu only
    // covers copying or swapping that pointer, never any reload work.
    std::atomic<const nork::Snapshot *> current_raw{nullptr};
    std::mutex current_mu;
    std::shared_ptr<const nork::Snapshot> current;
    std::shared_ptr<const nork::Snapshot> load_current() {
        std::lock_guard<std::mutex> lk(current_mu);
        return current;
    }

    // One slot per worker id, then a few shared ones for callers without an
    // id (lookups) or outside the worker range, claimed for one call each.
    static constexpr int kSharedSlots = 16;
    int slot_count() const { return threads + kSharedSlots; }
    std::unique_ptr<nork::ReaderSlot[]> slots;
    // counters[slot * tables + table]; the extra last slot serves threads
    // outside the worker range.
    std::unique_ptr<nork::TableCounters[]> counters;

    std::thread updater;
    std::mutex wake_mu;
    std::condition_variable wake_cv;
    bool stop = false;

    void log(int level, const char *module, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
    nork::TableCounters &counter(int slot, int table) {
        return counters[static_cast<size_t>(slot) * info.tables.size() + table];
    }
};

namespace nork {

// Holds the published snapshot for the length of one call.
class ReadGuard {
public:
    ReadGuard(Nork_feather_s *f, int thread_id);
    ~ReadGuard();
    ReadGuard(const ReadGuard &) = delete;
    ReadGuard &operator=(const ReadGuard &) = delete;

    const Snapshot &snap() const { return *snap_; }
    // The caller's scratch, fit for db. Null when Hyperscan cannot provide one.
    hs_scratch_t *fit(const hs_database_t *db, uint64_t serial);
    int counter_slot() const { return counter_slot_; }

private:
    ReaderSlot *slot_ = nullptr;
    const Snapshot *snap_ = nullptr;
    std::shared_ptr<const Snapshot> hold_;
    int counter_slot_;
};

// Builds and publishes snapshots (update.cc).
int load_once(Nork_feather_s *f);
void publish(Nork_feather_s *f, std::shared_ptr<Snapshot> snap);
void reclaim(Nork_feather_s *f, bool all);
void update_thread_main(Nork_feather_s *f);
void write_stats(Nork_feather_s *f);

// Applies one batch to the current snapshot and publishes the result;
// delivers rows to the table callbacks. Called under update_mu.
void apply_batch(Nork_feather_s *f, const Batch &batch);

// Rebuilds one table of the current snapshot with the EX objects of a new
// registration and publishes it. Called under update_mu.
void attach_plugin_ex(Nork_feather_s *f, int table);
void attach_rule_ex(Nork_feather_s *f, const RuleExReg &reg);

// Accept-tag handling (tags.cc).
int parse_accept_tags(const std::string &json, AcceptTags &out, std::string &err);
// 1 accepted, 0 not for this instance, -1 unparsable tags.
int row_tags_accepted(const Nork_feather_s *f, std::string_view tags, std::string &err);

}  // namespace nork
