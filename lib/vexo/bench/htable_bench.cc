// Session-cache shaped load on the table (16 locks, 4 x slots elements,
// expiry on, a free callback) against one std::unordered_map behind one
// mutex, from 1 to 8 threads. Compare the two rows of the same thread count.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>

#include "vexo_htable.h"

namespace {

constexpr int kSlots = 1 << 16;
constexpr int kKeys = 4 * kSlots;

Vexo_htable_t *g_table;
std::mutex g_map_mu;
std::unordered_map<std::string, int *> *g_map;

void free_int(void *p) { delete static_cast<int *>(p); }

void make_table()
{
    g_table = Vexo_htable_born();
    // The expiry is 3600 seconds, and 0 is the only AUTO_UPDATE value set_opt accepts. Every
    // option has to be set before Vexo_htable_mature, which rejects later changes.
    int one = 1, locks = 16, slots = kSlots, max = kKeys, expire = 3600, zero = 0;
    Vexo_htable_data_free_t *f = free_int;
    Vexo_htable_set_opt(g_table, VEXO_HTABLE_OPT_AUTO_UPDATE, &zero, sizeof(int));
    Vexo_htable_set_opt(g_table, VEXO_HTABLE_OPT_THREAD_SAFE, &one, sizeof(int));
    Vexo_htable_set_opt(g_table, VEXO_HTABLE_OPT_MUTEX_NUM, &locks, sizeof(int));
    Vexo_htable_set_opt(g_table, VEXO_HTABLE_OPT_SLOT_SIZE, &slots, sizeof(int));
    Vexo_htable_set_opt(g_table, VEXO_HTABLE_OPT_MAX_ELEM_NUM, &max, sizeof(int));
    Vexo_htable_set_opt(g_table, VEXO_HTABLE_OPT_EXPIRE_TIME, &expire, sizeof(int));
    // The callback option takes the address of a function pointer, and set_opt checks that its
    // size equals sizeof(void *).
    Vexo_htable_set_opt(g_table, VEXO_HTABLE_OPT_DATA_FREE, &f, sizeof(f));
    Vexo_htable_mature(g_table);
}

std::string key_of(unsigned n)
{
    char buf[64];
    int len = snprintf(buf, sizeof(buf), "192.0.2.%u:443:host-%u.example.com", n % 256, n);
    return std::string(buf, static_cast<size_t>(len));
}

// Runs under the stripe lock and returns the stored int, or -1 when the key is absent.
long copy_cb(void *data, const unsigned char *, unsigned, void *)
{
    return data ? *static_cast<int *>(data) : -1;
}

// Per iteration: one lookup under the lock, and every fourth an add (which
// evicts once the table is full) and a delete.
void BM_Vexo(benchmark::State &state)
{
    // Only thread 0 builds the shared table, before its timed loop starts.
    if (state.thread_index() == 0)
        make_table();
    // The multiplier spreads the threads' starting keys apart; for example, thread 2 starts at key
    // 15838.
    unsigned n = static_cast<unsigned>(state.thread_index()) * 7919u;
    for (auto _ : state) {
        std::string k = key_of(n++ % kKeys);
        const auto *kp = reinterpret_cast<const unsigned char *>(k.data());
        long r;
        Vexo_htable_search_cb(g_table, kp, k.size(), copy_cb, nullptr, &r);
        // n has already been incremented here, so this branch runs on every fourth iteration.
        if (n % 4 == 0) {
            int *v = new int(1);
            // Adding a key that is already present fails, and the caller still owns the value.
            if (Vexo_htable_add(g_table, kp, k.size(), v) != 0)
                delete v;
            // The deleted key is unrelated to the one looked up; for example, n = 4 deletes key
            // 124. A null free_cb means the table's free_int releases the value.
            std::string d = key_of((n * 31u) % kKeys);
            Vexo_htable_del(g_table, reinterpret_cast<const unsigned char *>(d.data()), d.size(), nullptr);
        }
    }
    if (state.thread_index() == 0)
        Vexo_htable_destroy(g_table, nullptr);
}

void BM_MapOneMutex(benchmark::State &state)
{
    if (state.thread_index() == 0)
        g_map = new std::unordered_map<std::string, int *>(kSlots);
    unsigned n = static_cast<unsigned>(state.thread_index()) * 7919u;
    for (auto _ : state) {
        std::string k = key_of(n++ % kKeys);
        // A single mutex serializes every find, emplace and erase on the map.
        std::lock_guard<std::mutex> lk(g_map_mu);
        auto it = g_map->find(k);
        benchmark::DoNotOptimize(it == g_map->end() ? -1 : *it->second);
        if (n % 4 == 0) {
            // Emplacing nullptr first keeps an existing value, so only a newly added key gets an
            // allocation.
            auto [pos, added] = g_map->emplace(k, nullptr);
            if (added)
                pos->second = new int(1);
            auto d = g_map->find(key_of((n * 31u) % kKeys));
            if (d != g_map->end()) {
                delete d->second;
                g_map->erase(d);
            }
        }
    }
    if (state.thread_index() == 0) {
        // The remaining values are freed before the map, because the map does not own them.
        for (auto &[k, v] : *g_map)
            delete v;
        delete g_map;
    }
}

// Wall-clock time makes the rows with different thread counts comparable.
BENCHMARK(BM_Vexo)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_MapOneMutex)->ThreadRange(1, 8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
