// Background generation of the keys of forged certificates.
#include "key_pool.h"

#include <openssl/ec.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "ssl_utils.h"

EVP_PKEY *key_pool_generate(enum key_pool_type type)
{
    switch (type) {
    case KEY_POOL_RSA2048:
        return ssl_key_genrsa(2048);
    case KEY_POOL_EC_P256:
        return EVP_EC_gen("P-256");
    }
    return nullptr;
}

std::unique_ptr<key_pool> key_pool::create(enum key_pool_type type, unsigned capacity, unsigned threads)
{
    std::unique_ptr<key_pool> pool(new (std::nothrow) key_pool(type, capacity));
    if (!pool)
        return nullptr;
    try {
        for (unsigned i = 0; i < threads; i++)
            pool->threads_.emplace_back([p = pool.get(), i] {
                char name[16];
                snprintf(name, sizeof name, "vrx:keypool-%u", i);
                prctl(PR_SET_NAME, name);
                // Refilling can wait; the workers' event loops cannot. A low
                // priority lets a worker preempt a generation in progress.
                setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
                p->fill();
            });
    } catch (...) {
        return nullptr; // the destructor stops the threads already started
    }
    return pool;
}

key_pool::~key_pool()
{
    {
        std::lock_guard<std::mutex> lk(mu_);
        stop_ = true;
    }
    space_.notify_all();
    for (auto &t : threads_)
        t.join();
    for (EVP_PKEY *k : keys_)
        EVP_PKEY_free(k);
}

// One generator: waits for room, generates outside the lock, queues the key.
// Counting keys in progress keeps several generators from overfilling.
void key_pool::fill()
{
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
        space_.wait(lk, [this] { return stop_ || keys_.size() + in_progress_ < capacity_; });
        if (stop_)
            return;
        in_progress_++;
        lk.unlock();
        EVP_PKEY *key = key_pool_generate(type_);
        lk.lock();
        in_progress_--;
        if (key == nullptr) {
            // Retry later rather than spin on a generator that keeps failing.
            space_.wait_for(lk, std::chrono::milliseconds(100), [this] { return stop_; });
            continue;
        }
        if (stop_) {
            EVP_PKEY_free(key);
            return;
        }
        keys_.push_back(key);
    }
}

EVP_PKEY *key_pool::take()
{
    EVP_PKEY *key = nullptr;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (keys_.empty())
            return nullptr;
        key = keys_.front();
        keys_.pop_front();
    }
    taken_.fetch_add(1, std::memory_order_relaxed);
    space_.notify_one();
    return key;
}

size_t key_pool::ready()
{
    std::lock_guard<std::mutex> lk(mu_);
    return keys_.size();
}
