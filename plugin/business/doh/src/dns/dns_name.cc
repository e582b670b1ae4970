// Domain names between wire labels (with compression pointers) and dotted
// text. Names come from outside: every byte read is checked against the
// message end, and pointers may only go backwards, a bounded number of times.
#include <string.h>

#include "dns_internal.h"

namespace {

// Pointers followed for one name before it counts as a loop.
constexpr int kMaxPointers = 17;
constexpr size_t kMaxLabel = 63;
// Longest wire name with its zero label.
constexpr size_t kMaxWireName = 255;

// Appends one label byte to the text, escaped where the plain byte would
// read as a separator, end the text (NUL, or a newline for the encoder) or
// break a log line. false when the text would pass limit.
bool __append_text_byte(char *out, size_t *n, size_t limit, uint8_t b)
{
    char esc[5];
    size_t k = 0;
    if (b == '.' || b == '\\') {
        esc[k++] = '\\';
        esc[k++] = static_cast<char>(b);
    } else if (b < 0x20 || b == 0x7F) {
        snprintf(esc, sizeof(esc), "\\%03u", b);
        k = 4;
    } else {
        esc[k++] = static_cast<char>(b);
    }
    if (*n + k > limit)
        return false;
    memcpy(out + *n, esc, k);
    *n += k;
    return true;
}

// Reads one byte of dotted text at text[*i], undoing "\." "\\" and "\DDD".
bool __read_text_byte(const char *text, size_t len, size_t *i, uint8_t *b)
{
    if (text[*i] != '\\') {
        *b = static_cast<uint8_t>(text[(*i)++]);
        return true;
    }
    if (*i + 1 >= len)
        return false;
    auto digit = [&](size_t k) { return *i + k < len && text[*i + k] >= '0' && text[*i + k] <= '9'; };
    if (digit(1) && digit(2) && digit(3)) {
        int v = (text[*i + 1] - '0') * 100 + (text[*i + 2] - '0') * 10 + (text[*i + 3] - '0');
        if (v > 255)
            return false;
        *b = static_cast<uint8_t>(v);
        *i += 4;
        return true;
    }
    *b = static_cast<uint8_t>(text[*i + 1]);
    *i += 2;
    return true;
}

} // namespace

int dns_name_decompress(const uint8_t *msg, const uint8_t **pos, char *out, const uint8_t *end)
{
    if (msg == nullptr || pos == nullptr || *pos == nullptr || out == nullptr || end == nullptr)
        return -1;
    const uint8_t *start = *pos;
    const uint8_t *p = start;
    const uint8_t *resume = nullptr; // behind the first pointer
    int pointers = 0;
    size_t n = 0;
    for (;;) {
        if (p < msg || p >= end)
            return -1;
        uint8_t b = *p;
        if (b == 0) {
            p++;
            break;
        }
        if ((b & 0xC0) == 0xC0) {
            if (end - p < 2)
                return -1;
            size_t off = static_cast<size_t>(b & 0x3F) << 8 | p[1];
            // Only backwards: a name is always written before the pointers
            // to it, and a pointer to itself or beyond can only loop.
            if (off >= static_cast<size_t>(p - msg) || ++pointers > kMaxPointers)
                return -1;
            if (resume == nullptr)
                resume = p + 2;
            p = msg + off;
            continue;
        }
        // 0x40 and 0x80 are the obsolete extended label types, not lengths.
        if (b > kMaxLabel || static_cast<size_t>(end - p) < 1u + b)
            return -1;
        for (size_t k = 1; k <= b; k++)
            if (!__append_text_byte(out, &n, DNS_NAME_TEXT_SIZE - 1, p[k]))
                return -1;
        // The dot after every label; the last one becomes the zero.
        if (n + 1 > DNS_NAME_TEXT_SIZE)
            return -1;
        out[n++] = '.';
        p += 1 + b;
    }
    out[n > 0 ? n - 1 : 0] = '\0';
    *pos = resume != nullptr ? resume : p;
    return static_cast<int>(*pos - start);
}

int dns_compress_rr_str(const char *text, size_t len, uint8_t *out, size_t out_size)
{
    if (text == nullptr || out == nullptr)
        return -1;
    if (const void *nl = memchr(text, '\n', len))
        len = static_cast<size_t>(static_cast<const char *>(nl) - text);
    uint8_t wire[kMaxWireName];
    size_t n = 0, i = 0;
    for (;;) {
        size_t len_at = n++;
        size_t label = 0;
        while (i < len && text[i] != '.') {
            uint8_t b;
            // Room is kept for the zero label at the end.
            if (!__read_text_byte(text, len, &i, &b) || n + 1 >= kMaxWireName)
                return -1;
            wire[n++] = b;
            label++;
        }
        // An empty label (leading, trailing or double dot) would end the
        // name early on the wire.
        if (label == 0 || label > kMaxLabel)
            return -1;
        wire[len_at] = static_cast<uint8_t>(label);
        if (i == len)
            break;
        i++; // the dot
    }
    wire[n++] = 0;
    if (n > out_size)
        return -1;
    memcpy(out, wire, n);
    return static_cast<int>(n);
}

int dns_name_compress(const char *text, size_t len, uint8_t *out, size_t out_size)
{
    if (text != nullptr && len == 0 && out != nullptr && out_size > 0) {
        out[0] = 0;
        return 1;
    }
    int n = dns_compress_rr_str(text, len, out, out_size);
    if (n < 0)
        DNS_DIAG("dns_compress_rr_str()");
    return n;
}
