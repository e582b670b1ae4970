// Policy and profile rows as the rule source delivers them: which rows make
// objects, with what, and which are refused.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "traffic_mirror_policy.h"

namespace {

// Builds a policy row with the region JSON as the seventh tab-separated field, after an empty
// sixth one; the other fields stay fixed, so each case varies only the region.
std::string policy_row(const std::string &region)
{
    return "7\t0\t0\t0\t0\t\t" + region + "\t1";
}

// Builds a profile row whose third tab-separated field is the address list; id, name and trailing
// field stay fixed.
std::string profile_row(const std::string &addrlist)
{
    return "3\tmirror-3\t" + addrlist + "\t1";
}

// The expectations show that the protocol matches without regard to case ("SSL", "Ssl", "http"),
// that a nonzero enable is stored as 1 (the second case gives 2 and expects 1), and that a
// disabled policy needs no mirror_profile and keeps profile 0.
TEST(TrafficMirrorPolicy, PolicyRows)
{
    // object is whether the callback leaves a non-null *ad; enable and profile are checked only
    // when it does.
    struct Case {
        std::string line;
        bool object;
        int enable;
        int profile;
    } cases[] = {
        {policy_row(R"({"protocol":"SSL","decrypt_mirror":{"enable":1,"mirror_profile":3}})"), true, 1, 3},
        {policy_row(R"({"protocol":"http","decrypt_mirror":{"enable":2,"mirror_profile":4}})"), true, 1, 4},
        {policy_row(R"({"protocol":"Ssl","decrypt_mirror":{"enable":0}})"), true, 0, 0},
        // another protocol: no object, not an error
        {policy_row(R"({"protocol":"DNS","decrypt_mirror":{"enable":1,"mirror_profile":3}})"), false, 0, 0},
        // refused
        {policy_row(R"({"decrypt_mirror":{"enable":1,"mirror_profile":3}})"), false, 0, 0},
        {policy_row(R"({"protocol":1,"decrypt_mirror":{"enable":1,"mirror_profile":3}})"), false, 0, 0},
        {policy_row(R"({"protocol":"SSL"})"), false, 0, 0},
        {policy_row(R"({"protocol":"SSL","decrypt_mirror":[]})"), false, 0, 0},
        {policy_row(R"({"protocol":"SSL","decrypt_mirror":{"enable":"1","mirror_profile":3}})"), false, 0, 0},
        {policy_row(R"({"protocol":"SSL","decrypt_mirror":{"enable":1}})"), false, 0, 0},
        {policy_row(R"({"protocol":"SSL","decrypt_mirror":{"enable":1,"mirror_profile":"3"}})"), false, 0, 0},
        {policy_row(R"({"protocol":"SSL",)"), false, 0, 0},
        {"7\t0\t0\t0\t0\t", false, 0, 0}, // no user region
    };
    for (const Case &c : cases) {
        void *ad = nullptr;
        traffic_mirror_policy_new_cb(0, "7", c.line.c_str(), &ad, 0, nullptr);
        // An ASSERT, so a case that wrongly makes no object stops the test before the pointer is
        // cast and read.
        ASSERT_EQ(c.object, ad != nullptr) << c.line;
        if (ad != nullptr) {
            auto *p = static_cast<policy_table_ex_data *>(ad);
            EXPECT_EQ(c.enable, p->enable) << c.line;
            EXPECT_EQ(c.profile, p->profile_id) << c.line;
            // new_cb starts the reference count at 1, so this single free is the last release and
            // must also null the caller's pointer.
            traffic_mirror_policy_free_cb(0, &ad, 0, nullptr);
            EXPECT_EQ(nullptr, ad);
        }
    }
}

// A vlan list makes one target per VLAN with the broadcast MAC, and a mac list beside it is then
// not used (second case); a mac list alone makes untagged targets, single hex digits allowed.
// VLANs must be decimal strings from 1 to 4094.
TEST(TrafficMirrorPolicy, ProfileRows)
{
    const std::string bcast(6, '\xff');
    struct Case {
        std::string addrlist;
        bool object;
        // Expected targets in order, each as six raw MAC bytes and a VLAN.
        std::vector<std::pair<std::string, uint32_t>> targets; // MAC, VLAN
    } cases[] = {
        {R"({"vlan":["100"]})", true, {{bcast, 100}}},
        {R"({"vlan":["1","4094"],"mac":["02:00:00:00:00:01"]})", true, {{bcast, 1}, {bcast, 4094}}},
        {R"({"mac":["02:00:00:00:00:01","a:b:c:d:e:f"]})",
         true,
         {{std::string("\x02\x00\x00\x00\x00\x01", 6), 0}, {std::string("\x0a\x0b\x0c\x0d\x0e\x0f", 6), 0}}},
        {R"({})", true, {}},
        {R"({"vlan":[]})", true, {}},
        // refused
        {R"({"vlan":"100"})", false, {}},
        {R"({"vlan":[100]})", false, {}},
        {R"({"vlan":["0"]})", false, {}},
        {R"({"vlan":["4095"]})", false, {}},
        {R"({"vlan":["-1"]})", false, {}},
        {R"({"vlan":["12a"]})", false, {}},
        {R"({"vlan":[""]})", false, {}},
        {R"({"vlan":["99999999999999999999"]})", false, {}},
        {R"({"mac":{}})", false, {}},
        {R"({"mac":[1]})", false, {}},
        {R"({"mac":["02:00:00:00:00"]})", false, {}},
        {R"({"mac":["not a mac"]})", false, {}},
        {R"(["vlan"])", true, {}},
        {R"({"vlan":)", false, {}},
    };
    for (const Case &c : cases) {
        void *ad = nullptr;
        std::string line = profile_row(c.addrlist);
        traffic_mirror_profile_new_cb(0, "3", line.c_str(), &ad, 0, nullptr);
        ASSERT_EQ(c.object, ad != nullptr) << c.addrlist;
        if (ad == nullptr) {
            continue;
        }
        auto *p = static_cast<profile_table_ex_data *>(ad);
        // The sizes are asserted first so the loop below never indexes past either vector.
        ASSERT_EQ(c.targets.size(), p->targets.size()) << c.addrlist;
        for (size_t i = 0; i < c.targets.size(); i++) {
            EXPECT_EQ(c.targets[i].first, std::string(reinterpret_cast<char *>(p->targets[i].mac), 6)) << c.addrlist;
            EXPECT_EQ(c.targets[i].second, p->targets[i].vlan) << c.addrlist;
        }
        traffic_mirror_profile_free_cb(0, &ad, 0, nullptr);
    }
    // A row with only an id and a name has no address-list field and makes no object.
    void *ad = nullptr;
    traffic_mirror_profile_new_cb(0, "3", "3\tonly-a-name", &ad, 0, nullptr);
    EXPECT_EQ(nullptr, ad);
}

// A stream's reference outlives the rule engine's: the object is freed by the
// last release only.
TEST(TrafficMirrorPolicy, ObjectsLiveUntilTheLastReference)
{
    void *table_ref = nullptr, *stream_ref = nullptr;
    std::string line = profile_row(R"({"vlan":["5"]})");
    traffic_mirror_profile_new_cb(0, "3", line.c_str(), &table_ref, 0, nullptr);
    ASSERT_NE(nullptr, table_ref);
    // dup shares the object rather than copying it: both handles hold one pointer and the count
    // goes to 2.
    traffic_mirror_profile_dup_cb(0, &stream_ref, &table_ref, 0, nullptr);
    EXPECT_EQ(table_ref, stream_ref);
    traffic_mirror_profile_free_cb(0, &table_ref, 0, nullptr);
    auto *p = static_cast<profile_table_ex_data *>(stream_ref);
    // After the rule engine's release only the stream's reference is left.
    EXPECT_EQ(1, p->ref.load());
    EXPECT_EQ(5u, p->targets.at(0).vlan); // still readable (ASan would see a use after free)
    // The last release frees the object and nulls the handle.
    traffic_mirror_profile_free_cb(0, &stream_ref, 0, nullptr);
    EXPECT_EQ(nullptr, stream_ref);
}

} // namespace
