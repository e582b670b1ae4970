/*
 * Text helpers for the rule-input parsers: splitting into lines, words and tab columns, ASCII-only
 * case folding, whole-string integer parsing and size-capped file reading. The split functions
 * return string_views into the caller's text, so their results are valid only while that text
 * lives.
 */
#include "text_util.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace nork {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    // Input "a\n\nb\n" yields "a", "" and "b": empty inner lines are kept, but a final '\n' starts
    // no extra empty line. Empty text yields an empty vector.
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return out;
}

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0;
    // Leading and trailing blanks produce no empty words, because a word is pushed only when it
    // has at least one character.
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

std::vector<std::string_view> split_columns(std::string_view line, size_t max_cols) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (true) {
        // With max_cols 3, "a\tb\tc\td" gives "a", "b" and "c\td". Empty fields are kept, so
        // "a\t\tb" gives three columns, and an empty line gives one empty column.
        if (out.size() + 1 == max_cols) {
            out.push_back(line.substr(pos));
            break;
        }
        size_t tab = line.find('\t', pos);
        if (tab == std::string_view::npos) {
            out.push_back(line.substr(pos));
            break;
        }
        out.push_back(line.substr(pos, tab - pos));
        pos = tab + 1;
    }
    return out;
}

// Only space, tab and '\r' are stripped; '\n' and other whitespace stay.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::string to_lower(std::string_view s) {
    std::string out(s);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool parse_int64(std::string_view s, int64_t &out, bool hex_ok) {
    if (s.empty()) return false;
    bool neg = false;
    std::string_view digits = s;
    if (digits[0] == '-' || digits[0] == '+') {
        neg = digits[0] == '-';
        digits.remove_prefix(1);
    }
    int base = 10;
    // The length check needs a digit after "0x", so "0x" alone is read in base 10 and then fails
    // on the 'x'. A sign goes before the prefix, as in "-0x10" for -16.
    if (hex_ok && digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    // Rejects a second sign such as "--5" or "0x-5", which from_chars would otherwise see.
    if (digits.empty() || digits[0] == '-' || digits[0] == '+') return false;
    uint64_t mag = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return false;
    if (neg) {
        // The magnitude 2^63 is allowed only for negative input, so "-9223372036854775808" gives
        // INT64_MIN. That value is set directly because negating it as int64_t would overflow.
        if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return false;
        out = mag == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
    } else {
        if (mag > static_cast<uint64_t>(INT64_MAX)) return false;
        out = static_cast<int64_t>(mag);
    }
    return true;
}

bool parse_int32(std::string_view s, int32_t &out, bool hex_ok) {
    int64_t v = 0;
    if (!parse_int64(s, v, hex_ok) || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
}

bool parse_uint64(std::string_view s, uint64_t &out) {
    if (s.empty()) return false;
    // There is no sign handling here, so "-1" and "+1" fail, as do empty text and trailing
    // characters.
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool read_file(const std::string &path, std::string &out, size_t max_size, std::string &err) {
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (!fp) {
        err = path + ": " + std::strerror(errno);
        return false;
    }
    out.clear();
    char buf[65536];
    size_t n;
    bool ok = true;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) {
        // A file of exactly max_size bytes is accepted. On failure, out may already hold the
        // chunks read before the limit was passed.
        if (out.size() + n > max_size) {
            err = path + ": larger than " + std::to_string(max_size) + " bytes";
            ok = false;
            break;
        }
        out.append(buf, n);
    }
    if (ok && std::ferror(fp)) {
        err = path + ": read error";
        ok = false;
    }
    std::fclose(fp);
    return ok;
}

}  // namespace nork
