// Scans of every table kind against rules loaded from a JSON file.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "nork.h"
#include "nork_test_util.h"

using namespace nork_test;

namespace {

// HOST_CAT is an integer table joined to HOST, which is why IntegerRangesAndConjoinedTable reaches
// rule 11 by scanning an integer under HOST's table id.
const char kTableInfo[] =
    "# name      kind      options\n"
    "CTRL        compile\n"
    "URL         string\n"
    "HOST        string\n"
    "HOST_CAT    integer   conjoin=HOST\n"
    "HDR         string\n"
    "BODY        string\n"
    "ADDR        address\n"
    "APP         integer\n";

// The columns are id, service, action, a "1", the number of groups the rule needs, an empty
// column, the user region, and a final "1". Rule 2 needs 2 groups and rule 13 needs 3, as the
// compound tests show.
std::string rule(int id, int action, int groups, const std::string &region = "", int service = 0) {
    return row({std::to_string(id), std::to_string(service), std::to_string(action), "1", std::to_string(groups), "",
                region, "1"});
}

// The columns are item, rule, group, match kind, case-insensitive flag, district, pattern, and a
// trailing "1". An empty district means the pattern applies in any district.
std::string str(int item, int rule_id, int group, const std::string &match, const std::string &pattern,
                bool nocase = false, const std::string &district = "") {
    return row({std::to_string(item), std::to_string(rule_id), std::to_string(group), match, nocase ? "1" : "0",
                district, pattern, "1"});
}

// The range lo..hi is inclusive at both ends: 100..130 matches 100 and 130 but not 99 or 131.
std::string intv(int item, int rule_id, int group, long long lo, long long hi) {
    return row({std::to_string(item), std::to_string(rule_id), std::to_string(group), std::to_string(lo),
                std::to_string(hi), "1"});
}

// Address items always belong to group 1. A proto of 0 accepts any protocol, since rule 5 matches
// with protocol 0 and with 6.
std::string addr(int item, int rule_id, const std::string &src, const std::string &sp, const std::string &dst,
                 const std::string &dp, int proto = 0) {
    return row({std::to_string(item), std::to_string(rule_id), "1", src, sp, dst, dp, std::to_string(proto), "1"});
}

class ScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<std::string> rules;
        // These one-group rules use action 16 and store a region such as {"r":1}, 7 bytes for rule
        // 1, which RuleRecordAndUserRegion reads back.
        for (int id : {1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 20, 21, 22}) rules.push_back(rule(id, 16, 1, "{\"r\":" + std::to_string(id) + "}"));
        // Rule 2 fires only once both of its groups hit: the HOST suffix .example.com (group 1)
        // and the BODY "secret" (group 2).
        rules.push_back(rule(2, 48, 2, "compound"));
        // Rule 13 has group 1 as URL "tri" or the TCP address item, group 2 as HOST "tri.net", and
        // group 3 as APP 135.
        rules.push_back(rule(13, 1, 3, "three groups", 77));
        write_file(dir_.file("rules.json"),
                   json_rules({{"CTRL", rules},
                               {"URL",
                                {str(1, 1, 1, "sub", "evil"), str(7, 7, 1, "prefix", "http://a.com/"),
                                 str(8, 8, 1, "suffix", ".exe"), str(9, 9, 1, "exact", "ping"),
                                 str(10, 10, 1, "regex", "id=[0-9]+&"), str(12, 12, 1, "sub", "MiXeD", true),
                                 str(13, 13, 1, "sub", "tri")}},
                               {"HOST", {str(2, 2, 1, "suffix", ".example.com"), str(14, 13, 2, "exact", "tri.net")}},
                               {"HOST_CAT", {intv(11, 11, 1, 7, 7)}},
                               {"HDR",
                                {str(3, 3, 1, "sub", "curl", true, "User-Agent"),
                                 str(20, 20, 1, "sub", "token", false, "")}},
                               {"BODY",
                                {str(4, 2, 2, "sub", "secret"), str(21, 21, 1, "suffix", "</html>"),
                                 str(22, 22, 1, "regex", "a.{0,3}b")}},
                               {"ADDR",
                                {addr(5, 5, "any", "any", "10.0.0.0/8", "443"),
                                 addr(6, 6, "2001:db8::/32", "any", "any", "any"),
                                 addr(15, 13, "any", "any", "192.168.1.1", "any", 6)}},
                               {"APP", {intv(16, 4, 1, 100, 130), intv(17, 13, 3, 135, 135)}}}));
        // The default options apply, so there are 4 worker threads, which sets the range the
        // BadArgumentsAndOutsideThreads thread ids fall outside of.
        f_ = make_json_feather(dir_, kTableInfo, dir_.file("rules.json"));
        ASSERT_NE(f_, nullptr);
        // Scans address tables by the ids returned here, looked up through tid_ by name.
        for (const char *n : {"URL", "HOST", "HDR", "BODY", "ADDR", "APP"}) tid_[n] = Nork_table_register(f_, n);
    }
    void TearDown() override {
        // The status is released before the instance is destroyed.
        Nork_clean_status(&st_);
        Nork_burn_feather(f_);
    }

    // scan keeps st_ across calls, so group hits and already-reported rules carry over. The
    // compound and leftover tests depend on this. A negative return is counted as zero results
    // after the expectation fails.
    std::vector<int> scan(const char *table, const std::string &text, int room = 16) {
        int n = Nork_full_scan_string(f_, tid_[table], NORK_CHARSET_UTF8, text.data(), static_cast<int>(text.size()),
                                      res_, room, &st_, 0);
        EXPECT_GE(n, 0);
        return ids(res_, n < 0 ? 0 : n);
    }
    // Clearing the status first means earlier partial groups or earlier reports cannot change the
    // result.
    std::vector<int> fresh_scan(const char *table, const std::string &text) {
        Nork_clean_status(&st_);
        return scan(table, text);
    }

    TempDir dir_;
    Nork_feather_t f_ = nullptr;
    std::map<std::string, int> tid_;
    Nork_scan_status_t st_ = nullptr;
    // 16 slots match the default room passed by scan.
    Nork_rule_t res_[16];
};

TEST_F(ScanTest, StringMatchKinds) {
    struct Case {
        const char *text;
        std::vector<int> want;
    } cases[] = {
        {"http://x.com/evil/path", {1}},
        {"http://a.com/index", {7}},
        {"x http://a.com/index", {}},         // prefix is anchored
        {"http://x.com/setup.exe", {8}},
        {"http://x.com/setup.exe?x=1", {}},   // suffix is anchored
        {"ping", {9}},
        {"ping ", {}},
        {"xping", {}},
        {"q?id=123&z", {10}},
        {"q?id=&z", {}},
        {"mixed case", {12}},                  // case-insensitive pattern
        {"http://a.com/evil.exe", {8, 7, 1}},  // several rules: highest id first
        {"", {}},
    };
    // fresh_scan gives each case a new status, so a rule reported in one case can still be
    // reported in the next.
    for (const Case &c : cases) {
        EXPECT_EQ(fresh_scan("URL", c.text), c.want) << c.text;
    }
}

// Item 12 is the only case-insensitive URL pattern, so upper-case text misses "evil" and "ping".
TEST_F(ScanTest, CaseSensitiveByDefault) {
    EXPECT_EQ(fresh_scan("URL", "EVIL"), std::vector<int>{});
    EXPECT_EQ(fresh_scan("URL", "PING"), std::vector<int>{});
}

TEST_F(ScanTest, RuleRecordAndUserRegion) {
    ASSERT_EQ(fresh_scan("URL", "evil"), std::vector<int>{1});
    EXPECT_EQ(res_[0].service_id, 0);
    EXPECT_EQ(res_[0].action, 16);
    EXPECT_EQ(res_[0].do_log, 1);
    EXPECT_EQ(res_[0].serv_def_len, 7);
    char buf[64];
    // The return value is the region length, 7 for {"r":1}.
    EXPECT_EQ(Nork_read_rule(f_, &res_[0], 0, buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "{\"r\":1}");
    char small[4];
    // With 4 bytes, -105 is returned and the buffer holds the first 3 bytes plus a terminating
    // NUL.
    EXPECT_EQ(Nork_read_rule(f_, &res_[0], 0, small, sizeof small), -105);
    EXPECT_STREQ(small, "{\"r");
    Nork_rule_t gone = res_[0];
    gone.config_id = 999;
    // A rule id the instance does not know returns -2.
    EXPECT_EQ(Nork_read_rule(f_, &gone, 0, buf, sizeof buf), -2);
}

TEST_F(ScanTest, CompoundRuleFiresWhenAllGroupsHitAcrossScans) {
    Nork_clean_status(&st_);
    EXPECT_EQ(scan("HOST", "www.example.com"), std::vector<int>{});  // group 1 of rule 2 only
    EXPECT_EQ(scan("BODY", "nothing here"), std::vector<int>{});
    EXPECT_EQ(scan("BODY", "the secret word"), std::vector<int>{2});
    EXPECT_EQ(res_[0].action, 48);
    // Reported once per status.
    EXPECT_EQ(scan("BODY", "the secret word"), std::vector<int>{});
    // A new status starts over: one group alone is not enough.
    EXPECT_EQ(fresh_scan("BODY", "secret"), std::vector<int>{});

    // Three groups over three kinds of tables.
    Nork_clean_status(&st_);
    // "/tri" matches item 13, which is group 1 of rule 13. "tri.net" then adds group 2, and APP
    // 135 below adds group 3, on thread 1.
    EXPECT_EQ(scan("URL", "/tri"), std::vector<int>{});
    EXPECT_EQ(scan("HOST", "tri.net"), std::vector<int>{});
    int n = Nork_scan_intval(f_, tid_["APP"], 135, res_, 16, &st_, 1);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(res_[0].config_id, 13);
    EXPECT_EQ(res_[0].service_id, 77);
}

TEST_F(ScanTest, DistrictLimitsPatternsToOneField) {
    Nork_clean_status(&st_);
    // Item 3 is limited to the User-Agent district and "token" is not in the text, so nothing
    // hits.
    EXPECT_EQ(scan("HDR", "curl/8.0"), std::vector<int>{});  // no district set
    ASSERT_EQ(Nork_set_scan_status(f_, &st_, NORK_SCAN_OPT_DISTRICT, "Accept", 6), 0);
    EXPECT_EQ(scan("HDR", "curl/8.0"), std::vector<int>{});
    // The district matches "User-Agent" regardless of case, and item 3 is case-insensitive, so
    // "CURL" hits it.
    ASSERT_EQ(Nork_set_scan_status(f_, &st_, NORK_SCAN_OPT_DISTRICT, "user-agent", 64), 0);
    EXPECT_EQ(scan("HDR", "CURL/8.0 token"), (std::vector<int>{20, 3}));  // district-free pattern hits anywhere
    // A null district clears the setting. An option value outside the enum is refused with -22.
    ASSERT_EQ(Nork_set_scan_status(f_, &st_, NORK_SCAN_OPT_DISTRICT, nullptr, 0), 0);
    EXPECT_EQ(Nork_set_scan_status(f_, &st_, static_cast<NORK_SCAN_OPT>(9), "x", 1), -22);
}

TEST_F(ScanTest, StreamScanMatchesAcrossPieces) {
    Nork_clean_status(&st_);
    // The stream runs on thread 2 and shares st_ with the plain scans made in between.
    Nork_stream_t s = Nork_stream_scan_string_start(f_, tid_["BODY"], NORK_CHARSET_UTF8, 2);
    ASSERT_NE(s, nullptr);
    // This supplies group 1 of rule 2 in the same status, so "secret" in the stream completes rule
    // 2.
    EXPECT_EQ(scan("HOST", "a.example.com"), std::vector<int>{});
    const char *pieces[] = {"<html>the sec", "r", "et ", "a", "-", "b", "...</ht", "ml>"};
    std::vector<int> seen;
    for (const char *p : pieces) {
        int n = Nork_stream_scan_string(s, p, static_cast<int>(strlen(p)), res_, 16, &st_);
        ASSERT_GE(n, 0);
        for (int i = 0; i < n; ++i) seen.push_back(res_[i].config_id);
    }
    // "secret" spans three pieces, "a-b" three; the suffix waits for the end.
    EXPECT_EQ(seen, (std::vector<int>{2, 22}));
    // Ending the stream reports the suffix rule 21, because the body ended in "</html>", and sets
    // the handle to null.
    int n = Nork_stream_scan_string_end(&s, res_, 16, &st_);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(ids(res_, n), std::vector<int>{21});

    // A stream ended without a result array just closes.
    Nork_stream_t s2 = Nork_stream_scan_string_start(f_, tid_["BODY"], NORK_CHARSET_UTF8, 2);
    ASSERT_NE(s2, nullptr);
    // Even text ending in "</html>" yields nothing mid-stream, since suffix matches are decided
    // only at the end.
    EXPECT_EQ(Nork_stream_scan_string(s2, "x</html>", 8, res_, 16, &st_), 0);
    EXPECT_EQ(Nork_stream_scan_string_end(&s2, nullptr, 0, nullptr), 0);
    EXPECT_EQ(s2, nullptr);
}

TEST_F(ScanTest, IntegerRangesAndConjoinedTable) {
    struct Case {
        long long v;
        std::vector<int> want;
    } cases[] = {{99, {}}, {100, {4}}, {115, {4}}, {130, {4}}, {131, {}}, {-5, {}}};
    for (const Case &c : cases) {
        Nork_clean_status(&st_);
        int n = Nork_scan_intval(f_, tid_["APP"], c.v, res_, 16, &st_, 0);
        EXPECT_EQ(ids(res_, n), c.want) << c.v;
    }
    // Category ids are scanned under the host table's id.
    Nork_clean_status(&st_);
    // The integer 7 scanned under HOST's id reaches HOST_CAT item 11 (range 7..7).
    int n = Nork_scan_intval(f_, tid_["HOST"], 7, res_, 16, &st_, 0);
    EXPECT_EQ(ids(res_, n), std::vector<int>{11});
    // The URL table has no integer part.
    EXPECT_EQ(Nork_scan_intval(f_, tid_["URL"], 7, res_, 16, &st_, 0), -2);
}

TEST_F(ScanTest, AddressPrefixesPortsAndProtocol) {
    // Ports are stored in network byte order, so the lambdas convert with htons.
    auto v4 = [](const char *s, int sp, const char *d, int dp) {
        Nork_ipaddr a{};
        a.addr_type = NORK_ADDR_IPV4;
        inet_pton(AF_INET, s, &a.v4.saddr);
        inet_pton(AF_INET, d, &a.v4.daddr);
        a.sport = htons(static_cast<uint16_t>(sp));
        a.dport = htons(static_cast<uint16_t>(dp));
        return a;
    };
    auto v6 = [](const char *s, const char *d) {
        Nork_ipaddr a{};
        a.addr_type = NORK_ADDR_IPV6;
        inet_pton(AF_INET6, s, a.v6.saddr);
        inet_pton(AF_INET6, d, a.v6.daddr);
        a.sport = htons(1234);
        a.dport = htons(80);
        return a;
    };
    struct Case {
        Nork_ipaddr a;
        unsigned short proto;
        std::vector<int> want;
    } cases[] = {
        {v4("1.2.3.4", 5000, "10.1.2.3", 443), 0, {5}},
        {v4("1.2.3.4", 5000, "10.255.255.255", 443), 6, {5}},
        {v4("1.2.3.4", 5000, "10.1.2.3", 80), 0, {}},       // port outside
        {v4("1.2.3.4", 5000, "11.0.0.1", 443), 0, {}},      // prefix outside
        {v4("10.1.2.3", 443, "1.2.3.4", 5000), 0, {}},      // direction matters
        {v6("2001:db8::1", "2001:db9::1"), 0, {6}},
        {v6("2001:db9::1", "2001:db8::1"), 0, {}},
        {v4("1.1.1.1", 1, "192.168.1.1", 2), 0, {}},        // rule 13 needs two more groups
    };
    for (const Case &c : cases) {
        Nork_clean_status(&st_);
        // The status is cleared before each case, so rule 13's missing groups never complete here.
        int n = Nork_scan_proto_addr(f_, tid_["ADDR"], &c.a, c.proto, res_, 16, &st_, 3);
        EXPECT_EQ(ids(res_, n), c.want);
    }
    // Protocol column: item 15 (group 1 of rule 13) wants TCP.
    Nork_ipaddr a = v4("1.1.1.1", 1, "192.168.1.1", 2);
    Nork_clean_status(&st_);
    // APP 135 supplies only group 3 of rule 13, so nothing is reported yet.
    ASSERT_EQ(Nork_scan_intval(f_, tid_["APP"], 135, res_, 16, &st_, 3), 0);
    // Item 15 requires protocol 6, so UDP (17) adds nothing.
    EXPECT_EQ(Nork_scan_proto_addr(f_, tid_["ADDR"], &a, 17, res_, 16, &st_, 3), 0);
    EXPECT_EQ(scan("HOST", "tri.net"), std::vector<int>{});  // group 1 still missing
    int n = Nork_scan_proto_addr(f_, tid_["ADDR"], &a, 6, res_, 16, &st_, 3);
    EXPECT_EQ(ids(res_, n), std::vector<int>{13});
    Nork_ipaddr bad = a;
    // An address type that is neither IPv4 nor IPv6 is refused with -22.
    bad.addr_type = 3;
    EXPECT_EQ(Nork_scan_proto_addr(f_, tid_["ADDR"], &bad, 0, res_, 16, &st_, 3), -22);
}

TEST_F(ScanTest, ResultRoomIsNeverExceededAndLeftoversComeLater) {
    Nork_clean_status(&st_);
    // Filling with 0xab bytes shows which slots the scan wrote.
    std::memset(res_, 0xab, sizeof res_);
    // Three rules hit (8, 7, 1) but room is 1, so only the highest id is written.
    int n = Nork_full_scan_string(f_, tid_["URL"], NORK_CHARSET_UTF8, "http://a.com/evil.exe", 21, res_, 1, &st_, 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(res_[0].config_id, 8);
    EXPECT_EQ(res_[1].config_id, static_cast<int32_t>(0xabababab));  // untouched
    // The two that did not fit are handed out by the next scans with room.
    n = Nork_scan_intval(f_, tid_["APP"], 0, res_, 16, &st_, 0);
    EXPECT_EQ(ids(res_, n), (std::vector<int>{7, 1}));
    n = Nork_scan_intval(f_, tid_["APP"], 0, res_, 16, &st_, 0);
    EXPECT_EQ(n, 0);
    // Room 0 only records.
    Nork_clean_status(&st_);
    // With no array and room 0, the hit on rule 1 is only recorded in the status. An empty scan
    // with room then reports it.
    EXPECT_EQ(Nork_full_scan_string(f_, tid_["URL"], NORK_CHARSET_UTF8, "evil", 4, nullptr, 0, &st_, 0), 0);
    EXPECT_EQ(scan("URL", ""), std::vector<int>{1});
}

TEST_F(ScanTest, BadArgumentsAndOutsideThreads) {
    // Bad arguments give -22, while an unknown table id or a table with no string part gives -2.
    // Starting a stream on an integer table gives null.
    EXPECT_EQ(Nork_full_scan_string(f_, tid_["URL"], NORK_CHARSET_MAX, "x", 1, res_, 16, &st_, 0), -22);
    EXPECT_EQ(Nork_full_scan_string(f_, tid_["URL"], NORK_CHARSET_UTF8, nullptr, 5, res_, 16, &st_, 0), -22);
    EXPECT_EQ(Nork_full_scan_string(f_, tid_["URL"], NORK_CHARSET_UTF8, "x", -1, res_, 16, &st_, 0), -22);
    EXPECT_EQ(Nork_full_scan_string(f_, tid_["URL"], NORK_CHARSET_UTF8, "x", 1, nullptr, 16, &st_, 0), -22);
    EXPECT_EQ(Nork_full_scan_string(f_, tid_["URL"], NORK_CHARSET_UTF8, "x", 1, res_, 16, nullptr, 0), -22);
    EXPECT_EQ(Nork_full_scan_string(f_, 999, NORK_CHARSET_UTF8, "x", 1, res_, 16, &st_, 0), -2);
    EXPECT_EQ(Nork_full_scan_string(f_, tid_["APP"], NORK_CHARSET_UTF8, "x", 1, res_, 16, &st_, 0), -2);
    EXPECT_EQ(Nork_stream_scan_string_start(f_, tid_["APP"], NORK_CHARSET_UTF8, 0), nullptr);
    // Thread ids outside the worker range take the shared path and still work.
    for (int tid : {-1, 4, 1000}) {
        Nork_clean_status(&st_);
        EXPECT_EQ(scan("URL", "evil"), std::vector<int>{1});
        int n = Nork_full_scan_string(f_, tid_["URL"], NORK_CHARSET_UTF8, "ping", 4, res_, 16, &st_, tid);
        EXPECT_EQ(ids(res_, n), std::vector<int>{9});
    }
}

// Columns are 1-based and separated by tabs, and off/len give the byte span. In "1\tabc\t\tlast",
// column 3 is empty at offset 6. A line stops at "\n", and a trailing "\r" is excluded. Column 0
// or a null line gives -22, and a column past the end gives -2.
TEST(NorkHelper, ReadColumn) {
    struct Case {
        const char *line;
        int col;
        int rc;
        size_t off, len;
    } cases[] = {
        {"1\tabc\t\tlast", 1, 0, 0, 1}, {"1\tabc\t\tlast", 2, 0, 2, 3}, {"1\tabc\t\tlast", 3, 0, 6, 0},
        {"1\tabc\t\tlast", 4, 0, 7, 4}, {"1\tabc\t\tlast", 5, -2, 0, 0}, {"", 1, 0, 0, 0},
        {"a\tb\nc\td", 3, -2, 0, 0},    {"a\tb\r\n", 2, 0, 2, 1},        {"x", 0, -22, 0, 0},
    };
    for (const Case &c : cases) {
        size_t off = 0, len = 0;
        EXPECT_EQ(Nork_helper_read_column(c.line, c.col, &off, &len), c.rc) << c.line << " col " << c.col;
        if (c.rc == 0) {
            EXPECT_EQ(off, c.off);
            EXPECT_EQ(len, c.len);
        }
    }
    size_t off, len;
    EXPECT_EQ(Nork_helper_read_column(nullptr, 1, &off, &len), -22);
}

}  // namespace
