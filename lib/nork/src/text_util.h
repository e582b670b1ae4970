// Small bounds-checked text helpers shared by the parsers of rule input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nork {

// Lines split at '\n', each without its '\n' and a trailing '\r'.
std::vector<std::string_view> split_lines(std::string_view text);

// Whitespace-separated words (spaces and tabs).
std::vector<std::string_view> split_words(std::string_view text);

// Tab-separated columns; at most max_cols (the rest joins the last one).
std::vector<std::string_view> split_columns(std::string_view line, size_t max_cols = 1024);

std::string_view trim(std::string_view s);
std::string to_lower(std::string_view s);
bool iequals(std::string_view a, std::string_view b);

// Whole-text integer parsing. Decimal, or hexadecimal with 0x when hex_ok.
bool parse_int64(std::string_view s, int64_t &out, bool hex_ok = false);
bool parse_int32(std::string_view s, int32_t &out, bool hex_ok = false);
bool parse_uint64(std::string_view s, uint64_t &out);

// Reads a whole file (at most max_size bytes). False when it cannot.
bool read_file(const std::string &path, std::string &out, size_t max_size, std::string &err);

}  // namespace nork
