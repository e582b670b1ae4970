// Caller objects of plugin and compile tables (EX data) and table callbacks:
// built per row, handed out by key with a reference, kept alive across
// reloads while referenced, freed once unreachable.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "nork.h"
#include "nork_test_util.h"

using namespace nork_test;

namespace {

// Column layouts used by write_rules follow from this table info. PROFILE is keyed by its first
// column with the valid flag in column 4, and JA3 is keyed by column 2.
const char kTableInfo[] =
    "POLICY   compile\n"
    "URL      string    compile=POLICY\n"
    "PROFILE  plugin    valid=4\n"
    "JA3      plugin    key=2 valid=4\n"
    "CERTS    callback  valid=4\n";

// g_alive counts every Obj currently allocated by any callback. SetUp resets it, and the tests
// compare it with the number of rows that should own an object.
std::atomic<int> g_alive{0};

// ref starts at 1 for the reference the engine keeps. Each obj_dup adds one and each obj_free
// drops one, so an object survives a reload for as long as any holder still references it.
struct Obj {
    std::atomic<int> ref{1};
    std::string key, text;
};

// The test expects the extra argument to be the 42 passed at registration. The object keeps the
// full row so tests can check which generation of the row it was built from.
void obj_new(int, const char *key, const char *line, void **ad, long argl, void *) {
    // Rows whose third column is "none" get no object.
    size_t off, len;
    if (Nork_helper_read_column(line, 3, &off, &len) == 0 && std::string(line + off, len) == "none") return;
    auto *o = new Obj();
    o->key = key;
    o->text = line;
    *ad = o;
    g_alive += 1;
    EXPECT_EQ(argl, 42);
}

// The argp counter records how many rules got an object built. This is how the test proves that a
// reload rebuilds only changed rules.
void rule_new(int, const Nork_rule_t *rule, const char *region, void **ad, long, void *argp) {
    auto *o = new Obj();
    o->key = std::to_string(rule->config_id);
    o->text = region;
    *ad = o;
    g_alive += 1;
    ++*static_cast<std::atomic<int> *>(argp);
}

// *ad is cleared before the count drops so the slot never points at a deleted object. A null slot
// is ignored.
void obj_free(int, void **ad, long, void *) {
    auto *o = static_cast<Obj *>(*ad);
    *ad = nullptr;
    if (o && --o->ref == 0) {
        delete o;
        g_alive -= 1;
    }
}

// Duplication shares the one object and bumps its count instead of copying. Pointer equality
// therefore shows an unchanged row kept its object.
void obj_dup(int, void **to, void **from, long, void *) {
    auto *o = static_cast<Obj *>(*from);
    ++o->ref;
    *to = o;
}

// Builds an eight-column compile row: region in column 7, valid flag in column 8.
std::string policy(int id, const std::string &region, int valid = 1) {
    return row({std::to_string(id), "0", "16", "0", "1", "", region, std::to_string(valid)});
}

class ExTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_alive = 0;
        write_rules(1);
        FeatherOpts o;
        // A 20 ms interval lets wait_until see a rewritten rules file quickly.
        o.interval_ms = 20;
        f_ = make_json_feather(dir_, kTableInfo, dir_.file("rules.json"), o);
        ASSERT_NE(f_, nullptr);
        profile_ = Nork_table_register(f_, "PROFILE");
        ja3_ = Nork_table_register(f_, "JA3");
        policy_ = Nork_table_register(f_, "POLICY");
        url_ = Nork_table_register(f_, "URL");
    }
    void TearDown() override {
        if (f_) Nork_burn_feather(f_);
    }

    // Generation 1 and 2 differ in profile 2 (changed), 3 (removed) and 4 (added).
    void write_rules(int gen) {
        // Row 5 asks obj_new for no object by putting "none" in column 3. Row 6 carries valid flag
        // 0, so it never reaches obj_new.
        std::vector<std::string> profiles = {row({"1", "alpha", "x", "1"}),
                                             row({"2", gen == 1 ? "beta" : "beta2", "x", "1"}),
                                             row({"5", "nothing", "none", "1"}), row({"6", "gone", "x", "0"})};
        profiles.push_back(gen == 1 ? row({"3", "gamma", "x", "1"}) : row({"4", "delta", "x", "1"}));
        write_file(dir_.file("rules.json"),
                   json_rules({{"POLICY", {policy(7, "{\"p\":7}"), policy(8, gen == 1 ? "old" : "new")}},
                               {"URL", {row({"1", "8", "1", "sub", "0", "", "hit", "1"})}},
                               {"PROFILE", profiles},
                               {"JA3", {row({"1", "abcdef", "1", "1"}), row({"2", "bad", "1", "0"})}}},
                              gen));
    }

    // The returned object carries a reference of its own (its ref goes from 1 to 2), so every
    // non-null result must be handed to release.
    Obj *get(int table, const char *key) { return static_cast<Obj *>(Nork_plugin_get_EX_data(f_, table, key)); }
    void release(Obj *o, int table = 0) {
        void *p = o;
        obj_free(table, &p, 0, nullptr);
    }

    TempDir dir_;
    Nork_feather_t f_ = nullptr;
    int profile_ = -1, ja3_ = -1, policy_ = -1, url_ = -1;
};

TEST_F(ExTest, PluginObjectsByKeyWithReferences) {
    // Registration builds objects at once for the rows already loaded, without waiting for a
    // reload.
    ASSERT_EQ(Nork_plugin_EX_register(f_, profile_, obj_new, obj_free, obj_dup, nullptr, 42, nullptr), 0);
    EXPECT_EQ(g_alive.load(), 3);  // rows 1, 2, 3; row 5 asked for none, row 6 is not valid
    // A second registration on the same table is refused with a negative code.
    EXPECT_EQ(Nork_plugin_EX_register(f_, profile_, obj_new, obj_free, obj_dup, nullptr, 42, nullptr), -17);

    Obj *o1 = get(profile_, "1");
    ASSERT_NE(o1, nullptr);
    EXPECT_EQ(o1->text, row({"1", "alpha", "x", "1"}));
    EXPECT_EQ(o1->ref.load(), 2);  // Nork's and ours
    EXPECT_EQ(get(profile_, "5"), nullptr);
    EXPECT_EQ(get(profile_, "6"), nullptr);
    EXPECT_EQ(get(profile_, "nope"), nullptr);
    Obj *held2 = get(profile_, "2");
    Obj *held3 = get(profile_, "3");
    ASSERT_TRUE(held2 && held3);

    write_rules(2);
    // The probe releases key 4 on every successful poll, so g_alive stays comparable later.
    ASSERT_TRUE(wait_until([&] {
        Obj *o = get(profile_, "4");
        if (o) release(o);
        return o != nullptr;
    }));
    // Changed and removed rows: our references still work, Nork let go of its.
    EXPECT_EQ(held2->text, row({"2", "beta", "x", "1"}));
    EXPECT_EQ(held3->text, row({"3", "gamma", "x", "1"}));
    // The engine may let go of the replaced objects some time after the reload. Polling waits
    // until only the test's own references remain.
    ASSERT_TRUE(wait_until([&] { return held2->ref.load() == 1 && held3->ref.load() == 1; }));
    EXPECT_EQ(get(profile_, "3"), nullptr);
    Obj *new2 = get(profile_, "2");
    ASSERT_NE(new2, nullptr);
    EXPECT_EQ(new2->text, row({"2", "beta2", "x", "1"}));
    // The unchanged row kept its object.
    Obj *again1 = get(profile_, "1");
    EXPECT_EQ(again1, o1);
    // o1 and again1 are two separate references to one object, so both must be released. The old
    // objects for rows 2 and 3 reach zero here and are deleted.
    for (Obj *o : {o1, again1, held2, held3, new2}) release(o);
    EXPECT_EQ(g_alive.load(), 3);  // rows 1, 2 and 4
    Nork_burn_feather(f_);
    f_ = nullptr;
    // Burning the feather drops the engine's references, which leaves no object alive.
    EXPECT_EQ(g_alive.load(), 0);
}

TEST_F(ExTest, KeyColumnAndCompileTables) {
    ASSERT_EQ(Nork_plugin_EX_register(f_, ja3_, obj_new, obj_free, obj_dup, nullptr, 42, nullptr), 0);
    // JA3 is keyed by column 2, so "abcdef" finds row 1. The row id "1" is not a key, and "bad"
    // has valid flag 0.
    Obj *o = get(ja3_, "abcdef");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->key, "abcdef");
    release(o);
    EXPECT_EQ(get(ja3_, "1"), nullptr);
    EXPECT_EQ(get(ja3_, "bad"), nullptr);

    // A compile table's key is its rule id, written any decimal way.
    ASSERT_EQ(Nork_plugin_EX_register(f_, policy_, obj_new, obj_free, obj_dup, nullptr, 42, nullptr), 0);
    o = get(policy_, "7");
    ASSERT_NE(o, nullptr);
    size_t off, len;
    // Column 7 of a policy row is its region, so the object's stored line still holds the JSON
    // given to policy().
    ASSERT_EQ(Nork_helper_read_column(o->text.c_str(), 7, &off, &len), 0);
    EXPECT_EQ(o->text.substr(off, len), "{\"p\":7}");
    release(o);
    // "007" is expected to parse to rule id 7 and find the same rule.
    o = get(policy_, "007");
    EXPECT_NE(o, nullptr);
    release(o);

    // A string table cannot carry EX data, so registration is refused. An unknown table id and a
    // missing dup callback each also get a negative code.
    EXPECT_EQ(Nork_plugin_EX_register(f_, url_, obj_new, obj_free, obj_dup, nullptr, 0, nullptr), -22);
    EXPECT_EQ(Nork_plugin_EX_register(f_, 99, obj_new, obj_free, obj_dup, nullptr, 0, nullptr), -2);
    EXPECT_EQ(Nork_plugin_EX_register(f_, ja3_, obj_new, obj_free, nullptr, nullptr, 0, nullptr), -22);
}

TEST_F(ExTest, RuleExtraDataFollowsTheRule) {
    std::atomic<int> calls{0};
    // The index is allocated by table name. rule_new runs once per valid POLICY rule, so calls
    // becomes 2 for rules 7 and 8.
    int idx = Nork_rule_get_ex_new_index(f_, "POLICY", rule_new, obj_free, obj_dup, 0, &calls);
    ASSERT_GE(idx, 0);
    EXPECT_EQ(calls.load(), 2);
    // URL is not a compile table and NOPE is not a table. Each gets its own negative code, and
    // neither adds to calls.
    EXPECT_EQ(Nork_rule_get_ex_new_index(f_, "URL", rule_new, obj_free, obj_dup, 0, &calls), -22);
    EXPECT_EQ(Nork_rule_get_ex_new_index(f_, "NOPE", rule_new, obj_free, obj_dup, 0, &calls), -2);

    Nork_scan_status_t st = nullptr;
    Nork_rule_t res[4];
    // "a hit" matches the URL row whose rule column is 8. res[0] is therefore policy 8, whose
    // region is "old" in generation 1.
    ASSERT_EQ(Nork_full_scan_string(f_, url_, NORK_CHARSET_UTF8, "a hit", 5, res, 4, &st, 0), 1);
    Nork_clean_status(&st);
    auto *o = static_cast<Obj *>(Nork_rule_get_ex_data(f_, &res[0], idx));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->text, "old");
    // An index that was never allocated yields null rather than another slot's data.
    EXPECT_EQ(Nork_rule_get_ex_data(f_, &res[0], idx + 1), nullptr);

    write_rules(2);
    // res[0] is kept from before the reload and still looks up the current rule's object. The poll
    // releases each probe.
    ASSERT_TRUE(wait_until([&] {
        auto *n = static_cast<Obj *>(Nork_rule_get_ex_data(f_, &res[0], idx));
        bool changed = n && n->text == "new";
        if (n) release(n);
        return changed;
    }));
    EXPECT_EQ(o->text, "old");  // still ours
    // Policy 7 is identical in both generations, so only policy 8 got a new object.
    EXPECT_EQ(calls.load(), 3);       // only the changed rule was built again
    release(o);
}

// Reload callbacks may arrive off the test thread, so every access to events takes mu.
struct Recorder {
    std::mutex mu;
    std::vector<std::string> events;
    static void start(int type, void *u) { static_cast<Recorder *>(u)->add("start " + std::to_string(type)); }
    static void update(int, const char *line, void *u) { static_cast<Recorder *>(u)->add(line); }
    static void finish(void *u) { static_cast<Recorder *>(u)->add("finish"); }
    void add(const std::string &e) {
        std::lock_guard<std::mutex> lk(mu);
        events.push_back(e);
    }
    // Hands back everything recorded so far, so each check compares one batch of callbacks.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lk(mu);
        return std::move(events);
    }
};

TEST_F(ExTest, CallbacksReplayLoadedRowsThenFollowChanges) {
    Recorder rec;
    int certs = Nork_table_register(f_, "CERTS");
    // Registration replays the loaded rows right away. Row 3 comes after row 5 because write_rules
    // appends it last, and row 6 is absent because its valid flag is 0.
    ASSERT_EQ(Nork_table_callback_register(f_, profile_, Recorder::start, Recorder::update, Recorder::finish, &rec), 0);
    // Replayed at once, in source order, valid rows only.
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"start 1", row({"1", "alpha", "x", "1"}), row({"2", "beta", "x", "1"}),
                                                     row({"5", "nothing", "none", "1"}), row({"3", "gamma", "x", "1"}),
                                                     "finish"}));
    // The start and finish callbacks may be null when only row updates are wanted.
    ASSERT_EQ(Nork_table_callback_register(f_, certs, nullptr, Recorder::update, nullptr, &rec), 0);
    EXPECT_TRUE(rec.take().empty());  // an empty table replays nothing
    EXPECT_EQ(Nork_table_callback_register(f_, 77, nullptr, nullptr, nullptr, nullptr), -2);

    // A JSON file is always a full update; tables that did not change are not announced.
    write_rules(2);
    // Waiting for "finish" under the lock ensures the whole batch has arrived before it is taken.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> lk(rec.mu);
        return !rec.events.empty() && rec.events.back() == "finish";
    }));
    // The whole PROFILE table is sent again, not only the rows that changed. Row 3 is gone and row
    // 4 takes its place at the end.
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"start 1", row({"1", "alpha", "x", "1"}), row({"2", "beta2", "x", "1"}),
                                                     row({"5", "nothing", "none", "1"}), row({"4", "delta", "x", "1"}),
                                                     "finish"}));
}

}  // namespace
