// Mode 2: a directory of full updates and one of incremental updates. Each
// update is an index file naming, per table, its row count and row file; the
// producer writes the row files first and the index last, and the row counts
// let a half-copied update be recognised and retried later.
#include <dirent.h>

#include <algorithm>
#include <map>

#include "source.h"
#include "text_util.h"
#include "vexo_log.h"

namespace nork {

namespace {

// Index files are capped at 1 MiB and row files at 1 GiB.
constexpr size_t kMaxIndexFile = 1u << 20;
constexpr size_t kMaxRowFile = 1024u << 20;
const char kFullPrefix[] = "full_config_index.";
const char kIncPrefix[] = "inc_config_index.";

// version → index path, for the index files of one directory.
bool list_indexes(const std::string &dir, const std::string &prefix, std::map<uint64_t, std::string> &out,
                  std::string &err) {
    DIR *d = opendir(dir.c_str());
    if (!d) {
        err = "cannot open directory " + dir;
        return false;
    }
    while (struct dirent *e = readdir(d)) {
        std::string_view name = e->d_name;
        if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
        uint64_t v = 0;
        // Only names of the form prefix plus a nonzero number are kept; for example,
        // "full_config_index.42" maps to version 42. The map keeps versions sorted, so rbegin is
        // the newest.
        if (!parse_uint64(name.substr(prefix.size()), v) || v == 0) continue;
        out[v] = dir + "/" + std::string(name);
    }
    closedir(d);
    return true;
}

std::string dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool read_update(const std::string &index_path, bool full, uint64_t version, Batch &b, std::string &err) {
    // Reset first, so nothing from an earlier use of b survives.
    b = Batch{};
    b.full = full;
    b.version = version;
    std::string index;
    if (!read_file(index_path, index, kMaxIndexFile, err)) return false;
    int line_no = 0;
    for (std::string_view line : split_lines(index)) {
        ++line_no;
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string_view> words = split_words(line);
        uint64_t rows = 0;
        // Each line needs a table name, a row count and a file; anything shorter, or a bad count,
        // refuses the whole update.
        if (words.size() < 3 || !parse_uint64(words[1], rows)) {
            err = index_path + " line " + std::to_string(line_no) + ": expected table, row count and file";
            return false;
        }
        // The file name is the rest of the line, so it may hold spaces.
        size_t at = static_cast<size_t>(words[2].data() - line.data());
        std::string file(line.substr(at));
        // Relative row file names are resolved against the index file's directory; file is
        // non-empty because words[2] is.
        if (file[0] != '/') file = dir_of(index_path) + "/" + file;
        std::string text;
        if (!read_file(file, text, kMaxRowFile, err)) return false;
        std::vector<std::string> &out = b.tables[std::string(words[0])];
        uint64_t found = 0;
        for (std::string_view row : split_lines(text)) {
            // Blank lines are neither kept nor counted, so the announced count must leave them
            // out.
            if (row.empty()) continue;
            out.emplace_back(row);
            ++found;
        }
        // A mismatch refuses the whole update, so a half-copied row file changes nothing and is
        // read again on a later poll.
        if (found != rows) {
            err = file + ": " + std::to_string(found) + " rows where the index announces " + std::to_string(rows) +
                  " (still being written?)";
            return false;
        }
    }
    return true;
}

class DirSource : public Source {
public:
    DirSource(std::string full, std::string inc, LogFn log)
        : full_(std::move(full)), inc_(std::move(inc)), log_(std::move(log)) {}

    const char *name() const override { return "directories"; }

    int poll(uint64_t loaded, bool have_rules, std::vector<Batch> &out) override {
        std::map<uint64_t, std::string> fulls, incs;
        std::string err;
        if (!list_indexes(full_, kFullPrefix, fulls, err) || !list_indexes(inc_, kIncPrefix, incs, err)) {
            log_(VEXO_LOG_FATAL, err);
            return -2;
        }
        // Version from which incremental updates are applied; it becomes the full update's version
        // when one is taken.
        uint64_t base = loaded;
        bool take_full = !have_rules;
        // For example, with loaded 10, incremental updates {5, 8} and full update {12}, no
        // incremental update is above 10, so full 12 is taken and the incremental updates above 12
        // follow.
        if (have_rules && incs.upper_bound(loaded) == incs.end() && !fulls.empty() && fulls.rbegin()->first > loaded) {
            take_full = true;  // nothing incremental to go on with, but a newer full update
        }
        if (take_full) {
            Batch b;
            // With no full index at all, an empty full batch of version 0 is emitted, followed by
            // every incremental update above 0.
            if (fulls.empty()) {
                b.version = 0;
            } else if (!read_update(fulls.rbegin()->second, true, fulls.rbegin()->first, b, err)) {
                log_(VEXO_LOG_FATAL, "full update not loaded: " + err);
                return -5;
            }
            base = b.version;
            out.push_back(std::move(b));
        }
        for (auto it = incs.upper_bound(base); it != incs.end(); ++it) {
            Batch b;
            if (!read_update(it->second, false, it->first, b, err)) {
                log_(VEXO_LOG_FATAL, "incremental update not loaded yet: " + err);
                // Reading stops at the first unreadable update. Batches already gathered are still
                // returned with 0, and the rest are retried on the next poll; -5 is returned only
                // when nothing was gathered.
                return out.empty() ? -5 : 0;
            }
            out.push_back(std::move(b));
        }
        return 0;
    }

private:
    std::string full_, inc_;
    LogFn log_;
};

}  // namespace

std::unique_ptr<Source> make_dir_source(const std::string &full_dir, const std::string &inc_dir, LogFn log) {
    return std::make_unique<DirSource>(full_dir, inc_dir, std::move(log));
}

}  // namespace nork
