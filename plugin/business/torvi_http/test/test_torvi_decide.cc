// Reducing one scan pass to a decision.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "torvi_decide.h"

namespace {

Nork_rule_t rule(int id, unsigned char action)
{
    Nork_rule_t r = {};
    r.config_id = id;
    r.service_id = 1;
    r.action = action;
    r.do_log = 1;
    return r;
}

std::vector<int> ids(const torvi_hit_list &list)
{
    std::vector<int> out;
    for (const auto &r : list.rules) {
        out.push_back(r.config_id);
    }
    return out;
}

// Parameters by rule id: each fetch hands out a new reference.
struct params {
    std::map<int, policy_action_param *> by_id;
    ~params()
    {
        for (auto &[id, p] : by_id) {
            policy_action_param_unref(p);
        }
    }
    policy_action_param *add(int id)
    {
        auto *p = new policy_action_param();
        p->rule_id = id;
        by_id[id] = p;
        return p;
    }
    static policy_action_param *fetch(const Nork_rule_t *r, void *arg)
    {
        auto *self = static_cast<params *>(arg);
        auto it = self->by_id.find(r->config_id);
        if (it == self->by_id.end()) {
            return nullptr;
        }
        policy_action_param_ref(it->second);
        return it->second;
    }
};

TEST(Decide, WeightsThenGreaterIdWin)
{
    struct {
        std::vector<Nork_rule_t> hits;
        int action;
        std::vector<int> list;
    } cases[] = {
        // Deny outweighs monitor; the monitor hit follows the executed one.
        {{rule(7, 0x01), rule(3, 0x10)}, 0x10, {3, 7}},
        // Two denies: the greater id executes.
        {{rule(5, 0x10), rule(9, 0x10)}, 0x10, {9}},
        {{rule(9, 0x10), rule(5, 0x10)}, 0x10, {9}},
        // Allow outweighs everything and stands alone.
        {{rule(1, 0x10), rule(2, 0x80), rule(3, 0x01)}, 0x80, {2}},
        // Manipulate outweighs monitor, loses to deny.
        {{rule(4, 0x30), rule(2, 0x01)}, 0x30, {4, 2}},
        {{rule(4, 0x30), rule(2, 0x10)}, 0x10, {2}},
        // Monitors only: all of them are recorded.
        {{rule(4, 0x01), rule(6, 0x01)}, 0x01, {4, 6}},
        // Unknown actions weigh nothing: the greatest id is recorded.
        {{rule(4, 0x05), rule(8, 0x06)}, 0x06, {8}},
    };
    for (const auto &c : cases) {
        torvi_hit_list list;
        policy_action_param *param = nullptr;
        int action = decide_ctrl_action(c.hits.data(), c.hits.size(), &list, &param, nullptr, nullptr);
        EXPECT_EQ(action, c.action);
        EXPECT_EQ(ids(list), c.list);
    }
}

TEST(Decide, LaterPassesBuildOnTheList)
{
    torvi_hit_list list;
    policy_action_param *param = nullptr;
    Nork_rule_t first[] = {rule(7, 0x01)};
    EXPECT_EQ(decide_ctrl_action(first, 1, &list, &param, nullptr, nullptr), 0x01);
    Nork_rule_t second[] = {rule(3, 0x10), rule(8, 0x01)};
    EXPECT_EQ(decide_ctrl_action(second, 2, &list, &param, nullptr, nullptr), 0x10);
    EXPECT_EQ(ids(list), (std::vector<int>{3, 7, 8}));
    // Allow replaces whatever was recorded.
    Nork_rule_t third[] = {rule(1, 0x80)};
    EXPECT_EQ(decide_ctrl_action(third, 1, &list, &param, nullptr, nullptr), 0x80);
    EXPECT_EQ(ids(list), (std::vector<int>{1}));
}

TEST(Decide, ParameterBelongsToTheExecutedRule)
{
    params ps;
    ps.add(4);
    torvi_hit_list list;
    policy_action_param *param = nullptr;
    Nork_rule_t manip[] = {rule(4, 0x30), rule(2, 0x01)};
    decide_ctrl_action(manip, 2, &list, &param, params::fetch, &ps);
    ASSERT_NE(param, nullptr);
    EXPECT_EQ(param->rule_id, 4);
    EXPECT_EQ(param->refcount.load(), 2);
    // A later executed rule without a parameter does not run with rule 4's.
    Nork_rule_t deny[] = {rule(6, 0x10)};
    decide_ctrl_action(deny, 1, &list, &param, params::fetch, &ps);
    EXPECT_EQ(param, nullptr);
    EXPECT_EQ(ps.by_id[4]->refcount.load(), 1);
}

TEST(Decide, TheListIsBoundedAndKeepsTheExecutedRule)
{
    torvi_hit_list list;
    list.max = 3;
    policy_action_param *param = nullptr;
    Nork_rule_t monitors[] = {rule(1, 0x01), rule(2, 0x01), rule(3, 0x01), rule(4, 0x01)};
    decide_ctrl_action(monitors, 4, &list, &param, nullptr, nullptr);
    EXPECT_EQ(ids(list), (std::vector<int>{1, 2, 3}));
    Nork_rule_t deny[] = {rule(9, 0x10)};
    decide_ctrl_action(deny, 1, &list, &param, nullptr, nullptr);
    EXPECT_EQ(ids(list), (std::vector<int>{9, 1, 2}));
}

TEST(Decide, OnlyTheFirstSixteenHitsCount)
{
    std::vector<Nork_rule_t> hits;
    for (int i = 0; i < 16; i++) {
        hits.push_back(rule(100 + i, 0x01));
    }
    hits.push_back(rule(999, 0x10));
    torvi_hit_list list;
    policy_action_param *param = nullptr;
    EXPECT_EQ(decide_ctrl_action(hits.data(), hits.size(), &list, &param, nullptr, nullptr), 0x01);
    EXPECT_EQ(decide_ctrl_action(nullptr, 0, &list, &param, nullptr, nullptr), 0);
}

} // namespace
