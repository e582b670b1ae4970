/*
 * Parses the table info text into a TableInfo, one line per table giving its name, its kind and
 * options, and checks each line as it reads it. The work runs in two passes. The first builds
 * every TableDef and keeps the compile= and conjoin= names as pending references, since they may
 * name tables declared further down. The second resolves those names: each string, integer or
 * address table gets its compile table, the first one declared by default, and each conjoined
 * table takes a part slot in its host. Any error stops the parse with -22 and a message naming the
 * line.
 */
#include "table_info.h"

#include <charconv>

#include "text_util.h"

namespace nork {

const char *kind_name(Kind k) {
    switch (k) {
        case Kind::Compile: return "compile";
        case Kind::String: return "string";
        case Kind::Integer: return "integer";
        case Kind::Address: return "address";
        case Kind::Plugin: return "plugin";
    }
    return "?";
}

// Returns -1 for a name no table declared.
int TableInfo::find(std::string_view name) const {
    auto it = by_name.find(std::string(name));
    return it == by_name.end() ? -1 : it->second;
}

namespace {

constexpr size_t kMaxTables = 4096;
constexpr size_t kMaxNameLen = 255;
constexpr int kMaxColumn = 256;

bool parse_kind(std::string_view s, Kind &k) {
    // "plugin" and "callback" both give Kind::Plugin.
    if (s == "compile") k = Kind::Compile;
    else if (s == "string") k = Kind::String;
    else if (s == "integer") k = Kind::Integer;
    else if (s == "address") k = Kind::Address;
    else if (s == "plugin" || s == "callback") k = Kind::Plugin;
    else return false;
    return true;
}

// The row layouts of the fixed kinds; docs/rules.md lists the columns.
void set_default_columns(TableDef &t) {
    // Plugin tables get no defaults and set their columns through the key=, valid= and tags=
    // options.
    switch (t.kind) {
        case Kind::Compile: t.valid_col = 8; t.tags_col = 6; break;
        case Kind::String: t.valid_col = 8; break;
        case Kind::Integer: t.valid_col = 6; break;
        case Kind::Address: t.valid_col = 9; break;
        case Kind::Plugin: break;
    }
}

// Accepts only a whole decimal number from 1 to 256, or from 0 when allow_zero is set. "3" passes,
// while "3x", "" and "-1" fail. valid= and tags= allow 0.
bool parse_column(std::string_view v, int &out, bool allow_zero) {
    int n = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), n);
    if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return false;
    if (n < (allow_zero ? 0 : 1) || n > kMaxColumn) return false;
    out = n;
    return true;
}

// A compile= or conjoin= name waits here until every table is known, together with its line for
// messages.
struct PendingRef {
    int table;
    std::string compile, conjoin;
    int line_no;
};

std::string at_line(int no) { return "table info line " + std::to_string(no) + ": "; }

}  // namespace

int parse_table_info(std::string_view text, TableInfo &info, std::string &err) {
    // info is reset first, so after a failure it holds only a partial result.
    info = TableInfo{};
    std::vector<PendingRef> refs;
    int line_no = 0;
    for (std::string_view line : split_lines(text)) {
        ++line_no;
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string_view> words = split_words(line);
        if (words.size() < 2) {
            err = at_line(line_no) + "expected a table name and a kind";
            return -22;
        }
        TableDef t;
        t.name = std::string(words[0]);
        // A name longer than 255 characters or starting with '@' is refused.
        if (t.name.size() > kMaxNameLen || t.name[0] == '@') {
            err = at_line(line_no) + "invalid table name";
            return -22;
        }
        if (!parse_kind(words[1], t.kind)) {
            err = at_line(line_no) + "unknown kind \"" + std::string(words[1]) + "\"";
            return -22;
        }
        if (info.by_name.count(t.name)) {
            err = at_line(line_no) + "table " + t.name + " declared twice";
            return -22;
        }
        if (info.tables.size() >= kMaxTables) {
            err = at_line(line_no) + "too many tables";
            return -22;
        }
        set_default_columns(t);
        // ref.table is the index this table gets when it is pushed below.
        PendingRef ref{static_cast<int>(info.tables.size()), {}, {}, line_no};
        for (size_t i = 2; i < words.size(); ++i) {
            std::string_view w = words[i];
            // A word starting with '#' begins a trailing comment and ends the options.
            if (w[0] == '#') break;
            size_t eq = w.find('=');
            std::string_view k = eq == std::string_view::npos ? w : w.substr(0, eq);
            // An option without '=' gets an empty value, which every option then refuses.
            std::string_view v = eq == std::string_view::npos ? std::string_view() : w.substr(eq + 1);
            bool ok = true;
            if (k == "key" || k == "valid" || k == "tags") {
                if (t.kind != Kind::Plugin) {
                    err = at_line(line_no) + "option " + std::string(k) + " only applies to plugin tables";
                    return -22;
                }
                if (k == "key") ok = parse_column(v, t.key_col, false);
                else if (k == "valid") ok = parse_column(v, t.valid_col, true);
                else ok = parse_column(v, t.tags_col, true);
            } else if (k == "compile" || k == "conjoin") {
                if (t.kind == Kind::Compile || t.kind == Kind::Plugin) {
                    err = at_line(line_no) + "option " + std::string(k) + " only applies to string, integer and address tables";
                    return -22;
                }
                ok = !v.empty();
                (k == "compile" ? ref.compile : ref.conjoin) = std::string(v);
            } else {
                ok = false;
            }
            if (!ok) {
                err = at_line(line_no) + "invalid option \"" + std::string(w) + "\"";
                return -22;
            }
        }
        // A tags column of 0 is exempt, so only a nonzero tags column is compared with the key
        // column.
        if (t.kind == Kind::Plugin && (t.key_col == t.valid_col || (t.tags_col && t.key_col == t.tags_col))) {
            err = at_line(line_no) + "the key column cannot also be the valid or tags column";
            return -22;
        }
        info.by_name[t.name] = ref.table;
        info.tables.push_back(std::move(t));
        refs.push_back(std::move(ref));
    }

    // In declaration order, the first compile table is the default for item tables that give no
    // compile=.
    int first_compile = -1;
    for (size_t i = 0; i < info.tables.size(); ++i) {
        if (info.tables[i].kind == Kind::Compile) {
            first_compile = static_cast<int>(i);
            break;
        }
    }
    for (size_t i = 0; i < info.tables.size(); ++i) {
        // Each table fills the slot of its own kind in part with its own index.
        info.tables[i].part[static_cast<int>(info.tables[i].kind)] = static_cast<int>(i);
    }
    for (const PendingRef &ref : refs) {
        TableDef &t = info.tables[ref.table];
        bool item = t.kind == Kind::String || t.kind == Kind::Integer || t.kind == Kind::Address;
        if (item) {
            if (!ref.compile.empty()) {
                int c = info.find(ref.compile);
                // compile= must name a table of kind compile.
                if (c < 0 || info.tables[c].kind != Kind::Compile) {
                    err = at_line(ref.line_no) + "compile=" + ref.compile + " is not a compile table";
                    return -22;
                }
                t.compile_table = c;
            } else if (first_compile < 0) {
                err = at_line(ref.line_no) + "table " + t.name + " needs a compile table and there is none";
                return -22;
            } else {
                t.compile_table = first_compile;
            }
        }
        if (!ref.conjoin.empty()) {
            int c = info.find(ref.conjoin);
            if (c < 0 || c == ref.table) {
                err = at_line(ref.line_no) + "conjoin=" + ref.conjoin + " names no other table";
                return -22;
            }
            TableDef &host = info.tables[c];
            // This sees only the conjoins resolved so far. The loop after this one checks the
            // finished links.
            if (host.conjoin >= 0) {
                err = at_line(ref.line_no) + "conjoin=" + ref.conjoin + " is itself conjoined to another table";
                return -22;
            }
            int k = static_cast<int>(t.kind);
            // A host holds at most one part per kind, and its own kind's slot is already taken by
            // itself. So a string table cannot conjoin to another string table.
            if (host.part[k] >= 0) {
                err = at_line(ref.line_no) + "table " + ref.conjoin + " already has a " + kind_name(t.kind) + " part";
                return -22;
            }
            host.part[k] = ref.table;
            t.conjoin = c;
        }
    }
    // A table conjoined to another must not itself host parts: keeps the
    // lookup one level deep.
    for (const TableDef &t : info.tables) {
        if (t.conjoin < 0) continue;
        int own = 0;
        // Each table's own slot counts 1, so more than 1 means another table was conjoined to it.
        for (int p : t.part) own += p >= 0;
        if (own > 1) {
            err = "table info: table " + t.name + " is conjoined and hosts other tables";
            return -22;
        }
    }
    // Text with no table lines, for example only comments, is refused.
    if (info.tables.empty()) {
        err = "table info: no table declared";
        return -22;
    }
    return 0;
}

}  // namespace nork
