// Scans, streams and object lookups on several threads while the update
// thread keeps replacing the rules. Every scan must see one whole generation
// of the rules, and nothing may be used after it was freed (run under ASan).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "nork.h"
#include "nork_test_util.h"
#include "string_index.h"

using namespace nork_test;

namespace {

const char kTableInfo[] =
    "CTRL   compile\n"
    "URL    string\n"
    "BODY   string\n"
    "NUM    integer\n"
    "PROF   plugin\n";

std::atomic<int> g_objects{0};

struct Obj {
    std::atomic<int> ref{1};
    std::string line;
};
void obj_new(int, const char *, const char *line, void **ad, long, void *) {
    *ad = new Obj{1, line};
    ++g_objects;
}
void rule_new(int, const Nork_rule_t *, const char *region, void **ad, long, void *) {
    *ad = new Obj{1, region};
    ++g_objects;
}
void obj_free(int, void **ad, long, void *) {
    auto *o = static_cast<Obj *>(*ad);
    *ad = nullptr;
    if (o && --o->ref == 0) {
        delete o;
        --g_objects;
    }
}
void obj_dup(int, void **to, void **from, long, void *) {
    static_cast<Obj *>(*from)->ref++;
    *to = *from;
}

// Generation g: rule g owns every pattern, so a scan shows which generation
// it read. Many rows make each reload take real work.
std::string generation(int g) {
    std::vector<std::string> rules{row({std::to_string(g), "0", "16", "0", "1", "", "gen" + std::to_string(g), "1"})};
    std::vector<std::string> url, body, prof;
    url.push_back(row({"1", std::to_string(g), "1", "sub", "0", "", "alpha", "1"}));
    for (int i = 0; i < 300; ++i) {
        url.push_back(row({std::to_string(100 + i), std::to_string(g), "1", "sub", "0", "",
                           "filler" + std::to_string(i) + "x" + std::to_string(g), "1"}));
    }
    body.push_back(row({"1", std::to_string(g), "1", "sub", "0", "", "needle", "1"}));
    std::vector<std::string> num{row({"1", std::to_string(g), "1", "0", "100", "1"})};
    for (int i = 0; i < 20; ++i) prof.push_back(row({std::to_string(i), "profile-gen" + std::to_string(g)}));
    return json_rules({{"CTRL", rules}, {"URL", url}, {"BODY", body}, {"NUM", num}, {"PROF", prof}}, g);
}

// A rule instance on generation 1 of the rules, re-read every 10 ms, for
// the given number of scanning threads.
Nork_feather_t generation_feather(const TempDir &dir, int threads) {
    write_file(dir.file("rules.json"), generation(1));
    FeatherOpts o;
    o.threads = threads;
    o.interval_ms = 10;
    return make_json_feather(dir, kTableInfo, dir.file("rules.json"), o);
}

TEST(Concurrency, ScansNeverWaitForOrTripOverReloads) {
    TempDir dir;
    Nork_feather_t f = generation_feather(dir, 3);
    ASSERT_NE(f, nullptr);
    int url = Nork_table_register(f, "URL"), body = Nork_table_register(f, "BODY"), num = Nork_table_register(f, "NUM"),
        prof = Nork_table_register(f, "PROF");
    ASSERT_EQ(Nork_plugin_EX_register(f, prof, obj_new, obj_free, obj_dup, nullptr, 0, nullptr), 0);
    int idx = Nork_rule_get_ex_new_index(f, "CTRL", rule_new, obj_free, obj_dup, 0, nullptr);
    ASSERT_GE(idx, 0);

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<uint64_t> scans{0};
    std::atomic<int> seen_gen_mask{0};
    std::atomic<int> last_gen{0};

    // Worker 0..2 use their ids; a fourth thread passes -1 (outside the range).
    auto worker = [&](int tid) {
        Nork_rule_t res[4];
        while (!stop.load()) {
            Nork_scan_status_t st = nullptr;
            int n = Nork_full_scan_string(f, url, NORK_CHARSET_UTF8, "GET alpha", 9, res, 4, &st, tid);
            if (n != 1) {
                ++bad;
            } else {
                int g = res[0].config_id;
                seen_gen_mask |= 1 << (g & 7);
                last_gen = g;
                auto *ex = static_cast<Obj *>(Nork_rule_get_ex_data(f, &res[0], idx));
                if (ex) {
                    if (ex->line != "gen" + std::to_string(g)) ++bad;
                    void *p = ex;
                    obj_free(0, &p, 0, nullptr);
                }
                char region[32];
                int len = Nork_read_rule(f, &res[0], 0, region, sizeof region);
                if (len > 0 && std::string(region) != "gen" + std::to_string(g)) ++bad;
            }
            Nork_clean_status(&st);

            // A stream opened on one generation and fed across reloads.
            Nork_stream_t s = Nork_stream_scan_string_start(f, body, NORK_CHARSET_UTF8, tid);
            if (!s) {
                ++bad;
            } else {
                int got = 0;
                for (const char *piece : {"hay ne", "ed", "le hay"}) {
                    int k = Nork_stream_scan_string(s, piece, static_cast<int>(strlen(piece)), res, 4, &st);
                    if (k < 0) ++bad;
                    got += k > 0 ? k : 0;
                }
                Nork_stream_scan_string_end(&s, res, 4, &st);
                // The rule of the stream's generation may be gone by the time
                // the needle completes; nothing else may show up.
                if (got > 1) ++bad;
            }
            Nork_clean_status(&st);

            if (Nork_scan_intval(f, num, 50, res, 4, &st, tid) != 1) ++bad;
            Nork_clean_status(&st);

            auto *p = static_cast<Obj *>(Nork_plugin_get_EX_data(f, prof, "7"));
            if (!p || p->line.find("profile-gen") == std::string::npos) ++bad;
            if (p) {
                void *v = p;
                obj_free(0, &v, 0, nullptr);
            }
            ++scans;
        }
    };
    std::vector<std::thread> threads;
    for (int t : {0, 1, 2, -1}) threads.emplace_back(worker, t);

    // Flip through the generations three times, each time until a scanner
    // has seen the new one: on a loaded machine a reload can take longer
    // than any fixed pause, and the scans must overlap every reload.
    int g = 1;
    bool every_reload_seen = true;
    for (int round = 0; round < 15 && every_reload_seen; ++round) {
        g = g % 5 + 1;
        write_file(dir.file("rules.json"), generation(g));
        every_reload_seen = wait_until([&] { return last_gen.load() == g; }, 30000);
    }
    stop = true;
    for (auto &t : threads) t.join();
    EXPECT_TRUE(every_reload_seen) << "generation " << g << " never seen";
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GE(__builtin_popcount(seen_gen_mask.load()), 4);
    EXPECT_GT(scans.load(), 0u);
    Nork_burn_feather(f);
    EXPECT_EQ(g_objects.load(), 0);
}

// A body's stream keeps the string index it started on. When it ends after
// the rules were replaced, it holds the last reference; the databases are
// then freed by the update thread (tens of megabytes for large rule sets,
// milliseconds a worker must not spend), and nothing is left behind.
TEST(Concurrency, IndexOutlivedByAStreamIsFreedByTheUpdateThread) {
    TempDir dir;
    size_t base = nork::StringIndex::alive();
    Nork_feather_t f = generation_feather(dir, 2);
    ASSERT_NE(f, nullptr);
    int url = Nork_table_register(f, "URL"), body = Nork_table_register(f, "BODY");
    EXPECT_EQ(nork::StringIndex::alive(), base + 2);  // URL and BODY
    Nork_stream_t s = Nork_stream_scan_string_start(f, body, NORK_CHARSET_UTF8, 0);
    ASSERT_NE(s, nullptr);
    Nork_scan_status_t st = nullptr;
    Nork_rule_t res[4];
    EXPECT_EQ(Nork_stream_scan_string(s, "hay nee", 7, res, 4, &st), 0);

    write_file(dir.file("rules.json"), generation(2));
    auto in_force = [&] {
        Nork_scan_status_t ps = nullptr;
        int n = Nork_full_scan_string(f, url, NORK_CHARSET_UTF8, "alpha", 5, res, 4, &ps, 1);
        Nork_clean_status(&ps);
        return n == 1 && res[0].config_id == 2;
    };
    ASSERT_TRUE(wait_until(in_force, 10000));
    // The replaced rules are let go of, all but the index the stream holds.
    ASSERT_TRUE(wait_until([&] { return nork::StringIndex::alive() == base + 3; }, 10000));

    // The stream still scans on the index it started with.
    EXPECT_GE(Nork_stream_scan_string(s, "dle", 3, res, 4, &st), 0);
    Nork_stream_scan_string_end(&s, nullptr, 0, nullptr);
    Nork_clean_status(&st);
    EXPECT_TRUE(wait_until([&] { return nork::StringIndex::alive() == base + 2; }, 10000));
    Nork_burn_feather(f);
    EXPECT_EQ(nork::StringIndex::alive(), base);
}

}  // namespace
