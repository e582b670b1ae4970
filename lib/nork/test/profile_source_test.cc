// The rule source read from a profile section: each mode sets its options,
// an empty value is refused only when the caller asks for it, and a port
// range the chooser cannot use or an unknown mode fails.
#include <gtest/gtest.h>

#include "feather.h"
#include "nork.h"
#include "nork_profile_source.h"
#include "nork_test_util.h"

using namespace nork_test;

namespace {

// This is the port chooser handed to the profile source. "bad" yields -1, which the source must
// refuse. Any other text goes through atoi, so "7001" gives 7001.
int __port_of(const char *range)
{
    return std::string(range) == "bad" ? -1 : atoi(range);
}

// Each case gives the section keys, the require flag, the expected return code, and the options
// expected after a successful set.
TEST(ProfileSource, ModesSetTheirOptionsAndEmptyValuesAreRefusedOnlyWhenRequired)
{
    struct {
        const char *name;
        const char *keys;
        int require;
        int result;
        const char *json, *full, *inc, *host;
        int port, db;
    } cases[] = {
        {"json file", "nork_input_mode=0\njson_cfg_file=./r.json\n", 1, 0, "./r.json", "", "", "", 6379, 0},
        {"json empty, required", "nork_input_mode=0\n", 1, -1, "", "", "", "", 6379, 0},
        {"json empty, passed on", "nork_input_mode=0\n", 0, 0, "", "", "", "", 6379, 0},
        {"redis", "nork_input_mode=1\nnork_redis_server=127.0.0.1\nnork_redis_port_range=7001\nnork_redis_db_index=3\n",
         1, 0, "", "", "", "127.0.0.1", 7001, 3},
        {"redis default port", "nork_input_mode=1\nnork_redis_server=::1\n", 1, 0, "", "", "", "::1", 6379, 0},
        {"redis without server, required", "nork_input_mode=1\n", 1, -1, "", "", "", "", 6379, 0},
        {"redis without server, passed on", "nork_input_mode=1\n", 0, 0, "", "", "", "", 6379, 0},
        {"redis bad ports", "nork_input_mode=1\nnork_redis_server=h\nnork_redis_port_range=bad\n", 0, -1, "", "", "",
         "", 6379, 0},
        {"directories", "nork_input_mode=2\nfull_cfg_dir=./f\ninc_cfg_dir=./i\n", 1, 0, "", "./f", "./i", "", 6379, 0},
        {"directories without inc, required", "nork_input_mode=2\nfull_cfg_dir=./f\n", 1, -1, "", "", "", "", 6379, 0},
        {"directories without inc, passed on", "nork_input_mode=2\nfull_cfg_dir=./f\n", 0, 0, "", "./f", "", "", 6379,
         0},
        {"unknown mode", "nork_input_mode=3\njson_cfg_file=./r.json\n", 0, -1, "", "", "", "", 6379, 0},
    };
    TempDir dir;
    const std::string info = dir.file("table_info.conf");
    // A table info file with only the compile table is enough to create an instance here.
    write_file(info, "CTRL compile\n");
    const std::string profile = dir.file("p.conf");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The [other] section ahead of [mine] names ./wrong.json, so if a case reads the wrong
        // section it shows up as a wrong json_path.
        write_file(profile, std::string("[other]\njson_cfg_file=./wrong.json\n[mine]\n") + c.keys);
        // The mode is the single digit right after "nork_input_mode=", so "nork_input_mode=2\n..."
        // gives 2. Every keys string must begin with that key and a one-digit value.
        int mode = std::string(c.keys).at(std::string("nork_input_mode=").size()) - '0';
        Nork_feather_t f = Nork_feather(1, info.c_str(), nullptr);
        ASSERT_NE(f, nullptr);
        // The source reads section "mine", takes require from the case, and checks port ranges
        // with __port_of.
        const nork_profile_source src = {"mine", "test", c.require, __port_of};
        EXPECT_EQ(nork_profile_source_set(f, profile.c_str(), mode, &src, nullptr), c.result);
        // The options are compared only on success. Failing cases check just the return code.
        if (c.result == 0) {
            EXPECT_EQ(f->opts.json_path, c.json);
            EXPECT_EQ(f->opts.full_dir, c.full);
            EXPECT_EQ(f->opts.inc_dir, c.inc);
            EXPECT_EQ(f->opts.redis_host, c.host);
            EXPECT_EQ(f->opts.redis_port, c.port);
            EXPECT_EQ(f->opts.redis_db, c.db);
        }
        // Every case uses its own instance, so options set by one case cannot leak into the next.
        Nork_burn_feather(f);
    }
}

} // namespace
