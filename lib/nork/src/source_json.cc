// Mode 0: one JSON file holding every table. Re-read whole whenever the file
// changes (by identity, size or modification time).
#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>

#include "source.h"
#include "text_util.h"
#include "vexo_log.h"

namespace nork {

namespace {

// Rule files above 256 MiB are refused by read_file.
constexpr size_t kMaxJsonFile = 256u << 20;

// One deleter serves both the parsed tree and strings printed by cJSON.
struct CJsonFree {
    void operator()(cJSON *p) const { cJSON_Delete(p); }
    void operator()(char *p) const { cJSON_free(p); }
};

// One column of a row written as a JSON array element.
bool column_text(const cJSON *v, std::string &out, std::string &err) {
    if (cJSON_IsString(v)) {
        out = v->valuestring;
    } else if (cJSON_IsBool(v)) {
        out = cJSON_IsTrue(v) ? "1" : "0";
    } else if (cJSON_IsNull(v)) {
        out.clear();
    } else if (cJSON_IsNumber(v)) {
        double d = v->valuedouble;
        // Whole numbers below 9e15, where doubles hold integers exactly, print as integers, so
        // 42.0 gives "42"; other values use %.17g, enough digits to read back the same double.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15) {
            out = std::to_string(static_cast<long long>(d));
        } else {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.17g", d);
            out = buf;
        }
    } else {
        // Objects and arrays become compact JSON text in the column.
        std::unique_ptr<char, CJsonFree> text(cJSON_PrintUnformatted(v));
        if (!text) {
            err = "cannot print a JSON column";
            return false;
        }
        out = text.get();
    }
    // The row becomes one tab-separated line, so a tab would shift the columns and a line break
    // would split the row.
    if (out.find_first_of("\t\n\r") != std::string::npos) {
        err = "a column holds a tab or a line break";
        return false;
    }
    return true;
}

bool row_text(const cJSON *row, std::string &out, std::string &err) {
    // A string row is taken as the whole line, with its columns already separated by tabs.
    if (cJSON_IsString(row)) {
        out = row->valuestring;
        return true;
    }
    if (!cJSON_IsArray(row)) {
        err = "a row is neither a string nor an array of columns";
        return false;
    }
    out.clear();
    const cJSON *v;
    bool first = true;
    // Columns are joined by single tabs; an empty array gives an empty line.
    cJSON_ArrayForEach(v, row) {
        std::string col;
        if (!column_text(v, col, err)) return false;
        if (!first) out.push_back('\t');
        out += col;
        first = false;
    }
    return true;
}

class JsonSource : public Source {
public:
    JsonSource(std::string path, LogFn log) : path_(std::move(path)), log_(std::move(log)) {}

    const char *name() const override { return "JSON file"; }

    // The loaded version is not used: change is detected by the file's stamp alone.
    int poll(uint64_t, bool have_rules, std::vector<Batch> &out) override {
        struct stat st{};
        if (stat(path_.c_str(), &st) != 0) {
            log_(VEXO_LOG_FATAL, "cannot read rule file " + path_);
            return -2;
        }
        Stamp now{st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
        // Before the first load the file is always read, even when unchanged.
        if (have_rules && now == seen_) return 0;
        std::string text, err;
        if (!read_file(path_, text, kMaxJsonFile, err)) {
            log_(VEXO_LOG_FATAL, "cannot read rule file: " + err);
            return -5;
        }
        Batch b;
        if (parse_json_rules(text, b, err) != 0) {
            log_(VEXO_LOG_FATAL, "rule file " + path_ + " refused: " + err);
            // A later change to the file makes it be read again.
            seen_ = now;  // the same broken file is reported once
            return -22;
        }
        // With no version in the document (or version 0), this source's own counter gives 1, 2,
        // ... across successful loads.
        if (b.version == 0) b.version = ++generation_;
        seen_ = now;
        // The batch keeps the default full = true, so each load replaces every table.
        out.push_back(std::move(b));
        return 0;
    }

private:
    struct Stamp {
        ino_t ino = 0;
        // A size of -1 matches no real stat result, so the first comparison always differs.
        off_t size = -1;
        time_t sec = 0;
        long nsec = 0;
        bool operator==(const Stamp &o) const {
            return ino == o.ino && size == o.size && sec == o.sec && nsec == o.nsec;
        }
    };
    std::string path_;
    LogFn log_;
    Stamp seen_;
    uint64_t generation_ = 0;
};

}  // namespace

int parse_json_rules(const std::string &text, Batch &out, std::string &err) {
    // Reset first, so a refusal part-way through leaves no tables from an earlier parse.
    out = Batch{};
    std::unique_ptr<cJSON, CJsonFree> root(cJSON_ParseWithLength(text.data(), text.size()));
    if (!root || !cJSON_IsObject(root.get())) {
        err = "not a JSON object";
        return -22;
    }
    const cJSON *version = cJSON_GetObjectItemCaseSensitive(root.get(), "version");
    if (version) {
        // Bounded by 9e15 and required to be whole, so the conversion to uint64_t is exact.
        if (!cJSON_IsNumber(version) || version->valuedouble < 0 || version->valuedouble > 9.0e15 ||
            version->valuedouble != std::floor(version->valuedouble)) {
            err = "\"version\" must be a whole non-negative number";
            return -22;
        }
        out.version = static_cast<uint64_t>(version->valuedouble);
    }
    const cJSON *tables = cJSON_GetObjectItemCaseSensitive(root.get(), "tables");
    if (!cJSON_IsObject(tables)) {
        err = "no \"tables\" object";
        return -22;
    }
    const cJSON *t;
    cJSON_ArrayForEach(t, tables) {
        if (!cJSON_IsArray(t)) {
            err = std::string("table ") + t->string + " is not an array of rows";
            return -22;
        }
        // The entry is created before any row is read, so an empty array still yields an empty
        // table in the batch.
        std::vector<std::string> &rows = out.tables[t->string];
        const cJSON *row;
        int n = 0;
        cJSON_ArrayForEach(row, t) {
            ++n;
            std::string line, why;
            // The refusal is recorded in problems; row numbers count from 1 and include skipped
            // rows.
            if (!row_text(row, line, why)) {
                // One bad row must not cost the table.
                out.problems.push_back(std::string("table ") + t->string + ": row " + std::to_string(n) +
                                       " skipped, " + why);
                continue;
            }
            rows.push_back(std::move(line));
        }
    }
    const cJSON *files = cJSON_GetObjectItemCaseSensitive(root.get(), "files");
    if (files) {
        if (!cJSON_IsObject(files)) {
            err = "\"files\" must be an object of name: content";
            return -22;
        }
        const cJSON *file;
        cJSON_ArrayForEach(file, files) {
            // Every file value must be a string; any other type refuses the whole document.
            if (!cJSON_IsString(file)) {
                err = std::string("file ") + file->string + " is not a string";
                return -22;
            }
            out.files[file->string] = file->valuestring;
        }
    }
    return 0;
}

std::unique_ptr<Source> make_json_source(const std::string &path, LogFn log) {
    return std::make_unique<JsonSource>(path, std::move(log));
}

}  // namespace nork
