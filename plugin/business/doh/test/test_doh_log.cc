// The query's part of the DoH log record, from the captured messages of the
// codec fixtures.
#include "doh_log.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <string>

#include "dns_test_util.h"

namespace {

// Record parses a captured fixture into a dns_t, lets doh_log_add_query fill root, then parses the
// string stored under "doh_rr" as JSON into rr, so tests can read both the flat header fields and
// each logged record.
struct Record {
    cJSON *root = cJSON_CreateObject();
    cJSON *rr = nullptr;
    // Reference fields point into the message: it outlives the record's making.
    dns_test::Bytes msg;
    explicit Record(const std::string &fixture) : msg(dns_test::load_fixture(fixture))
    {
        dns_t *d = dns_new();
        // A parse failure is reported against the fixture name, but the record is still built so
        // the later checks show what was logged.
        EXPECT_EQ(dns_parser(d, msg.data(), msg.size()), 0) << fixture;
        doh_log_add_query(root, d);
        // The dns_t is freed as soon as the log fields are added; anything the checks read must
        // already be in root.
        dns_free(d);
        const cJSON *text = cJSON_GetObjectItem(root, "doh_rr");
        // When "doh_rr" is missing or not a string, "" is parsed instead, rr stays null, and
        // records() and record() find no array.
        rr = cJSON_Parse(cJSON_IsString(text) ? text->valuestring : "");
    }
    ~Record()
    {
        // cJSON_Delete ignores a null pointer, so a failed parse of "doh_rr" needs no separate
        // case.
        cJSON_Delete(rr);
        cJSON_Delete(root);
    }
    double num(const char *key) const { return cJSON_GetNumberValue(cJSON_GetObjectItem(root, key)); }
    std::string str(const char *key) const
    {
        const char *s = cJSON_GetStringValue(cJSON_GetObjectItem(root, key));
        // "(absent)" stands in for a missing or non-string key, so a failed lookup shows up in the
        // assertion message instead of building a std::string from null.
        return s != nullptr ? s : "(absent)";
    }
    // Records come from the "rr" array inside the parsed "doh_rr" text, in message order.
    const cJSON *record(int i) const { return cJSON_GetArrayItem(cJSON_GetObjectItem(rr, "rr"), i); }
    int records() const { return cJSON_GetArraySize(cJSON_GetObjectItem(rr, "rr")); }
};

// num_of and str_of are the same lookups as Record's members, applied to a single record object.
double num_of(const cJSON *o, const char *key)
{
    return cJSON_GetNumberValue(cJSON_GetObjectItem(o, key));
}

std::string str_of(const cJSON *o, const char *key)
{
    const char *s = cJSON_GetStringValue(cJSON_GetObjectItem(o, key));
    return s != nullptr ? s : "(absent)";
}

TEST(DohLog, HeaderQuestionAndCnames)
{
    Record r("reply_cname_chain");
    EXPECT_EQ(r.num("doh_message_id"), 0x3A5B);
    EXPECT_EQ(r.num("doh_qr"), 1);
    EXPECT_EQ(r.num("doh_rd"), 1);
    EXPECT_EQ(r.num("doh_ra"), 1);
    EXPECT_EQ(r.num("doh_ancount"), 3);
    EXPECT_EQ(r.num("doh_arcount"), 2);
    EXPECT_EQ(r.str("doh_qname"), "www.example.com");
    EXPECT_EQ(r.num("doh_qtype"), 1);
    // doh_cname is the JSON text of an array of CNAME targets.
    EXPECT_EQ(r.str("doh_cname"), "[\"edge.example.net\"]");
    // This plain reply gives doh_sub 1; the DNSSEC reply below gives 2.
    EXPECT_EQ(r.num("doh_sub"), 1);
    ASSERT_EQ(r.records(), 6);
    EXPECT_EQ(str_of(r.record(0), "cname"), "edge.example.net");
    EXPECT_EQ(str_of(r.record(1), "a"), "93.184.216.34");
    EXPECT_EQ(str_of(r.record(3), "ns"), "ns1.example.net");
    EXPECT_EQ(str_of(r.record(5), "aaaa"), "2001:db8::53");
    EXPECT_EQ(num_of(r.record(3), "ttl"), 86400);
}

TEST(DohLog, RecordFieldsByType)
{
    Record soa("reply_nxdomain_soa");
    EXPECT_EQ(soa.num("doh_rcode"), 3);
    const cJSON *s = soa.record(0);
    EXPECT_EQ(str_of(s, "mname"), "ns.icann.org");
    EXPECT_EQ(num_of(s, "serial"), 2026121701);
    EXPECT_EQ(num_of(s, "cname"), 1209600); // the expire value, under the key its consumers read
    EXPECT_EQ(num_of(s, "minimum"), 3600);

    Record misc("reply_misc_types");
    EXPECT_EQ(str_of(misc.record(0), "txt"), "v=spf1 -all");
    EXPECT_EQ(str_of(misc.record(2), "ptr"), "host.example.com");
    EXPECT_EQ(str_of(misc.record(3), "cpu"), "x86_");  // at most four bytes are kept
    EXPECT_EQ(str_of(misc.record(4), "addr"), "192.0.2.1");
    EXPECT_EQ(num_of(misc.record(4), "protocol"), 6);

    Record query("query_a_cookie");
    ASSERT_EQ(query.records(), 1);
    EXPECT_EQ(num_of(query.record(0), "udp_payload"), 1232);
    // The OPT record's class field carries the UDP payload size, so it is logged as udp_payload
    // and has no class key.
    EXPECT_EQ(cJSON_GetObjectItem(query.record(0), "class"), nullptr);
    // A query with no CNAME still logs an empty array text rather than leaving the field out.
    EXPECT_EQ(query.str("doh_cname"), "[]");
}

TEST(DohLog, DnssecRecordsMarkTheQuery)
{
    Record r("reply_dnssec");
    EXPECT_EQ(r.num("doh_sub"), 2);
    ASSERT_EQ(r.records(), 7);
    EXPECT_EQ(num_of(r.record(0), "key_tag"), 370);
    EXPECT_EQ(num_of(r.record(1), "flags"), 257);
    EXPECT_EQ(str_of(r.record(2), "signer_name"), "example.com");
    EXPECT_EQ(str_of(r.record(3), "next_domain"), "a.example.com");
    EXPECT_EQ(num_of(r.record(4), "salt_len"), 4);
    // The salt is logged as its raw bytes, not as hex text.
    EXPECT_EQ(str_of(r.record(4), "salt_value"), "\xaa\xbb\xcc\xdd");
    // Binary fields stop at their first zero byte: the DS digest starts with one.
    EXPECT_EQ(str_of(r.record(0), "digest"), "");
}

} // namespace
