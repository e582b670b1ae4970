// Rule parameters: units, JSON members over the profile's defaults, invalid
// JSON, reference counts.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "cache_param.h"
#include "vexo_log.h"
#include "vrx_test_support.h"

namespace {

TEST(CacheParam, Units)
{
    // Each text goes through both parsers. 'm' means minutes for times but MiB for sizes. A letter
    // not in a parser's set is ignored, so "3h" is 3 bytes and "2k" is 2 seconds, and a bare
    // letter reads 0. Times are held at INT64_MAX or INT64_MIN. Sizes of 1024 TiB and up,
    // including a plain 2^50, give 0.
    const struct {
        const char *text;
        int64_t seconds;
        int64_t bytes;
    } rows[] = {
        {"90", 90, 90},
        {"2m", 120, 2LL << 20},
        {"3h", 10800, 3},
        {"1d", 86400, 1},
        {"2k", 2, 2048},
        {"1g", 1, 1LL << 30},
        {"1023t", 1023, 1023LL << 40},
        {"1024t", 1024, 0},
        {"1048576g", 1048576, 0},
        {"1125899906842624", 1125899906842624LL, 0},
        {"-5m", -300, -5LL << 20},
        {"10x", 10, 10},
        {"", 0, 0},
        {"m", 0, 0},
        {"99999999999999999999", INT64_MAX, 0},
        {"9223372036854775807d", INT64_MAX, 0},
        {"-9223372036854775807h", INT64_MIN, -9223372036854775807LL},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(row.seconds, cache_param_time_value(row.text)) << row.text;
        EXPECT_EQ(row.bytes, cache_param_size_value(row.text)) << row.text;
    }
}

// Each test gets its own directory with a profile that sets min_use and max_cache_obj_size but
// leaves min_cache_obj_size at its default of 1024. TearDown drops def's only reference.
struct CacheParamTest : ::testing::Test {
    vrx_test_support::TempDir dir{"web-cache-param"};
    cache_param *def = nullptr;

    void SetUp() override
    {
        dir.write("torvi_pxy.conf", "[VELKA_CACHE]\nmin_use = 3\nmax_cache_obj_size = 5000\n");
        def = cache_param_default_new(dir.file("torvi_pxy.conf").c_str(), "VELKA_CACHE");
    }
    void TearDown() override { cache_param_unref(def); }

    // Rule id 7 is the id that InvalidJsonIsLoggedAndGivesNoParameter looks for in the log.
    cache_param *parse(const std::string &json, void *log = nullptr)
    {
        return cache_param_new(def, 7, json.data(), json.size(), log);
    }
};

TEST_F(CacheParamTest, DefaultsFromTheProfile)
{
    EXPECT_EQ(3, def->min_use);
    EXPECT_EQ(5000, def->max_cache_obj_size);
    EXPECT_EQ(1024, def->min_cache_obj_size);
    EXPECT_EQ(0, def->key_descr.is_not_empty);
    // A profile file that does not exist still yields a parameter, holding the header's defaults.
    cache_param *absent = cache_param_default_new(dir.file("absent.conf").c_str(), "VELKA_CACHE");
    EXPECT_EQ(0, absent->min_use);
    EXPECT_EQ(1073741824, absent->max_cache_obj_size);
    cache_param_unref(absent);
}

TEST_F(CacheParamTest, JsonOverlaysTheDefault)
{
    // Mixed on purpose. The 5 in ignore_qs is skipped; "yes", true and a numeric inactive_time are
    // wrong types and keep 0. A cache_cookied_cont of 2 reads as 1, and "1024t" gives a
    // max_cache_size of 0.
    cache_param *p = parse(R"({"cache_key": {"ignore_qs": ["utm", 5, "ref"], "cookie": "sid"},
        "no_revalidate": 1, "cache_dyn_url": "yes", "cache_cookied_cont": 2, "ignore_req_nocache": 0,
        "ignore_res_nocache": 1, "force_caching": true, "min_use": 2, "pinning_time": "2h",
        "inactive_time": 10, "max_cache_obj_size": "10m", "min_cache_obj_size": "1k",
        "max_cache_size": "1024t"})");
    ASSERT_NE(nullptr, p);
    EXPECT_EQ((std::vector<std::string>{"utm=", "ref="}), p->key_descr.ignore_qs);
    EXPECT_EQ(2, p->key_descr.qs_num);
    EXPECT_EQ("sid", p->key_descr.include_cookie);
    EXPECT_EQ(1, p->key_descr.is_not_empty);
    EXPECT_EQ(1, p->no_revalidate);
    EXPECT_EQ(0, p->cache_dyn_url);  // a string: wrong type
    EXPECT_EQ(1, p->cache_cookied_cont);
    EXPECT_EQ(1, p->ignore_res_nocache);
    EXPECT_EQ(0, p->force_caching);  // a boolean: wrong type
    EXPECT_EQ(2, p->min_use);
    EXPECT_EQ(7200, p->pinning_time);
    EXPECT_EQ(0, p->inactive_time); // a number: wrong type
    EXPECT_EQ(10 << 20, p->max_cache_obj_size);
    EXPECT_EQ(1024, p->min_cache_obj_size);
    EXPECT_EQ(0, p->max_cache_size);
    cache_param_unref(p);
}

TEST_F(CacheParamTest, WrongTypesAndShortRegionsKeepTheDefault)
{
    // "" and "{}" are 2 bytes or less and give a plain copy. A top-level array, a string
    // cache_key, a min_use of 1e12, an array pinning_time and wrongly typed key members also leave
    // every default as it was.
    for (const char *json : {"{}", "", "[1, 2, 3]", R"({"cache_key": "x", "min_use": 1e12, "pinning_time": []})",
                             R"({"cache_key": {"ignore_qs": "utm", "cookie": 1}})"}) {
        SCOPED_TRACE(json);
        cache_param *p = parse(json);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(3, p->min_use);
        EXPECT_EQ(5000, p->max_cache_obj_size);
        EXPECT_EQ(0, p->pinning_time);
        EXPECT_EQ(0, p->key_descr.is_not_empty);
        cache_param_unref(p);
    }
}

TEST_F(CacheParamTest, InvalidJsonIsLoggedAndGivesNoParameter)
{
    // The log goes under the test directory, at log/torvi.log, which is read back below.
    dir.write("zlog.conf", "min_level = 10\ndir = " + dir.file("log") + "\n");
    ASSERT_EQ(0, Vexo_handle_runtime_log_creation(dir.file("zlog.conf").c_str()));
    void *log = Vexo_create_runtime_log_handle("torvi", VEXO_LOG_DEBUG);
    ASSERT_NE(nullptr, log);
    EXPECT_EQ(nullptr, parse(R"({"min_use": )", log));
    // Flushed so the FATAL line is in the file before it is read.
    Vexo_runtime_log_flush();
    std::string text = vrx_test_support::read_file(dir.file("log/torvi.log"));
    EXPECT_NE(std::string::npos, text.find("FATAL cache_param_new: invalid cache parameter: id = 7")) << text;
}

// Workers take and drop references while the rule table drops its own.
TEST_F(CacheParamTest, ReferencesFromSeveralThreads)
{
    // Starts with one reference. Four threads then each run 20000 ref/unref pairs. The count must
    // come back to exactly 1 afterwards, which needs the mutex around every change of ref.
    cache_param *p = parse(R"({"min_use": 1})");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([p] {
            for (int i = 0; i < 20000; i++) {
                cache_param_ref(p);
                cache_param_unref(p);
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(1, p->ref);
    cache_param_unref(p); // the last reference frees it (the sanitizer tree reports a leak otherwise)
}

} // namespace
