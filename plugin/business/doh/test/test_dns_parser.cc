// Parsing whole messages: real queries and replies of every record layout,
// every truncation of them, and hostile records that must be left out or
// stop the parse without reading outside the message or the record.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "dns_test_util.h"

using namespace dns_test;

namespace {

using DnsPtr = std::unique_ptr<dns_t, decltype(&dns_free)>;

DnsPtr fresh()
{
    return DnsPtr(dns_new(), dns_free);
}

std::string ip(const uint8_t *addr, int family)
{
    char text[INET6_ADDRSTRLEN];
    return inet_ntop(family, addr, text, sizeof(text));
}

struct FixtureCase {
    const char *file;
    uint16_t id;
    const char *qname;
    uint16_t qtype;
    int rr_count;
    std::function<void(const dns_t &)> check;
};

const FixtureCase kFixtures[] = {
    {"query_a_cookie", 0x3A5B, "www.example.com", 1, 1,
     [](const dns_t &d) {
         EXPECT_EQ(d.flags.rd, 1);
         EXPECT_EQ(d.flags.qr, 0);
         EXPECT_EQ(d.rr[0].type, DNS_TYPE_OPT);
         EXPECT_EQ(d.rr[0].rr_class, 1232); // the UDP payload size
         EXPECT_EQ(d.rr[0].rdlength, 12);
         EXPECT_EQ(d.rr[0].data.raw[1], 10); // cookie option code
     }},
    {"query_aaaa_padded", 0, "cdn.mozilla.net", 28, 1,
     [](const dns_t &d) {
         EXPECT_EQ(d.rr[0].type, DNS_TYPE_OPT);
         EXPECT_EQ(d.rr[0].ttl, 0x8000u); // DO bit
     }},
    {"reply_cname_chain", 0x3A5B, "www.example.com", 1, 6,
     [](const dns_t &d) {
         EXPECT_EQ(d.flags.qr, 1);
         EXPECT_EQ(d.flags.ra, 1);
         EXPECT_STREQ(d.rr[0].name, "www.example.com");
         EXPECT_STREQ(d.rr[0].data.name, "edge.example.net");
         EXPECT_STREQ(d.rr[1].name, "edge.example.net");
         EXPECT_EQ(ip(d.rr[1].data.a, AF_INET), "93.184.216.34");
         EXPECT_EQ(d.rr[1].ttl, 60u);
         EXPECT_EQ(ip(d.rr[2].data.a, AF_INET), "93.184.216.35");
         EXPECT_STREQ(d.rr[3].data.name, "ns1.example.net");
         EXPECT_STREQ(d.rr[5].name, "ns1.example.net");
         EXPECT_EQ(ip(d.rr[5].data.aaaa, AF_INET6), "2001:db8::53");
     }},
    {"reply_mx", 0x0102, "example.org", 15, 2,
     [](const dns_t &d) {
         EXPECT_EQ(d.rr[0].data.mx.preference, 10);
         EXPECT_STREQ(d.rr[0].data.mx.exchange, "mail.example.org");
         EXPECT_EQ(d.rr[1].data.mx.preference, 20);
         EXPECT_STREQ(d.rr[1].data.mx.exchange, "mx2.example.org");
     }},
    {"reply_nxdomain_soa", 0x0103, "nope.example.org", 1, 1,
     [](const dns_t &d) {
         EXPECT_EQ(d.flags.rcode, 3);
         const dns_soa &s = d.rr[0].data.soa;
         EXPECT_STREQ(s.mname, "ns.icann.org");
         EXPECT_STREQ(s.rname, "noc.dns.icann.org");
         EXPECT_EQ(s.serial, 2026121701u);
         EXPECT_EQ(s.refresh, 7200u);
         EXPECT_EQ(s.retry, 3600u);
         EXPECT_EQ(s.expire, 1209600u);
         EXPECT_EQ(s.minimum, 3600u);
     }},
    {"reply_misc_types", 0x0104, "_sip._tcp.example.com", 33, 6,
     [](const dns_t &d) {
         EXPECT_EQ(d.flags.aa, 1);
         EXPECT_EQ(d.rr[0].data.text.size, 11);
         EXPECT_STREQ(reinterpret_cast<const char *>(d.rr[0].data.text.data), "v=spf1 -all");
         EXPECT_EQ(d.rr[1].data.srv.port, 5060);
         EXPECT_EQ(d.rr[1].data.srv.priority, 10);
         EXPECT_EQ(d.rr[1].data.srv.weight, 60);
         EXPECT_STREQ(d.rr[1].data.srv.target, "sip.example.com");
         EXPECT_STREQ(d.rr[2].name, "1.2.0.192.in-addr.arpa");
         EXPECT_STREQ(d.rr[2].data.name, "host.example.com");
         EXPECT_STREQ(d.rr[3].data.hinfo.cpu, "x86_");
         EXPECT_STREQ(d.rr[3].data.hinfo.os, "Linu");
         EXPECT_EQ(d.rr[4].data.wks.addr, 0xC0000201u);
         EXPECT_EQ(d.rr[4].data.wks.protocol, 6);
         EXPECT_EQ(d.rr[4].data.wks.size, 2u);
         EXPECT_EQ(d.rr[5].type, 65280);
         EXPECT_STREQ(reinterpret_cast<const char *>(d.rr[5].data.raw), "v=spf1");
     }},
    {"reply_dnssec", 0x0105, "example.com", 48, 7,
     [](const dns_t &d) {
         EXPECT_EQ(d.rr[0].data.key.tag_or_flags, 370);
         EXPECT_EQ(d.rr[0].data.key.field1, 13);
         EXPECT_EQ(d.rr[0].data.key.field2, 2);
         EXPECT_EQ(d.rr[0].data.key.len, 32u);
         EXPECT_EQ(d.rr[1].data.key.tag_or_flags, 257);
         EXPECT_EQ(d.rr[1].data.key.len, 64u);
         const dns_rrsig &s = d.rr[2].data.rrsig;
         EXPECT_EQ(s.type_covered, 48);
         EXPECT_EQ(s.original_ttl, 3600u);
         EXPECT_EQ(s.sig_expiration, 1767225600u);
         EXPECT_EQ(s.key_tag, 370);
         EXPECT_STREQ(s.signer_name, "example.com");
         EXPECT_EQ(s.signature_len, 64u);
         EXPECT_STREQ(d.rr[3].data.nsec.next_domain, "a.example.com");
         EXPECT_EQ(d.rr[3].data.nsec.type_bit_maps.len, 8);
         const dns_nsec3 &n3 = d.rr[4].data.nsec3;
         EXPECT_EQ(n3.iterations, 10);
         EXPECT_EQ(n3.salt_len, 4);
         EXPECT_EQ(n3.hash_len, 20);
         EXPECT_EQ(n3.type_bit_maps.len, 8);
         EXPECT_EQ(d.rr[5].data.nsec3param.salt_len, 4);
         EXPECT_EQ(d.rr[6].type, DNS_TYPE_OPT);
     }},
};

TEST(DnsParser, RealMessages)
{
    for (const auto &f : kFixtures) {
        SCOPED_TRACE(f.file);
        Bytes msg = load_fixture(f.file);
        auto d = fresh();
        ASSERT_EQ(dns_parser(d.get(), msg.data(), msg.size()), 0);
        EXPECT_EQ(d->id, f.id);
        EXPECT_STREQ(d->question.qname, f.qname);
        EXPECT_EQ(d->question.qtype, f.qtype);
        EXPECT_EQ(d->question.qclass, 1);
        ASSERT_EQ(d->rr_count, f.rr_count);
        f.check(*d);
    }
}

// Every prefix of every message: nothing is read past the cut (the copy
// is exactly as long as the prefix), a cut in the header or question
// fails, and a cut in the records keeps only whole records before it.
TEST(DnsParser, TruncatedAtEveryByte)
{
    for (const auto &f : kFixtures) {
        SCOPED_TRACE(f.file);
        Bytes full = load_fixture(f.file);
        auto whole = fresh();
        ASSERT_EQ(dns_parser(whole.get(), full.data(), full.size()), 0);
        size_t question_end = 12 + strlen(f.qname) + 2 + 4;
        for (size_t len = 0; len < full.size(); len++) {
            SCOPED_TRACE(len);
            auto d = fresh();
            std::string printed;
            int rc = parse_exact(d.get(), Bytes(full.begin(), full.begin() + static_cast<long>(len)), &printed);
            if (len < question_end) {
                EXPECT_EQ(rc, -1);
                continue;
            }
            if (rc == 0) {
                EXPECT_LT(d->rr_count, whole->rr_count);
                for (int i = 0; i < d->rr_count; i++)
                    EXPECT_STREQ(d->rr[i].name, whole->rr[i].name);
            }
        }
    }
}

TEST(DnsParser, HeaderAndQuestionFailures)
{
    std::string printed;
    auto d = fresh();

    Builder two = query("a.example", 1);
    two.b[5] = 2; // qdcount 2
    EXPECT_EQ(parse_exact(d.get(), two.b, &printed), -1);
    EXPECT_EQ(printed, "") << "a question count other than 1 is refused silently";

    Builder loop;
    loop.header(1, 1, 0, 0, 0).pointer(12).u16(1).u16(1);
    EXPECT_EQ(parse_exact(d.get(), loop.b, &printed), -1);
    EXPECT_NE(printed.find("get_dns_query_question(), plugin/business/doh/src/dns/"), std::string::npos) << printed;

    // A label ending in a dot gives a text ending in one.
    Builder dotted;
    dotted.header(1, 1, 0, 0, 0).u8(2).u8('a').u8('.').u8(0).u16(1).u16(1);
    EXPECT_EQ(parse_exact(d.get(), dotted.b, &printed), -1);

    Builder no_class = query("a.example", 1);
    no_class.b.resize(no_class.b.size() - 1);
    EXPECT_EQ(parse_exact(d.get(), no_class.b, &printed), -1);
}

// Four labels of 63 with dots are 255 characters, one too many; a last
// label of 62 gives 254, the longest text kept.
TEST(DnsParser, QuestionNameLength)
{
    std::string l63(63, 'a');
    for (size_t last : {62u, 63u}) {
        std::string name = l63 + "." + l63 + "." + l63 + "." + std::string(last, 'b');
        auto d = fresh();
        int rc = parse_exact(d.get(), query(name, 1).b);
        if (name.size() == 254) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(d->question.qname, name);
        } else {
            EXPECT_EQ(rc, -1);
        }
    }
}

TEST(DnsParser, KeepsAtMost256Records)
{
    Builder m = query("many.example", 1);
    m.b[7] = 44; // ancount 300
    m.b[6] = 1;
    for (int i = 0; i < 300; i++)
        m.u16(0xC00C).u16(1).u16(1).u32(60).u16(4).u32(static_cast<uint32_t>(i));
    auto d = fresh();
    ASSERT_EQ(parse_exact(d.get(), m.b), 0);
    ASSERT_EQ(d->rr_count, 256);
    EXPECT_EQ(d->rr[255].data.a[3], 255);
    EXPECT_STREQ(d->rr[255].name, "many.example");
}

// A record whose data does not fit its type is left out, and the next one
// is read from where the broken one ends, not from where its decode
// stopped.
TEST(DnsParser, BadRecordDataIsSkippedWhole)
{
    const Bytes good_a = {192, 0, 2, 7};
    struct {
        const char *what;
        unsigned type;
        Bytes rdata;
    } cases[] = {
        {"A of 2 bytes", DNS_TYPE_A, {1, 2}},
        {"AAAA of 4 bytes", DNS_TYPE_AAAA, {1, 2, 3, 4}},
        {"CNAME running past its record", DNS_TYPE_CNAME, {5, 'a', 'b'}},
        {"CNAME pointing forward", DNS_TYPE_CNAME, {0xC0, 0xFF}},
        {"SOA without its numbers", DNS_TYPE_SOA, {0, 0, 0, 0, 0, 1}},
        {"MX without an exchange", DNS_TYPE_MX, {0, 10}},
        {"HINFO string past the record", DNS_TYPE_HINFO, {9, 'a', 'b'}},
        {"WKS of 4 bytes", DNS_TYPE_WKS, {1, 2, 3, 4}},
        {"SRV cut in its numbers", DNS_TYPE_SRV, {0, 1, 0, 2}},
        {"DS of 3 bytes", DNS_TYPE_DS, {1, 2, 3}},
        {"RRSIG of 17 bytes", DNS_TYPE_RRSIG, Bytes(17, 1)},
        {"RRSIG without signer name end", DNS_TYPE_RRSIG, Bytes(19, 1)},
        {"NSEC3 salt longer than the record", DNS_TYPE_NSEC3, {1, 0, 0, 10, 200, 1, 2}},
        {"NSEC3 hash longer than the record", DNS_TYPE_NSEC3, {1, 0, 0, 10, 0, 9, 1}},
        {"NSEC3PARAM of 4 bytes", DNS_TYPE_NSEC3PARAM, {1, 0, 0, 10}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Builder m = query("x.example", 1, 2);
        // The bad record's bytes are followed by plenty of message: only
        // the record's own length may bound its fields.
        m.rr("bad.example", c.type, c.rdata).rr("good.example", DNS_TYPE_A, good_a);
        std::string printed;
        auto d = fresh();
        ASSERT_EQ(parse_exact(d.get(), m.b, &printed), 0);
        ASSERT_EQ(d->rr_count, 1);
        EXPECT_STREQ(d->rr[0].name, "good.example");
        EXPECT_EQ(ip(d->rr[0].data.a, AF_INET), "192.0.2.7");
        EXPECT_NE(printed.find("get_one_resource_record()"), std::string::npos);
    }
}

TEST(DnsParser, RecordsThatCannotBeDelimited)
{
    auto d = fresh();
    std::string printed;

    // Class 0, or a record cut before its class: nothing after can be read.
    Builder class0 = query("x.example", 1, 1);
    class0.name("r.example").u16(1).u16(0).u32(0).u16(4).u32(0);
    EXPECT_EQ(parse_exact(d.get(), class0.b, &printed), -1);
    EXPECT_NE(printed.find("get_rr_common_field()"), std::string::npos);

    Builder cut = query("x.example", 1, 1);
    cut.name("r.example").u8(0);
    EXPECT_EQ(parse_exact(d.get(), cut.b), -1);

    // More records announced than the message holds.
    Builder missing = query("x.example", 1, 2);
    missing.rr("r.example", 1, {1, 2, 3, 4});
    EXPECT_EQ(parse_exact(d.get(), missing.b, &printed), -1);
    EXPECT_NE(printed.find("parse_resource_record()"), std::string::npos);

    // A record whose data runs past the message ends it; when no record is
    // due after it the parse still succeeds without it.
    Builder long_data = query("x.example", 1, 1);
    long_data.name("").u16(DNS_TYPE_OPT).u16(1232).u32(0).u16(40).u32(0);
    ASSERT_EQ(parse_exact(d.get(), long_data.b), 0);
    EXPECT_EQ(d->rr_count, 0);
}

// The edge of a browser's query: its OPT record cut short.
TEST(DnsParser, TruncatedOptAtTheEndIsDropped)
{
    Bytes msg = load_fixture("query_a_cookie");
    for (size_t cut : {3u, 12u, 15u}) {
        SCOPED_TRACE(cut);
        auto d = fresh();
        ASSERT_EQ(parse_exact(d.get(), Bytes(msg.begin(), msg.end() - static_cast<long>(cut))), 0);
        EXPECT_EQ(d->rr_count, 0);
        EXPECT_STREQ(d->question.qname, "www.example.com");
    }
}

// Raw data of an unknown type is kept up to the data area, zero-terminated.
TEST(DnsParser, LongRawDataIsBounded)
{
    Builder m = query("x.example", 1, 1);
    m.rr("r.example", 4000, Bytes(1000, 'z'));
    auto d = fresh();
    ASSERT_EQ(parse_exact(d.get(), m.b), 0);
    ASSERT_EQ(d->rr_count, 1);
    EXPECT_EQ(d->rr[0].rdlength, 1000);
    EXPECT_EQ(strlen(reinterpret_cast<const char *>(d->rr[0].data.raw)), DNS_RR_DATA_SIZE - 1u);
}

} // namespace
