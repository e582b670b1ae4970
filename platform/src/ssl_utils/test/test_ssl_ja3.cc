// JA3 texts derived by hand (crafted hellos) or known (captured hellos), with
// the MD5 computed independently by Python's hashlib.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "chello_builder.h"
#include "ssl_ja3.h"

namespace {

struct ja3_deleter {
    void operator()(ssl_ja3 *p) const { ssl_ja3_free(p); }
};
using ja3_ptr = std::unique_ptr<ssl_ja3, ja3_deleter>;

ja3_ptr fingerprint(const bytes &b) { return ja3_ptr(ssl_ja3_generate_fingerprint(b.data(), b.size())); }

// The texts contain only digits, commas and dashes, so they travel safely on
// the command line.
std::string python_md5(const std::string &text) {
    std::string cmd = "/usr/bin/python3 -c 'import hashlib,sys; print(hashlib.md5(sys.argv[1].encode()).hexdigest())' '" +
                      text + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return {};
    char buf[64] = "";
    if (!fgets(buf, sizeof buf, p)) buf[0] = '\0';
    pclose(p);
    std::string out(buf);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

struct ja3_case {
    const char *name;
    bytes hello;
    std::string text;
};

hello_spec grease_hello() {
    hello_spec s;
    s.suites = {0x0a0a, 0x1301, 0xc02f, 0x009c};
    s.extensions = {
        {0x1a1a, {}},
        ext_sni("ja3.example"),
        {10, list16({0x2a2a, 29, 23})},
        ext_point_formats({0, 1}),
        {13, list16({0x0403})},
        ext_versions({0x3a3a, 0x0304}),
        {21, bytes(7, 0)},
    };
    return s;
}

hello_spec bare_hello() {
    hello_spec s;
    s.client_version = 0x0301;
    s.suites = {0x002f, 0x0035};
    s.has_extensions = false;
    return s;
}

TEST(Ja3, TextAndHash) {
    const ja3_case cases[] = {
        // GREASE suites, extension types and groups are left out; the point
        // formats are listed as they are.
        {"crafted with GREASE", build_hello(grease_hello()), "771,4865-49199-156,0-10-11-13-43-21,29-23,0-1"},
        {"crafted without extensions", build_hello(bare_hello()), "769,47-53,,,"},
        {"openssl s_client TLS 1.2", read_fixture("openssl_tls12.bin"),
         "771,49196-49200-159-52393-52392-52394-49195-49199-158-49188-49192-107-49187-49191-103-49162-49172-57-"
         "49161-49171-51-157-156-61-60-53-47-255,0-11-10-35-16-22-23-13,29-23-30-25-24,0-1-2"},
        {"curl", read_fixture("curl.bin"),
         "771,4866-4867-4865-49196-49200-159-52393-52392-52394-49195-49199-158-49188-49192-107-49187-49191-103-"
         "49162-49172-57-49161-49171-51-157-156-61-60-53-47-255,0-11-10-16-22-23-49-13-43-45-51-21,"
         "29-23-30-25-24-256-257-258-259-260,0-1-2"},
        {"nghttp", read_fixture("nghttp.bin"),
         "771,4866-4867-4865-49195-49199-49196-49200-52393-52392-158-159-255,11-10-35-13172-16-22-23-13-43-45-51-21,"
         "29-23-30-25-24-256-257-258-259-260,0-1-2"},
    };
    for (const auto &c : cases) {
        ja3_ptr fp = fingerprint(c.hello);
        ASSERT_TRUE(fp) << c.name;
        EXPECT_EQ(fp->ja3, c.text) << c.name;
        EXPECT_EQ(fp->ja3_hash, python_md5(c.text)) << c.name;
    }
}

TEST(Ja3, BytesAfterTheRecordDoNotCount) {
    bytes b = read_fixture("openssl_tls13.bin");
    ja3_ptr whole = fingerprint(b);
    ASSERT_TRUE(whole);
    b.insert(b.end(), {23, 3, 3, 0, 1, 0});
    ja3_ptr more = fingerprint(b);
    ASSERT_TRUE(more);
    EXPECT_STREQ(whole->ja3_hash, more->ja3_hash);
    EXPECT_STREQ(whole->ja3, "771,4866-4867-4865-255,0-11-10-35-22-23-13-43-45-51,29-23-30-25-24-256-257-258-259-260,0-1-2");
}

TEST(Ja3, MalformedGivesNull) {
    bytes good = build_hello(grease_hello());
    bytes bad_ext = good;
    bad_ext[bad_ext.size() - 8] = 0x40; // the last extension's length runs past the record
    bytes ssl2 = {128, 0x1d, 1, 3, 1, 0, 6, 0, 0, 0, 16};
    ssl2.resize(31, 0);
    bytes alert = good;
    alert[0] = 21;
    const std::pair<const char *, bytes> cases[] = {
        {"five bytes", {22, 3, 1, 0, 1}},
        {"incomplete record", bytes(good.begin(), good.end() - 1)},
        {"extension past record", bad_ext},
        {"ssl2 style", ssl2},
        {"not a handshake record", alert},
    };
    for (const auto &[name, b] : cases) EXPECT_FALSE(fingerprint(b)) << name;
    EXPECT_EQ(ssl_ja3_generate_fingerprint(nullptr, 100), nullptr);
    ssl_ja3_free(nullptr);
}

// Every prefix of a real hello must be handled without reading past it.
TEST(Ja3, EveryPrefixOfACapturedHello) {
    bytes b = read_fixture("curl.bin");
    for (size_t n = 0; n < b.size(); n++) EXPECT_FALSE(fingerprint(bytes(b.begin(), b.begin() + long(n)))) << n;
}

} // namespace
