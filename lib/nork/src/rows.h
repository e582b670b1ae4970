// Parsed rows of the fixed table kinds (compile, string, integer, address).
// Each parser checks every column and explains a refusal in err.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nork {

using u128 = unsigned __int128;

constexpr int kMaxGroups = 32;

struct RuleDef {
    int32_t id = 0;
    int32_t service = 0;
    uint8_t action = 0;
    uint8_t do_log = 0;
    uint8_t groups = 0;  // all of groups 1..groups must hit; 0: never fires by scans
    std::string user_region;
};

enum class Match : uint8_t { Sub, Prefix, Suffix, Exact, Regex };

struct StringItem {
    int32_t rule = 0;
    uint8_t group = 0;
    Match match = Match::Sub;
    bool nocase = false;
    std::string district;  // lower case; empty: any district
    std::string pattern;   // escapes decoded for literal kinds
};

struct IntItem {
    int32_t rule = 0;
    uint8_t group = 0;
    int64_t lo = 0, hi = 0;
};

struct AddrItem {
    int32_t rule = 0;
    uint8_t group = 0;
    int family = 0;  // 0: both any (matches IPv4 and IPv6), 4 or 6
    bool src_any = true, dst_any = true;
    u128 src_lo = 0, src_hi = 0, dst_lo = 0, dst_hi = 0;  // IPv4 in the low 32 bits
    uint16_t sp_lo = 0, sp_hi = 65535, dp_lo = 0, dp_hi = 65535;
    uint8_t proto = 0;  // 0: any
};

// cols are the row's tab-separated columns; the validity column has already
// been read by the caller.
bool parse_rule_row(const std::vector<std::string_view> &cols, RuleDef &out, std::string &err);
bool parse_string_row(const std::vector<std::string_view> &cols, StringItem &out, std::string &err);
bool parse_int_row(const std::vector<std::string_view> &cols, IntItem &out, std::string &err);
bool parse_addr_row(const std::vector<std::string_view> &cols, AddrItem &out, std::string &err);

// Literal pattern escapes: \\ \t \n \r \xHH.
bool decode_escapes(std::string_view in, std::string &out, std::string &err);

// Hyperscan expression text of a string item (literals escaped and anchored).
std::string hs_expression(const StringItem &item);

}  // namespace nork
