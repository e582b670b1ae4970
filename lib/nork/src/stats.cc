// The statistics file: a small text table rewritten every effect interval,
// for an operator to see what is loaded and what is scanned.
#include <cstdio>
#include <ctime>

#include "feather.h"
#include "vexo_log.h"

namespace nork {

// Writes a ".tmp" file next to the statistics file and renames it over the old one, so a reader
// never sees a half-written table. An empty stat_file turns the file off.
void write_stats(Nork_feather_s *f) {
    if (f->opts.stat_file.empty()) return;
    std::shared_ptr<const Snapshot> snap = f->load_current();
    std::string tmp = f->opts.stat_file + ".tmp";
    FILE *fp = std::fopen(tmp.c_str(), "w");
    if (!fp) {
        f->log(VEXO_LOG_FATAL, "nork_stat", "cannot write statistics file %s", tmp.c_str());
        return;
    }
    uint64_t reloads, failures;
    {
        // reloads and load_failures are guarded by update_mu, so both are copied together under
        // the lock.
        std::lock_guard<std::mutex> lk(f->update_mu);
        reloads = f->reloads;
        failures = f->load_failures;
    }
    std::fprintf(fp, "instance %s\ntime %lld\nversion %llu\nreloads %llu\nload_failures %llu\n", f->opts.instance.c_str(),
                 static_cast<long long>(std::time(nullptr)), static_cast<unsigned long long>(snap->version),
                 static_cast<unsigned long long>(reloads), static_cast<unsigned long long>(failures));
    std::fprintf(fp, "%-40s %-8s %10s %14s %12s%s\n", "table", "kind", "rows", "scans", "hits",
                 f->opts.perf_on ? "   avg_ns" : "");
    for (size_t t = 0; t < f->info.tables.size(); ++t) {
        uint64_t scans = 0, hits = 0, nanos = 0;
        // Counters are kept per slot and summed here. s runs up to threads inclusive, so threads+1
        // slots are read for each table.
        for (int s = 0; s <= f->threads; ++s) {
            const TableCounters &c = f->counter(s, static_cast<int>(t));
            // Relaxed loads are enough for totals that only report, though scans still in progress
            // may be missed.
            scans += c.scans.load(std::memory_order_relaxed);
            hits += c.hits.load(std::memory_order_relaxed);
            nanos += c.nanos.load(std::memory_order_relaxed);
        }
        std::fprintf(fp, "%-40s %-8s %10zu %14llu %12llu", f->info.tables[t].name.c_str(),
                     kind_name(f->info.tables[t].kind), snap->tables[t]->rows.size(),
                     static_cast<unsigned long long>(scans), static_cast<unsigned long long>(hits));
        // Average nanoseconds per scan, printed as 0 for a table never scanned so there is no
        // division by zero.
        if (f->opts.perf_on) std::fprintf(fp, " %9llu", static_cast<unsigned long long>(scans ? nanos / scans : 0));
        std::fputc('\n', fp);
    }
    bool ok = std::fclose(fp) == 0;
    // On a failed close or rename the temporary file is removed, and the old statistics file stays
    // as it was.
    if (!ok || std::rename(tmp.c_str(), f->opts.stat_file.c_str()) != 0) {
        std::remove(tmp.c_str());
        f->log(VEXO_LOG_FATAL, "nork_stat", "cannot write statistics file %s", f->opts.stat_file.c_str());
    }
}

}  // namespace nork
