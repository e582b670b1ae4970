// ClientHello parsing on hellos captured from real clients and on crafted
// ones, and the cipher-suite to OpenSSL name conversion.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstring>
#include <memory>
#include <string>

#include "chello_builder.h"
#include "ssl_chello.h"

namespace {

struct chello_deleter {
    void operator()(ssl_chello *c) const { ssl_chello_free(c); }
};
using chello_ptr = std::unique_ptr<ssl_chello, chello_deleter>;

// An empty vector may have no storage; the parser is given a real pointer.
chello_ptr parse(const bytes &b, chello_parse_result *res) {
    static const unsigned char none = 0;
    return chello_ptr(ssl_chello_parse(b.empty() ? &none : b.data(), b.size(), res));
}

bytes suites_bytes(const ssl_chello *ch) { return bytes(ch->cipher_suites, ch->cipher_suites + ch->cipher_suites_len); }

// Offset just past the compression methods of a well-formed hello record.
size_t end_of_compression(const bytes &b) {
    size_t p = 5 + 4 + 2 + 32;
    p += 1 + b[p];
    p += 2 + ((b[p] << 8) | b[p + 1]);
    p += 1 + b[p];
    return p;
}

struct captured {
    const char *file;
    const char *sni;      // null: none
    const char *alpn;     // wire form, null: none
    uint16_t min_version; // after supported_versions
    uint16_t max_version;
    size_t suites_len;
    uint16_t first_suite;
    size_t sign_algos_len;
    size_t groups_len;
};

const captured kCaptured[] = {
    {"openssl_tls12.bin", "www.example.com", "\x02h2\x08http/1.1", 0x0301, 0x0303, 56, 0xc02c, 40, 10},
    {"openssl_tls13.bin", "tls13.example.org", nullptr, 0x0304, 0x0304, 8, 0x1302, 28, 20},
    {"curl.bin", "curl.example.net", "\x02h2\x08http/1.1", 0x0301, 0x0304, 62, 0x1302, 40, 20},
    {"nghttp.bin", nullptr, "\x02h2\x05h2-16\x05h2-14", 0x0301, 0x0304, 24, 0x1302, 40, 20},
    {"python_ssl.bin", "py.example.com", "\x08http/1.1", 0x0301, 0x0304, 62, 0x1302, 40, 20},
};

void PrintTo(const captured &c, std::ostream *os) { *os << c.file; }

class CapturedHello : public ::testing::TestWithParam<captured> {};

TEST_P(CapturedHello, ParsesEveryField) {
    const captured &c = GetParam();
    bytes b = read_fixture(c.file);
    ASSERT_GT(b.size(), 100u) << c.file;
    chello_parse_result res;
    chello_ptr ch = parse(b, &res);
    ASSERT_EQ(res, CHELLO_OK);
    ASSERT_TRUE(ch);
    if (c.sni) {
        ASSERT_NE(ch->sni, nullptr);
        EXPECT_STREQ(ch->sni, c.sni);
    } else {
        EXPECT_EQ(ch->sni, nullptr);
    }
    if (c.alpn) {
        ASSERT_NE(ch->alpn, nullptr);
        EXPECT_STREQ(ch->alpn, c.alpn);
    } else {
        EXPECT_EQ(ch->alpn, nullptr);
    }
    EXPECT_EQ(ch->min_version.ossl_format, c.min_version);
    EXPECT_EQ(ch->max_version.ossl_format, c.max_version);
    EXPECT_EQ(ch->max_version.major, c.max_version >> 8);
    EXPECT_EQ(ch->max_version.minor, c.max_version & 0xff);
    EXPECT_EQ(ch->cipher_suites_len, c.suites_len);
    EXPECT_EQ((ch->cipher_suites[0] << 8) | ch->cipher_suites[1], c.first_suite);
    EXPECT_EQ(ch->sign_algos_len, c.sign_algos_len);
    EXPECT_EQ(ch->supported_groups_len, c.groups_len);
}

// Every proper prefix is a valid beginning: more bytes are needed, never a
// verdict of invalid and never a read past the bytes given.
TEST_P(CapturedHello, EveryPrefixIsIncomplete) {
    bytes b = read_fixture(GetParam().file);
    for (size_t n = 0; n < b.size(); n++) {
        bytes prefix(b.begin(), b.begin() + static_cast<long>(n));
        chello_parse_result res = CHELLO_OK;
        chello_ptr ch = parse(prefix, &res);
        ASSERT_EQ(res, CHELLO_INCOMPLETE) << "prefix of " << n << " bytes";
        EXPECT_EQ(ch != nullptr, n >= 5) << n;
    }
}

// A record whose declared length cuts the hello short is malformed, except
// when the cut falls right after the compression methods: that is a valid
// hello without extensions.
TEST_P(CapturedHello, RecordCutShortIsInvalid) {
    bytes b = read_fixture(GetParam().file);
    size_t no_ext_end = end_of_compression(b);
    for (size_t n = 6; n < b.size(); n++) {
        bytes cut(b.begin(), b.begin() + static_cast<long>(n));
        cut[3] = static_cast<unsigned char>((n - 5) >> 8);
        cut[4] = static_cast<unsigned char>(n - 5);
        chello_parse_result res;
        chello_ptr ch = parse(cut, &res);
        ASSERT_EQ(res, n == no_ext_end ? CHELLO_OK : CHELLO_INVALID) << "record cut at " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Clients, CapturedHello, ::testing::ValuesIn(kCaptured),
                         [](const auto &info) {
                             std::string name = info.param.file;
                             return name.substr(0, name.find('.'));
                         });

TEST(ChelloParse, GreaseValuesAreLeftOut) {
    hello_spec s;
    s.suites = {0x0a0a, 0x1301, 0xc02f, 0xfafa};
    s.extensions = {
        {0x1a1a, {}},
        ext_sni("grease.example"),
        {10, list16({0x2a2a, 0x001d, 0x0017})},
        {13, list16({0x0403, 0x0804})},
        ext_versions({0x3a3a, 0x7f1c, 0x0304, 0x0303}),
        {0xdada, {0}},
    };
    chello_parse_result res;
    chello_ptr ch = parse(build_hello(s), &res);
    ASSERT_EQ(res, CHELLO_OK);
    EXPECT_EQ(suites_bytes(ch.get()), (bytes{0x13, 0x01, 0xc0, 0x2f}));
    EXPECT_EQ(bytes(ch->supported_groups, ch->supported_groups + ch->supported_groups_len),
              (bytes{0x00, 0x1d, 0x00, 0x17}));
    EXPECT_EQ(bytes(ch->sign_algos, ch->sign_algos + ch->sign_algos_len), (bytes{0x04, 0x03, 0x08, 0x04}));
    // GREASE and the draft value in supported_versions don't count.
    EXPECT_EQ(ch->max_version.ossl_format, 0x0304);
    EXPECT_EQ(ch->min_version.ossl_format, 0x0303);
    EXPECT_STREQ(ch->sni, "grease.example");
}

TEST(ChelloParse, AllGreaseSuitesLeaveNoList) {
    hello_spec s;
    s.suites = {0x0a0a, 0x4a4a};
    chello_parse_result res;
    chello_ptr ch = parse(build_hello(s), &res);
    ASSERT_EQ(res, CHELLO_OK);
    EXPECT_EQ(ch->cipher_suites, nullptr);
    EXPECT_EQ(ch->cipher_suites_len, 0u);
}

TEST(ChelloParse, NoExtensions) {
    hello_spec s;
    s.has_extensions = false;
    s.client_version = 0x0302;
    chello_parse_result res;
    chello_ptr ch = parse(build_hello(s), &res);
    ASSERT_EQ(res, CHELLO_OK);
    EXPECT_EQ(ch->sni, nullptr);
    EXPECT_EQ(ch->alpn, nullptr);
    EXPECT_EQ(ch->min_version.ossl_format, 0x0301);
    EXPECT_EQ(ch->max_version.ossl_format, 0x0302);
    EXPECT_EQ(suites_bytes(ch.get()), (bytes{0xc0, 0x2f, 0x13, 0x01}));
}

TEST(ChelloParse, StrayBytesInsideTheExtensionsAreInvalid) {
    for (size_t stray = 1; stray <= 3; stray++) {
        hello_spec s;
        s.extensions = {ext_sni("a.example")};
        s.stray_in_extensions = bytes(stray, 0);
        chello_parse_result res;
        parse(build_hello(s), &res);
        EXPECT_EQ(res, CHELLO_INVALID) << stray << " stray bytes";
    }
    // Four bytes make one more (empty) extension, and bytes after the
    // extensions but inside the record are not looked at.
    hello_spec s;
    s.extensions = {ext_sni("a.example")};
    s.stray_in_extensions = {0x00, 0x15, 0x00, 0x00};
    s.stray_after = {0xde, 0xad};
    chello_parse_result res;
    chello_ptr ch = parse(build_hello(s), &res);
    EXPECT_EQ(res, CHELLO_OK);
    EXPECT_STREQ(ch->sni, "a.example");
}

struct ext_case {
    const char *name;
    extension ext;
    chello_parse_result expected;
    const char *sni;
};

bytes raw(std::initializer_list<int> v) {
    bytes b;
    for (int x : v) b.push_back(static_cast<unsigned char>(x));
    return b;
}

TEST(ChelloParse, ExtensionBodies) {
    const ext_case cases[] = {
        {"sni empty list", {0, raw({0, 0})}, CHELLO_OK, nullptr},
        {"sni no body", {0, {}}, CHELLO_INVALID, nullptr},
        {"sni short body", {0, raw({0, 2, 1, 0})}, CHELLO_INVALID, nullptr},
        {"sni other entry only", {0, raw({0, 6, 1, 0, 3, 'a', 'b', 'c'})}, CHELLO_OK, nullptr},
        {"sni host after other", {0, raw({0, 10, 1, 0, 3, 'a', 'b', 'c', 0, 0, 1, 'h'})}, CHELLO_OK, "h"},
        {"sni entry past body", {0, raw({0, 9, 0, 0, 9, 'a', 'b', 'c'})}, CHELLO_INVALID, nullptr},
        {"sni cut at zero", {0, raw({0, 8, 0, 0, 5, 'a', 'b', 0, 'c', 'd'})}, CHELLO_OK, "ab"},
        {"sni trailing partial entry", {0, raw({0, 5, 1, 0, 1, 'x', 7})}, CHELLO_INVALID, nullptr},
        {"groups one byte", {10, raw({0})}, CHELLO_INVALID, nullptr},
        {"groups list past body", {10, raw({0, 4, 0, 0x1d})}, CHELLO_INVALID, nullptr},
        {"sigalgs one byte", {13, raw({0})}, CHELLO_INVALID, nullptr},
        {"sigalgs list past body", {13, raw({0, 2, 4})}, CHELLO_INVALID, nullptr},
        {"alpn length mismatch", {16, raw({0, 5, 2, 'h', '2'})}, CHELLO_INVALID, nullptr},
        {"alpn no body", {16, {}}, CHELLO_INVALID, nullptr},
        {"versions no body", {43, {}}, CHELLO_INVALID, nullptr},
        {"versions odd list", {43, raw({3, 3, 4, 3})}, CHELLO_INVALID, nullptr},
        {"versions list past body", {43, raw({4, 3, 4})}, CHELLO_INVALID, nullptr},
        {"versions empty list", {43, raw({0})}, CHELLO_OK, nullptr},
        {"unknown extension", {0xff01, raw({1, 2, 3})}, CHELLO_OK, nullptr},
    };
    for (const auto &c : cases) {
        hello_spec s;
        s.extensions = {c.ext};
        chello_parse_result res;
        chello_ptr ch = parse(build_hello(s), &res);
        EXPECT_EQ(res, c.expected) << c.name;
        ASSERT_TRUE(ch) << c.name;
        if (c.sni) {
            EXPECT_STREQ(ch->sni, c.sni) << c.name;
        } else {
            EXPECT_EQ(ch->sni, nullptr) << c.name;
        }
    }
}

TEST(ChelloParse, VersionsFromRecordWithoutSupportedVersions) {
    hello_spec s;
    s.extensions = {ext_versions({})};
    chello_parse_result res;
    chello_ptr ch = parse(build_hello(s), &res);
    ASSERT_EQ(res, CHELLO_OK);
    EXPECT_EQ(ch->min_version.ossl_format, 0x0301);
    EXPECT_EQ(ch->max_version.ossl_format, 0x0303);
}

TEST(ChelloParse, AlpnKeepsWireForm) {
    hello_spec s;
    s.extensions = {ext_alpn({"h2", "http/1.1"})};
    chello_parse_result res;
    chello_ptr ch = parse(build_hello(s), &res);
    ASSERT_EQ(res, CHELLO_OK);
    EXPECT_STREQ(ch->alpn, "\x02h2\x08http/1.1");
}

// Damage applied to a good hello at a given offset.
struct damage_case {
    const char *name;
    size_t offset;
    unsigned char value;
};

TEST(ChelloParse, DamagedLengthsAreInvalid) {
    hello_spec s;
    s.session_id = bytes(4, 1);
    s.extensions = {ext_sni("x.example")};
    const bytes good = build_hello(s);
    const size_t sid = 43, cs = 44 + 4, comp = cs + 2 + 4;
    const damage_case cases[] = {
        {"not a client hello", 5, 2},
        {"session id past record", sid, 0xff},
        {"odd cipher suites length", cs + 1, 3},
        {"cipher suites past record", cs, 0x7f},
        {"compression past record", comp, 0x7f},
        {"extensions past record", comp + 2, 0x7f},
    };
    for (const auto &c : cases) {
        bytes b = good;
        b[c.offset] = c.value;
        chello_parse_result res;
        parse(b, &res);
        EXPECT_EQ(res, CHELLO_INVALID) << c.name;
    }
}

struct raw_case {
    const char *name;
    bytes input;
    chello_parse_result expected;
    bool has_object;
};

TEST(ChelloParse, RecordLevel) {
    bytes http = {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'};
    const raw_case cases[] = {
        {"empty", {}, CHELLO_INCOMPLETE, false},
        {"plain http", http, CHELLO_INVALID, false},
        {"first byte of http", {'G'}, CHELLO_INVALID, false},
        {"header only", {22, 3, 1, 0, 200}, CHELLO_INCOMPLETE, true},
        {"record major 2", {22, 2, 0, 0, 4, 1, 0, 0, 0}, CHELLO_INVALID, false},
        {"record minor 5", {22, 3, 5, 0, 4, 1, 0, 0, 0}, CHELLO_INVALID, false},
        {"empty record", {22, 3, 1, 0, 0}, CHELLO_INVALID, true},
        {"record too short for versions", {22, 3, 1, 0, 5, 1, 0, 0, 1, 3}, CHELLO_INVALID, true},
        {"ssl2 one byte", {128}, CHELLO_INCOMPLETE, true},
        {"ssl2 short", {128, 0x2e, 1, 3}, CHELLO_INCOMPLETE, true},
        {"ssl2 not client hello", {128, 3, 2, 3, 1}, CHELLO_INVALID, true},
        {"ssl2 length 2", {128, 2, 1, 3}, CHELLO_INVALID, true},
    };
    for (const auto &c : cases) {
        chello_parse_result res = CHELLO_OK;
        chello_ptr ch = parse(c.input, &res);
        EXPECT_EQ(res, c.expected) << c.name;
        EXPECT_EQ(ch != nullptr, c.has_object) << c.name;
    }
    chello_parse_result res = CHELLO_OK;
    EXPECT_EQ(ssl_chello_parse(nullptr, 10, &res), nullptr);
    EXPECT_EQ(res, CHELLO_INVALID);
    ssl_chello_free(nullptr);
}

TEST(ChelloParse, HeaderOnlyKeepsTheRecordVersion) {
    chello_parse_result res;
    chello_ptr ch = parse({22, 3, 1, 0x02, 0x00}, &res);
    ASSERT_EQ(res, CHELLO_INCOMPLETE);
    EXPECT_EQ(ch->min_version.ossl_format, 0x0301);
    EXPECT_EQ(ch->max_version.major, 255);
}

TEST(ChelloParse, Ssl2StyleHelloGivesOnlyVersions) {
    // SSL 2.0 framing, CLIENT-HELLO offering up to TLS 1.0.
    bytes b = {128, 0x1d, 1, 3, 1, 0, 6, 0, 0, 0, 16, 0x00, 0x00, 0x0a, 0x01, 0x00, 0x80};
    b.resize(2 + 0x1d, 0x42);
    chello_parse_result res;
    chello_ptr ch = parse(b, &res);
    ASSERT_EQ(res, CHELLO_OK);
    EXPECT_EQ(ch->min_version.major, 2);
    EXPECT_EQ(ch->max_version.ossl_format, 0x0301);
    EXPECT_EQ(ch->cipher_suites, nullptr);
    EXPECT_EQ(ch->sni, nullptr);
}

TEST(ChelloParse, HelloSpanningTwoRecordsIsInvalid) {
    hello_spec s;
    s.extensions = {ext_sni("split.example"), ext_alpn({"h2"})};
    bytes hs = build_handshake(s);
    bytes first(hs.begin(), hs.begin() + 60), second(hs.begin() + 60, hs.end());
    bytes b = record(0x0301, first);
    append(b, record(0x0301, second));
    chello_parse_result res;
    parse(b, &res);
    EXPECT_EQ(res, CHELLO_INVALID);
}

TEST(ChelloParse, GreasePredicate) {
    for (unsigned hi = 0; hi < 16; hi++) {
        unsigned v = (hi << 12) | 0x0a00 | (hi << 4) | 0x0a;
        EXPECT_TRUE(ssl_is_grease_value(static_cast<uint16_t>(v))) << std::hex << v;
    }
    for (unsigned v : {0x0a0bu, 0x0b0bu, 0x1a2au, 0x1301u, 0x0000u, 0xababu})
        EXPECT_FALSE(ssl_is_grease_value(static_cast<uint16_t>(v))) << std::hex << v;
}

// Which clients may be given an ECDSA P-256 leaf: a hello built with the
// signature algorithms, groups and suites of each case, judged for the
// version the client leg will speak.
TEST(ChelloAcceptsEcdsa, Cases) {
    const std::vector<unsigned> ecdsa_and_rsa = {0xc02b, 0xc02f, 0x1301};
    const std::vector<unsigned> rsa_only = {0xc02f, 0xc030, 0x009c, 0x1301};
    struct tc {
        const char *name;
        std::vector<unsigned> sigalgs; // empty: no signature_algorithms extension
        std::vector<unsigned> groups;  // empty: no supported_groups extension
        std::vector<unsigned> suites;
        int version;
        int expect;
    } cases[] = {
        {"tls13 p256 sha256", {0x0804, 0x0403}, {0x001d}, {0x1301}, 0x0304, 1},
        {"tls13 rsa only", {0x0804, 0x0401, 0x0201}, {0x001d, 0x0017}, {0x1301}, 0x0304, 0},
        {"tls13 p384 only", {0x0503, 0x0804}, {0x0017, 0x0018}, {0x1301}, 0x0304, 0},
        {"no sigalgs", {}, {0x0017}, ecdsa_and_rsa, 0x0303, 0},
        {"tls12 ecdsa suite and p256", {0x0403, 0x0804}, {0x001d, 0x0017}, ecdsa_and_rsa, 0x0303, 1},
        {"tls12 rsa suites only", {0x0403, 0x0804}, {0x0017}, rsa_only, 0x0303, 0},
        {"tls12 groups without p256", {0x0403}, {0x001d, 0x0018}, ecdsa_and_rsa, 0x0303, 0},
        {"tls12 no groups named", {0x0403}, {}, ecdsa_and_rsa, 0x0303, 1},
        {"tls12 grease group then p256", {0x0403}, {0x2a2a, 0x0017}, ecdsa_and_rsa, 0x0303, 1},
        {"version unknown judged as tls12", {0x0403}, {0x0017}, rsa_only, 0, 0},
        {"tls11 with ecdsa suite", {0x0403}, {0x0017}, {0xc009}, 0x0302, 1},
    };
    for (const auto &c : cases) {
        hello_spec s;
        s.suites = c.suites;
        if (!c.sigalgs.empty()) s.extensions.push_back({13, list16(c.sigalgs)});
        if (!c.groups.empty()) s.extensions.push_back({10, list16(c.groups)});
        chello_parse_result res;
        chello_ptr ch = parse(build_hello(s), &res);
        ASSERT_EQ(res, CHELLO_OK) << c.name;
        EXPECT_EQ(ssl_chello_accepts_ecdsa(ch.get(), c.version), c.expect) << c.name;
    }
    EXPECT_EQ(ssl_chello_accepts_ecdsa(nullptr, 0x0304), 0);
}

// Real clients of every kind accept ECDSA: the cheap leaf serves them all.
TEST_P(CapturedHello, AcceptsEcdsa) {
    chello_parse_result res;
    chello_ptr ch = parse(read_fixture(GetParam().file), &res);
    ASSERT_EQ(res, CHELLO_OK);
    EXPECT_EQ(ssl_chello_accepts_ecdsa(ch.get(), GetParam().max_version), 1);
}

std::pair<std::string, std::string> to_names(const std::vector<unsigned> &suites, size_t size12 = 2048,
                                             size_t size13 = 2048) {
    bytes b;
    for (unsigned s : suites) put16(b, s);
    std::string tls12(size12 + 1, '\x7f'), tls13(size13 + 1, '\x7f');
    tls12[0] = tls13[0] = '\0';
    EXPECT_EQ(ssl_cipher_suites_to_name(b.data(), b.size(), tls12.data(), size12, tls13.data(), size13), 0);
    // Nothing may be written past the given size.
    EXPECT_EQ(tls12[size12], '\x7f');
    EXPECT_EQ(tls13[size13], '\x7f');
    return {tls12.c_str(), tls13.c_str()};
}

TEST(CipherSuitesToName, FollowsTheClientOrder) {
    auto [tls12, tls13] = to_names({0x0035, 0xc030, 0x1302, 0x0a0a, 0x1301, 0xffff, 0x000a, 0x009f, 0x0001, 0x1305});
    EXPECT_EQ(tls12, "AES256-SHA:ECDHE-RSA-AES256-GCM-SHA384:DES-CBC3-SHA:DHE-RSA-AES256-GCM-SHA384:NULL-MD5");
    EXPECT_EQ(tls13, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_AES_128_CCM_8_SHA256");
    auto [none12, none13] = to_names({0xffff});
    EXPECT_EQ(none12, "");
    EXPECT_EQ(none13, "");
}

// The first name that does not fit closes the list, even if a later shorter
// name would fit.
TEST(CipherSuitesToName, StopsAtTheFirstNameThatDoesNotFit) {
    std::vector<unsigned> suites = {0x0035, 0xc030, 0x0004};
    EXPECT_EQ(to_names(suites, 12).first, "AES256-SHA");
    EXPECT_EQ(to_names(suites, 11).first, "");
    EXPECT_EQ(to_names(suites, 1).first, "");
    EXPECT_EQ(to_names({0x1301, 0x1302}, 2048, 24).second, "TLS_AES_128_GCM_SHA256");
    char unused = 'x';
    bytes b = {0x00, 0x35};
    EXPECT_EQ(ssl_cipher_suites_to_name(b.data(), b.size(), &unused, 0, &unused, 0), 0);
    EXPECT_EQ(unused, 'x');
    EXPECT_EQ(ssl_cipher_suites_to_name(b.data(), b.size(), nullptr, 0, &unused, 0), -22);
}

// Every code point the table knows, checked against OpenSSL's own table
// wherever OpenSSL still knows the suite.
TEST(CipherSuitesToName, TableAgreesWithOpenSSL) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    SSL *ssl = SSL_new(ctx);
    int known = 0, cross_checked = 0;
    for (unsigned code = 0; code <= 0xffff; code++) {
        if (code >= 0x1301 && code <= 0x1305) continue;
        bytes b;
        put16(b, code);
        char tls12[128] = "", tls13[128] = "";
        ASSERT_EQ(ssl_cipher_suites_to_name(b.data(), 2, tls12, sizeof tls12, tls13, sizeof tls13), 0);
        EXPECT_STREQ(tls13, "");
        if (!tls12[0]) continue;
        known++;
        if (const SSL_CIPHER *c = SSL_CIPHER_find(ssl, b.data())) {
            cross_checked++;
            std::string expected = SSL_CIPHER_get_name(c);
            // Two suites keep their older OpenSSL names.
            if (code == 0x0013 || code == 0x0016) expected = "EDH-" + expected.substr(4);
            EXPECT_EQ(tls12, expected) << std::hex << code;
        }
    }
    EXPECT_EQ(known, 118);
    EXPECT_GE(cross_checked, 50);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

TEST(CipherSuitesToName, CapturedOfferIsAcceptedByOpenSSL) {
    chello_parse_result res;
    chello_ptr ch = parse(read_fixture("curl.bin"), &res);
    ASSERT_EQ(res, CHELLO_OK);
    char tls12[2048] = "", tls13[256] = "";
    ssl_cipher_suites_to_name(ch->cipher_suites, ch->cipher_suites_len, tls12, sizeof tls12, tls13, sizeof tls13);
    EXPECT_EQ(std::string(tls13), "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256");
    EXPECT_EQ(std::string(tls12).rfind("ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:", 0), 0u);
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    EXPECT_EQ(SSL_CTX_set_cipher_list(ctx, tls12), 1);
    EXPECT_EQ(SSL_CTX_set_ciphersuites(ctx, tls13), 1);
    SSL_CTX_free(ctx);
}

} // namespace
