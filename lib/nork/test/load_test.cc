// Loading: the table-info file, bad rows (logged with table and row, the rest
// of the table loads), accept tags, attached files, deferred loads, options
// and the statistics file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "nork.h"
#include "nork_test_util.h"
#include "table_info.h"
#include "vexo_log.h"

using namespace nork_test;

namespace {

// Blank lines and comments, including one trailing a definition, are skipped, so exactly the six
// definitions become tables.
TEST(TableInfo, ParsesKindsOptionsAndRefusesMistakes) {
    nork::TableInfo info;
    std::string err;
    ASSERT_EQ(nork::parse_table_info("# comment\n\nA compile\nB compile\nS string compile=B\nI integer conjoin=S\n"
                                     "P plugin key=2 valid=4 tags=3  # trailing comment\nC callback\n",
                                     info, err),
              0)
        << err;
    ASSERT_EQ(info.tables.size(), 6u);
    // compile=B resolves to B's index in declaration order, which is 1.
    EXPECT_EQ(info.tables[2].compile_table, 1);
    EXPECT_EQ(info.tables[3].compile_table, 0);  // the first compile table by default
    // conjoin=S records table I (index 3) as S's integer part. This is how a scan on S also covers
    // I.
    EXPECT_EQ(info.tables[2].part[static_cast<int>(nork::Kind::Integer)], 3);
    EXPECT_EQ(info.tables[4].key_col, 2);
    EXPECT_EQ(info.tables[4].valid_col, 4);
    EXPECT_EQ(info.tables[4].tags_col, 3);
    EXPECT_EQ(info.tables[5].kind, nork::Kind::Plugin);
    // A compile table gets the default valid column 8, matching its eight-column rows.
    EXPECT_EQ(info.tables[0].valid_col, 8);

    // Each text must be refused with the same negative code and a filled error message. This
    // covers misplaced layout options, compile= pointing at a non-compile table, and conjoin
    // chains or targets the parser does not accept.
    const char *bad[] = {
        "",                                      // no table
        "A compile\nA plugin\n",                 // twice
        "A table\n",                             // unknown kind
        "A\n",                                   // no kind
        "S string\n",                            // no compile table to point into
        "A compile\nS string compile=X\n",       // unknown compile table
        "A compile\nP plugin\nS string compile=P\n",
        "A compile\nS string conjoin=S\n",       // onto itself
        "A compile\nS string\nT string conjoin=S\n",  // S already has a string part
        "A compile\nS string\nI integer conjoin=S\nJ integer conjoin=I\n",
        "A compile key=2\n",                     // layout of fixed kinds is fixed
        "P plugin key=0\n",
        "P plugin key=1 valid=1\n",
        "P plugin bogus=1\n",
        "A compile\nI integer conjoin=A\nS string conjoin=I\n",
    };
    for (const char *text : bad) {
        EXPECT_EQ(nork::parse_table_info(text, info, err), -22) << text;
        EXPECT_FALSE(err.empty());
    }
}

// PROF rows carry their valid flag in column 3 and their accept tags in column 4.
const char kTableInfo[] =
    "CTRL     compile\n"
    "URL      string\n"
    "NUM      integer\n"
    "ADDR     address\n"
    "PROF     plugin   valid=3 tags=4\n";

// A compile row: id, then action 16 in column 3, groups 1 in column 5, tags in column 6, empty
// region, valid flag last.
std::string rule(int id, const std::string &tags = "") {
    return row({std::to_string(id), "0", "16", "0", "1", tags, "", "1"});
}
// A string item row: item id, owning rule id, group 1, match kind, a 0 column, an empty column,
// pattern in column 7, valid flag.
std::string url(int item, int rule_id, const std::string &match, const std::string &pattern) {
    return row({std::to_string(item), std::to_string(rule_id), "1", match, "0", "", pattern, "1"});
}

class LoadTest : public ::testing::Test {
protected:
    void TearDown() override {
        Nork_clean_status(&st_);
        if (f_) Nork_burn_feather(f_);
    }
    int scan_url(const std::string &text) {
        Nork_clean_status(&st_);
        int n = Nork_full_scan_string(f_, Nork_table_register(f_, "URL"), NORK_CHARSET_UTF8, text.data(),
                                      static_cast<int>(text.size()), res_, 16, &st_, 0);
        // Folds the outcome into one int. One hit gives its rule id, none gives 0, and any other
        // count n gives -1000+n; for example, two hits give -998.
        return n == 1 ? res_[0].config_id : (n == 0 ? 0 : -1000 + n);
    }
    std::vector<int> scan_num(long long v) {
        Nork_clean_status(&st_);
        int n = Nork_scan_intval(f_, Nork_table_register(f_, "NUM"), v, res_, 16, &st_, 0);
        return ids(res_, n);
    }

    TempDir dir_;
    Nork_feather_t f_ = nullptr;
    Nork_scan_status_t st_ = nullptr;
    Nork_rule_t res_[16];
};

TEST_F(LoadTest, BadRowsAreLoggedAndSkippedTheRestLoads) {
    std::string conf = dir_.file("zlog.conf");
    // The log config sends debug output into the temp dir. The log file is named after the handle,
    // so the test reads nork_load_test.log.
    write_file(conf, "min_level=debug\ndir=" + dir_.path() + "\n");
    ASSERT_EQ(Vexo_handle_runtime_log_creation(conf.c_str()), 0);
    Vexo_set_verbose(0);
    void *logger = Vexo_create_runtime_log_handle("nork_load_test", VEXO_LOG_DEBUG);
    ASSERT_NE(logger, nullptr);

    std::vector<std::string> rules;
    // Rules 1 to 9 are valid so every URL, NUM and ADDR row has a rule to attach to. Rows 40 to 42
    // and x1 are the bad compile rows.
    for (int id = 1; id <= 9; ++id) rules.push_back(rule(id));
    rules.push_back(row({"x1", "0", "16", "0", "1", "", "", "1"}));   // rule id not a number
    rules.push_back(row({"40", "0", "256", "0", "1", "", "", "1"}));  // action out of range
    rules.push_back(row({"41", "0", "16", "0", "33", "", "", "1"}));  // too many groups
    rules.push_back(row({"42", "0", "16", "0", "1", "", "1"}));       // a column short
    write_file(dir_.file("rules.json"),
               json_rules({{"CTRL", rules},
                           {"URL",
                            {url(1, 1, "sub", "good"), url(2, 2, "regex", "(unclosed"), url(3, 3, "fuzzy", "x"),
                             url(4, 4, "sub", "bad\\q"), url(5, 5, "regex", "a*"), url(6, 6, "exact", "tab\\tbed"),
                             url(7, 7, "regex", "x{1,2}+y"), row({"8", "8", "0", "sub", "0", "", "g0", "1"}),
                             url(9, 9, "prefix", "\\x41bc")}},
                           {"NUM", {row({"1", "1", "1", "5", "10", "1"}), row({"2", "2", "1", "10", "5", "1"}),
                                    row({"3", "3", "1", "5", "x", "1"})}},
                           {"ADDR", {row({"1", "1", "1", "10.0.0.0/33", "any", "any", "any", "0", "1"}),
                                     row({"2", "2", "1", "10.0.0.1", "any", "::1", "any", "0", "1"}),
                                     row({"3", "3", "1", "any", "70000", "any", "any", "0", "1"}),
                                     row({"4", "4", "1", "10.0.0.0/8", "1-2", "any", "3-4", "6", "1"})}},
                           {"PROF", {row({"1", "a", "1"}), row({"2", "b", "maybe"})}}}));
    std::string info_path = dir_.file("table_info.conf");
    write_file(info_path, kTableInfo);
    f_ = Nork_feather(2, info_path.c_str(), logger);
    ASSERT_NE(f_, nullptr);
    std::string json = dir_.file("rules.json");
    // The option length counts the terminating NUL, so it is size()+1.
    ASSERT_EQ(Nork_set_feather_opt(f_, NORK_OPT_JSON_FILE_PATH, json.c_str(), static_cast<int>(json.size() + 1)), 0);
    ASSERT_EQ(Nork_initiate_feather(f_), 0);

    // These three patterns survive only if their escapes are decoded: \t becomes a tab and \x41
    // becomes the A of "Abc".
    EXPECT_EQ(scan_url("a good day"), 1);
    EXPECT_EQ(scan_url("tab\tbed"), 6);
    EXPECT_EQ(scan_url("Abc"), 9);
    // The unclosed regular expression was refused, so its literal text matches nothing.
    EXPECT_EQ(scan_url("(unclosed"), 0);
    // 7 falls inside item 1's range 5 to 10. The reversed range 10 to 5 and the non-numeric bound
    // were skipped.
    EXPECT_EQ(scan_num(7), std::vector<int>{1});
    // The log is flushed before reading, so every skip message is on disk.
    Vexo_runtime_log_flush();
    std::string log = read_file(dir_.file("nork_load_test.log"));
    // Each expected message names the table and the reason. This is the format maintainers rely on
    // when diagnosing a rules file.
    for (const char *want : {"table CTRL: row skipped, invalid rule id: x1",
                             "table CTRL: row skipped, action must be 0 to 255",
                             "table CTRL: row skipped, groups must be 0 to 32",
                             "table CTRL: row skipped, expected 8 columns, found 7",
                             "table URL: row skipped, regular expression refused",
                             "table URL: row skipped, match must be sub",
                             "table URL: row skipped, unknown escape \\q",
                             "table URL: row skipped, regular expression matches empty text",
                             "table URL: row skipped, group must be 1 to 32",
                             "table NUM: row skipped, invalid range",
                             "table ADDR: row skipped, prefix length too long",
                             "table ADDR: row skipped, source and destination of different address families",
                             "table ADDR: row skipped, invalid port range",
                             "table PROF: row skipped, no valid flag in column 3"}) {
        EXPECT_NE(log.find(want), std::string::npos) << want << "\n--- log:\n" << log;
    }
    EXPECT_EQ(log.find("10.0.0.0/8\t1-2"), std::string::npos);  // the good address row loaded quietly
}

TEST_F(LoadTest, AcceptTagsSkipRowsMeantForOthers) {
    const std::string dc1 = "{\"tags\":[{\"tag\":\"data_center\",\"value\":[\"dc1\",\"dc2\"]}]}";
    write_file(dir_.file("rules.json"),
               json_rules({{"CTRL",
                            {rule(1, dc1), rule(2, "{\"tags\":[{\"tag\":\"data_center\",\"value\":\"dc9\"}]}"),
                             rule(3, "{\"tags\":[{\"tag\":\"device_id\",\"value\":\"d1\"}]}"), rule(4, ""), rule(5, "{}"),
                             rule(6, "{\"tags\":7}")}},
                           {"URL", {url(1, 1, "sub", "one"), url(2, 2, "sub", "two"), url(3, 3, "sub", "three"),
                                    url(4, 4, "sub", "four"), url(5, 5, "sub", "five"), url(6, 6, "sub", "six")}},
                           {"PROF", {row({"1", "x", "1", dc1}), row({"2", "y", "1", "{\"tags\":[{\"tag\":\"data_center\",\"value\":\"dc3\"}]}"})}}}));
    FeatherOpts o;
    // This instance has device_id dev7 and data_center dc1. A row is kept only if its tags are
    // empty, "{}" or agree with these values.
    o.accept_tags = "{\"tags\":[{\"tag\":\"device_id\",\"value\":\"dev7\"},{\"tag\":\"data_center\",\"value\":\"dc1\"}]}";
    f_ = make_json_feather(dir_, kTableInfo, dir_.file("rules.json"), o);
    ASSERT_NE(f_, nullptr);
    struct Case {
        const char *text;
        int want;
    } cases[] = {{"one", 1}, {"two", 0}, {"three", 0}, {"four", 4}, {"five", 5}, {"six", 0}};
    for (const Case &c : cases) EXPECT_EQ(scan_url(c.text), c.want) << c.text;

    // The lambda must not capture in order to pass as a plain function pointer, so it writes to a
    // static vector.
    static std::vector<std::string> seen;
    seen.clear();
    ASSERT_EQ(Nork_table_callback_register(
                  f_, Nork_table_register(f_, "PROF"), nullptr,
                  [](int, const char *line, void *) { seen.emplace_back(line); }, nullptr, nullptr),
              0);
    // Accept tags filter plugin rows as well: the dc3 row is not replayed.
    EXPECT_EQ(seen, std::vector<std::string>{row({"1", "x", "1", dc1})});
}

// With no accept tags set, a row tagged for dc9 loads like any other.
TEST_F(LoadTest, WithoutAcceptTagsEveryRowLoads) {
    write_file(dir_.file("rules.json"),
               json_rules({{"CTRL", {rule(2, "{\"tags\":[{\"tag\":\"data_center\",\"value\":\"dc9\"}]}")}},
                           {"URL", {url(2, 2, "sub", "two")}}}));
    f_ = make_json_feather(dir_, kTableInfo, dir_.file("rules.json"));
    ASSERT_NE(f_, nullptr);
    EXPECT_EQ(scan_url("two"), 2);
}

TEST_F(LoadTest, JsonRowsAsColumnArraysAndAttachedFiles) {
    // Rows may be JSON arrays: numbers, a hex string action, true, null, an object region, and a
    // real tab. A whole row may also be a tab-separated string. Tables not named in the table info
    // are ignored.
    write_file(dir_.file("rules.json"), R"({
      "version": 12,
      "tables": {
        "CTRL": [[1, 0, "0x30", 1, 1, "", {"protocol": "http", "method": "block"}, 1],
                 [2, 0, 16, true, 1, null, "", 1],
                 [3, 0, 16, 0, 1, "", "tab\tinside", 1],
                 "not\tenough\tcolumns"],
        "URL": [[1, 1, 1, "sub", 0, "", "alpha", 1], [2, 2, 1, "sub", 0, "", "beta", 1]],
        "NOT_IN_INFO": ["whatever"]
      },
      "files": {"page.html": "<html>blocked</html>", "../escape": "x", "ok-2.txt": ""}
    })");
    FeatherOpts o;
    o.file_dir = dir_.file("files/sub");
    f_ = make_json_feather(dir_, kTableInfo, dir_.file("rules.json"), o);
    ASSERT_NE(f_, nullptr);
    ASSERT_EQ(scan_url("alpha"), 1);
    // The string "0x30" in the action column is read as a hex number.
    EXPECT_EQ(res_[0].action, 0x30);
    char region[128];
    ASSERT_GT(Nork_read_rule(f_, &res_[0], 0, region, sizeof region), 0);
    // An object in the region column comes back as compact JSON text.
    EXPECT_STREQ(region, "{\"protocol\":\"http\",\"method\":\"block\"}");
    EXPECT_EQ(scan_url("beta"), 2);
    // true in column 4 of rule 2 is read as 1 and surfaces as do_log.
    EXPECT_EQ(res_[0].do_log, 1);
    // Missing parent directories of file_dir are created. An empty file is still written, but
    // "../escape" does not land outside file_dir.
    EXPECT_EQ(read_file(dir_.file("files/sub/page.html")), "<html>blocked</html>");
    struct stat st{};
    EXPECT_EQ(stat(dir_.file("files/sub/ok-2.txt").c_str(), &st), 0);
    EXPECT_NE(stat(dir_.file("files/escape").c_str(), &st), 0);
}

TEST_F(LoadTest, DeferredLoadStartsWithoutRulesAndPicksThemUp) {
    FeatherOpts o;
    o.deferred = true;
    o.interval_ms = 20;
    f_ = make_json_feather(dir_, kTableInfo, dir_.file("later.json"), o);
    // With a deferred load the feather starts even though the rules file is missing, and the first
    // scans find nothing.
    ASSERT_NE(f_, nullptr);  // the file does not exist yet
    EXPECT_EQ(scan_url("alpha"), 0);
    write_file(dir_.file("later.json"), json_rules({{"CTRL", {rule(1)}}, {"URL", {url(1, 1, "sub", "alpha")}}}));
    EXPECT_TRUE(wait_until([&] { return scan_url("alpha") == 1; }));
}

TEST_F(LoadTest, InitiationFailures) {
    std::string info_path = dir_.file("table_info.conf");
    write_file(info_path, kTableInfo);
    // Creation fails for an argument of 0, a missing table-info file, or an unparsable one.
    EXPECT_EQ(Nork_feather(0, info_path.c_str(), nullptr), nullptr);
    EXPECT_EQ(Nork_feather(1, dir_.file("missing").c_str(), nullptr), nullptr);
    write_file(dir_.file("bad_info.conf"), "X nonsense\n");
    EXPECT_EQ(Nork_feather(1, dir_.file("bad_info.conf").c_str(), nullptr), nullptr);

    // Each case builds a fresh feather, applies one configuration, and frees the feather before
    // returning the initiation result.
    auto try_init = [&](auto &&configure) {
        Nork_feather_t f = Nork_feather(1, info_path.c_str(), nullptr);
        EXPECT_NE(f, nullptr);
        configure(f);
        int rc = Nork_initiate_feather(f);
        Nork_burn_feather(f);
        return rc;
    };
    EXPECT_LT(try_init([](Nork_feather_t) {}), 0);  // no source
    std::string missing = dir_.file("missing.json");
    EXPECT_LT(try_init([&](Nork_feather_t f) {
                  Nork_set_feather_opt(f, NORK_OPT_JSON_FILE_PATH, missing.c_str(), 256);
              }),
              0);
    write_file(dir_.file("broken.json"), "{\"tables\": [");
    std::string broken = dir_.file("broken.json");
    EXPECT_LT(try_init([&](Nork_feather_t f) {
                  Nork_set_feather_opt(f, NORK_OPT_JSON_FILE_PATH, broken.c_str(), 256);
              }),
              0);
    // Naming a JSON file and a Redis server together is two sources and is refused.
    EXPECT_LT(try_init([&](Nork_feather_t f) {
                  Nork_set_feather_opt(f, NORK_OPT_JSON_FILE_PATH, broken.c_str(), 256);
                  Nork_set_feather_opt(f, NORK_OPT_REDIS_IP, "127.0.0.1", 10);
              }),
              0);  // two sources
    EXPECT_LT(try_init([&](Nork_feather_t f) {
                  Nork_set_feather_opt(f, NORK_OPT_FULL_CFG_DIR, "/nonexistent/full", 64);
                  Nork_set_feather_opt(f, NORK_OPT_INC_CFG_DIR, "/nonexistent/inc", 64);
              }),
              0);

    Nork_feather_t f = Nork_feather(1, info_path.c_str(), nullptr);
    int bad = 5, zero = 0;
    // Option values are checked when set, both for range and for exact size.
    EXPECT_EQ(Nork_set_feather_opt(f, NORK_OPT_EFFECT_INTERVAL_MS, &bad, sizeof bad), -22);  // below 10 ms
    EXPECT_EQ(Nork_set_feather_opt(f, NORK_OPT_EFFECT_INTERVAL_MS, &bad, 2), -22);           // wrong size
    EXPECT_EQ(Nork_set_feather_opt(f, NORK_OPT_GC_DELAY_MS, &zero, sizeof zero), 0);
    EXPECT_EQ(Nork_set_feather_opt(f, NORK_OPT_REDIS_PORT, &zero, sizeof zero), -22);
    EXPECT_EQ(Nork_set_feather_opt(f, static_cast<NORK_FEATHER_OPT>(11), &zero, sizeof zero), -22);
    // The malformed accept tags are accepted here; the error surfaces only when the feather is
    // initiated.
    EXPECT_EQ(Nork_set_feather_opt(f, NORK_OPT_ACCEPT_TAGS, "{\"tags\":5}", 2048), 0);
    write_file(dir_.file("ok.json"), json_rules({}));
    std::string ok = dir_.file("ok.json");
    Nork_set_feather_opt(f, NORK_OPT_JSON_FILE_PATH, ok.c_str(), 256);
    EXPECT_LT(Nork_initiate_feather(f), 0);  // the accept tags are not valid
    Nork_burn_feather(f);
    // A null feather is refused rather than dereferenced.
    EXPECT_EQ(Nork_table_register(nullptr, "URL"), -22);
}

TEST_F(LoadTest, StatisticsFileCountsRowsScansAndHits) {
    write_file(dir_.file("rules.json"), json_rules({{"CTRL", {rule(1)}}, {"URL", {url(1, 1, "sub", "alpha")}}}));
    FeatherOpts o;
    o.interval_ms = 20;
    o.stat_file = dir_.file("nork.stat");
    f_ = make_json_feather(dir_, kTableInfo, dir_.file("rules.json"), o);
    ASSERT_NE(f_, nullptr);
    // The first scan misses and the next two hit, so the URL line should show 3 scans and 2 hits.
    for (int i = 0; i < 3; ++i) scan_url(i ? "alpha" : "none");
    ASSERT_TRUE(wait_until([&] {
        std::string s = read_file(dir_.file("nork.stat"));
        // The counts are right-aligned in fixed-width columns, so the exact run of spaces is part
        // of the match. The file is written periodically, hence the polling.
        return s.find("URL") != std::string::npos && s.find("            3            2") != std::string::npos;
    })) << read_file(dir_.file("nork.stat"));
    std::string s = read_file(dir_.file("nork.stat"));
    EXPECT_NE(s.find("instance test"), std::string::npos);
    EXPECT_NE(s.find("avg_ns"), std::string::npos);
}

}  // namespace
