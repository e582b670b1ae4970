/*
 * Minimal JSON writing. json_append_string quotes a byte string, keeping valid UTF-8 as it is and
 * escaping every other byte. json_object appends key/value pairs to text_, with first_ deciding
 * where commas go. json_sink writes each finished record as one line and flushes it.
 */
#include "json_out.h"

#include <ctime>

namespace dovsim {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0.
size_t utf8_sequence(std::string_view s, size_t i)
{
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    // Lead bytes 0xC0, 0xC1 and 0xF5 and above are refused here: they could only start overlong or
    // out-of-range forms.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string is invalid.
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (cc & 0x3F);
    }
    // Reject overlong forms, surrogates and values past U+10FFFF.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

} // namespace

void json_append_string(std::string &out, std::string_view s)
{
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
            ++i;
        } else if (c == '\n') {
            out += "\\n", ++i;
        } else if (c == '\r') {
            out += "\\r", ++i;
        } else if (c == '\t') {
            out += "\\t", ++i;
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
            ++i;
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
        } else if (size_t n = utf8_sequence(s, i)) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
            ++i;
        }
    }
    out.push_back('"');
}

std::string hex_encode(const unsigned char *data, size_t size)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(hex[data[i] >> 4]);
        out.push_back(hex[data[i] & 15]);
    }
    return out;
}

// Every key except the first is preceded by a comma.
void json_object::key(std::string_view k)
{
    if (!first_)
        text_.push_back(',');
    first_ = false;
    json_append_string(text_, k);
    text_.push_back(':');
}

json_object &json_object::str(std::string_view k, std::string_view value)
{
    key(k);
    json_append_string(text_, value);
    return *this;
}

json_object &json_object::num(std::string_view k, int64_t value)
{
    key(k);
    text_ += std::to_string(value);
    return *this;
}

json_object &json_object::unum(std::string_view k, uint64_t value)
{
    key(k);
    text_ += std::to_string(value);
    return *this;
}

json_object &json_object::real(std::string_view k, double value)
{
    char buf[64];
    // Always six decimals: 1.5 gives 1.500000.
    snprintf(buf, sizeof buf, "%.6f", value);
    key(k);
    text_ += buf;
    return *this;
}

json_object &json_object::boolean(std::string_view k, bool value)
{
    key(k);
    text_ += value ? "true" : "false";
    return *this;
}

json_object &json_object::null(std::string_view k)
{
    key(k);
    text_ += "null";
    return *this;
}

// The text is inserted unchecked, so the caller must pass valid JSON.
json_object &json_object::raw(std::string_view k, std::string_view json)
{
    key(k);
    text_.append(json);
    return *this;
}

void json_sink::write(const std::string &line)
{
    // One record per line, flushed at once so a reader sees each record as it is written.
    fwrite(line.data(), 1, line.size(), out_);
    fputc('\n', out_);
    fflush(out_);
}

double now_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Wall-clock seconds with a fractional part, from the real-time clock.
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

} // namespace dovsim
