/*
 * Tests the Vexo_htable C API through gtest. It checks option validation and the born, set_opt,
 * mature, use and destroy order, plus add, search and del semantics, free and expiry callbacks,
 * eviction at the element limit, manual oldest deletion, and expiry on lookup and add. It also
 * checks that search callbacks run under the table lock, with a multi-threaded stress run at the
 * end. Values are heap ints, or heap strings in the stress test, whose free callbacks count
 * releases in globals the fixture resets. So each test checks both which keys remain and which
 * callback freed how many values.
 */
#include "vexo_htable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Values are heap ints; the free callbacks count what they release.
std::atomic<int> g_freed{0};
// Counts frees made through a callback passed directly to destroy, del or del_oldest_manual, so it
// can be told apart from the table's configured DATA_FREE callback.
std::atomic<int> g_freed_by_override{0};
// Records every expiry callback call in order, so tests can check both the element's value and the
// reason code.
std::vector<std::pair<int, int>> g_expire_calls; // (value, reason)
int g_expire_answer = 1;

void free_value(void *p)
{
    g_freed++;
    delete static_cast<int *>(p);
}

void free_value_override(void *p)
{
    g_freed_by_override++;
    delete static_cast<int *>(p);
}

// Reads the value as an int, so only tables holding heap ints may install this callback.
int expire_check(void *p, int reason)
{
    g_expire_calls.emplace_back(*static_cast<int *>(p), reason);
    return g_expire_answer;
}

// With max_elem and expire left at 0, the tests add up to 1000 keys and expect none dropped.
struct Options {
    int thread_safe = 0;
    int mutex_num = 1;
    int slots = 64;
    int max_elem = 0;
    int expire = 0;
    bool with_expire_cb = false;
};

// Each option is checked with EXPECT_EQ, so a refused option fails the test instead of silently
// leaving a default. AUTO_UPDATE and ELIMIN_TYPE are set to 0 because the first test shows 1 is
// refused for both.
Vexo_htable_t *MakeTable(const Options &o)
{
    Vexo_htable_t *t = Vexo_htable_born();
    int zero = 0;
    EXPECT_EQ(Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_AUTO_UPDATE, &zero, sizeof(int)), 0);
    int v = o.thread_safe;
    EXPECT_EQ(Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_THREAD_SAFE, &v, sizeof(int)), 0);
    v = o.mutex_num;
    EXPECT_EQ(Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_MUTEX_NUM, &v, sizeof(int)), 0);
    v = o.slots;
    EXPECT_EQ(Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_SLOT_SIZE, &v, sizeof(int)), 0);
    v = o.max_elem;
    EXPECT_EQ(Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_MAX_ELEM_NUM, &v, sizeof(int)), 0);
    v = o.expire;
    EXPECT_EQ(Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_EXPIRE_TIME, &v, sizeof(int)), 0);
    EXPECT_EQ(Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_ELIMIN_TYPE, &zero, sizeof(int)), 0);
    // The option takes the address of a function-pointer variable and that pointer's size, not the
    // function itself.
    Vexo_htable_data_free_t *f = free_value;
    EXPECT_EQ(Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_DATA_FREE, &f, sizeof(f)), 0);
    if (o.with_expire_cb) {
        Vexo_htable_data_expire_t *e = expire_check;
        EXPECT_EQ(Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_DATA_EXPIRE, &e, sizeof(e)), 0);
    }
    EXPECT_EQ(Vexo_htable_mature(t), 0);
    return t;
}

// The length always travels separately, so keys with embedded NUL bytes survive.
const unsigned char *K(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

// On a refused add the value is deleted here; on success it belongs to the table, which frees it
// later.
int Add(Vexo_htable_t *t, const std::string &key, int v)
{
    int *p = new int(v);
    int rc = Vexo_htable_add(t, K(key), key.size(), p);
    if (rc != 0)
        delete p; // not added: the caller keeps its value
    return rc;
}

int Find(Vexo_htable_t *t, const std::string &key)
{
    void *p = Vexo_htable_search(t, K(key), key.size());
    // -1 marks "not found"; no test stores -1 as a value.
    return p ? *static_cast<int *>(p) : -1;
}

class HtableTest : public ::testing::Test {
protected:
    // The counters are globals that outlive each test, so they must start from zero every time.
    void SetUp() override
    {
        g_freed = 0;
        g_freed_by_override = 0;
        g_expire_calls.clear();
        g_expire_answer = 1;
    }
};

TEST_F(HtableTest, OptionsAreCheckedAndFrozenAtMature)
{
    Vexo_htable_t *t = Vexo_htable_born();
    ASSERT_NE(t, nullptr);
    int v = 1;
    long long wide = 1;
    int two = 2, neg = -1, zero = 0;
    // Option sizes must match exactly: an 8-byte value for an int option is refused.
    EXPECT_LT(Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_THREAD_SAFE, &wide, sizeof(wide)), 0); // ints are 4 bytes
    EXPECT_LT(Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_THREAD_SAFE, &two, sizeof(int)), 0);
    EXPECT_LT(Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_MUTEX_NUM, &zero, sizeof(int)), 0);
    EXPECT_LT(Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_SLOT_SIZE, &zero, sizeof(int)), 0);
    EXPECT_LT(Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_MAX_ELEM_NUM, &neg, sizeof(int)), 0);
    EXPECT_LT(Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_EXPIRE_TIME, &neg, sizeof(int)), 0);
    EXPECT_LT(Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_ELIMIN_TYPE, &v, sizeof(int)), 0);
    EXPECT_LT(Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_AUTO_UPDATE, &v, sizeof(int)), 0);
    EXPECT_LT(Vexo_htable_set_opt(t, 7, &v, sizeof(int)), 0);
    EXPECT_LT(Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_DATA_FREE, &v, sizeof(int)), 0); // callbacks are 8 bytes
    // A null value pointer is refused even with the right size.
    EXPECT_LT(Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_SLOT_SIZE, nullptr, sizeof(int)), 0);
    // Nothing works before mature.
    EXPECT_LT(Add(t, "k", 1), 0);
    EXPECT_EQ(Vexo_htable_search(t, K("k"), 1), nullptr);
    EXPECT_LT(Vexo_htable_get_elem_num(t), 0);

    // The refused calls above left the table unmatured and still configurable.
    EXPECT_EQ(Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_SLOT_SIZE, &v, sizeof(int)), 0);
    EXPECT_EQ(Vexo_htable_mature(t), 0);
    // Maturing twice fails, and after maturing every option is frozen.
    EXPECT_LT(Vexo_htable_mature(t), 0);
    EXPECT_LT(Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_SLOT_SIZE, &v, sizeof(int)), 0);
    // One slot: every key shares a chain.
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(Add(t, "key" + std::to_string(i), i), 0);
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(Find(t, "key" + std::to_string(i)), i);
    // No free callback was set on this table; destroy's own one releases the values.
    EXPECT_EQ(Vexo_htable_destroy(t, free_value_override), 0);
    // Fifty keys were added, so the override ran once per value.
    EXPECT_EQ(g_freed_by_override.load(), 50);
}

TEST_F(HtableTest, AddSearchDelAndCallbacks)
{
    for (int locked : {0, 1}) {
        SCOPED_TRACE(locked);
        g_freed = 0;
        g_freed_by_override = 0;
        // Runs unlocked and locked variants. The counters are reset here because SetUp runs only
        // once for both.
        Vexo_htable_t *t = MakeTable({.thread_safe = locked, .mutex_num = 4, .slots = 16});
        std::string key("a\0b", 3); // binary keys with NUL bytes
        char buf[8] = "mutable";
        int *val = new int(7);
        // Seven bytes, without the terminating NUL, so "mutable" finds it.
        ASSERT_EQ(Vexo_htable_add(t, reinterpret_cast<unsigned char *>(buf), 7, val), 0);
        buf[0] = 'X'; // the table copied the key
        EXPECT_EQ(Find(t, "mutable"), 7);
        EXPECT_EQ(Find(t, "Xutable"), -1);

        EXPECT_EQ(Add(t, key, 1), 0);
        EXPECT_EQ(Find(t, key), 1);
        EXPECT_EQ(Find(t, "a"), -1);
        // The duplicate is refused and Add deletes its value; the stored 1 is untouched.
        EXPECT_LT(Add(t, key, 2), 0); // present: refused, caller keeps the value
        EXPECT_EQ(Find(t, key), 1);
        EXPECT_EQ(Add(t, "", 3), 0); // the empty key is a key
        EXPECT_EQ(Find(t, ""), 3);
        EXPECT_EQ(Vexo_htable_get_elem_num(t), 3);

        // A null callback falls back to the configured free_value, so g_freed becomes 1.
        EXPECT_EQ(Vexo_htable_del(t, K(key), key.size(), nullptr), 0);
        EXPECT_EQ(g_freed.load(), 1);
        EXPECT_LT(Vexo_htable_del(t, K(key), key.size(), nullptr), 0);
        // The override replaces free_value rather than adding to it: g_freed stays 1 and the
        // override counts 1.
        EXPECT_EQ(Vexo_htable_del(t, K("mutable"), 7, free_value_override), 0);
        EXPECT_EQ(g_freed.load(), 1);
        EXPECT_EQ(g_freed_by_override.load(), 1);
        EXPECT_EQ(Vexo_htable_get_elem_num(t), 1);

        std::set<std::string> seen;
        auto collect = [](const unsigned char *k, unsigned n, void *, void *arg) {
            static_cast<std::set<std::string> *>(arg)->insert(std::string(reinterpret_cast<const char *>(k), n));
        };
        EXPECT_EQ(Add(t, "x", 4), 0);
        // Iterate returns the number of elements visited: "" and "x", so 2.
        EXPECT_EQ(Vexo_htable_iterate(t, collect, &seen), 2);
        EXPECT_EQ(seen, (std::set<std::string>{"", "x"}));

        EXPECT_EQ(Vexo_htable_destroy(t, nullptr), 0);
        // Destroy with a null callback frees the remaining two through free_value: 1 + 2 = 3.
        EXPECT_EQ(g_freed.load(), 3);
    }
}

TEST_F(HtableTest, DestroyWithOverrideFreesEveryValueOnce)
{
    Vexo_htable_t *t = MakeTable({.thread_safe = 1, .mutex_num = 16, .slots = 1024});
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(Add(t, std::to_string(i), i), 0);
    EXPECT_EQ(Vexo_htable_destroy(t, free_value_override), 0);
    EXPECT_EQ(g_freed_by_override.load(), 1000);
    // The override takes over every free, so the configured callback never runs.
    EXPECT_EQ(g_freed.load(), 0);
}

TEST_F(HtableTest, FullTableEvictsOldestAndTellsExpiryCallback)
{
    // The limit is 3 and five keys are added, so the two oldest, k1 and k2, are evicted and
    // reported as FORCED.
    Vexo_htable_t *t = MakeTable({.max_elem = 3, .with_expire_cb = true});
    g_expire_answer = 0; // a veto must not save an element the table has to drop
    for (int i = 1; i <= 5; i++)
        ASSERT_EQ(Add(t, "k" + std::to_string(i), i), 0);
    EXPECT_EQ(Vexo_htable_get_elem_num(t), 3);
    EXPECT_EQ(Find(t, "k1"), -1);
    EXPECT_EQ(Find(t, "k2"), -1);
    EXPECT_EQ(Find(t, "k3"), 3);
    EXPECT_EQ(Find(t, "k5"), 5);
    EXPECT_EQ(g_freed.load(), 2);
    ASSERT_EQ(g_expire_calls.size(), 2u);
    EXPECT_EQ(g_expire_calls[0], std::make_pair(1, (int)VEXO_HTABLE_ELIMINATE_FORCED));
    EXPECT_EQ(g_expire_calls[1], std::make_pair(2, (int)VEXO_HTABLE_ELIMINATE_FORCED));
    Vexo_htable_destroy(t, nullptr);
}

TEST_F(HtableTest, StripedTableStaysWithinLimit)
{
    Vexo_htable_t *t = MakeTable({.thread_safe = 1, .mutex_num = 16, .slots = 64, .max_elem = 100});
    for (int i = 0; i < 5000; i++) {
        ASSERT_EQ(Add(t, "key-" + std::to_string(i), i), 0);
        // The count never exceeds the limit after any single add. Five thousand adds against a
        // limit of 100 leave 4900 freed.
        ASSERT_LE(Vexo_htable_get_elem_num(t), 100);
    }
    // Eviction takes each stripe's oldest, so the newest keys are all there.
    for (int i = 4990; i < 5000; i++)
        EXPECT_EQ(Find(t, "key-" + std::to_string(i)), i);
    EXPECT_EQ(g_freed.load(), 4900);
    Vexo_htable_destroy(t, nullptr);
}

TEST_F(HtableTest, DelOldestManualFollowsInsertionOrderAcrossStripes)
{
    Vexo_htable_t *t = MakeTable({.thread_safe = 1, .mutex_num = 8, .slots = 64});
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(Add(t, "k" + std::to_string(i), i), 0);
    // Returns how many were removed. The five oldest by insertion go even though keys are spread
    // over eight lock stripes.
    EXPECT_EQ(Vexo_htable_del_oldest_manual(t, nullptr, 5), 5);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(Find(t, "k" + std::to_string(i)), -1) << i;
    for (int i = 5; i < 20; i++)
        EXPECT_EQ(Find(t, "k" + std::to_string(i)), i) << i;
    EXPECT_EQ(g_freed.load(), 5);
    // Asks for 100 but only 15 remain, so 15 are removed.
    EXPECT_EQ(Vexo_htable_del_oldest_manual(t, free_value_override, 100), 15);
    EXPECT_EQ(g_freed_by_override.load(), 15);
    EXPECT_EQ(Vexo_htable_get_elem_num(t), 0);
    EXPECT_EQ(Vexo_htable_del_oldest_manual(t, nullptr, 3), 0);
    Vexo_htable_destroy(t, nullptr);
}

TEST_F(HtableTest, ExpiryOnLookupSweepAndVeto)
{
    // plain has a one-second lifetime and no expiry callback. vetoed is unlocked and asks
    // expire_check before dropping.
    Vexo_htable_t *plain = MakeTable({.thread_safe = 1, .mutex_num = 1, .expire = 1});
    Vexo_htable_t *vetoed = MakeTable({.expire = 1, .with_expire_cb = true});
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(Add(plain, "old" + std::to_string(i), i), 0);
    ASSERT_EQ(Add(vetoed, "keep", 1), 0);
    ASSERT_EQ(Add(vetoed, "drop", 2), 0);
    EXPECT_EQ(Find(plain, "old0"), 0);
    EXPECT_EQ(Find(vetoed, "keep"), 1);
    EXPECT_TRUE(g_expire_calls.empty()); // not asked before the lifetime passed

    // The 1.1 s sleep passes the one-second lifetime.
    usleep(1100 * 1000);
    EXPECT_EQ(Find(plain, "old0"), -1); // expired on lookup
    EXPECT_EQ(g_freed.load(), 1);
    // Adding sweeps the dead, a bounded number per add.
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(Add(plain, "new" + std::to_string(i), i), 0);
    EXPECT_EQ(Vexo_htable_get_elem_num(plain), 40);
    // By the 40th add all 99 remaining old entries are gone: 1 freed on lookup plus 99 swept gives
    // 100, leaving only the 40 new keys.
    EXPECT_EQ(g_freed.load(), 100);
    g_expire_calls.clear();
    g_expire_answer = 0;
    // The callback answered 0, so the element survives and is reported with the EXPIRED reason.
    EXPECT_EQ(Find(vetoed, "keep"), 1); // kept by the callback, lifetime restarted
    ASSERT_EQ(g_expire_calls.size(), 1u);
    EXPECT_EQ(g_expire_calls[0], std::make_pair(1, (int)VEXO_HTABLE_ELIMINATE_EXPIRED));
    EXPECT_EQ(Find(vetoed, "keep"), 1);
    EXPECT_EQ(g_expire_calls.size(), 1u); // fresh again: not asked

    // An expired key can be added again once the callback lets it go.
    g_expire_answer = 1;
    // The expired "drop" is offered to the callback, released (g_freed 101), and the new value
    // takes its key.
    ASSERT_EQ(Add(vetoed, "drop", 3), 0);
    EXPECT_EQ(g_freed.load(), 101);
    ASSERT_EQ(g_expire_calls.size(), 2u);
    EXPECT_EQ(g_expire_calls[1], std::make_pair(2, (int)VEXO_HTABLE_ELIMINATE_EXPIRED));

    usleep(1100 * 1000);
    long r = 0;
    // Another 1.1 s passed since keep's lifetime restarted, and the callback now answers 1. The
    // element is freed before the search callback runs, so that callback sees null data and sets r
    // to 2.
    void *found = Vexo_htable_search_cb(
        vetoed, K("keep"), 4, [](void *data, const unsigned char *, unsigned, void *) -> long { return data ? 1 : 2; },
        nullptr, &r);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(r, 2); // the callback saw the element as absent
    EXPECT_EQ(g_freed.load(), 102);
    Vexo_htable_destroy(plain, nullptr);
    Vexo_htable_destroy(vetoed, nullptr);
}

struct Counter {
    long value = 0; // deliberately not atomic: only the table's lock protects it
};

TEST_F(HtableTest, SearchCallbackRunsUnderTheLock)
{
    // No DATA_FREE is set because the value is a Counter on the stack.
    Vexo_htable_t *t = Vexo_htable_born();
    int one = 1, sixteen = 16, slots = 256;
    Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_THREAD_SAFE, &one, sizeof(int));
    Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_MUTEX_NUM, &sixteen, sizeof(int));
    Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_SLOT_SIZE, &slots, sizeof(int));
    ASSERT_EQ(Vexo_htable_mature(t), 0);
    Counter counter;
    ASSERT_EQ(Vexo_htable_add(t, K("c"), 1, &counter), 0);

    auto bump = [](void *data, const unsigned char *, unsigned, void *) -> long {
        auto *c = static_cast<Counter *>(data);
        long before = c->value;
        std::this_thread::yield(); // widen the window a missing lock would leave
        c->value = before + 1;
        return c->value;
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
        threads.emplace_back([&] {
            for (int n = 0; n < 5000; n++) {
                long r = 0;
                Vexo_htable_search_cb(t, K("c"), 1, bump, nullptr, &r);
            }
        });
    }
    for (auto &th : threads)
        th.join();
    // Four threads times 5000 increments give 20000 only if every read-yield-write ran under the
    // lock.
    EXPECT_EQ(counter.value, 20000);

    // r starts at 5 to show it is overwritten. For an absent key the callback still runs, with
    // null data and the null arg passed in.
    long r = 5;
    EXPECT_EQ(Vexo_htable_search_cb(
                  t, K("none"), 4,
                  [](void *d, const unsigned char *, unsigned, void *arg) -> long {
                      return d == nullptr && arg == nullptr ? -1 : 1;
                  },
                  nullptr, &r),
              nullptr);
    EXPECT_EQ(r, -1);
    Vexo_htable_destroy(t, nullptr);
}

// Several threads add, look up and delete over a shared key space with a
// limit and expiry; every value must be released exactly once (ASan checks
// for use after free and double frees, the counter for leaks).
TEST_F(HtableTest, ConcurrentStress)
{
    // Static so that the capture-free lambdas below, which must convert to plain function
    // pointers, can reach it.
    static std::atomic<long> live{0};
    live = 0;
    Vexo_htable_t *t = Vexo_htable_born();
    int one = 1, locks = 16, slots = 512, max = 1000, expire = 1;
    Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_THREAD_SAFE, &one, sizeof(int));
    Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_MUTEX_NUM, &locks, sizeof(int));
    Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_SLOT_SIZE, &slots, sizeof(int));
    Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_MAX_ELEM_NUM, &max, sizeof(int));
    Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_EXPIRE_TIME, &expire, sizeof(int));
    Vexo_htable_data_free_t *f = [](void *p) {
        live--;
        delete static_cast<std::string *>(p);
    };
    Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_DATA_FREE, &f, sizeof(f));
    // Keeps every forced eviction but vetoes expiry for odd-length values. "key12", with five
    // characters, stays past its lifetime.
    Vexo_htable_data_expire_t *e = [](void *p, int reason) -> int {
        // Keep some entries alive past their lifetime, as the session cache does.
        return reason == VEXO_HTABLE_ELIMINATE_FORCED || static_cast<std::string *>(p)->size() % 2 == 0;
    };
    Vexo_htable_set_opt(t, VEXO_HTABLE_OPT_DATA_EXPIRE, &e, sizeof(e));
    ASSERT_EQ(Vexo_htable_mature(t), 0);

    std::atomic<long> bad{0};
    std::vector<std::thread> threads;
    for (int id = 0; id < 6; id++) {
        threads.emplace_back([&, id] {
            std::mt19937 rng(id);
            for (int n = 0; n < 60000; n++) {
                // 3000 keys against a limit of 1000 keep eviction busy.
                std::string key = "key" + std::to_string(rng() % 3000);
                // Ops 0 to 3 add, 4 to 7 search, and 8 deletes. Op 9 deletes oldest on every 500th
                // iteration and otherwise checks the count.
                unsigned op = rng() % 10;
                if (op < 4) {
                    auto *v = new std::string(key);
                    live++;
                    if (Vexo_htable_add(t, K(key), key.size(), v) != 0) {
                        live--;
                        delete v;
                    }
                } else if (op < 8) {
                    long r = 0;
                    Vexo_htable_search_cb(
                        t, K(key), key.size(),
                        [](void *d, const unsigned char *k, unsigned len, void *) -> long {
                            if (d == nullptr)
                                return 0;
                            // The value must be the one stored under this key.
                            return *static_cast<std::string *>(d) == std::string((const char *)k, len) ? 1 : -1;
                        },
                        nullptr, &r);
                    if (r < 0)
                        bad++;
                } else if (op < 9) {
                    Vexo_htable_del(t, K(key), key.size(), nullptr);
                } else if (n % 500 == 0) {
                    Vexo_htable_del_oldest_manual(t, nullptr, 10);
                } else {
                    int num = Vexo_htable_get_elem_num(t);
                    // The tolerance of 16 equals the number of lock stripes set above.
                    if (num < 0 || num > max + 16)
                        bad++;
                }
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);
    // After the threads join, every value ever added is either still in the table or was freed
    // exactly once.
    EXPECT_EQ(live.load(), Vexo_htable_get_elem_num(t));
    Vexo_htable_destroy(t, nullptr);
    EXPECT_EQ(live.load(), 0);
}

} // namespace
