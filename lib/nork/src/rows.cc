/*
 * Parses the text columns of rule, string, integer and address rows into their definitions,
 * stopping at the first problem and describing it in err. Every row's column count is checked
 * first. Item rows share a rule id and group in columns 1 and 2. Address texts become inclusive
 * integer ranges that the range indexes search. String items are also turned into Hyperscan
 * expressions, where literal patterns get anchors for their match kind.
 */
#include "rows.h"

#include <arpa/inet.h>
#include <hs/hs.h>

#include <cstring>

#include "text_util.h"

namespace nork {

namespace {

bool need_columns(const std::vector<std::string_view> &cols, size_t n, std::string &err) {
    if (cols.size() == n) return true;
    err = "expected " + std::to_string(n) + " columns, found " + std::to_string(cols.size());
    return false;
}

// Column 0 only has to be non-empty. The rule id must be at least 0 and the group must lie from 1
// to kMaxGroups, so group 0 is refused.
bool parse_rule_ref(const std::vector<std::string_view> &cols, int32_t &rule, uint8_t &group, std::string &err) {
    if (cols[0].empty()) {
        err = "empty item id";
        return false;
    }
    if (!parse_int32(cols[1], rule) || rule < 0) {
        err = "invalid rule id \"" + std::string(cols[1]) + "\"";
        return false;
    }
    int32_t g = 0;
    if (!parse_int32(cols[2], g) || g < 1 || g > kMaxGroups) {
        err = "group must be 1 to " + std::to_string(kMaxGroups);
        return false;
    }
    group = static_cast<uint8_t>(g);
    return true;
}

// Accepts either case; any other character gives -1, which callers treat as an error.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_match(std::string_view s, Match &m) {
    // "sub" and "substring" name the same match kind.
    if (s == "sub" || s == "substring") m = Match::Sub;
    else if (s == "prefix") m = Match::Prefix;
    else if (s == "suffix") m = Match::Suffix;
    else if (s == "exact") m = Match::Exact;
    else if (s == "regex") m = Match::Regex;
    else return false;
    return true;
}

// "any", "" or "*": everything. Otherwise an address with an optional prefix
// length. Sets family to 4 or 6.
bool parse_prefix(std::string_view s, bool &any, int &family, u128 &lo, u128 &hi, std::string &err) {
    if (s.empty() || s == "any" || s == "*") {
        any = true;
        return true;
    }
    any = false;
    std::string_view addr = s;
    int bits = -1;
    size_t slash = s.find('/');
    if (slash != std::string_view::npos) {
        addr = s.substr(0, slash);
        int32_t b = 0;
        if (!parse_int32(s.substr(slash + 1), b) || b < 0) {
            err = "invalid prefix length in \"" + std::string(s) + "\"";
            return false;
        }
        bits = b;
    }
    // The buffer needs one byte more than the text for the terminating zero that inet_pton
    // expects, so a text this long is refused before the copy.
    if (addr.size() >= INET6_ADDRSTRLEN) {
        err = "invalid address \"" + std::string(s) + "\"";
        return false;
    }
    char buf[INET6_ADDRSTRLEN];
    std::memcpy(buf, addr.data(), addr.size());
    buf[addr.size()] = 0;
    unsigned char bytes[16];
    int width;
    // IPv4 is tried first, so a dotted quad always yields family 4 and width 32.
    if (inet_pton(AF_INET, buf, bytes) == 1) {
        family = 4;
        width = 32;
    } else if (inet_pton(AF_INET6, buf, bytes) == 1) {
        family = 6;
        width = 128;
    } else {
        err = "invalid address \"" + std::string(s) + "\"";
        return false;
    }
    // Without a slash the prefix covers exactly one address.
    if (bits < 0) bits = width;
    if (bits > width) {
        err = "prefix length too long in \"" + std::string(s) + "\"";
        return false;
    }
    u128 v = 0;
    // Bytes are folded most significant first, so numeric order equals address order; for IPv4
    // only the first four bytes are used.
    for (int i = 0; i < width / 8; ++i) v = (v << 8) | bytes[i];
    u128 host_mask = bits == width ? 0 : ((static_cast<u128>(1) << (width - bits)) - 1);
    lo = v & ~host_mask;
    hi = lo | host_mask;
    return true;
}

bool parse_ports(std::string_view s, uint16_t &lo, uint16_t &hi, std::string &err) {
    if (s.empty() || s == "any" || s == "*") {
        lo = 0;
        hi = 65535;
        return true;
    }
    size_t dash = s.find('-');
    int32_t a = 0, b = 0;
    // A single number such as "80" gives lo = hi = 80, and "1000-2000" gives the two ends; empty
    // text, "any" or "*" cover 0 to 65535.
    bool ok = dash == std::string_view::npos ? (parse_int32(s, a) && (b = a, true))
                                             : (parse_int32(s.substr(0, dash), a) && parse_int32(s.substr(dash + 1), b));
    if (!ok || a < 0 || b > 65535 || a > b) {
        err = "invalid port range \"" + std::string(s) + "\"";
        return false;
    }
    lo = static_cast<uint16_t>(a);
    hi = static_cast<uint16_t>(b);
    return true;
}

}  // namespace

// Only \\, \t, \n, \r and \x followed by two hex digits are understood, and any other escape
// fails. For example, "a\x41" decodes to "aA".
bool decode_escapes(std::string_view in, std::string &out, std::string &err) {
    out.clear();
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (i + 1 >= in.size()) {
            err = "pattern ends with a lone backslash";
            return false;
        }
        char e = in[++i];
        switch (e) {
            case '\\': out.push_back('\\'); break;
            case 't': out.push_back('\t'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 'x': {
                int h = i + 1 < in.size() ? hex_digit(in[i + 1]) : -1;
                int l = i + 2 < in.size() ? hex_digit(in[i + 2]) : -1;
                if (h < 0 || l < 0) {
                    err = "\\x needs two hexadecimal digits";
                    return false;
                }
                out.push_back(static_cast<char>(h * 16 + l));
                // Skips the two hex digits; the loop's own increment then moves past the last one.
                i += 2;
                break;
            }
            default:
                err = std::string("unknown escape \\") + e;
                return false;
        }
    }
    return true;
}

// Regex patterns are returned as written. Other patterns become literal expressions: letters and
// digits stay, and every other byte is written as \xHH so it cannot act as a regex operator.
// Prefix and exact get \A, suffix and exact get \z, and sub stays unanchored. For example, prefix
// "a.b" becomes \Aa\x2eb.
std::string hs_expression(const StringItem &item) {
    if (item.match == Match::Regex) return item.pattern;
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(item.pattern.size() * 4 + 6);
    if (item.match == Match::Prefix || item.match == Match::Exact) out += "\\A";
    for (unsigned char c : item.pattern) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    if (item.match == Match::Suffix || item.match == Match::Exact) out += "\\z";
    return out;
}

// Needs eight columns, but columns 5 and 7 are not read.
bool parse_rule_row(const std::vector<std::string_view> &cols, RuleDef &out, std::string &err) {
    if (!need_columns(cols, 8, err)) return false;
    if (!parse_int32(cols[0], out.id) || out.id < 0) {
        err = "invalid rule id \"" + std::string(cols[0]) + "\"";
        return false;
    }
    if (!parse_int32(cols[1], out.service)) {
        err = "invalid service \"" + std::string(cols[1]) + "\"";
        return false;
    }
    int32_t action = 0, do_log = 0, groups = 0;
    if (!parse_int32(cols[2], action, true) || action < 0 || action > 255) {
        err = "action must be 0 to 255 (or 0x00 to 0xff)";
        return false;
    }
    if (!parse_int32(cols[3], do_log) || (do_log != 0 && do_log != 1)) {
        err = "do_log must be 0 or 1";
        return false;
    }
    if (!parse_int32(cols[4], groups) || groups < 0 || groups > kMaxGroups) {
        err = "groups must be 0 to " + std::to_string(kMaxGroups);
        return false;
    }
    // The range checks above keep these narrowing casts lossless.
    out.action = static_cast<uint8_t>(action);
    out.do_log = static_cast<uint8_t>(do_log);
    out.groups = static_cast<uint8_t>(groups);
    out.user_region = std::string(cols[6]);
    return true;
}

bool parse_string_row(const std::vector<std::string_view> &cols, StringItem &out, std::string &err) {
    if (!need_columns(cols, 8, err)) return false;
    if (!parse_rule_ref(cols, out.rule, out.group, err)) return false;
    if (!parse_match(cols[3], out.match)) {
        err = "match must be sub, prefix, suffix, exact or regex";
        return false;
    }
    // Only the exact texts "0" and "1" are accepted here, not other spellings of the numbers.
    if (cols[4] != "0" && cols[4] != "1") {
        err = "nocase must be 0 or 1";
        return false;
    }
    out.nocase = cols[4] == "1";
    out.district = to_lower(cols[5]);
    if (cols[6].empty()) {
        err = "empty pattern";
        return false;
    }
    // A regex is checked by Hyperscan without building a database, with the same single-match and
    // caseless flags its row asks for.
    if (out.match == Match::Regex) {
        out.pattern = std::string(cols[6]);
        hs_expr_info_t *info = nullptr;
        hs_compile_error_t *cerr = nullptr;
        unsigned flags = HS_FLAG_SINGLEMATCH | (out.nocase ? HS_FLAG_CASELESS : 0u);
        if (hs_expression_info(out.pattern.c_str(), flags, &info, &cerr) != HS_SUCCESS) {
            err = std::string("regular expression refused: ") + (cerr && cerr->message ? cerr->message : "?");
            hs_free_compile_error(cerr);
            return false;
        }
        // A minimum width of 0 means the expression can match empty text, and such rows are
        // refused. The info is released once this field has been read.
        bool empty_ok = info->min_width == 0;
        std::free(info);
        if (empty_ok) {
            err = "regular expression matches empty text";
            return false;
        }
    } else if (!decode_escapes(cols[6], out.pattern, err)) {
        return false;
    } else if (out.pattern.empty()) {
        err = "empty pattern";
        return false;
    }
    return true;
}

// The range is inclusive and lo may equal hi; column 5 is not read.
bool parse_int_row(const std::vector<std::string_view> &cols, IntItem &out, std::string &err) {
    if (!need_columns(cols, 6, err)) return false;
    if (!parse_rule_ref(cols, out.rule, out.group, err)) return false;
    if (!parse_int64(cols[3], out.lo) || !parse_int64(cols[4], out.hi) || out.lo > out.hi) {
        err = "invalid range \"" + std::string(cols[3]) + "\"-\"" + std::string(cols[4]) + "\"";
        return false;
    }
    return true;
}

// Columns 3 to 7 hold source, source ports, destination, destination ports and protocol; column 8
// is not read.
bool parse_addr_row(const std::vector<std::string_view> &cols, AddrItem &out, std::string &err) {
    if (!need_columns(cols, 9, err)) return false;
    if (!parse_rule_ref(cols, out.rule, out.group, err)) return false;
    int sfam = 0, dfam = 0;
    if (!parse_prefix(cols[3], out.src_any, sfam, out.src_lo, out.src_hi, err)) return false;
    if (!parse_ports(cols[4], out.sp_lo, out.sp_hi, err)) return false;
    if (!parse_prefix(cols[5], out.dst_any, dfam, out.dst_lo, out.dst_hi, err)) return false;
    if (!parse_ports(cols[6], out.dp_lo, out.dp_hi, err)) return false;
    if (sfam && dfam && sfam != dfam) {
        err = "source and destination of different address families";
        return false;
    }
    // The family comes from whichever side names an address. When both are any it stays 0, and
    // AddrIndex::add then files the item in its wildcard list.
    out.family = sfam ? sfam : dfam;
    int32_t proto = 0;
    if (!parse_int32(cols[7], proto) || proto < 0 || proto > 255) {
        err = "protocol must be 0 to 255";
        return false;
    }
    // Protocol 0 means the protocol is not tested when a query is matched.
    out.proto = static_cast<uint8_t>(proto);
    return true;
}

}  // namespace nork
