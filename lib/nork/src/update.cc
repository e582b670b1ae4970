// Building and publishing snapshots: applying batches from the source,
// attaching late EX registrations, freeing replaced snapshots, and the update
// thread that drives it all.
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>

#include "feather.h"
#include "text_util.h"
#include "vexo_log.h"

namespace nork {

namespace {

// Rows longer than this (4 MiB) are skipped and logged.
constexpr size_t kMaxRowLen = 4u << 20;
constexpr size_t kMaxFileNameLen = 255;
// Limits how much of a bad row or file name appears in a log message.
constexpr size_t kShownRow = 512;

std::string shown(const std::string &line) {
    if (line.size() <= kShownRow) return line;
    return line.substr(0, kShownRow) + "...";
}

// The record handed to rule ex-data callbacks. serv_def_len is the byte length of the rule's user
// region.
Nork_rule_t rule_record(const RuleDef &r, int table) {
    Nork_rule_t out{};
    out.config_id = r.id;
    out.service_id = r.service;
    out.do_log = r.do_log;
    out.action = r.action;
    out.compile_table = static_cast<uint16_t>(table);
    out.serv_def_len = static_cast<int32_t>(r.user_region.size());
    return out;
}

// Returns null when the callback leaves ad unset, and then the row carries no plugin ex data. The
// holder keeps the callbacks and arguments needed to free or duplicate ad later.
std::shared_ptr<ExHolder> make_plugin_ex(const PluginExReg &reg, int table, const std::string &key,
                                         const std::string &line) {
    void *ad = nullptr;
    reg.new_fn(table, key.c_str(), line.c_str(), &ad, reg.argl, reg.argp);
    if (!ad) return nullptr;
    auto h = std::make_shared<ExHolder>();
    h->data = ad;
    h->free_fn = reg.free_fn;
    h->dup_fn = reg.dup_fn;
    h->id = table;
    h->argl = reg.argl;
    h->argp = reg.argp;
    return h;
}

std::shared_ptr<ExHolder> make_rule_ex(const RuleExReg &reg, const RuleDef &rule) {
    Nork_rule_t rec = rule_record(rule, reg.table);
    void *ad = nullptr;
    reg.new_fn(reg.idx, &rec, rule.user_region.c_str(), &ad, reg.argl, reg.argp);
    if (!ad) return nullptr;
    auto h = std::make_shared<ExHolder>();
    h->data = ad;
    h->free_fn = reg.free_fn;
    h->dup_fn = reg.dup_fn;
    h->id = reg.idx;
    h->argl = reg.argl;
    h->argp = reg.argp;
    return h;
}

// Expected column count of the fixed kinds (0: any).
size_t fixed_columns(Kind k) {
    switch (k) {
        case Kind::Compile: return 8;
        case Kind::String: return 8;
        case Kind::Integer: return 6;
        case Kind::Address: return 9;
        case Kind::Plugin: return 0;
    }
    return 0;
}

// One table's result for a batch: its new state, whether its rows differ from the base, and the
// accepted lines to hand to update callbacks.
struct TableBuild {
    std::shared_ptr<TableState> state;
    bool changed = false;
    std::vector<std::string> delivered;
};

class TableBuilder {
public:
    TableBuilder(Nork_feather_s *f, int table) : f_(f), table_(table), def_(f->info.tables[table]) {}

    // A full batch starts from no rows, so a row missing from lines disappears. An incremental
    // batch starts from a copy of the base rows and applies lines on top. A full batch counts as
    // changed only when the row set differs by pointer. Unchanged tables reuse the base's string,
    // integer and address indexes instead of rebuilding them.
    TableBuild build(const TableState &base, bool full, const std::vector<std::string> &lines) {
        TableBuild out;
        out.state = std::make_shared<TableState>();
        TableState &st = *out.state;
        if (!full) st.rows = base.rows;
        for (const std::string &line : lines) apply_line(base, st, full, line, out);
        if (full) out.changed = !same_rows(base, st);
        if (out.changed) {
            build_index(st);
        } else {
            st.strings = base.strings;
            st.ints = base.ints;
            st.addrs = base.addrs;
        }
        return out;
    }

private:
    // In an incremental batch a skipped row leaves any earlier version of that key in place. In a
    // full batch the row is simply absent.
    void bad_row(const std::string &line, const std::string &why) {
        f_->log(VEXO_LOG_FATAL, "nork_load", "table %s: row skipped, %s: %s", def_.name.c_str(), why.c_str(),
                shown(line).c_str());
    }

    // Entries are compared as shared pointers. Since apply_line reuses the base entry for an
    // identical line, a full batch that repeats the base exactly compares equal.
    static bool same_rows(const TableState &a, const TableState &b) {
        if (a.rows.size() != b.rows.size()) return false;
        for (const auto &kv : b.rows) {
            auto it = a.rows.find(kv.first);
            if (it == a.rows.end() || it->second != kv.second) return false;
        }
        return true;
    }

    void apply_line(const TableState &base, TableState &st, bool full, const std::string &line, TableBuild &out) {
        if (line.empty()) return;
        if (line.size() > kMaxRowLen) return bad_row(line, "longer than " + std::to_string(kMaxRowLen) + " bytes");
        if (line.find('\n') != std::string::npos || line.find('\0') != std::string::npos)
            return bad_row(line, "holds a line break or a zero byte");
        std::vector<std::string_view> cols = split_columns(line);
        size_t want = fixed_columns(def_.kind);
        if (want && cols.size() != want)
            return bad_row(line, "expected " + std::to_string(want) + " columns, found " + std::to_string(cols.size()));
        // key_col is 1-based. A key column past the end of the row, or an empty key, skips the
        // row.
        if (static_cast<size_t>(def_.key_col) > cols.size() || cols[def_.key_col - 1].empty())
            return bad_row(line, "no key in column " + std::to_string(def_.key_col));
        std::string key(cols[def_.key_col - 1]);
        if (def_.kind == Kind::Compile) {
            int32_t id = 0;
            // Rule keys are renormalised through rule_key, so "007" and "7" name the same row and
            // find_rule can look up by number.
            if (!parse_int32(key, id) || id < 0) return bad_row(line, "invalid rule id");
            key = rule_key(id);
        }
        if (def_.valid_col) {
            int32_t valid = 0;
            if (static_cast<size_t>(def_.valid_col) > cols.size() || !parse_int32(cols[def_.valid_col - 1], valid))
                return bad_row(line, "no valid flag in column " + std::to_string(def_.valid_col));
            // A zero valid flag deletes the key in an incremental batch, and the line is delivered
            // even if the key was absent. In a full batch the row is only left out.
            if (valid == 0) {
                if (!full) {
                    if (st.rows.erase(key)) out.changed = true;
                    out.delivered.push_back(line);
                }
                return;
            }
        }
        if (def_.tags_col && static_cast<size_t>(def_.tags_col) <= cols.size()) {
            std::string err;
            int ok = row_tags_accepted(f_, cols[def_.tags_col - 1], err);
            if (ok < 0) return bad_row(line, "invalid tags: " + err);
            if (ok == 0) return;  // meant for another device or data centre
        }
        auto old = base.rows.find(key);
        // An identical line keeps the base entry with its parsed data, sequence number and ex
        // data, so no ex-data callbacks run again for it.
        if (old != base.rows.end() && old->second->line == line) {
            auto &slot = st.rows[key];
            if (slot != old->second) out.changed = true;
            slot = old->second;
            out.delivered.push_back(line);
            return;
        }
        auto entry = std::make_shared<RowEntry>();
        entry->line = line;
        std::string err;
        bool ok = true;
        // Plugin rows are stored unparsed. For the other kinds, the variant alternative chosen
        // here is the one build_index reads back with std::get.
        switch (def_.kind) {
            case Kind::Compile: ok = parse_rule_row(cols, entry->parsed.emplace<RuleDef>(), err); break;
            case Kind::String: ok = parse_string_row(cols, entry->parsed.emplace<StringItem>(), err); break;
            case Kind::Integer: ok = parse_int_row(cols, entry->parsed.emplace<IntItem>(), err); break;
            case Kind::Address: ok = parse_addr_row(cols, entry->parsed.emplace<AddrItem>(), err); break;
            case Kind::Plugin: break;
        }
        if (!ok) return bad_row(line, err);
        // Only newly parsed rows get a sequence number, taken from a counter shared by all tables
        // of the instance.
        entry->seq = f_->next_seq++;
        const TableRegs &regs = f_->regs[table_];
        if (regs.has_plugin_ex) entry->plugin_ex = make_plugin_ex(regs.plugin_ex, table_, key, line);
        if (def_.kind == Kind::Compile) {
            const RuleDef &rule = std::get<RuleDef>(entry->parsed);
            // Each rule ex-data registration for this compile table adds one (index, holder) pair.
            // The holder may be null when its callback produced nothing.
            for (const RuleExReg &reg : f_->rule_ex) {
                if (reg.table == table_) entry->rule_ex.emplace_back(reg.idx, make_rule_ex(reg, rule));
            }
        }
        st.rows[key] = std::move(entry);
        out.changed = true;
        out.delivered.push_back(line);
    }

    void build_index(TableState &st) {
        // Every condition points into this table's compile table. cond_of fills in the rule and
        // group of one item row.
        CondRef base{static_cast<uint16_t>(def_.compile_table), 0, 0};
        auto cond_of = [&](int32_t rule, uint8_t group) {
            CondRef c = base;
            c.rule = rule;
            c.group = group;
            return c;
        };
        switch (def_.kind) {
            case Kind::String: {
                std::vector<StringPattern> pats;
                pats.reserve(st.rows.size());
                for (const auto &kv : st.rows) {
                    const auto &item = std::get<StringItem>(kv.second->parsed);
                    // The pattern stores pointers to the item and its line inside the row entries
                    // that st.rows owns through shared pointers.
                    pats.push_back({cond_of(item.rule, item.group), &item, &kv.second->line});
                }
                st.strings = StringIndex::build(pats, [this](const std::string &line, const std::string &why) {
                    // An empty line marks a problem that belongs to no single row, so it is logged
                    // for the whole table.
                    if (line.empty()) {
                        f_->log(VEXO_LOG_FATAL, "nork_load", "table %s: %s", def_.name.c_str(), why.c_str());
                    } else {
                        bad_row(line, why);
                    }
                });
                if (st.strings) note_database(*st.strings);
                break;
            }
            case Kind::Integer: {
                // An empty table leaves st.ints null, and the same holds for addresses below.
                if (st.rows.empty()) break;
                auto idx = std::make_shared<IntIndex>();
                for (const auto &kv : st.rows) {
                    const auto &item = std::get<IntItem>(kv.second->parsed);
                    // Each range's payload is the position of its condition in conds, so the two
                    // are filled in step.
                    idx->ranges.add(item.lo, item.hi, static_cast<uint32_t>(idx->conds.size()));
                    idx->conds.push_back(cond_of(item.rule, item.group));
                }
                idx->ranges.build();
                st.ints = idx;
                break;
            }
            case Kind::Address: {
                if (st.rows.empty()) break;
                auto idx = std::make_shared<AddrIndex>();
                for (const auto &kv : st.rows) {
                    const auto &item = std::get<AddrItem>(kv.second->parsed);
                    idx->add(cond_of(item.rule, item.group), item);
                }
                idx->build();
                st.addrs = idx;
                break;
            }
            case Kind::Compile:
            case Kind::Plugin: break;
        }
    }

    // Keeps the instance's prototype scratch fit for every database it
    // builds, in build order. Once it cannot grow it stops for good: a later
    // prototype would claim to fit the databases this one missed.
    void note_database(const StringIndex &idx) {
        if (f_->proto_broken) return;
        f_->proto = grow_proto(f_->proto.get(), idx);
        if (!f_->proto) {
            f_->proto_broken = true;
            f_->log(VEXO_LOG_FATAL, "nork_load", "no prototype scratch: workers fit theirs to new rules themselves");
        }
    }

    Nork_feather_s *f_;
    int table_;
    const TableDef &def_;
};

// Only letters, digits, '.', '_' and '-' are allowed, and no leading dot. That keeps names inside
// the file directory: no '/', no "." or "..", and no hidden files.
bool valid_file_name(const std::string &name) {
    if (name.empty() || name.size() > kMaxFileNameLen || name[0] == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Writes the files a batch carries into the file directory, each replaced
// whole (temporary file and rename) so a reader never sees half a file.
void write_files(Nork_feather_s *f, const std::map<std::string, std::string> &files) {
    if (files.empty()) return;
    if (f->opts.file_dir.empty()) {
        f->log(VEXO_LOG_INFO, "nork_load", "%zu attached files ignored: no file directory set", files.size());
        return;
    }
    for (const auto &kv : files) {
        if (!valid_file_name(kv.first)) {
            f->log(VEXO_LOG_FATAL, "nork_load", "attached file skipped, invalid name: %s", shown(kv.first).c_str());
            continue;
        }
        std::string path = f->opts.file_dir + "/" + kv.first;
        std::string current, err;
        // Reading with a limit of one byte more than the new content makes any longer file fail
        // the read, so it is rewritten. A file with identical content is left untouched.
        if (read_file(path, current, kv.second.size() + 1, err) && current == kv.second) continue;
        std::string tmp = path + ".nork-tmp";
        FILE *fp = std::fopen(tmp.c_str(), "wb");
        bool ok = fp && std::fwrite(kv.second.data(), 1, kv.second.size(), fp) == kv.second.size();
        // fclose can report buffered write errors, so its result decides success as well.
        if (fp && std::fclose(fp) != 0) ok = false;
        if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) {
            f->log(VEXO_LOG_INFO, "nork_load", "attached file written: %s (%zu bytes)", path.c_str(), kv.second.size());
        } else {
            // On any failure the temporary file is removed, so the previous file stays as it was.
            std::remove(tmp.c_str());
            f->log(VEXO_LOG_FATAL, "nork_load", "cannot write attached file %s: %s", path.c_str(), std::strerror(errno));
        }
    }
}

struct Delivery {
    int table;
    int type;
    std::vector<std::string> lines;
};

// Each callback gets start, then update once per line, then finish. A full batch that empties a
// table announces it with start and finish and no update calls.
void deliver(Nork_feather_s *f, const std::vector<Delivery> &ds) {
    for (const Delivery &d : ds) {
        for (const CallbackReg &cb : f->regs[d.table].callbacks) {
            if (cb.start) cb.start(d.type, cb.u_para);
            if (cb.update) {
                for (const std::string &line : d.lines) cb.update(d.table, line.c_str(), cb.u_para);
            }
            if (cb.finish) cb.finish(cb.u_para);
        }
    }
}

}  // namespace

// Returns null when no row has this id or the row does not hold a parsed rule.
const RuleDef *Snapshot::find_rule(int compile_table, int32_t id) const {
    const RowEntry *row = find_row(compile_table, rule_key(id));
    if (!row) return nullptr;
    return std::get_if<RuleDef>(&row->parsed);
}

std::string rule_key(int32_t id) { return std::to_string(id); }

// Publishing bumps the serial and sets the locked shared pointer before the raw pointer. The old
// snapshot goes to the retired list with its retirement time, so it stays alive until reclaim
// frees it.
void publish(Nork_feather_s *f, std::shared_ptr<Snapshot> snap) {
    std::shared_ptr<const Snapshot> old = f->load_current();
    snap->serial = ++f->serial;
    {
        std::lock_guard<std::mutex> lk(f->current_mu);
        f->current = snap;
    }
    f->current_raw.store(snap.get(), std::memory_order_seq_cst);
    if (old) f->retired.push_back({std::move(old), std::chrono::steady_clock::now()});
}

// A retired snapshot is freed only when all of these hold: gc_delay_ms has passed, the retired
// list holds its only reference, and no slot's hazard pointer names it. all frees every one
// unconditionally.
void reclaim(Nork_feather_s *f, bool all) {
    auto now = std::chrono::steady_clock::now();
    auto delay = std::chrono::milliseconds(f->opts.gc_delay_ms);
    for (auto it = f->retired.begin(); it != f->retired.end();) {
        bool free_it = all;
        if (!free_it && now - it->since >= delay && it->snap.use_count() == 1) {
            free_it = true;
            for (int i = 0; i < f->slot_count(); ++i) {
                if (f->slots[i].hazard.load(std::memory_order_seq_cst) == it->snap.get()) {
                    free_it = false;
                    break;
                }
            }
        }
        it = free_it ? f->retired.erase(it) : std::next(it);
    }
}

void apply_batch(Nork_feather_s *f, const Batch &batch) {
    for (const std::string &p : batch.problems) f->log(VEXO_LOG_FATAL, "nork_load", "%s", p.c_str());
    write_files(f, batch.files);
    std::shared_ptr<const Snapshot> base = f->load_current();
    auto next = std::make_shared<Snapshot>();
    next->version = batch.version;
    // Tables the batch leaves unchanged stay shared with the current snapshot.
    next->tables = base->tables;
    std::vector<Delivery> deliveries;
    static const std::vector<std::string> kNone;
    for (size_t t = 0; t < f->info.tables.size(); ++t) {
        const TableDef &def = f->info.tables[t];
        auto it = batch.tables.find(def.name);
        // An incremental batch skips tables it does not mention. A full batch rebuilds every
        // table, and a missing table gets no lines, which empties it.
        if (!batch.full && it == batch.tables.end()) continue;
        const std::vector<std::string> &lines = it == batch.tables.end() ? kNone : it->second;
        TableBuild tb = TableBuilder(f, static_cast<int>(t)).build(*base->tables[t], batch.full, lines);
        if (tb.changed) next->tables[t] = tb.state;
        // A full batch is announced when the table changed, or on the first load even when it did
        // not. An incremental batch is announced when it delivered any line, deletions included.
        bool announce = batch.full ? (tb.changed || !f->have_rules) : !tb.delivered.empty();
        if (announce && !f->regs[t].callbacks.empty()) {
            deliveries.push_back({static_cast<int>(t), batch.full ? NORK_UPDATE_TYPE_FULL : NORK_UPDATE_TYPE_INC,
                                  std::move(tb.delivered)});
        }
    }
    for (const auto &kv : batch.tables) {
        if (f->info.find(kv.first) < 0) {
            f->log(VEXO_LOG_DEBUG, "nork_load", "table %s is not in the table info, %zu rows ignored", kv.first.c_str(),
                   kv.second.size());
        }
    }
    next->proto = f->proto;
    // The new snapshot is published before any callback runs, so callbacks see it as current.
    publish(f, next);
    f->have_rules = true;
    ++f->reloads;
    f->log(VEXO_LOG_INFO, "nork_load", "%s update to version %llu applied", batch.full ? "full" : "incremental",
           static_cast<unsigned long long>(batch.version));
    deliver(f, deliveries);
}

// Copy-on-write: the snapshot, the table and each row are copied, so scans still on the old
// snapshot keep its rows. Every row's plugin ex data is replaced with a freshly made holder.
void attach_plugin_ex(Nork_feather_s *f, int table) {
    std::shared_ptr<const Snapshot> base = f->load_current();
    auto next = std::make_shared<Snapshot>(*base);
    auto st = std::make_shared<TableState>(*base->tables[table]);
    const PluginExReg &reg = f->regs[table].plugin_ex;
    for (auto &kv : st->rows) {
        auto row = std::make_shared<RowEntry>(*kv.second);
        row->plugin_ex = make_plugin_ex(reg, table, kv.first, row->line);
        kv.second = std::move(row);
    }
    next->tables[table] = st;
    publish(f, next);
}

// Only rows holding a parsed rule get the new index. The copies keep their existing rule ex-data
// pairs and add one more.
void attach_rule_ex(Nork_feather_s *f, const RuleExReg &reg) {
    std::shared_ptr<const Snapshot> base = f->load_current();
    auto next = std::make_shared<Snapshot>(*base);
    auto st = std::make_shared<TableState>(*base->tables[reg.table]);
    for (auto &kv : st->rows) {
        const RuleDef *rule = std::get_if<RuleDef>(&kv.second->parsed);
        if (!rule) continue;
        auto row = std::make_shared<RowEntry>(*kv.second);
        row->rule_ex.emplace_back(reg.idx, make_rule_ex(reg, *rule));
        kv.second = std::move(row);
    }
    next->tables[reg.table] = st;
    publish(f, next);
}

int load_once(Nork_feather_s *f) {
    std::vector<Batch> batches;
    uint64_t loaded = f->load_current()->version;
    // The source is polled with the currently loaded version. On failure the failure is counted
    // and nothing is applied.
    int rc = f->source->poll(loaded, f->have_rules, batches);
    if (rc != 0) {
        ++f->load_failures;
        return rc;
    }
    for (const Batch &b : batches) apply_batch(f, b);
    return 0;
}

void update_thread_main(Nork_feather_s *f) {
    pthread_setname_np(pthread_self(), "nork:update");
    StringIndex::frees_at_once();
    // Skips the first wait when no rules are loaded yet. After that, each round waits up to
    // effect_interval_ms, or less if stop is set.
    bool immediate = !f->have_rules;  // deferred first load: do it now
    const auto interval = std::chrono::milliseconds(f->opts.effect_interval_ms);
    while (true) {
        {
            std::unique_lock<std::mutex> lk(f->wake_mu);
            if (!immediate) f->wake_cv.wait_for(lk, interval, [f] { return f->stop; });
            if (f->stop) break;
        }
        immediate = false;
        {
            // update_mu serialises loading and reclaiming. Freeing released string indexes and
            // writing stats happen after it is released.
            std::lock_guard<std::mutex> lk(f->update_mu);
            load_once(f);
            reclaim(f, false);
        }
        StringIndex::free_released();
        if (f->opts.stat_on) write_stats(f);
    }
}

}  // namespace nork
