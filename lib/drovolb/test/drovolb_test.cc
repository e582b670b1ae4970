/*
 * Exercises the drovoLB C interface with gtest. Each instance is created as a producer, switched
 * to override mode and given a literal server list, and drovoLB_init must succeed before
 * drovoLB_lookup answers. The tests check how list items are counted or skipped, and that a key's
 * server does not depend on list order. They also check that dropping one server moves only that
 * server's keys, and that bad arguments and early lookups are refused.
 */
#include "drovolb.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

struct LbDeleter {
    void operator()(drovoLB_t *lb) const { drovoLB_destroy(lb); }
};
using Lb = std::unique_ptr<drovoLB_t, LbDeleter>;

Lb make_lb(const char *list, unsigned port = 9000, unsigned override_flag = 1)
{
    Lb lb(drovoLB_create("VELKA_CACHE_PRODUCER", "MINIO_GROUP", DROVOLB_PRODUCER));
    EXPECT_NE(lb, nullptr);
    EXPECT_EQ(drovoLB_set_opt(lb.get(), DROVOLB_OPT_OVERRIDE, &override_flag, sizeof(override_flag)), 0);
    EXPECT_EQ(drovoLB_set_opt(lb.get(), DROVOLB_OPT_SERVER_PORT, &port, sizeof(port)), 0);
    EXPECT_EQ(drovoLB_set_opt(lb.get(), DROVOLB_OPT_SERVER_LIST, list, strlen(list) + 1), 0);
    return lb;
}

std::string server_of(const drovoLB_t *lb, const std::string &key)
{
    drovoLB_server s;
    EXPECT_EQ(drovoLB_lookup(lb, key.data(), key.size(), &s), 0);
    return std::string(s.address) + ":" + std::to_string(s.port);
}

// The separators ';', ',' and ' ' all split items, and empty items are skipped. Port 0, port
// 70000, a non-numeric port, an item with '/' and "::1" each yield no server. Init fails with -1
// when no server is left.
TEST(DrovoLB, ParsesListItemsAndSkipsBadOnes)
{
    struct Case {
        const char *list;
        size_t count;
    } cases[] = {
        {"10.0.0.1", 1},
        {"10.0.0.1;10.0.0.2,10.0.0.3 10.0.0.4", 4},
        {"10.0.0.1:9100;;", 1},
        {"10.0.0.1:0;10.0.0.2:70000;10.0.0.3:x;a/b;::1", 0},
        {"", 0},
    };
    for (const auto &c : cases) {
        Lb lb = make_lb(c.list);
        EXPECT_EQ(drovoLB_init(lb.get()), c.count > 0 ? 0 : -1) << c.list;
        EXPECT_EQ(drovoLB_server_count(lb.get()), c.count) << c.list;
    }
    // One item carries its own port and the other takes the default; 200 keys must reach both,
    // each under its own port.
    Lb lb = make_lb("10.0.0.1:9100;10.0.0.2", 9000);
    ASSERT_EQ(drovoLB_init(lb.get()), 0);
    std::map<std::string, int> seen;
    for (int i = 0; i < 200; i++)
        seen[server_of(lb.get(), "k" + std::to_string(i))]++;
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen.count("10.0.0.1:9100") && seen.count("10.0.0.2:9000"));
}

// The second instance has the same servers in reverse order and the third lacks 10.0.0.3. Keys are
// spread by multiplying by 7919.
TEST(DrovoLB, LookupIsStableAndMovesOnlyTheKeysOfARemovedServer)
{
    Lb four = make_lb("10.0.0.1;10.0.0.2;10.0.0.3;10.0.0.4");
    Lb again = make_lb("10.0.0.4;10.0.0.3;10.0.0.2;10.0.0.1");
    Lb three = make_lb("10.0.0.1;10.0.0.2;10.0.0.4");
    ASSERT_EQ(drovoLB_init(four.get()), 0);
    ASSERT_EQ(drovoLB_init(again.get()), 0);
    ASSERT_EQ(drovoLB_init(three.get()), 0);
    std::map<std::string, int> load;
    for (int i = 0; i < 4000; i++) {
        std::string key = "bucket/" + std::to_string(i * 7919);
        std::string a = server_of(four.get(), key);
        EXPECT_EQ(a, server_of(again.get(), key)) << "order of the list changed the choice";
        if (a != "10.0.0.3:9000") {
            EXPECT_EQ(a, server_of(three.get(), key)) << "a key of a remaining server moved";
        }
        load[a]++;
    }
    // With four servers an even share is 1000 of 4000 keys, so each must get more than 700.
    for (const auto &[server, n] : load)
        EXPECT_GT(n, 700) << server << " gets too few keys";
}

// An empty topic name and a null group give null. Override off makes init fail, an unknown option
// (99) is refused, and so is a value size of 2 for an int option.
TEST(DrovoLB, RefusesWhatItCannotServe)
{
    EXPECT_EQ(drovoLB_create("", "g", DROVOLB_PRODUCER), nullptr);
    EXPECT_EQ(drovoLB_create("t", nullptr, DROVOLB_PRODUCER), nullptr);
    Lb discovery = make_lb("10.0.0.1", 9000, 0);
    EXPECT_EQ(drovoLB_init(discovery.get()), -1);
    Lb lb = make_lb("10.0.0.1");
    drovoLB_server s;
    EXPECT_EQ(drovoLB_lookup(lb.get(), "k", 1, &s), -1) << "lookup before init";
    unsigned v = 1;
    EXPECT_EQ(drovoLB_set_opt(lb.get(), 99, &v, sizeof(v)), -1);
    EXPECT_EQ(drovoLB_set_opt(lb.get(), DROVOLB_OPT_HEALTH_PORT, &v, 2), -1);
}

} // namespace
