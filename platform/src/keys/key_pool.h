// Keys made ahead of time for forged certificates. An RSA 2048-bit key takes
// tens of milliseconds to generate, far too long for a worker's event loop;
// background threads keep a bounded queue of fresh keys so that a cache miss
// on a worker costs one signature. Every key leaves the pool once and is never
// handed out again.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

enum key_pool_type {
    KEY_POOL_RSA2048 = 0,
    KEY_POOL_EC_P256 = 1,
};
constexpr int KEY_POOL_TYPES = 2;

// A new key of the type, or null.
EVP_PKEY *key_pool_generate(enum key_pool_type type);

class key_pool {
  public:
    // Starts `threads` generator threads that keep up to `capacity` keys
    // ready. Null when a thread cannot be started.
    static std::unique_ptr<key_pool> create(enum key_pool_type type, unsigned capacity, unsigned threads);
    ~key_pool();
    key_pool(const key_pool &) = delete;
    key_pool &operator=(const key_pool &) = delete;

    // A ready key (the caller owns it), or null when the pool is empty. Never
    // waits for a generator.
    EVP_PKEY *take();
    size_t ready();
    int64_t taken() const { return taken_.load(std::memory_order_relaxed); }

  private:
    key_pool(enum key_pool_type type, unsigned capacity) : type_(type), capacity_(capacity) {}
    void fill();

    const enum key_pool_type type_;
    const size_t capacity_;
    std::mutex mu_;
    std::condition_variable space_;
    std::deque<EVP_PKEY *> keys_;
    size_t in_progress_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
    std::atomic<int64_t> taken_{0};
};
