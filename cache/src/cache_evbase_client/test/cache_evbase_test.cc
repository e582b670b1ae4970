// The I/O thread serving callers on other threads, against a real s3rver:
// uploads and reads handed over from two threads, futures reporting on the
// I/O thread, a hand-over that times out, and a record it does not know.
#include <gtest/gtest.h>

#include <event2/buffer.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cache_evbase_internal.h"
#include "cache_test_env.h"

namespace cache_test {
namespace {

using vrx_test_support::TempDir;

// One mebibyte, used as the fragment size of the streamed upload: 6 MiB + 7 bytes goes out as
// seven fragments, the last one 7 bytes long.
constexpr size_t kMiB = 1024 * 1024;

// A future whose callbacks run on the I/O thread; the test reads what they
// recorded under the lock.
class Waiter {
  public:
    // The future carries this Waiter as its user pointer, which is how both static callbacks find
    // the state they record into.
    Waiter() : f_(future_create("evbase_test", __ok, __fail, this)) {}
    ~Waiter() { future_destroy(f_); }
    struct future *future() { return f_; }

    // Returns true once done_ is set and false if ms pass first. done_ is set by a success that
    // ends the operation (no result, END or MISS) or by any failure.
    bool wait_done(int ms = 60000)
    {
        std::unique_lock<std::mutex> l(lock_);
        return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return done_; });
    }
    std::string body()
    {
        std::lock_guard<std::mutex> l(lock_);
        return body_;
    }
    std::string fail_text()
    {
        std::lock_guard<std::mutex> l(lock_);
        return fail_;
    }
    // Counts every success callback, so a read that delivers body pieces and then END counts more
    // than one. An upload or delete that ends with a single null result counts exactly one.
    int successes()
    {
        std::lock_guard<std::mutex> l(lock_);
        return successes_;
    }
    std::string thread_name()
    {
        std::lock_guard<std::mutex> l(lock_);
        return thread_;
    }
    // Makes the next callback wait until release(): it holds the I/O thread.
    void hold() { held_ = true; }
    // Clears held_ and wakes the callback that is parked on hold_cv_, which lets the I/O thread go
    // on.
    void release()
    {
        held_ = false;
        hold_cv_.notify_all();
    }
    // True only while a success callback is blocked inside hold(), that is, while the I/O thread
    // is stalled.
    bool holding() const { return holding_; }

  private:
    // Runs on the I/O thread for every success. A null result, END or MISS ends the operation;
    // BODY pieces are appended; other result types are only counted. Waiters are notified before
    // any hold, so they already see the progress while the thread is blocked.
    static void __ok(void *result, void *user)
    {
        auto *w = static_cast<Waiter *>(user);
        w->note();
        std::unique_lock<std::mutex> l(w->lock_);
        w->successes_++;
        const velka_cache_result *r = cache_evbase_read_result(result);
        if (r == nullptr || r->type == RESULT_TYPE_END || r->type == RESULT_TYPE_MISS)
            w->done_ = true;
        else if (r->type == RESULT_TYPE_BODY)
            w->body_.append(r->data_frag, r->size);
        w->cv_.notify_all();
        // wait_for releases lock_ while it blocks, so the test thread can still read the recorded
        // state. The 60-second cap keeps a failing test from blocking the I/O thread forever.
        if (w->held_) {
            w->holding_ = true;
            w->hold_cv_.wait_for(l, std::chrono::seconds(60), [&] { return !w->held_; });
            w->holding_ = false;
        }
    }
    // A failure always ends the operation. A null text is recorded as empty so that fail_text()
    // can be compared as a string.
    static void __fail(enum e_future_error, const char *what, void *user)
    {
        auto *w = static_cast<Waiter *>(user);
        w->note();
        std::lock_guard<std::mutex> l(w->lock_);
        w->fail_ = what != nullptr ? what : "";
        w->done_ = true;
        w->cv_.notify_all();
    }
    // Records which thread ran the callback; the tests compare it with "velka_cache" to show that
    // callbacks run on the I/O thread.
    void note()
    {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        std::lock_guard<std::mutex> l(lock_);
        thread_ = name;
    }

    struct future *f_;
    std::mutex lock_;
    std::condition_variable cv_, hold_cv_;
    bool done_ = false;
    // Both flags are atomic because the test thread writes held_ without lock_, and holding_ is
    // read by holding() without it.
    std::atomic<bool> held_{false}, holding_{false};
    int successes_ = 0;
    std::string body_, fail_, thread_;
};

// A single s3rver, profile and instance serve the whole suite, so every test shares the "evb"
// bucket and must use keys of its own.
class EvbaseTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir("vcache-evbase");
        s3_ = new S3rver(dir_->path(), "evb");
        // The profile points the cache at the s3rver: bucket "evb", the loopback address, and the
        // port the server actually got.
        std::string profile = write_profile(dir_->path(), {{"CACHE_BUCKET_NAME", "evb"},
                                                           {"MINIO_IP_LIST", "127.0.0.1"},
                                                           {"MINIO_LISTEN_PORT", std::to_string(s3_->port())}});
        // Global init runs before the parameter and the instance are created from the profile.
        cache_evbase_global_init();
        param_ = cache_evbase_parameter_new(profile.c_str(), "VELKA_CACHE", test_log(dir_->path()));
        inst_ = cache_evbase_instance_new(param_, test_log(dir_->path()));
    }
    // The I/O thread serves for the life of the process: instance and
    // parameter stay.
    static void TearDownTestSuite()
    {
        // The server goes before the directory it was started on.
        delete s3_;
        delete dir_;
    }

    // A blocking GET: returns the concatenated body pieces, so a miss or a failure yields "". It
    // can also report which thread delivered the results.
    std::string fetch(const std::string &key, std::string *thread = nullptr)
    {
        Waiter w;
        // The url is the key, and the other two fields are zero.
        velka_cache_meta_get meta = {key.c_str(), 0, 0};
        EXPECT_EQ(cache_evbase_fetch_object(inst_, w.future(), &meta, OBJECT_IN_UNKNOWN), 0);
        EXPECT_TRUE(w.wait_done());
        if (thread != nullptr)
            *thread = w.thread_name();
        return w.body();
    }

    static TempDir *dir_;
    static S3rver *s3_;
    static velka_cache_parameter *param_;
    static cache_evbase_instance *inst_;
};
TempDir *EvbaseTest::dir_;
S3rver *EvbaseTest::s3_;
velka_cache_parameter *EvbaseTest::param_;
cache_evbase_instance *EvbaseTest::inst_;

// Two threads upload at the same time, alternating copied memory and evbuffers, read each object
// back, then stream a large object. One object is deleted at the end.
TEST_F(EvbaseTest, CallersOnSeveralThreadsAreServedAndFuturesReportOnTheIoThread)
{
    ASSERT_NE(inst_, nullptr);
    // The id goes into every key and every data pattern, so the two threads never touch the same
    // object.
    auto caller = [&](int id) {
        for (int i = 0; i < 10; i++) {
            std::string key = "t" + std::to_string(id) + "-" + std::to_string(i);
            // Objects grow from 1000 to 1009 bytes over the ten rounds.
            std::string data = pattern(1000 + i, id * 100 + i);
            velka_cache_meta_put meta = {};
            meta.url = key.c_str();
            Waiter w;
            char path[2048];
            int rv;
            // Even rounds hand over a malloc'd copy with PUT_MEMORY_COPY_WAY. Odd rounds hand over
            // an evbuffer, and the check below shows its bytes were moved out rather than copied.
            if (i % 2 == 0) {
                char *owned = static_cast<char *>(malloc(data.size()));
                memcpy(owned, data.data(), data.size());
                rv = cache_evbase_upload_once_data(inst_, w.future(), PUT_MEMORY_COPY_WAY, owned, data.size(), &meta,
                                                   path, sizeof(path));
            } else {
                struct evbuffer *b = evbuffer_new();
                evbuffer_add(b, data.data(), data.size());
                rv = cache_evbase_upload_once_evbuf(inst_, w.future(), b, &meta, path, sizeof(path));
                EXPECT_EQ(evbuffer_get_length(b), 0u) << "the bytes were moved";
                evbuffer_free(b);
            }
            ASSERT_EQ(rv, 0);
            // rfind with position 0 is a prefix test: the reported path must be on this s3rver,
            // inside bucket "evb".
            EXPECT_EQ(std::string(path).rfind("http://" + s3_->address() + "/evb/", 0), 0u) << path;
            ASSERT_TRUE(w.wait_done());
            EXPECT_EQ(w.successes(), 1) << w.fail_text();
            EXPECT_EQ(w.thread_name(), "velka_cache");
            std::string thread;
            EXPECT_EQ(fetch(key, &thread), data);
            EXPECT_EQ(thread, "velka_cache");
        }
        // A streamed upload past one block, in copied and moved fragments.
        std::string key = "stream-" + std::to_string(id), data = pattern(6 * kMiB + 7, id);
        velka_cache_meta_put meta = {};
        meta.url = key.c_str();
        Waiter w;
        cache_evbase_ctx *ctx = cache_evbase_update_start(inst_, w.future(), &meta);
        ASSERT_NE(ctx, nullptr);
        // With 6 MiB + 7 bytes, off takes seven values from 0 to 6 MiB. Fragments 0, 2, 4 and 6 go
        // as data (the last one 7 bytes) and fragments 1, 3 and 5 go as evbuffers.
        for (size_t off = 0; off < data.size(); off += kMiB) {
            size_t n = std::min(kMiB, data.size() - off);
            if ((off / kMiB) % 2 == 0) {
                ASSERT_EQ(cache_evbase_update_frag_data(ctx, 0, data.data() + off, n), 0);
            } else {
                struct evbuffer *b = evbuffer_new();
                evbuffer_add(b, data.data() + off, n);
                ASSERT_EQ(cache_evbase_update_frag_evbuf(ctx, b), 0);
                evbuffer_free(b);
            }
        }
        char path[2048];
        ASSERT_EQ(cache_evbase_update_end(ctx, path, sizeof(path)), 0);
        // The streamed object is given twice the usual wait.
        ASSERT_TRUE(w.wait_done(120000));
        EXPECT_EQ(w.successes(), 1) << w.fail_text();
        // EXPECT_TRUE on the comparison keeps a mismatch from printing two multi-megabyte strings.
        EXPECT_TRUE(fetch(key) == data);
    };
    // One caller runs on a new thread and one on the test thread, so hand-overs from both overlap.
    std::thread other(caller, 2);
    caller(1);
    other.join();

    Waiter del;
    // After the delete, reading t1-0 yields no body.
    ASSERT_EQ(cache_evbase_delete_object(inst_, del.future(), "t1-0", nullptr, nullptr), 0);
    ASSERT_TRUE(del.wait_done());
    EXPECT_EQ(del.successes(), 1);
    EXPECT_EQ(fetch("t1-0"), "");
}

// The I/O thread is stalled inside a callback until hand-overs time out. Then the streamed upload,
// a new fetch and the instance all report CACHE_ERR_SOCKPAIR, and the held read still completes
// after release.
TEST_F(EvbaseTest, AHandOverThatTimesOutFailsTheUploadWithSocketpairError)
{
    // Hold the I/O thread inside a callback, so that the socket fills up.
    std::string key = "hold";
    velka_cache_meta_put put = {};
    put.url = key.c_str();
    Waiter stored;
    // Storing "x" first gives the held fetch a success callback to block in.
    ASSERT_EQ(cache_evbase_upload_once_data(inst_, stored.future(), 0, const_cast<char *>("x"), 1, &put, nullptr, 0), 0);
    ASSERT_TRUE(stored.wait_done());
    Waiter holder;
    // hold() is set before the fetch, so the first success callback of that read blocks the I/O
    // thread.
    holder.hold();
    velka_cache_meta_get meta = {key.c_str(), 0, 0};
    ASSERT_EQ(cache_evbase_fetch_object(inst_, holder.future(), &meta, OBJECT_IN_UNKNOWN), 0);
    // Waits, for up to 30 s, until the callback is really parked, so every hand-over after this
    // meets a stalled thread.
    ASSERT_TRUE(vrx_test_support::wait_until([&] { return holder.holding(); }, 30000));

    Waiter up;
    put.url = "never";
    cache_evbase_ctx *ctx = cache_evbase_update_start(inst_, up.future(), &put);
    ASSERT_NE(ctx, nullptr);
    int rv = 0, sent = 0;
    // One-byte fragments are sent until one is refused or two million have been tried. The refusal
    // is expected once the socket to the stalled thread is full.
    while (rv == 0 && sent < 2000000) {
        rv = cache_evbase_update_frag_data(ctx, 0, "a", 1);
        sent++;
    }
    EXPECT_EQ(rv, -2);
    // Later fragments are dropped at once; owned bytes are freed.
    EXPECT_EQ(cache_evbase_update_frag_data(ctx, PUT_MEMORY_COPY_WAY, static_cast<char *>(malloc(4)), 4), -2);
    EXPECT_EQ(cache_evbase_ctx_error(ctx), CACHE_ERR_SOCKPAIR);
    // A new operation cannot be handed over either: it fails at once.
    Waiter refused;
    // The refusal happens within the call, so the failure text is already recorded without
    // waiting.
    EXPECT_EQ(cache_evbase_fetch_object(inst_, refused.future(), &meta, OBJECT_IN_UNKNOWN), -2);
    EXPECT_EQ(refused.fail_text(), "socketpair error");
    EXPECT_EQ(cache_evbase_get_last_error(inst_), CACHE_ERR_SOCKPAIR);

    holder.release();
    // After its hand-over failed the context ends with -1, yet its future still reports the
    // failure once the I/O thread runs again.
    EXPECT_EQ(cache_evbase_update_end(ctx, nullptr, 0), -1);
    ASSERT_TRUE(up.wait_done(120000));
    EXPECT_EQ(up.fail_text(), "socketpair error");
    // The held read finishes normally once released, and the earlier object is intact.
    EXPECT_EQ(fetch("hold"), "x");
}

TEST_F(EvbaseTest, ARecordWithAnUnknownCommandIsIgnored)
{
    // A hand-made record with a 16-byte malloc'd buffer, whose command is not one the I/O thread
    // serves.
    auto *n = new cache_evbase_notify{static_cast<char *>(malloc(16)), 16, nullptr, 42, 0, nullptr};
    ASSERT_EQ(cache_evbase_send(inst_, n), 0);
    velka_cache_meta_put put = {};
    put.url = "after-unknown";
    Waiter w;
    // The upload and read that follow show that the I/O thread kept serving after the unknown
    // record.
    ASSERT_EQ(cache_evbase_upload_once_data(inst_, w.future(), 0, const_cast<char *>("ok"), 2, &put, nullptr, 0), 0);
    ASSERT_TRUE(w.wait_done());
    EXPECT_EQ(fetch("after-unknown"), "ok");
}

} // namespace
} // namespace cache_test
