// One client instance on its own loop, built from a profile of keys, with
// the calls the tests make written once.
#pragma once

#include <event2/buffer.h>

#include <memory>

#include "cache_test_env.h"

namespace cache_test {

// One client for a test. The instance is built only when the profile loads, and ok() reports
// whether it was. loop_ is declared first, so it is built before the instance and outlives it. The
// destructor frees the instance before the parameters it was made from.
class Cache {
  public:
    Cache(const std::string &dir, const std::map<std::string, std::string> &keys)
    {
        std::string profile = write_profile(dir, keys);
        param_ = velka_cache_parameter_new(profile.c_str(), "VELKA_CACHE", test_log(dir));
        if (param_ != nullptr)
            inst_ = velka_cache_instance_new(param_, loop_.base(), test_log(dir));
    }
    ~Cache()
    {
        velka_cache_instance_free(inst_);
        velka_cache_parameter_free(param_);
    }
    bool ok() const { return inst_ != nullptr; }
    velka_cache_instance *inst() { return inst_; }
    Loop &loop() { return loop_; }

    cache_statistics stats()
    {
        cache_statistics s;
        velka_cache_get_statistics(inst_, &s);
        return s;
    }

    // A streamed upload in fragments of frag bytes; returns the recorder
    // once it reported (or null when the start was refused). path gets the
    // object's path.
    std::unique_ptr<Recorder> put_stream(const std::string &key, const std::string &data, size_t frag,
                                         std::string *path = nullptr, velka_cache_meta_put meta = {})
    {
        // frag must be nonzero: with 0 the offset never advances. meta is a copy, so setting url
        // does not touch the caller's struct.
        auto r = std::make_unique<Recorder>("put");
        meta.url = key.c_str();
        velka_cache_ctx *ctx = velka_cache_update_start(inst_, r->future(), &meta);
        if (ctx == nullptr)
            return nullptr;
        for (size_t off = 0; off < data.size(); off += frag) {
            velka_cache_update_frag_data(ctx, data.data() + off, std::min(frag, data.size() - off));
            // Between fragments the loop is run with a predicate already met and no wait.
            loop_.run_until([] { return true; }, 0);
        }
        char buf[512] = {};
        // The return value is ignored. buf starts zeroed, so path is "" when nothing was written.
        velka_cache_update_end(ctx, buf, sizeof(buf));
        if (path != nullptr)
            *path = buf;
        // The wait is bounded by 120000 on the loop's clock; a recorder that has not reported is
        // still returned.
        loop_.run_until([&] { return r->done(); }, 120000);
        return r;
    }

    std::unique_ptr<Recorder> put_once(const std::string &key, const std::string &data, std::string *path = nullptr,
                                       velka_cache_meta_put meta = {})
    {
        auto r = std::make_unique<Recorder>("put");
        meta.url = key.c_str();
        char buf[512] = {};
        // The way is passed as 0.
        if (velka_cache_upload_once_data(inst_, r->future(), 0, const_cast<char *>(data.data()), data.size(), &meta,
                                         buf, sizeof(buf)) != 0)
            return nullptr;
        if (path != nullptr)
            *path = buf;
        loop_.run_until([&] { return r->done(); }, 120000);
        return r;
    }

    std::unique_ptr<Recorder> get(const std::string &key, OBJECT_LOCATION where = OBJECT_IN_UNKNOWN,
                                  time_t max_age = 0, time_t min_fresh = 0, bool head = false)
    {
        auto r = std::make_unique<Recorder>("get");
        // Fields are set by position: url, then min_fresh, then max_age.
        velka_cache_meta_get meta = {key.c_str(), min_fresh, max_age};
        int rv = head ? velka_cache_head_object(inst_, r->future(), &meta)
                      : velka_cache_fetch_object(inst_, r->future(), &meta, where);
        if (rv != 0)
            return nullptr;
        // A fetch waits for read_done, not done.
        loop_.run_until([&] { return r->read_done(); }, 120000);
        return r;
    }

    // Started and left running: the caller drives the loop (benchmarks).
    std::unique_ptr<Recorder> put_once_async(const std::string &key, const std::string &data)
    {
        auto r = std::make_unique<Recorder>("put");
        velka_cache_meta_put meta = {};
        meta.url = key.c_str();
        // No path is asked for (null buffer, size 0).
        if (velka_cache_upload_once_data(inst_, r->future(), 0, const_cast<char *>(data.data()), data.size(), &meta,
                                         nullptr, 0) != 0)
            return nullptr;
        return r;
    }
    std::unique_ptr<Recorder> get_async(const std::string &key)
    {
        auto r = std::make_unique<Recorder>("get");
        velka_cache_meta_get meta = {key.c_str(), 0, 0};
        if (velka_cache_fetch_object(inst_, r->future(), &meta, OBJECT_IN_UNKNOWN) != 0)
            return nullptr;
        return r;
    }

  private:
    Loop loop_;
    velka_cache_parameter *param_ = nullptr;
    velka_cache_instance *inst_ = nullptr;
};

} // namespace cache_test
