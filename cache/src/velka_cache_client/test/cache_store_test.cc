// The client against a real s3rver and real redis (a three-node cluster and
// a single server): objects of every size in every store way, reads,
// misses, expiry, deletes, probes, and uploads that stop halfway.
#include <gtest/gtest.h>

#include <thread>

#include "cache_client_fixture.h"
#include "redis_cluster.h"
#include "vrx_redis_servers.h"

namespace cache_test {
namespace {

using vrx_test_support::RedisCluster;
using vrx_test_support::RedisServer;
using vrx_test_support::TempDir;

// Unit for object and part sizes; 5 * kMiB is 5242880 bytes.
constexpr size_t kMiB = 1024 * 1024;
// The bucket the store is created with and the client is told to use; it is also the first segment
// of redis_path's result.
const char *kBucket = "vcache";

// Client configuration for the store in the given store way. The transfer timeout of 60 leaves
// room for the 64 MiB upload.
std::map<std::string, std::string> keys_for(const S3rver &s3, int way, const std::string &redis_seeds = "")
{
    std::map<std::string, std::string> k = {
        {"CACHE_BUCKET_NAME", kBucket},
        {"MINIO_IP_LIST", "127.0.0.1"},
        {"MINIO_LISTEN_PORT", std::to_string(s3.port())},
        {"CACHE_STORE_OBJECT_WAY", std::to_string(way)},
        {"MAX_CURL_TRANSFER_TIMEOUT_S", "60"},
    };
    if (!redis_seeds.empty()) {
        // Every address of the list takes the first port: one seed is enough.
        k["REDIS_CLUSTER_IP_LIST"] = "127.0.0.1";
        // Takes exactly the five characters after the first colon; for example, "host:30001" gives
        // "30001".
        k["REDIS_CLUSTER_PORT_RANGE"] = redis_seeds.substr(redis_seeds.find(':') + 1, 5);
    }
    return k;
}

std::string redis_path(const std::string &object_path)
{
    // "redis://seed/bucket/xx/yy/rest" or "http://server/bucket/..." -> "bucket/..."
    size_t scheme = object_path.find("://");
    size_t slash = object_path.find('/', scheme + 3);
    // What remains is the key under which the object's metadata sits in redis, used below to hash
    // its slot and to ask for its TTL.
    return object_path.substr(slash + 1);
}

// The store, the three-node cluster and the single redis server are started once for the whole
// suite and shared by its tests. They are deleted in reverse order of creation, so the directory
// goes last.
class CacheStore : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir("vcache");
        s3_ = new S3rver(dir_->path(), kBucket);
        cluster_ = new RedisCluster(dir_->path());
        single_ = new RedisServer(dir_->path(), false);
    }
    static void TearDownTestSuite()
    {
        delete single_;
        delete cluster_;
        delete s3_;
        delete dir_;
    }
    static TempDir *dir_;
    static S3rver *s3_;
    static RedisCluster *cluster_;
    static RedisServer *single_;
};
TempDir *CacheStore::dir_;
S3rver *CacheStore::s3_;
RedisCluster *CacheStore::cluster_;
RedisServer *CacheStore::single_;

// Each store way is tried with sizes on both sides of 10240 bytes and of 5 MiB. Way 2 is tried
// against both the cluster and the single server.
TEST_F(CacheStore, ObjectsOfEverySizeRoundTripInEveryStoreWay)
{
    ASSERT_GT(s3_->port(), 0);
    ASSERT_TRUE(cluster_->ready());
    struct Way {
        int way;
        std::string seeds;
    } ways[] = {{0, ""}, {1, cluster_->node(0).address()}, {2, cluster_->node(0).address()},
                {2, single_->address()}};
    const size_t sizes[] = {0, 10240, 10241, 5 * kMiB - 1, 5 * kMiB + 1};
    unsigned seed = 0;
    for (const auto &w : ways) {
        Cache cache(dir_->path(), keys_for(*s3_, w.way, w.seeds));
        ASSERT_TRUE(cache.ok()) << w.way;
        for (size_t size : sizes) {
            SCOPED_TRACE("way " + std::to_string(w.way) + " " + w.seeds + " size " + std::to_string(size));
            // The key is a URL with a query and "../", so odd characters must survive the mapping
            // to a store path.
            std::string key = "https://example.test/obj/" + std::to_string(seed) + "?q=../x";
            // `seed` grows for each object, so every key and content is distinct across ways and
            // sizes.
            std::string data = pattern(size, ++seed), path;
            auto put = cache.put_stream(key, data, 256 * 1024, &path);
            ASSERT_NE(put, nullptr);
            ASSERT_EQ(put->successes, 1) << put->fail_text;
            // Only way 2 keeps objects of at most 10240 bytes in redis; for example, 10241 bytes
            // goes to the HTTP store.
            bool in_redis = w.way == 2 && size <= 10240;
            EXPECT_EQ(path.rfind(in_redis ? "redis://" : "http://", 0), 0u) << path;
            auto got = cache.get(key);
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(got->failures, 0) << got->fail_text;
            EXPECT_TRUE(got->has(RESULT_TYPE_END));
            EXPECT_EQ(got->body(), data);
            for (const auto &p : got->pieces)
                EXPECT_EQ(p.location, in_redis ? OBJECT_IN_REDIS : OBJECT_IN_HOS);
            if (w.way != 0) {
                // Metadata with an expiry, on the node of its slot.
                std::string rp = redis_path(path);
                // The metadata is read from the single server, or from the cluster node that owns
                // the key's slot.
                RedisServer *r = w.seeds == single_->address() ? single_ : nullptr;
                if (r == nullptr)
                    r = &cluster_->node(cluster_->owner(redis_cluster_key_slot(rp.data(), rp.size())));
                std::string ttl = r->cli("TTL " + rp);
                // The TTL must be over 600000 seconds.
                EXPECT_GT(atoi(ttl.c_str()), 600000) << rp;
            }
        }
        auto s = cache.stats();
        EXPECT_EQ(s.memory_used, 0);
        // Five puts per client, one per size, each succeeding through either HTTP or redis.
        EXPECT_EQ(s.put_recv_num, 5);
        EXPECT_EQ(s.put_succ_http + s.put_succ_redis, 5);
    }
}

// 64 MiB streamed in 1 MiB slices must read back byte-identical. The 5 MiB boundary is then tried
// both with a one-shot put and with a stream whose slice is the whole object.
TEST_F(CacheStore, LargeStreamedObjectGoesMultipartAndOneShotObjectsToo)
{
    Cache cache(dir_->path(), keys_for(*s3_, 1, cluster_->node(1).address()));
    ASSERT_TRUE(cache.ok());
    std::string big = pattern(64 * kMiB, 77), path;
    auto put = cache.put_stream("big-object", big, kMiB, &path);
    ASSERT_NE(put, nullptr);
    EXPECT_EQ(put->successes, 1) << put->fail_text;
    auto got = cache.get("big-object");
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(got->body() == big) << "64 MiB differ";
    // Exactly one block goes multipart; one byte less is a single PUT.
    for (size_t size : {5 * kMiB, 5 * kMiB - 1}) {
        std::string data = pattern(size, static_cast<unsigned>(size));
        auto once = cache.put_once("once-" + std::to_string(size), data);
        ASSERT_NE(once, nullptr);
        EXPECT_EQ(once->successes, 1) << once->fail_text;
        auto back = cache.get("once-" + std::to_string(size));
        EXPECT_TRUE(back->body() == data);
        auto streamed = cache.put_stream("stream-" + std::to_string(size), data, size);
        EXPECT_EQ(streamed->successes, 1) << streamed->fail_text;
        EXPECT_TRUE(cache.get("stream-" + std::to_string(size))->body() == data);
    }
}

TEST_F(CacheStore, HeadersUserTagAndProbes)
{
    for (int way : {0, 1}) {
        Cache cache(dir_->path(), keys_for(*s3_, way, way ? cluster_->node(2).address() : ""));
        ASSERT_TRUE(cache.ok());
        velka_cache_meta_put meta = {};
        meta.std_hdr[0] = "Content-Type: text/html";
        meta.std_hdr[1] = "Content-Encoding: gzip";
        // A tag of 1518 bytes comes back whole.
        std::string tag(1518, 't');
        meta.usertag = tag.data();
        meta.usertag_len = tag.size();
        std::string key = "probe-" + std::to_string(way);
        ASSERT_EQ(cache.put_once(key, "hello", nullptr, meta)->successes, 1);
        // Both a full read and a head-only read (last argument true) return the tag, then the
        // headers, then an END whose total length is 5. The body is empty only for the head-only
        // read.
        for (bool head : {false, true}) {
            auto r = cache.get(key, OBJECT_IN_UNKNOWN, 0, 0, head);
            ASSERT_NE(r, nullptr);
            ASSERT_EQ(r->failures, 0) << r->fail_text;
            ASSERT_GE(r->pieces.size(), 3u);
            EXPECT_EQ(r->pieces[0].type, RESULT_TYPE_USERTAG);
            EXPECT_EQ(r->pieces[0].data, tag);
            EXPECT_EQ(r->pieces[1].type, RESULT_TYPE_HEADER);
            EXPECT_NE(r->pieces[1].data.find("text/html"), std::string::npos) << r->pieces[1].data;
            EXPECT_NE(r->pieces[1].data.find("gzip"), std::string::npos);
            EXPECT_EQ(r->body(), head ? "" : "hello");
            EXPECT_EQ(r->pieces.back().type, RESULT_TYPE_END);
            EXPECT_EQ(r->pieces.back().tlength, 5u);
        }
        // A tag one byte too long is not stored.
        std::string long_tag(1519, 'x');
        meta.usertag = long_tag.data();
        meta.usertag_len = long_tag.size();
        // The put itself still succeeds; only the tag is dropped.
        ASSERT_EQ(cache.put_once(key + "-long", "x", nullptr, meta)->successes, 1);
        EXPECT_FALSE(cache.get(key + "-long")->has(RESULT_TYPE_USERTAG));
    }
}

TEST_F(CacheStore, MissesStaleObjectsAndExpiry)
{
    for (int way : {0, 1}) {
        SCOPED_TRACE(way);
        Cache cache(dir_->path(), keys_for(*s3_, way, way ? cluster_->node(0).address() : ""));
        ASSERT_TRUE(cache.ok());
        auto miss = cache.get("never-stored-" + std::to_string(way));
        ASSERT_NE(miss, nullptr);
        EXPECT_EQ(miss->failures, 0);
        ASSERT_EQ(miss->pieces.size(), 1u);
        EXPECT_EQ(miss->pieces[0].type, RESULT_TYPE_MISS);

        // Made 100 s ago, stored with 1000 s to live: its age is 100.
        velka_cache_meta_put meta = {};
        meta.date = time(nullptr) - 100;
        meta.relative_ttl = 1000;
        std::string key = "aged-" + std::to_string(way);
        ASSERT_EQ(cache.put_once(key, "aged", nullptr, meta)->successes, 1);
        struct Case {
            time_t max_age, min_fresh;
            bool hit;
        } cases[] = {{0, 0, true}, {200, 0, true}, {50, 0, false}, {0, 500, true}, {0, 5000, false}};
        for (const auto &c : cases) {
            auto r = cache.get(key, OBJECT_IN_UNKNOWN, c.max_age, c.min_fresh);
            EXPECT_EQ(r->has(RESULT_TYPE_END), c.hit) << c.max_age << " " << c.min_fresh;
            EXPECT_EQ(r->has(RESULT_TYPE_MISS), !c.hit);
            EXPECT_EQ(r->failures, 0);
        }

        // Expired: a miss, then deleted at the store.
        meta = {};
        meta.relative_ttl = 1;
        std::string gone = "short-lived-" + std::to_string(way);
        ASSERT_EQ(cache.put_once(gone, "bye", nullptr, meta)->successes, 1);
        // Waiting until more than two seconds have passed makes sure the one-second lifetime is
        // over.
        time_t until = time(nullptr) + 2;
        ASSERT_TRUE(cache.loop().run_until([&] { return time(nullptr) > until; }, 10000));
        auto late = cache.get(gone);
        EXPECT_TRUE(late->has(RESULT_TYPE_MISS));
        if (way == 0) {
            // In way 0, reading the expired object triggers a delete at the store, counted as one
            // successful delete.
            EXPECT_TRUE(cache.loop().run_until([&] { return cache.stats().del_succ_num == 1; }));
            // Gone from the store: a client of the redis way cannot find it either.
            Cache plain(dir_->path(), keys_for(*s3_, 0));
            EXPECT_TRUE(plain.get(gone)->has(RESULT_TYPE_MISS));
        }
        // A lifetime already over is refused up front.
        meta.relative_ttl = -5;
        // A negative relative_ttl makes put_once return nullptr instead of a result.
        EXPECT_EQ(cache.put_once(gone, "x", nullptr, meta), nullptr);
    }
}

// One single delete plus a multi-delete of three keys gives 4 received and 4 succeeded. Each key
// is counted, and a key that never existed still counts as a success.
TEST_F(CacheStore, DeletesAndMultiDelete)
{
    Cache cache(dir_->path(), keys_for(*s3_, 0));
    ASSERT_TRUE(cache.ok());
    std::vector<std::string> keys = {"d1", "d2", "d3"};
    for (const auto &k : keys)
        ASSERT_EQ(cache.put_once(k, "v" + k)->successes, 1);
    Recorder one;
    ASSERT_EQ(velka_cache_delete_object(cache.inst(), one.future(), "d1", nullptr, nullptr), 0);
    ASSERT_TRUE(cache.loop().run_until([&] { return one.done(); }));
    EXPECT_EQ(one.successes, 1);
    EXPECT_TRUE(cache.get("d1")->has(RESULT_TYPE_MISS));

    const char *many[] = {"d2", "d3", "never-there"};
    Recorder multi;
    ASSERT_EQ(velka_cache_multi_delete(cache.inst(), multi.future(), many, 3), 0);
    ASSERT_TRUE(cache.loop().run_until([&] { return multi.done(); }));
    EXPECT_EQ(multi.successes, 1) << multi.fail_text;
    EXPECT_TRUE(cache.get("d2")->has(RESULT_TYPE_MISS));
    EXPECT_TRUE(cache.get("d3")->has(RESULT_TYPE_MISS));
    auto s = cache.stats();
    EXPECT_EQ(s.del_recv_num, 4);
    EXPECT_EQ(s.del_succ_num, 4);
}

TEST_F(CacheStore, UploadsThatStopHalfway)
{
    std::map<std::string, std::string> keys = keys_for(*s3_, 0);
    Cache cache(dir_->path(), keys);
    ASSERT_TRUE(cache.ok());
    // Cancelled after two parts: the multipart upload is aborted at the store.
    Recorder r;
    velka_cache_meta_put meta = {};
    meta.url = "cancelled";
    velka_cache_ctx *ctx = velka_cache_update_start(cache.inst(), r.future(), &meta);
    ASSERT_NE(ctx, nullptr);
    std::string block = pattern(5 * kMiB, 3);
    velka_cache_update_frag_data(ctx, block.data(), block.size());
    velka_cache_update_frag_data(ctx, block.data(), block.size());
    velka_cache_update_frag_data(ctx, block.data(), 1000);
    std::string uploads = s3_->data_dir();
    cache.loop().run_until([&] { return cache.stats().memory_used <= 1000; }, 60000);
    velka_cache_update_cancel(ctx);
    ASSERT_TRUE(cache.loop().run_until([&] { return r.done(); }));
    EXPECT_EQ(r.failures, 1);
    EXPECT_EQ(r.fail_text, "update was canceled");
    EXPECT_TRUE(cache.get("cancelled")->has(RESULT_TYPE_MISS));
    EXPECT_EQ(cache.stats().memory_used, 0);

    // Cancelled before any part: ends at once.
    Recorder early;
    ctx = velka_cache_update_start(cache.inst(), early.future(), &meta);
    velka_cache_update_frag_data(ctx, "abc", 3);
    velka_cache_update_cancel(ctx);
    // Checked without running the loop: the failure is delivered within the cancel call.
    EXPECT_EQ(early.failures, 1);

    // The memory limit reached while an upload grows: aborted and counted.
    keys["MAX_USED_MEMORY_SIZE_MB"] = "6";
    Cache small(dir_->path(), keys);
    Recorder over;
    meta.url = "too-big";
    ctx = velka_cache_update_start(small.inst(), over.future(), &meta);
    ASSERT_NE(ctx, nullptr);
    std::string seven = pattern(7 * kMiB, 9);
    for (size_t off = 0; off < seven.size(); off += kMiB)
        velka_cache_update_frag_data(ctx, seven.data() + off, kMiB);
    char path[256];
    EXPECT_EQ(velka_cache_update_end(ctx, path, sizeof(path)), -1);
    ASSERT_TRUE(small.loop().run_until([&] { return over.done(); }));
    EXPECT_EQ(over.fail_text, "outof memory");
    EXPECT_EQ(velka_cache_get_last_error(small.inst()), CACHE_OUTOF_MEMORY);
    auto s = small.stats();
    EXPECT_EQ(s.totaldrop_num, 1);
    EXPECT_EQ(s.memory_used, 0);
    EXPECT_TRUE(small.get("too-big")->has(RESULT_TYPE_MISS));
}

} // namespace
} // namespace cache_test

namespace cache_test {
namespace {

// 30 small objects are kept in the cluster under way 2. One slot is migrated while it is read,
// then one node is killed. Every read must end as served or failed, and reads recover after the
// node restarts.
TEST(CacheRedisFaults, ASlotMovedAndANodeKilledDuringARunOfOperations)
{
    TempDir dir("vcache-rfault");
    S3rver s3(dir.path(), kBucket);
    RedisCluster cluster(dir.path());
    ASSERT_TRUE(cluster.ready());
    Cache cache(dir.path(), keys_for(s3, 2, cluster.node(0).address()));
    ASSERT_TRUE(cache.ok());
    std::vector<std::string> keys, paths;
    for (int i = 0; i < 30; i++) {
        keys.push_back("small-" + std::to_string(i));
        std::string path;
        ASSERT_EQ(cache.put_once(keys.back(), "v" + std::to_string(i), &path)->successes, 1);
        paths.push_back(redis_path(path));
    }
    // Move the slot of the first object to another node: MOVED from then on.
    unsigned slot = redis_cluster_key_slot(paths[0].data(), paths[0].size());
    // `to` is the next of the three nodes.
    int from = cluster.owner(slot), to = (from + 1) % 3;
    ASSERT_TRUE(cluster.begin_move(slot, from, to));
    EXPECT_EQ(cache.get(keys[0])->body(), "v0") << "asked during the migration";
    ASSERT_TRUE(cluster.finish_move(slot, to));
    for (int i = 0; i < 30; i++)
        EXPECT_EQ(cache.get(keys[i])->body(), "v" + std::to_string(i));

    // A node dies: its objects fail, the others are served, nothing hangs.
    int dead = cluster.owner(redis_cluster_key_slot(paths[1].data(), paths[1].size()));
    cluster.node(dead).kill_now();
    int served = 0, failed = 0;
    for (int round = 0; round < 20; round++) {
        for (int i = 0; i < 30; i++) {
            auto r = cache.get(keys[i]);
            if (r == nullptr || r->failures > 0)
                failed++;
            else if (r->body() == "v" + std::to_string(i))
                served++;
        }
    }
    EXPECT_GT(served, 0);
    EXPECT_GT(failed, 0);
    // Each of the 20 × 30 = 600 reads must be counted once. A read returning the wrong body would
    // be neither served nor failed, and would break this sum.
    EXPECT_EQ(served + failed, 600);
    auto s = cache.stats();
    EXPECT_EQ(s.session_redis, 0);
    // Back again (empty: it kept nothing): the client reconnects and it answers.
    cluster.node(dead).start();
    EXPECT_TRUE(cache.loop().run_until([&] {
        auto r = cache.get(keys[1]);
        return r != nullptr && r->failures == 0 && r->has(RESULT_TYPE_MISS);
    }));
}

} // namespace
} // namespace cache_test
