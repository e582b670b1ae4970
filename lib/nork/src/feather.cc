// Instance life cycle, options and table registrations.
#include "feather.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "text_util.h"
#include "vexo_log.h"

using nork::Kind;

// Silent without a logger; the message is formatted into a 4096-byte buffer, so longer text is
// cut, and prefixed with the instance name in brackets.
void Nork_feather_s::log(int level, const char *module, const char *fmt, ...) {
    if (!logger) return;
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    Vexo_runtime_log(logger, level, module, "[%s] %s", opts.instance.c_str(), buf);
}

namespace nork {

namespace {

thread_local Scratch t_outsider_scratch;

// Table-info files over 4 << 20 bytes (4 MiB) are not read.
constexpr size_t kMaxTableInfoSize = 4u << 20;
constexpr int kMaxThreads = 4096;

// Reads up to size bytes or the first zero byte, whichever comes first; a null value or size of 0
// or less gives an empty string, which initiation treats as the option not given.
std::string option_text(const void *value, int size) {
    if (!value || size <= 0) return {};
    const char *p = static_cast<const char *>(value);
    return std::string(p, strnlen(p, static_cast<size_t>(size)));
}

// The size must be exactly sizeof(int); copying with memcpy means value need not be int-aligned.
bool option_int(const void *value, int size, int &out) {
    if (!value || size != static_cast<int>(sizeof(int))) return false;
    std::memcpy(&out, value, sizeof(int));
    return true;
}

// Creates each prefix in turn, e.g. "a/b/c" makes "a", "a/b", then "a/b/c"; a leading '/' gives an
// empty first prefix, which is skipped. Existing directories are fine; any other failure returns
// the negative errno.
int mkdirs(const std::string &path) {
    std::string cur;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            if (!cur.empty() && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return -errno;
        }
        if (i < path.size()) cur.push_back(path[i]);
    }
    return 0;
}

}  // namespace

// The counter row defaults to f->threads, the extra row after the per-worker rows. The caller's
// own slot is taken when its id is in range and the slot is free; otherwise the shared slots are
// probed starting at a hash of the thread id; when all are busy the guard holds a shared reference
// to the current snapshot instead.
ReadGuard::ReadGuard(Nork_feather_s *f, int thread_id) : counter_slot_(f->threads) {
    // Two threads passing the same id, or a nested call, must not share a
    // hazard slot: a busy slot sends the caller on to a shared one.
    ReaderSlot *slot = nullptr;
    if (thread_id >= 0 && thread_id < f->threads && !f->slots[thread_id].busy.exchange(true, std::memory_order_acquire)) {
        slot = &f->slots[thread_id];
        counter_slot_ = thread_id;
    } else {
        size_t start = std::hash<std::thread::id>()(std::this_thread::get_id());
        for (int i = 0; i < Nork_feather_s::kSharedSlots && !slot; ++i) {
            ReaderSlot &s = f->slots[f->threads + (start + i) % Nork_feather_s::kSharedSlots];
            if (!s.busy.exchange(true, std::memory_order_acquire)) slot = &s;
        }
    }
    if (slot) {
        slot_ = slot;
        const Snapshot *p;
        // The loop ends only when current_raw reads the same after the hazard store as before it,
        // so the published hazard names a snapshot that was still current once it was visible;
        // sequentially consistent order keeps that store before the second load.
        do {
            p = f->current_raw.load(std::memory_order_seq_cst);
            slot->hazard.store(p, std::memory_order_seq_cst);
        } while (f->current_raw.load(std::memory_order_seq_cst) != p);
        snap_ = p;
        return;
    }
    hold_ = f->load_current();
    snap_ = hold_.get();
}

ReadGuard::~ReadGuard() {
    if (slot_) {
        // The hazard is cleared before the slot is marked free, so a new owner never finds the
        // previous owner's pointer still published.
        slot_->hazard.store(nullptr, std::memory_order_release);
        slot_->busy.store(false, std::memory_order_release);
    }
}

hs_scratch_t *ReadGuard::fit(const hs_database_t *db, uint64_t serial) {
    // A slot serves one instance, so its scratch may follow the instance's
    // prototype; the scratch of callers without a slot is shared by every
    // instance the thread uses.
    if (slot_) return slot_->scratch.fit(db, serial, snap_->proto.get());
    return t_outsider_scratch.fit(db, serial);
}

}  // namespace nork

extern "C" {

// Refuses thread counts outside 1..4096 and a null path. On a read or parse error the cause is
// logged and the instance deleted.
Nork_feather_t Nork_feather(int max_thread_num, const char *table_info_path, void *logger) {
    if (max_thread_num < 1 || max_thread_num > nork::kMaxThreads || !table_info_path) return nullptr;
    auto *f = new (std::nothrow) Nork_feather_s();
    if (!f) return nullptr;
    f->threads = max_thread_num;
    f->logger = logger;
    f->table_info_path = table_info_path;
    std::string text, err;
    if (!nork::read_file(table_info_path, text, nork::kMaxTableInfoSize, err) ||
        nork::parse_table_info(text, f->info, err) != 0) {
        f->log(VEXO_LOG_FATAL, "Nork_feather", "table info %s unusable: %s", table_info_path, err.c_str());
        delete f;
        return nullptr;
    }
    size_t ntables = f->info.tables.size();
    f->regs.resize(ntables);
    // The counters hold one row per worker plus one more, each row one entry per table: 4 threads
    // and 3 tables give 15.
    f->slots.reset(new nork::ReaderSlot[f->slot_count()]);
    f->counters.reset(new nork::TableCounters[(static_cast<size_t>(max_thread_num) + 1) * ntables]);
    // Starts from an empty snapshot with one empty table state per table, so scans before the
    // first load find a table instead of null.
    auto empty = std::make_shared<nork::Snapshot>();
    for (size_t i = 0; i < ntables; ++i) empty->tables.push_back(std::make_shared<nork::TableState>());
    f->current = empty;
    f->current_raw.store(empty.get());
    return f;
}

// Every option is refused after initiation, and an enum value not listed falls through to -22.
int Nork_set_feather_opt(Nork_feather_t f, enum NORK_FEATHER_OPT type, const void *value, int size) {
    if (!f || f->initiated) return -22;
    nork::Options &o = f->opts;
    int v = 0;
    switch (type) {
        case NORK_OPT_EFFECT_INTERVAL_MS:
            // Interval 10 ms up to 86400000 ms (one day); the GC delay below may be 0 up to the
            // same limit.
            if (!nork::option_int(value, size, v) || v < 10 || v > 86400000) return -22;
            o.effect_interval_ms = v;
            return 0;
        case NORK_OPT_GC_DELAY_MS:
            if (!nork::option_int(value, size, v) || v < 0 || v > 86400000) return -22;
            o.gc_delay_ms = v;
            return 0;
        case NORK_OPT_FULL_CFG_DIR: o.full_dir = nork::option_text(value, size); return 0;
        case NORK_OPT_INC_CFG_DIR: o.inc_dir = nork::option_text(value, size); return 0;
        case NORK_OPT_JSON_FILE_PATH: o.json_path = nork::option_text(value, size); return 0;
        case NORK_OPT_STAT_ON: o.stat_on = true; return 0;
        case NORK_OPT_PERF_ON: o.perf_on = true; return 0;
        case NORK_OPT_STAT_FILE_PATH: o.stat_file = nork::option_text(value, size); return 0;
        case NORK_OPT_INSTANCE_NAME: {
            std::string name = nork::option_text(value, size);
            // The name must be 1..128 bytes.
            if (name.empty() || name.size() > 128) return -22;
            o.instance = name;
            return 0;
        }
        case NORK_OPT_REDIS_IP: o.redis_host = nork::option_text(value, size); return 0;
        case NORK_OPT_REDIS_PORT:
            if (!nork::option_int(value, size, v) || v < 1 || v > 65535) return -22;
            o.redis_port = v;
            return 0;
        case NORK_OPT_REDIS_INDEX:
            if (!nork::option_int(value, size, v) || v < 0) return -22;
            o.redis_db = v;
            return 0;
        case NORK_OPT_DEFERRED_LOAD:
            if (!nork::option_int(value, size, v)) return -22;
            o.deferred = v != 0;
            return 0;
        case NORK_OPT_ACCEPT_TAGS: o.accept_tags = nork::option_text(value, size); return 0;
        case NORK_OPT_FOREIGN_FILE_DIR: o.file_dir = nork::option_text(value, size); return 0;
    }
    return -22;
}

int Nork_initiate_feather(Nork_feather_t f) {
    if (!f || f->initiated) return -22;
    const nork::Options &o = f->opts;
    auto logfn = [f](int level, const std::string &msg) { f->log(level, "nork_source", "%s", msg.c_str()); };
    // Counts source kinds, with either directory counting as directories: a JSON path plus a full
    // directory gives 2 and is refused, as is 0.
    int modes = !o.json_path.empty() + !o.redis_host.empty() + (!o.full_dir.empty() || !o.inc_dir.empty());
    if (modes != 1) {
        f->log(VEXO_LOG_FATAL, "Nork_initiate_feather",
               modes ? "more than one rule source given" : "no rule source given (JSON file, redis or directories)");
        return -22;
    }
    if (!o.json_path.empty()) {
        f->source = nork::make_json_source(o.json_path, logfn);
    } else if (!o.redis_host.empty()) {
        std::vector<std::string> names;
        for (const auto &t : f->info.tables) names.push_back(t.name);
        f->source = nork::make_redis_source(o.redis_host, o.redis_port, o.redis_db, names, logfn);
    } else {
        // Directory mode needs both directories, though either one alone is enough to choose the
        // mode.
        if (o.full_dir.empty() || o.inc_dir.empty()) {
            f->log(VEXO_LOG_FATAL, "Nork_initiate_feather", "directory mode needs both the full and the incremental directory");
            return -22;
        }
        f->source = nork::make_dir_source(o.full_dir, o.inc_dir, logfn);
    }
    if (!o.accept_tags.empty()) {
        std::string err;
        if (nork::parse_accept_tags(o.accept_tags, f->tags, err) != 0) {
            f->log(VEXO_LOG_FATAL, "Nork_initiate_feather", "invalid accept tags %s: %s", o.accept_tags.c_str(), err.c_str());
            return -22;
        }
        f->have_tags = true;
    }
    if (!o.file_dir.empty()) {
        int rc = nork::mkdirs(o.file_dir);
        if (rc != 0) {
            f->log(VEXO_LOG_FATAL, "Nork_initiate_feather", "cannot create file directory %s: %s", o.file_dir.c_str(),
                   std::strerror(-rc));
            return rc;
        }
    }
    // Timing is dropped without statistics, matching the header's rule.
    if (o.perf_on && !o.stat_on) f->opts.perf_on = false;
    // The first load runs under update_mu and must both succeed and leave rules loaded; otherwise
    // -5, and the caller burns the instance.
    if (!o.deferred) {
        std::lock_guard<std::mutex> lk(f->update_mu);
        if (nork::load_once(f) != 0 || !f->have_rules) {
            f->log(VEXO_LOG_FATAL, "Nork_initiate_feather", "first load from %s failed", f->source->name());
            return -5;
        }
    }
    f->initiated = true;
    // If the update thread cannot be created, initiation is undone and -11 returned.
    try {
        f->updater = std::thread(nork::update_thread_main, f);
    } catch (...) {
        f->initiated = false;
        return -11;
    }
    f->log(VEXO_LOG_INFO, "Nork_initiate_feather", "started: %zu tables, source %s, interval %d ms%s",
           f->info.tables.size(), f->source->name(), o.effect_interval_ms, o.deferred ? ", deferred load" : "");
    return 0;
}

void Nork_burn_feather(Nork_feather_t f) {
    if (!f) return;
    if (f->updater.joinable()) {
        {
            std::lock_guard<std::mutex> lk(f->wake_mu);
            f->stop = true;
        }
        f->wake_cv.notify_all();
        f->updater.join();
    }
    {
        std::lock_guard<std::mutex> lk(f->update_mu);
        // Clearing current_raw first means no new reader publishes a hazard on the old snapshot;
        // the last snapshot is swapped out under current_mu, released, and then reclaim is run
        // with its second argument true.
        f->current_raw.store(nullptr);
        std::shared_ptr<const nork::Snapshot> last;
        {
            std::lock_guard<std::mutex> cl(f->current_mu);
            last.swap(f->current);
        }
        last.reset();
        nork::reclaim(f, true);
    }
    nork::StringIndex::free_released();
    delete f;
}

int Nork_table_register(Nork_feather_t f, const char *table_name) {
    if (!f || !table_name) return -22;
    int id = f->info.find(table_name);
    // -2 for a name the table-info file does not declare.
    return id < 0 ? -2 : id;
}

int Nork_table_callback_register(Nork_feather_t f, int table_id, Nork_start_callback_t *start,
                                 Nork_update_callback_t *update, Nork_finish_callback_t *finish, void *u_para) {
    if (!f) return -22;
    // Null f is -22 but a bad id is -2, matching the header.
    if (table_id < 0 || static_cast<size_t>(table_id) >= f->info.tables.size()) return -2;
    // update_mu keeps an update's delivery from interleaving with this registration and its
    // replay.
    std::lock_guard<std::mutex> lk(f->update_mu);
    nork::CallbackReg reg{start, update, finish, u_para};
    f->regs[table_id].callbacks.push_back(reg);
    if (!f->have_rules) return 0;
    // Replay what is loaded, in source order, so a late registrant starts
    // from the same rows as everyone else.
    std::shared_ptr<const nork::Snapshot> snap = f->load_current();
    std::vector<const nork::RowEntry *> rows;
    for (const auto &kv : snap->tables[table_id]->rows) rows.push_back(kv.second.get());
    // Rows are kept in a map, so they are sorted by their sequence number to replay them in source
    // order.
    std::sort(rows.begin(), rows.end(), [](const nork::RowEntry *a, const nork::RowEntry *b) { return a->seq < b->seq; });
    if (start) start(NORK_UPDATE_TYPE_FULL, u_para);
    if (update) {
        for (const nork::RowEntry *r : rows) update(table_id, r->line.c_str(), u_para);
    }
    if (finish) finish(u_para);
    return 0;
}

int Nork_plugin_EX_register(Nork_feather_t f, int table_id, Nork_plugin_EX_new_func_t *new_func,
                            Nork_EX_free_func_t *free_func, Nork_EX_dup_func_t *dup_func, const void *reserved,
                            long argl, void *argp) {
    if (!f || !new_func || !free_func || !dup_func || reserved) return -22;
    if (table_id < 0 || static_cast<size_t>(table_id) >= f->info.tables.size()) return -2;
    Kind k = f->info.tables[table_id].kind;
    // Only plugin and compile tables take EX objects; a second registration for one table returns
    // -17.
    if (k != Kind::Plugin && k != Kind::Compile) return -22;
    std::lock_guard<std::mutex> lk(f->update_mu);
    nork::TableRegs &r = f->regs[table_id];
    if (r.has_plugin_ex) return -17;
    r.has_plugin_ex = true;
    r.plugin_ex = {new_func, free_func, dup_func, argl, argp};
    if (f->have_rules) nork::attach_plugin_ex(f, table_id);
    return 0;
}

void *Nork_plugin_get_EX_data(Nork_feather_t f, int table_id, const char *key) {
    if (!f || !key || table_id < 0 || static_cast<size_t>(table_id) >= f->info.tables.size()) return nullptr;
    // Thread id -1 always takes a shared slot or the fallback reference, never a worker's slot.
    nork::ReadGuard g(f, -1);
    if (!g.snap().tables.size()) return nullptr;
    std::string k = key;
    // For compile tables the key is read as an int32 rule id and turned into the row key: "42"
    // finds rule 42; a key that is not a number gives null.
    if (f->info.tables[table_id].kind == Kind::Compile) {
        int32_t id = 0;
        if (!nork::parse_int32(k, id)) return nullptr;
        k = nork::rule_key(id);
    }
    const nork::RowEntry *row = g.snap().find_row(table_id, k);
    if (!row || !row->plugin_ex) return nullptr;
    // The result is a new reference from dup that the caller releases with its free.
    return row->plugin_ex->dup();
}

int Nork_rule_get_ex_new_index(Nork_feather_t f, const char *compile_table_name, Nork_rule_EX_new_func_t *new_func,
                               Nork_EX_free_func_t *free_func, Nork_EX_dup_func_t *dup_func, long argl, void *argp) {
    if (!f || !compile_table_name || !new_func || !free_func || !dup_func) return -22;
    int table = f->info.find(compile_table_name);
    if (table < 0) return -2;
    if (f->info.tables[table].kind != Kind::Compile) return -22;
    std::lock_guard<std::mutex> lk(f->update_mu);
    // The index is the count of earlier rule EX registrations across all compile tables, so the
    // second registration gets 1.
    nork::RuleExReg reg{static_cast<int>(f->rule_ex.size()), table, new_func, free_func, dup_func, argl, argp};
    f->rule_ex.push_back(reg);
    if (f->have_rules) nork::attach_rule_ex(f, reg);
    return reg.idx;
}

void *Nork_rule_get_ex_data(Nork_feather_t f, const Nork_rule_t *rule, int idx) {
    if (!f || !rule || idx < 0) return nullptr;
    nork::ReadGuard g(f, -1);
    if (!g.snap().tables.size()) return nullptr;
    const nork::RowEntry *row = g.snap().find_row(rule->compile_table, nork::rule_key(rule->config_id));
    // The row is found by the rule's compile table and id; its rule EX list is then searched for
    // the index.
    if (!row || f->info.tables[rule->compile_table].kind != Kind::Compile) return nullptr;
    for (const auto &ex : row->rule_ex) {
        if (ex.first == idx) return ex.second ? ex.second->dup() : nullptr;
    }
    return nullptr;
}

int Nork_read_rule(Nork_feather_t f, const Nork_rule_t *rule, int region, void *buffer, int size) {
    if (!f || !rule || region != 0 || !buffer || size <= 0) return -22;
    nork::ReadGuard g(f, -1);
    if (!g.snap().tables.size()) return -2;
    const nork::RuleDef *def = g.snap().find_rule(rule->compile_table, rule->config_id);
    if (!def) return -2;
    const std::string &text = def->user_region;
    char *out = static_cast<char *>(buffer);
    // At most size - 1 bytes are copied before the zero: a 10-byte region with size 8 copies 7 and
    // returns -105, while size 11 copies all 10 and returns 10.
    size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
    std::memcpy(out, text.data(), n);
    out[n] = 0;
    return n == text.size() ? static_cast<int>(n) : -105;
}

int Nork_helper_read_column(const char *line, int column, size_t *offset, size_t *length) {
    if (!line || column < 1 || !offset || !length) return -22;
    // A row ends at its zero byte or at a line break, whichever comes first.
    auto row_end = [](char c) { return c == 0 || c == '\n' || c == '\r'; };
    size_t pos = 0;
    // Skips column - 1 tabs; e.g. "a\tbc\td" with column 2 gives offset 2, length 2. Running out
    // of tabs first gives -2.
    for (int col = 1; col < column; ++col) {
        while (!row_end(line[pos]) && line[pos] != '\t') ++pos;
        if (line[pos] != '\t') return -2;
        ++pos;
    }
    size_t end = pos;
    while (!row_end(line[end]) && line[end] != '\t') ++end;
    *offset = pos;
    *length = end - pos;
    return 0;
}

}  // extern "C"
