// Parsed form of one INI profile, and the parser that builds it. Shared by the
// profile loader and the runtime log's configuration reader.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace vexo {

// Section name -> (key -> value). Names are case-sensitive: profiles use
// "NORK" and "nork" as two different sections. Keys before the first section
// header belong to the section "".
class IniFile {
public:
    using Section = std::unordered_map<std::string, std::string>;

    // Never fails: lines that are neither comments, section headers nor
    // "key = value" pairs are skipped.
    static IniFile parse(std::string_view text);

    // Null when the section or key is absent.
    const std::string *find(std::string_view section, std::string_view key) const;

private:
    std::unordered_map<std::string, Section> sections_;
};

// Whole-file read with a size cap; false when the file cannot be read or is
// larger than max_bytes.
bool read_small_file(const char *path, size_t max_bytes, std::string *out);

} // namespace vexo
