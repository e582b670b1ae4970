// The table-info file: which tables an instance has, their kind and their
// column layout. Parsed once when the instance is created; immutable after.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nork {

enum class Kind : int { Compile = 0, String = 1, Integer = 2, Address = 3, Plugin = 4 };
constexpr int kKindCount = 5;

const char *kind_name(Kind k);

struct TableDef {
    std::string name;
    Kind kind = Kind::Plugin;
    int key_col = 1;
    int valid_col = 0;  // 0: rows carry no validity column
    int tags_col = 0;   // 0: rows carry no tags
    int compile_table = -1;  // item tables: the compile table their rows point into
    int conjoin = -1;        // table whose name this one is also scanned under
    // For a scan on this table's id: the table serving each kind, or -1.
    std::array<int, kKindCount> part{-1, -1, -1, -1, -1};
};

struct TableInfo {
    std::vector<TableDef> tables;
    std::unordered_map<std::string, int> by_name;

    int find(std::string_view name) const;
};

// Fills info from the text of a table-info file. Returns 0, or -22 with a
// message naming the offending line in err.
int parse_table_info(std::string_view text, TableInfo &info, std::string &err);

}  // namespace nork
