// Rule data of the DoH plugin: the answers a rule configures, checked when
// it loads, and the reply built from them.
#include "doh_rule.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "dns_message.h"
#include "vexo_log.h"

namespace {

// Parsed turns on verbose logging and captures stderr while the rule region is parsed as rule 42,
// so tests can look for messages prefixed "rule 42:"; the destructor drops the data reference.
struct Parsed {
    doh_rule_data *data;
    std::string log;
    explicit Parsed(const std::string &region)
    {
        Vexo_set_verbose(1);
        testing::internal::CaptureStderr();
        data = doh_rule_data_parse(region.c_str(), 42, nullptr);
        log = testing::internal::GetCapturedStderr();
    }
    ~Parsed() { doh_rule_data_unref(data); }
    // The helper starts the age at 0, so a caller that asks for max_age gets 0 unless
    // doh_rule_answers_for writes a value.
    std::vector<doh_answer> answers(int qtype, uint32_t *max_age = nullptr)
    {
        std::vector<doh_answer> out;
        uint32_t age = 0;
        doh_rule_answers_for(data, qtype, &out, &age);
        if (max_age != nullptr)
            *max_age = age;
        return out;
    }
};

// Matching ignores case but not surrounding spaces, and only the seven listed types are known:
// "SOA", "AA", "" and null all give -1.
TEST(DohRule, QueryTypeNames)
{
    struct {
        const char *name;
        int type;
    } cases[] = {{"A", 1},   {"aaaa", 28}, {"Cname", 5}, {"MX", 15}, {"NS", 2}, {"TXT", 16},
                 {"ptr", 12}, {"AA", -1},  {"SOA", -1},  {"", -1},   {" A", -1}, {nullptr, -1}};
    for (const auto &c : cases)
        EXPECT_EQ(doh_qtype_from_name(c.name), c.type) << (c.name ? c.name : "(null)");
}

// Only the first element whose qtype matches is used; its answers are returned in the order
// written, and max_age is the smallest of their TTLs.
TEST(DohRule, FirstMatchingResolutionAndItsAnswers)
{
    Parsed p(R"({"resolution":[
        {"answer":[{"atype":"A","value":"198.51.100.9"}]},
        {"qtype":"AAAA","answer":[{"atype":"AAAA","ttl":{"min":5,"max":5},"value":"2001:db8::1"}]},
        {"qtype":"A","answer":[{"atype":"A","ttl":{"min":60,"max":60},"value":"192.0.2.1"},
                               {"atype":"CNAME","ttl":{"min":30,"max":30},"value":"alias.example"}]},
        {"qtype":"A","answer":[{"atype":"A","value":"203.0.113.7"}]}]})");
    ASSERT_NE(p.data, nullptr);
    uint32_t max_age = 0;
    auto a = p.answers(DNS_TYPE_A, &max_age);
    ASSERT_EQ(a.size(), 2u); // the element without qtype never matches; the later "A" is ignored
    EXPECT_EQ(a[0].type, DNS_TYPE_A);
    EXPECT_EQ(a[0].ttl, 60);
    ASSERT_EQ(a[0].value_len, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(a[0].value), 4), std::string("\xC0\x00\x02\x01", 4));
    EXPECT_EQ(a[1].type, DNS_TYPE_CNAME);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(a[1].value), a[1].value_len), "alias.example");
    EXPECT_EQ(max_age, 30u); // the smallest TTL
    auto v6 = p.answers(DNS_TYPE_AAAA);
    ASSERT_EQ(v6.size(), 1u);
    EXPECT_EQ(v6[0].value_len, 16u);
    EXPECT_TRUE(p.answers(DNS_TYPE_MX).empty());
}

// Each region, from empty or non-JSON text to a resolution element with a qtype but no answer
// list, gives no answers for A.
TEST(DohRule, RegionsWithoutResolutionGiveNothing)
{
    for (const char *region : {"", "not json", "{}", R"({"resolution":{}})", R"({"resolution":[1,"x",null]})",
                               R"({"resolution":[{"qtype":"A"}]})"}) {
        Parsed p(region);
        EXPECT_TRUE(p.answers(DNS_TYPE_A).empty()) << region;
    }
}

TEST(DohRule, BadTtlRangesAreLoggedAndIgnored)
{
    // Any of these would divide by zero or give a negative or overflowing
    // TTL if drawn from as written.
    for (const char *ttl : {R"({"min":60,"max":30})", R"({"min":-5,"max":10})", R"({"min":0,"max":2147483648})",
                            R"({"min":1.5,"max":3})", R"({"min":"1","max":3})", R"({"min":4294967295,"max":4294967295})"}) {
        SCOPED_TRACE(ttl);
        Parsed p(std::string(R"({"resolution":[{"qtype":"A","answer":[{"atype":"A","ttl":)") + ttl +
                 R"(,"value":"192.0.2.1"}]}]})");
        // The bad range is reported under the rule id given to the parser.
        EXPECT_NE(p.log.find("rule 42: ttl range"), std::string::npos) << p.log;
        uint32_t max_age = 99;
        auto a = p.answers(DNS_TYPE_A, &max_age);
        ASSERT_EQ(a.size(), 1u); // the answer itself is kept
        // The answer keeps its value but its TTL falls back to 0, and so does the reply's max age.
        EXPECT_EQ(a[0].ttl, 0);
        EXPECT_EQ(max_age, 0u);
    }
}

// doh_ttl_draw must return values inside [min, max] with both ends included, including a one-value
// range at the int32 maximum.
TEST(DohRule, DrawsStayInsideTheirRange)
{
    struct {
        int64_t min, max;
    } ranges[] = {{0, 0}, {10, 12}, {0, std::numeric_limits<int32_t>::max()},
                  {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()}};
    for (const auto &r : ranges) {
        bool saw_min = false, saw_max = false;
        for (int i = 0; i < 2000; i++) {
            int32_t t = doh_ttl_draw(r.min, r.max);
            ASSERT_GE(t, r.min);
            ASSERT_LE(t, r.max);
            saw_min = saw_min || t == r.min;
            saw_max = saw_max || t == r.max;
        }
        // When at most three values are possible, 2000 draws are expected to reach both ends;
        // wider ranges only have their bounds checked.
        if (r.max - r.min < 3) {
            EXPECT_TRUE(saw_min && saw_max) << r.min << ".." << r.max;
        }
    }
}

TEST(DohRule, ValuesThatDoNotFitAreLoggedAndLeftOutOfTheReply)
{
    std::string long_name(300, 'x');
    Parsed p(std::string(R"({"resolution":[{"qtype":"A","answer":[
        {"atype":"A","value":"192.0.2.300"},
        {"atype":"A","value":"2001:db8::1"},
        {"atype":"MX","ttl":{"min":10,"max":10},"value":"mail.example"},
        {"atype":"SRV","value":"x"},
        {"atype":"CNAME","value":")") + long_name + R"("},
        {"atype":"A","ttl":{"min":20,"max":20},"value":"192.0.2.1"}]}]})");
    // Each bad value gets its own log line, yet all six answers are kept, with a bad address kept
    // as an empty value and an overlong value cut to 255 bytes.
    EXPECT_NE(p.log.find("rule 42: value \"192.0.2.300\" is not an IPv4 address"), std::string::npos) << p.log;
    EXPECT_NE(p.log.find("rule 42: answer type SRV unknown"), std::string::npos) << p.log;
    EXPECT_NE(p.log.find("rule 42: value of 300 bytes cut to 255"), std::string::npos) << p.log;
    auto a = p.answers(DNS_TYPE_A);
    ASSERT_EQ(a.size(), 6u);
    EXPECT_EQ(a[0].value_len, 0u);
    EXPECT_EQ(a[4].value_len, 255u);

    // The reply counts only the records written: here the last A alone
    // (the 255-byte CNAME is one label over 63 bytes, so it cannot be
    // written and fails the build instead).
    dns_t *q = dns_new();
    strcpy(q->question.qname, "www.example.com");
    q->question.qtype = DNS_TYPE_A;
    q->question.qclass = 1;
    q->id = 0x1234;
    // The CNAME (a[4]) is left out here; of the rest, the empty A, the A holding IPv6 text, the MX
    // and the SRV are expected to be dropped when the reply is written.
    std::vector<doh_answer> without_cname = {a[0], a[1], a[2], a[3], a[5]};
    std::vector<uint8_t> out(4096);
    int n = dns_cheat_response(q, without_cname.data(), static_cast<int>(without_cname.size()), out.data(), out.size());
    ASSERT_GT(n, 0);
    dns_t *reply = dns_new();
    ASSERT_EQ(dns_parser(reply, out.data(), static_cast<size_t>(n)), 0);
    // The reply's answer count matches the one record actually written, so the parser finds no
    // missing records.
    EXPECT_EQ(reply->ancount, 1);
    ASSERT_EQ(reply->rr_count, 1);
    EXPECT_EQ(reply->rr[0].type, DNS_TYPE_A);
    EXPECT_EQ(reply->rr[0].ttl, 20u);
    // With the 255-byte CNAME included, the whole build fails with -1 rather than writing a reply
    // without that record.
    EXPECT_EQ(dns_cheat_response(q, a.data(), static_cast<int>(a.size()), out.data(), out.size()), -1);
    dns_free(reply);
    dns_free(q);
}

} // namespace
