// The forged reply: exact bytes, which answers are written and counted,
// the room the caller gives, and replies that parse back to what was asked
// and answered.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dns_test_util.h"

using namespace dns_test;

namespace {

using DnsPtr = std::unique_ptr<dns_t, decltype(&dns_free)>;

DnsPtr parsed(const Bytes &msg)
{
    DnsPtr d(dns_new(), dns_free);
    EXPECT_EQ(dns_parser(d.get(), msg.data(), msg.size()), 0);
    return d;
}

doh_answer answer(uint16_t type, int32_t ttl, const std::string &value)
{
    doh_answer a{};
    a.type = type;
    a.ttl = ttl;
    a.value_len = static_cast<uint32_t>(value.size());
    memcpy(a.value, value.data(), value.size());
    return a;
}

doh_answer addr(uint16_t type, int32_t ttl, const char *text)
{
    uint8_t raw[16];
    int family = type == DNS_TYPE_A ? AF_INET : AF_INET6;
    EXPECT_EQ(inet_pton(family, text, raw), 1);
    return answer(type, ttl, std::string(reinterpret_cast<char *>(raw), type == DNS_TYPE_A ? 4 : 16));
}

// Builds into a heap block of exactly size bytes, so a write past the room
// given is caught.
int build(const dns_t &q, const std::vector<doh_answer> &answers, size_t size, Bytes *out)
{
    auto *buf = static_cast<uint8_t *>(malloc(size ? size : 1));
    int n = dns_cheat_response(&q, answers.data(), static_cast<int>(answers.size()), buf, size);
    if (n > 0)
        out->assign(buf, buf + n);
    free(buf);
    return n;
}

TEST(DnsResponse, ExactBytesOfOneAnswer)
{
    dns_t q{};
    q.id = 0x1234;
    strcpy(q.question.qname, "example.com");
    q.question.qtype = DNS_TYPE_A;
    q.question.qclass = 1;
    Bytes out;
    ASSERT_EQ(build(q, {addr(DNS_TYPE_A, 60, "192.0.2.1")}, 512, &out), 45);
    Builder want;
    want.u16(0x1234).u8(0x81).u8(0x80).u16(1).u16(1).u16(0).u16(0);
    want.name("example.com").u16(1).u16(1);
    want.raw({0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04, 0xC0, 0x00, 0x02, 0x01});
    EXPECT_EQ(out, want.b);
}

// Answers the reply cannot carry are left out of the records and of the
// count, so that the count always matches what follows.
TEST(DnsResponse, OnlyWrittenAnswersAreCounted)
{
    auto q = parsed(load_fixture("query_a_cookie"));
    std::vector<doh_answer> answers = {
        addr(DNS_TYPE_A, 30, "198.51.100.1"),
        answer(DNS_TYPE_MX, 30, "mail.example.com"),
        answer(DNS_TYPE_A, 30, "\x01\x02\x03\x04\x05"),           // not an address
        addr(DNS_TYPE_AAAA, 40, "2001:db8::1"),
        answer(DNS_TYPE_AAAA, 40, std::string(4, '\x01')),          // an A value under AAAA
        answer(DNS_TYPE_CNAME, 50, "alias.example.net"),
        answer(DNS_TYPE_NS, 50, "ns.example.net\nignored"),
        answer(0xFFFF, 50, "unknown type"),
    };
    Bytes out;
    ASSERT_GT(build(*q, answers, 4096, &out), 0);
    auto r = parsed(out);
    EXPECT_EQ(r->id, q->id);
    EXPECT_EQ(r->ancount, 4);
    ASSERT_EQ(r->rr_count, 4);
    EXPECT_STREQ(r->question.qname, "www.example.com");
    EXPECT_EQ(r->rr[0].data.a[0], 198);
    EXPECT_EQ(r->rr[0].ttl, 30u);
    EXPECT_EQ(r->rr[1].type, DNS_TYPE_AAAA);
    EXPECT_EQ(r->rr[1].data.aaaa[0], 0x20);
    EXPECT_STREQ(r->rr[2].data.name, "alias.example.net");
    EXPECT_STREQ(r->rr[3].data.name, "ns.example.net");
    for (int i = 0; i < 4; i++) {
        EXPECT_STREQ(r->rr[i].name, "www.example.com");
        EXPECT_EQ(r->rr[i].rr_class, 1);
    }
}

TEST(DnsResponse, UnencodableNamesFailTheBuild)
{
    auto q = parsed(load_fixture("query_a_cookie"));
    Bytes out;
    EXPECT_EQ(build(*q, {answer(DNS_TYPE_CNAME, 60, "alias.example.net.")}, 512, &out), -1);
    EXPECT_EQ(build(*q, {answer(DNS_TYPE_NS, 60, std::string(64, 'n') + ".net")}, 512, &out), -1);
    // A value length beyond the value area is not read past it.
    doh_answer overlong = answer(DNS_TYPE_CNAME, 60, "a.b");
    overlong.value_len = 100000;
    EXPECT_EQ(build(*q, {overlong}, 512, &out), -1);

    // A question the parser keeps (254 characters) is too long for the wire.
    std::string l63(63, 'a');
    auto long_q = parsed(query(l63 + "." + l63 + "." + l63 + "." + std::string(62, 'b'), 1).b);
    EXPECT_EQ(build(*long_q, {addr(DNS_TYPE_A, 60, "192.0.2.1")}, 512, &out), -1);
}

// Every size short of the reply fails with -2 and writes nothing past the
// size given; the exact size succeeds.
TEST(DnsResponse, RoomIsCheckedBeforeEveryWrite)
{
    auto q = parsed(load_fixture("query_aaaa_padded"));
    std::vector<doh_answer> answers = {addr(DNS_TYPE_AAAA, 60, "2001:db8::2"),
                                       answer(DNS_TYPE_CNAME, 60, "x.example")};
    Bytes full;
    int n = build(*q, answers, 4096, &full);
    ASSERT_GT(n, 0);
    for (int size = 0; size < n; size++) {
        Bytes out;
        EXPECT_EQ(build(*q, answers, static_cast<size_t>(size), &out), -2) << size;
    }
    Bytes exact;
    EXPECT_EQ(build(*q, answers, static_cast<size_t>(n), &exact), n);
    EXPECT_EQ(exact, full);
}

// Replies built from real queries and from the records of real replies
// parse back to the same question and records, odd question labels too.
TEST(DnsResponse, RoundTrips)
{
    for (const char *file : {"query_a_cookie", "query_aaaa_padded", "reply_cname_chain", "reply_misc_types"}) {
        SCOPED_TRACE(file);
        auto src = parsed(load_fixture(file));
        std::vector<doh_answer> answers;
        for (int i = 0; i < src->rr_count; i++) {
            const dns_rr_t &rr = src->rr[i];
            if (rr.type == DNS_TYPE_A)
                answers.push_back(answer(rr.type, 7, std::string(reinterpret_cast<const char *>(rr.data.a), 4)));
            else if (rr.type == DNS_TYPE_AAAA)
                answers.push_back(
                    answer(rr.type, 7, std::string(reinterpret_cast<const char *>(rr.data.aaaa), 16)));
            else if (rr.type == DNS_TYPE_CNAME || rr.type == DNS_TYPE_NS || rr.type == DNS_TYPE_PTR)
                answers.push_back(answer(rr.type == DNS_TYPE_PTR ? uint16_t{DNS_TYPE_CNAME} : rr.type, 7, rr.data.name));
        }
        Bytes out;
        ASSERT_GT(build(*src, answers, 4096, &out), 0);
        auto back = parsed(out);
        EXPECT_EQ(back->id, src->id);
        EXPECT_STREQ(back->question.qname, src->question.qname);
        EXPECT_EQ(back->question.qtype, src->question.qtype);
        ASSERT_EQ(back->rr_count, static_cast<int>(answers.size()));
        for (size_t i = 0; i < answers.size(); i++) {
            EXPECT_EQ(back->rr[i].type, answers[i].type);
            EXPECT_EQ(back->rr[i].rdlength == 4 || back->rr[i].rdlength == 16
                          ? memcmp(back->rr[i].data.area, answers[i].value, back->rr[i].rdlength)
                          : strcmp(back->rr[i].data.name, reinterpret_cast<const char *>(answers[i].value)),
                      0);
        }
    }

    // A question whose label holds a dot and a NUL comes back as asked.
    Builder odd;
    odd.header(7, 1, 0, 0, 0).u8(5).raw({'a', '.', 'b', 0, 'c'}).name("example").u16(1).u16(1);
    auto q = parsed(odd.b);
    EXPECT_STREQ(q->question.qname, "a\\.b\\000c.example");
    Bytes out;
    int n = build(*q, {}, 512, &out);
    ASSERT_GT(n, 0);
    EXPECT_EQ(Bytes(out.begin() + 12, out.end()), Bytes(odd.b.begin() + 12, odd.b.end()));
}

} // namespace
