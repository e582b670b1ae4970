// Names: decoding hostile wire names (pointer loops, forward and outside
// pointers, long labels and names) and the text form of odd labels;
// encoding dotted text, its limits and the round trip back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dns_test_util.h"

using namespace dns_test;

namespace {

struct DecodeCase {
    const char *what;
    Bytes msg;
    size_t at;          // where the name starts
    const char *text;   // null: must fail
    int consumed;
};

// "ab" at offset 0 (4 bytes: 02 a b 00) for names that point back to it.
const Bytes kAb = {2, 'a', 'b', 0};

Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(DnsNameDecode, Cases)
{
    const DecodeCase cases[] = {
        {"plain", {3, 'w', 'w', 'w', 2, 'c', 'n', 0}, 0, "www.cn", 8},
        {"root", {0}, 0, "", 1},
        {"label then pointer back", cat(kAb, {1, 'x', 0xC0, 0x00}), 4, "x.ab", 4},
        {"pointer only", cat(kAb, {0xC0, 0x00}), 4, "ab", 2},
        {"escaped dot, backslash and NUL", {4, 'a', '.', '\\', 0, 0}, 0, "a\\.\\\\\\000", 6},
        {"escaped newline and DEL", {3, '\n', 'a', 0x7F, 0}, 0, "\\010a\\127", 5},
        {"pointer to itself", {0xC0, 0x00}, 0, nullptr, 0},
        {"forward pointer", {0xC0, 0x02, 0}, 0, nullptr, 0},
        {"pointer past the end", cat(kAb, {0xC0, 0x3F}), 4, nullptr, 0},
        {"pointer cut after its first byte", cat(kAb, {0xC0}), 4, nullptr, 0},
        {"label length 64", cat({64}, Bytes(65, 'a')), 0, nullptr, 0},
        {"extended label type 0x80", {0x81, 'a', 0}, 0, nullptr, 0},
        {"label past the end", {5, 'a', 'b'}, 0, nullptr, 0},
        {"no zero label", {1, 'a'}, 0, nullptr, 0},
        {"empty input", {}, 0, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each message alone in a block of its size: overreads are caught.
        const Bytes copy = c.msg;
        const uint8_t *msg = copy.data();
        const uint8_t *pos = msg + c.at;
        char out[DNS_NAME_TEXT_SIZE];
        int rc = dns_name_decompress(msg, &pos, out, msg + copy.size());
        if (c.text == nullptr) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(pos, msg + c.at) << "a failed decode leaves the position alone";
        } else {
            EXPECT_EQ(rc, c.consumed);
            EXPECT_STREQ(out, c.text);
            EXPECT_EQ(pos, msg + c.at + c.consumed);
        }
    }
}

// A chain of pointers, each to the one before, ending at "ab": 17 are
// followed, the 18th is a loop by count.
TEST(DnsNameDecode, PointerChainIsBounded)
{
    for (int chain : {17, 18}) {
        Bytes m = kAb;
        for (int i = 0; i < chain; i++) {
            size_t prev = i == 0 ? 0 : m.size() - 2;
            m.push_back(0xC0);
            m.push_back(static_cast<uint8_t>(prev));
        }
        const uint8_t *pos = m.data() + m.size() - 2;
        char out[DNS_NAME_TEXT_SIZE];
        int rc = dns_name_decompress(m.data(), &pos, out, m.data() + m.size());
        if (chain == 17) {
            EXPECT_EQ(rc, 2);
            EXPECT_STREQ(out, "ab");
        } else {
            EXPECT_EQ(rc, -1);
        }
    }
}

// Labels that come back through a pointer to a spot before the pointer keep
// adding text: the text bound stops them.
TEST(DnsNameDecode, RepeatingLabelsStopAtTheTextBound)
{
    Bytes m = {63};
    m.insert(m.end(), 63, 'a');
    m.push_back(0xC0);
    m.push_back(0x00);
    const uint8_t *pos = m.data();
    char out[DNS_NAME_TEXT_SIZE];
    EXPECT_EQ(dns_name_decompress(m.data(), &pos, out, m.data() + m.size()), -1);
}

std::string encode(const std::string &text, size_t room = 512)
{
    uint8_t out[512];
    int n = dns_compress_rr_str(text.data(), text.size(), out, room);
    return n < 0 ? "FAIL" : std::string(reinterpret_cast<char *>(out), static_cast<size_t>(n));
}

std::string labels(std::initializer_list<std::string> parts)
{
    std::string s;
    for (const auto &p : parts)
        s += static_cast<char>(p.size()) + p;
    return s + '\0';
}

TEST(DnsNameEncode, Cases)
{
    std::string l63(63, 'x'), l64(64, 'x');
    // Dotted text of 253 bytes is a wire name of 255: the longest there is.
    std::string longest = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'y');
    ASSERT_EQ(longest.size(), 253u);
    struct {
        const char *what;
        std::string text;
        std::string wire; // "FAIL" when it must fail
    } cases[] = {
        {"plain", "www.example.com", labels({"www", "example", "com"})},
        {"ends at the first newline", "a.b\nc.d", labels({"a", "b"})},
        {"escaped dot stays in its label", "a\\.b.c", labels({"a.b", "c"})},
        {"decimal escape", "a\\000b", labels({std::string("a\0b", 3)})},
        {"label of 63", l63 + ".c", labels({l63, "c"})},
        {"longest name", longest, labels({l63, l63, l63, std::string(61, 'y')})},
        {"label of 64", l64 + ".c", "FAIL"},
        {"254 bytes", longest + "y", "FAIL"},
        {"leading dot", ".a.b", "FAIL"},
        {"trailing dot", "a.b.", "FAIL"},
        {"empty label", "a..b", "FAIL"},
        {"empty", "", "FAIL"},
        {"dangling backslash", "a\\", "FAIL"},
        {"decimal escape over 255", "a\\256", "FAIL"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(encode(c.text), c.wire);
    }
    // The room given is respected, exactly.
    EXPECT_EQ(encode("ab.c", 6), labels({"ab", "c"}));
    EXPECT_EQ(encode("ab.c", 5), "FAIL");
}

TEST(DnsNameEncode, EmptyTextIsTheRootOnlyForNameCompress)
{
    uint8_t out[4] = {0xFF};
    EXPECT_EQ(dns_name_compress("", 0, out, sizeof(out)), 1);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(dns_compress_rr_str("", 0, out, sizeof(out)), -1);
}

// Text the decoder writes encodes back to the same wire bytes, odd labels
// included.
TEST(DnsNameEncode, RoundTripThroughText)
{
    const std::string wires[] = {
        labels({"www", "example", "com"}),
        labels({"a.b", "c\\d", std::string("\0x", 2), "new\nline\x7f\x1b"}),
        labels({std::string(63, 'q'), "z"}),
    };
    for (const auto &w : wires) {
        const auto *msg = reinterpret_cast<const uint8_t *>(w.data());
        const uint8_t *pos = msg;
        char text[DNS_NAME_TEXT_SIZE];
        ASSERT_GT(dns_name_decompress(msg, &pos, text, msg + w.size()), 0);
        EXPECT_EQ(encode(text), w) << text;
    }
}

} // namespace
