// Expiring hash table.
//
// Layout: a fixed array of bucket chains and a set of lock stripes; slot i
// belongs to stripe i % stripes. Each stripe keeps its elements on an
// intrusive list in age order (head = oldest), so eviction and the expiry
// sweep are O(1) per element and only ever touch one stripe's lock. Only
// del_oldest_manual and the whole-table walks take more than one lock, always
// in ascending stripe order.
//
// Callbacks: the expiry callback runs under the stripe lock when it may keep
// the element (lifetime passed), and after the element is unlinked when the
// table must make room (its answer is then ignored). Free callbacks always
// run after the element is unlinked and the lock released. Neither may call
// back into the same table while holding its lock, i.e. from the expiry
// callback, the search callback or the iterate callback.
#include "vexo_htable.h"

#include <time.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

namespace {

constexpr int kMaxMutexNum = 65536;
constexpr int kMaxSlots = 1 << 28;
constexpr int kSweepPerAdd = 4;     // expired heads looked at on each add
constexpr int kEvictPerAdd = 2;     // > 1 so an overshoot from racing adds shrinks back
constexpr int kMaxVictims = kSweepPerAdd + kEvictPerAdd + 1;

int64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Elem {
    Elem *hnext;  // bucket chain
    Elem *prev;   // stripe age list
    Elem *next;
    void *value;
    int64_t stamp_ns; // added, or lifetime restarted
    uint64_t hash;
    unsigned key_len;

    unsigned char *key() { return reinterpret_cast<unsigned char *>(this + 1); }
};

struct alignas(64) Stripe {
    std::mutex mu;
    Elem *head = nullptr;
    Elem *tail = nullptr;
};

// Elements unlinked under a lock, finished once it is released.
struct Victim {
    Elem *elem;
    bool forced;
};

struct Victims {
    Victim items[kMaxVictims];
    int n = 0;

    void push(Elem *e, bool forced) { items[n++] = Victim{e, forced}; }
};

uint64_t hash_key(const unsigned char *key, unsigned len)
{
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char *>(key), len));
}

} // namespace

struct Vexo_htable {
    // Options.
    int thread_safe = 0;
    int mutex_num = 1;
    int slot_num = 1024;
    int max_elem = 0;
    int expire_s = 0;
    Vexo_htable_data_free_t *free_cb = nullptr;
    Vexo_htable_data_expire_t *expire_cb = nullptr;

    // Set up by mature.
    bool mature = false;
    unsigned nstripes = 0;
    int64_t expire_ns = 0;
    std::unique_ptr<Stripe[]> stripes;
    std::unique_ptr<Elem *[]> buckets;
    std::atomic<int> count{0};

    unsigned slot_of(uint64_t h) const { return static_cast<unsigned>(h % static_cast<unsigned>(slot_num)); }
    Stripe &stripe_of_slot(unsigned slot) { return stripes[slot % nstripes]; }

    std::unique_lock<std::mutex> lock(Stripe &s)
    {
        std::unique_lock<std::mutex> lk(s.mu, std::defer_lock);
        if (thread_safe)
            lk.lock();
        return lk;
    }

    bool expired(const Elem *e, int64_t now) const { return expire_ns > 0 && now - e->stamp_ns >= expire_ns; }

    Elem *find(unsigned slot, uint64_t h, const unsigned char *key, unsigned len)
    {
        for (Elem *e = buckets[slot]; e; e = e->hnext) {
            if (e->hash == h && e->key_len == len && (len == 0 || memcmp(e->key(), key, len) == 0))
                return e;
        }
        return nullptr;
    }

    void list_append(Stripe &s, Elem *e)
    {
        e->next = nullptr;
        e->prev = s.tail;
        if (s.tail)
            s.tail->next = e;
        else
            s.head = e;
        s.tail = e;
    }

    void list_remove(Stripe &s, Elem *e)
    {
        if (e->prev)
            e->prev->next = e->next;
        else
            s.head = e->next;
        if (e->next)
            e->next->prev = e->prev;
        else
            s.tail = e->prev;
    }

    void link(Stripe &s, unsigned slot, Elem *e)
    {
        e->hnext = buckets[slot];
        buckets[slot] = e;
        list_append(s, e);
        count.fetch_add(1, std::memory_order_relaxed);
    }

    void unlink(Stripe &s, Elem *e)
    {
        Elem **pp = &buckets[slot_of(e->hash)];
        while (*pp != e)
            pp = &(*pp)->hnext;
        *pp = e->hnext;
        list_remove(s, e);
        count.fetch_sub(1, std::memory_order_relaxed);
    }

    // Lifetime passed: true when the element must go (the caller unlinks it),
    // false when the expiry callback kept it and its lifetime restarted.
    bool must_expire(Stripe &s, Elem *e, int64_t now)
    {
        if (expire_cb && expire_cb(e->value, VEXO_HTABLE_ELIMINATE_EXPIRED) == 0) {
            e->stamp_ns = now;
            list_remove(s, e);
            list_append(s, e);
            return false;
        }
        return true;
    }

    // Removes up to kSweepPerAdd expired elements from the old end of a
    // stripe, so that dead entries do not pile up between lookups.
    void sweep(Stripe &s, int64_t now, Victims *v)
    {
        for (int i = 0; i < kSweepPerAdd && s.head && expired(s.head, now); i++) {
            Elem *e = s.head;
            if (must_expire(s, e, now)) {
                unlink(s, e);
                v->push(e, false);
            }
        }
    }

    void finish(Elem *e, bool forced, Vexo_htable_data_free_t *free_fn)
    {
        if (forced && expire_cb)
            expire_cb(e->value, VEXO_HTABLE_ELIMINATE_FORCED); // told, not asked: the element goes
        if (free_fn)
            free_fn(e->value);
        free(e);
    }

    void finish_all(Victims &v)
    {
        for (int i = 0; i < v.n; i++)
            finish(v.items[i].elem, v.items[i].forced, free_cb);
        v.n = 0;
    }

    // The new element's own stripe was empty while the table was full:
    // make room in the first other stripe that has something.
    void evict_elsewhere(unsigned own)
    {
        for (unsigned k = 1; k < nstripes && count.load(std::memory_order_relaxed) > max_elem; k++) {
            Stripe &s = stripes[(own + k) % nstripes];
            Elem *victim = nullptr;
            {
                auto lk = lock(s);
                if (s.head && count.load(std::memory_order_relaxed) > max_elem) {
                    victim = s.head;
                    unlink(s, victim);
                }
            }
            if (victim)
                finish(victim, true, free_cb);
        }
    }

    // Locks every stripe in ascending order; the returned locks release in
    // reverse order when destroyed.
    std::vector<std::unique_lock<std::mutex>> lock_all()
    {
        std::vector<std::unique_lock<std::mutex>> locks;
        locks.reserve(nstripes);
        for (unsigned i = 0; i < nstripes; i++)
            locks.push_back(lock(stripes[i]));
        return locks;
    }
};

extern "C" Vexo_htable_t *Vexo_htable_born(void)
{
    return new (std::nothrow) Vexo_htable();
}

extern "C" int Vexo_htable_set_opt(Vexo_htable_t *t, int option, void *value, int size)
{
    if (t == nullptr || value == nullptr || t->mature)
        return -22;
    if (option == VEXO_HTABLE_OPT_DATA_FREE || option == VEXO_HTABLE_OPT_DATA_EXPIRE) {
        if (size != static_cast<int>(sizeof(void *)))
            return -22;
        if (option == VEXO_HTABLE_OPT_DATA_FREE)
            memcpy(&t->free_cb, value, sizeof(t->free_cb));
        else
            memcpy(&t->expire_cb, value, sizeof(t->expire_cb));
        return 0;
    }
    if (size != static_cast<int>(sizeof(int)))
        return -22;
    int v;
    memcpy(&v, value, sizeof(v));
    switch (option) {
    case VEXO_HTABLE_OPT_THREAD_SAFE:
        if (v != 0 && v != 1)
            return -22;
        t->thread_safe = v;
        return 0;
    case VEXO_HTABLE_OPT_MUTEX_NUM:
        if (v < 1 || v > kMaxMutexNum)
            return -22;
        t->mutex_num = v;
        return 0;
    case VEXO_HTABLE_OPT_SLOT_SIZE:
        if (v < 1 || v > kMaxSlots)
            return -22;
        t->slot_num = v;
        return 0;
    case VEXO_HTABLE_OPT_MAX_ELEM_NUM:
        if (v < 0)
            return -22;
        t->max_elem = v;
        return 0;
    case VEXO_HTABLE_OPT_EXPIRE_TIME:
        if (v < 0)
            return -22;
        t->expire_s = v;
        return 0;
    case VEXO_HTABLE_OPT_ELIMIN_TYPE:
    case VEXO_HTABLE_OPT_AUTO_UPDATE:
        return v == 0 ? 0 : -22; // the only behaviour there is
    default:
        return -22;
    }
}

extern "C" int Vexo_htable_mature(Vexo_htable_t *t)
{
    if (t == nullptr || t->mature)
        return -22;
    // Without internal locking one stripe keeps eviction strictly oldest-first.
    unsigned n = t->thread_safe ? static_cast<unsigned>(t->mutex_num) : 1;
    if (n > static_cast<unsigned>(t->slot_num))
        n = static_cast<unsigned>(t->slot_num);
    t->stripes.reset(new (std::nothrow) Stripe[n]);
    t->buckets.reset(new (std::nothrow) Elem *[static_cast<size_t>(t->slot_num)]());
    if (!t->stripes || !t->buckets) {
        t->stripes.reset();
        t->buckets.reset();
        return -12;
    }
    t->nstripes = n;
    t->expire_ns = static_cast<int64_t>(t->expire_s) * 1000000000;
    t->mature = true;
    return 0;
}

extern "C" int Vexo_htable_add(Vexo_htable_t *t, const unsigned char *key, unsigned int key_len, void *value)
{
    if (t == nullptr || !t->mature || (key == nullptr && key_len > 0) || value == nullptr)
        return -22;
    Elem *e = static_cast<Elem *>(malloc(sizeof(Elem) + key_len));
    if (e == nullptr)
        return -12;
    e->value = value;
    e->hash = hash_key(key, key_len);
    e->key_len = key_len;
    if (key_len)
        memcpy(e->key(), key, key_len);

    unsigned slot = t->slot_of(e->hash);
    unsigned own = slot % t->nstripes;
    Stripe &s = t->stripes[own];
    Victims victims;
    bool evict_elsewhere = false;
    {
        auto lk = t->lock(s);
        int64_t now = now_ns();
        Elem *old = t->find(slot, e->hash, key, key_len);
        // A present key that has outlived its lifetime is as good as gone.
        if (old && t->expired(old, now) && t->must_expire(s, old, now)) {
            t->unlink(s, old);
            victims.push(old, false);
            old = nullptr;
        }
        if (old) {
            if (lk.owns_lock())
                lk.unlock();
            t->finish_all(victims);
            free(e);
            return -17;
        }
        t->sweep(s, now, &victims);
        if (t->max_elem > 0) {
            for (int i = 0; i < kEvictPerAdd && t->count.load(std::memory_order_relaxed) >= t->max_elem && s.head;
                 i++) {
                Elem *oldest = s.head;
                t->unlink(s, oldest);
                victims.push(oldest, true);
            }
            evict_elsewhere = t->count.load(std::memory_order_relaxed) >= t->max_elem;
        }
        e->stamp_ns = now;
        t->link(s, slot, e);
    }
    t->finish_all(victims);
    if (evict_elsewhere)
        t->evict_elsewhere(own);
    return 0;
}

static void *search_impl(Vexo_htable_t *t, const unsigned char *key, unsigned int key_len, Vexo_htable_cb_t *cb,
                         void *arg, long *cb_result)
{
    if (t == nullptr || !t->mature || (key == nullptr && key_len > 0))
        return nullptr;
    uint64_t h = hash_key(key, key_len);
    unsigned slot = t->slot_of(h);
    Stripe &s = t->stripe_of_slot(slot);
    Victims victims;
    void *value = nullptr;
    {
        auto lk = t->lock(s);
        Elem *e = t->find(slot, h, key, key_len);
        if (e && t->expire_ns > 0) {
            int64_t now = now_ns();
            if (t->expired(e, now) && t->must_expire(s, e, now)) {
                t->unlink(s, e);
                victims.push(e, false);
                e = nullptr;
            }
        }
        value = e ? e->value : nullptr;
        if (cb) {
            long r = cb(value, key, key_len, arg);
            if (cb_result)
                *cb_result = r;
        }
    }
    t->finish_all(victims);
    return value;
}

extern "C" void *Vexo_htable_search(Vexo_htable_t *t, const unsigned char *key, unsigned int key_len)
{
    return search_impl(t, key, key_len, nullptr, nullptr, nullptr);
}

extern "C" void *Vexo_htable_search_cb(Vexo_htable_t *t, const unsigned char *key, unsigned int key_len,
                                       Vexo_htable_cb_t *cb, void *arg, long *cb_result)
{
    return search_impl(t, key, key_len, cb, arg, cb_result);
}

extern "C" int Vexo_htable_del(Vexo_htable_t *t, const unsigned char *key, unsigned int key_len,
                               Vexo_htable_data_free_t *free_cb)
{
    if (t == nullptr || !t->mature || (key == nullptr && key_len > 0))
        return -22;
    uint64_t h = hash_key(key, key_len);
    unsigned slot = t->slot_of(h);
    Stripe &s = t->stripe_of_slot(slot);
    Elem *e;
    {
        auto lk = t->lock(s);
        e = t->find(slot, h, key, key_len);
        if (e == nullptr)
            return -2;
        t->unlink(s, e);
    }
    t->finish(e, false, free_cb ? free_cb : t->free_cb);
    return 0;
}

extern "C" int Vexo_htable_del_oldest_manual(Vexo_htable_t *t, Vexo_htable_data_free_t *free_cb, int n)
{
    if (t == nullptr || !t->mature || n < 0)
        return -22;
    std::vector<Elem *> gone;
    try {
        gone.reserve(static_cast<size_t>(n < t->count.load() ? n : t->count.load()));
        auto locks = t->lock_all();
        // Each stripe's head is its oldest; the globally oldest is the head
        // with the earliest stamp.
        while (static_cast<int>(gone.size()) < n) {
            Stripe *best = nullptr;
            for (unsigned i = 0; i < t->nstripes; i++) {
                Stripe &s = t->stripes[i];
                if (s.head && (best == nullptr || s.head->stamp_ns < best->head->stamp_ns))
                    best = &s;
            }
            if (best == nullptr)
                break;
            Elem *e = best->head;
            t->unlink(*best, e);
            gone.push_back(e);
        }
    } catch (const std::exception &) {
        // Out of memory while collecting: what was unlinked is still freed below.
    }
    Vexo_htable_data_free_t *fn = free_cb ? free_cb : t->free_cb;
    for (Elem *e : gone)
        t->finish(e, false, fn);
    return static_cast<int>(gone.size());
}

extern "C" int Vexo_htable_get_elem_num(Vexo_htable_t *t)
{
    if (t == nullptr || !t->mature)
        return -22;
    return t->count.load(std::memory_order_relaxed);
}

extern "C" int Vexo_htable_iterate(Vexo_htable_t *t, Vexo_htable_iter_cb_t *cb, void *arg)
{
    if (t == nullptr || !t->mature || cb == nullptr)
        return -22;
    int visited = 0;
    for (unsigned i = 0; i < t->nstripes; i++) {
        Stripe &s = t->stripes[i];
        auto lk = t->lock(s);
        for (Elem *e = s.head; e; e = e->next) {
            cb(e->key(), e->key_len, e->value, arg);
            visited++;
        }
    }
    return visited;
}

extern "C" int Vexo_htable_destroy(Vexo_htable_t *t, Vexo_htable_data_free_t *free_cb)
{
    if (t == nullptr)
        return -22;
    Vexo_htable_data_free_t *fn = free_cb ? free_cb : t->free_cb;
    for (unsigned i = 0; i < t->nstripes; i++) {
        Elem *e = t->stripes[i].head;
        while (e) {
            Elem *next = e->next;
            if (fn)
                fn(e->value);
            free(e);
            e = next;
        }
    }
    delete t;
    return 0;
}
