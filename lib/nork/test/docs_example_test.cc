// The complete example of docs/rules.md is loaded as written and does what
// the page says it does, so the operator documentation cannot drift from the
// engine.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "nork.h"
#include "nork_test_util.h"

using namespace nork_test;

namespace {

// The first fenced block after `marker` in text.
std::string block_after(const std::string &text, const std::string &marker) {
    size_t at = text.find(marker);
    if (at == std::string::npos) return {};
    size_t open = text.find("```", at);
    if (open == std::string::npos) return {};
    size_t body = text.find('\n', open);
    size_t close = text.find("\n```", body);
    if (body == std::string::npos || close == std::string::npos) return {};
    return text.substr(body + 1, close - body);
}

TEST(DocsExample, CompleteExampleLoadsAndBehavesAsDescribed) {
    // The source tree comes from VRX_SOURCE_DIR when it is set; otherwise the path falls back to
    // "../..", which is relative to the working directory the test runs in.
    const char *src = std::getenv("VRX_SOURCE_DIR");
    std::string docs = read_file(std::string(src ? src : "../..") + "/docs/rules.md");
    ASSERT_FALSE(docs.empty());
    size_t section = docs.find("## Complete example");
    ASSERT_NE(section, std::string::npos);
    // Searching only from the "## Complete example" heading means that earlier snippets on the
    // page using the same file labels cannot be picked up by mistake.
    std::string rest = docs.substr(section);
    std::string info = block_after(rest, "`table_info.conf`:");
    std::string rules = block_after(rest, "`rules.json`:");
    ASSERT_FALSE(info.empty());
    ASSERT_FALSE(rules.empty());

    TempDir dir;
    write_file(dir.file("rules.json"), rules);
    FeatherOpts o;
    o.file_dir = dir.file("torvi_files");
    // The instance is placed in data_center dc-west. The tracker.example check further down relies
    // on this to show that rows tagged for another data center are skipped.
    o.accept_tags = "{\"tags\":[{\"tag\":\"data_center\",\"value\":\"dc-west\"}]}";
    Nork_feather_t f = make_json_feather(dir, info, dir.file("rules.json"), o);
    ASSERT_NE(f, nullptr);
    // Every name registered here must be declared in the documented table_info.conf. Otherwise
    // registration yields no usable table and each later expectation fails.
    int host = Nork_table_register(f, "ZTQ_FIELD_HTTP_HOST"), url = Nork_table_register(f, "ZTQ_FIELD_HTTP_URL"),
        hdr = Nork_table_register(f, "ZTQ_FIELD_HTTP_REQ_HDR"), addr = Nork_table_register(f, "ZTQ_SECURITY_ADDR");
    Nork_rule_t res[16];
    Nork_scan_status_t st = nullptr;
    // Each scan overwrites the shared res array and carries matches forward in st. Unrelated
    // checks therefore call Nork_clean_status first, and the checks that depend on an earlier scan
    // deliberately skip it.
    auto text = [&](int table, const std::string &s) {
        int n = Nork_full_scan_string(f, table, NORK_CHARSET_UTF8, s.data(), static_cast<int>(s.size()), res, 16, &st, 0);
        return ids(res, n);
    };

    EXPECT_EQ(text(host, "www.casino.example"), std::vector<int>{100});
    EXPECT_EQ(res[0].action, 0x10);
    Nork_clean_status(&st);
    // The host table's id also accepts an integer scan. The value 57 is expected to reach the same
    // rule 100 as the host text.
    int n = Nork_scan_intval(f, host, 57, res, 16, &st, 0);
    EXPECT_EQ(ids(res, n), std::vector<int>{100});

    Nork_clean_status(&st);
    // There is no clean between the URL scan and the host scan, so the URL match is still in st.
    // Rule 101 hits only when both are present: with setup.exe it fires, with setup.exe.txt it
    // does not.
    EXPECT_EQ(text(url, "http://files.example.net/setup.exe?x=1"), std::vector<int>{});
    EXPECT_EQ(text(host, "files.example.net"), std::vector<int>{101});
    Nork_clean_status(&st);
    EXPECT_EQ(text(url, "http://files.example.net/setup.exe.txt"), std::vector<int>{});
    EXPECT_EQ(text(host, "files.example.net"), std::vector<int>{});

    Nork_clean_status(&st);
    // The district narrows the next header scan to one header name. Under "Accept" the curl text
    // finds nothing, and under "user-agent" rule 102 hits.
    Nork_set_scan_status(f, &st, NORK_SCAN_OPT_DISTRICT, "Accept", 6);
    EXPECT_EQ(text(hdr, "curl/8.1"), std::vector<int>{});
    Nork_set_scan_status(f, &st, NORK_SCAN_OPT_DISTRICT, "user-agent", 10);
    EXPECT_EQ(text(hdr, "curl/8.1"), std::vector<int>{102});

    Nork_clean_status(&st);
    Nork_ipaddr a{};
    a.addr_type = NORK_ADDR_IPV4;
    // inet_pton writes the addresses in network byte order, and the ports are converted with htons
    // to match them.
    inet_pton(AF_INET, "10.1.1.1", &a.v4.saddr);
    inet_pton(AF_INET, "192.0.2.10", &a.v4.daddr);
    a.sport = htons(50000);
    a.dport = htons(443);
    n = Nork_scan_proto_addr(f, addr, &a, 0, res, 16, &st, 0);
    EXPECT_EQ(ids(res, n), std::vector<int>{103});
    EXPECT_EQ(res[0].action, 0x80);

    Nork_clean_status(&st);
    EXPECT_EQ(text(host, "tracker.example"), std::vector<int>{});  // for dc-east only; this instance is in dc-west

    // blocked.html exists only because loading the documented rules wrote their attached files
    // under file_dir.
    std::string page = read_file(dir.file("torvi_files/blocked.html"));
    EXPECT_NE(page.find("Blocked"), std::string::npos);
    Nork_clean_status(&st);
    Nork_burn_feather(f);
}

}  // namespace
