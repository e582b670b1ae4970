// Fetch and store rates and latencies of one object cache instance against
// s3rver and a three-node redis cluster, next to the direct path: the same
// requests made one after another with a plain libcurl handle (store) and a
// plain hiredis connection (redis), in the same run.
//
//   cache_bench [--seconds S] [--inflight N]
#include <curl/curl.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cache_client_fixture.h"
#include "redis_cluster.h"
#include "vrx_redis_servers.h"

using namespace cache_test;
using Clock = std::chrono::steady_clock;

namespace {

// Result of one measured run: the rate counts only operations that succeeded, over the whole wall
// time; p50 and p99 are in milliseconds. Failed operations count in neither the rate nor the
// latencies.
struct Figures {
    double per_second = 0, p50_ms = 0, p99_ms = 0;
    size_t ops = 0, failed = 0;
};

// Sorts the latencies in place and reads percentiles by index. With 200 samples, p50 is element
// 100 and p99 is element min(199, 198) = 198. With one sample, both are element 0. On an empty
// vector both percentiles stay 0.
Figures summarise(std::vector<double> &lat_ms, double seconds, size_t failed)
{
    Figures f;
    f.ops = lat_ms.size();
    f.failed = failed;
    f.per_second = f.ops / seconds;
    if (!lat_ms.empty()) {
        std::sort(lat_ms.begin(), lat_ms.end());
        f.p50_ms = lat_ms[lat_ms.size() / 2];
        f.p99_ms = lat_ms[std::min(lat_ms.size() - 1, lat_ms.size() * 99 / 100)];
    }
    return f;
}

double ms_since(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Keeps `inflight` operations going for `seconds`; start(i, done) begins
// operation i and done() must be called from its completion.
template <typename Start>
Figures run_client(Cache &cache, double seconds, int inflight, Start start)
{
    // live and started are parallel: slot i of one belongs to slot i of the other, so every erase
    // must touch both at the same index.
    std::vector<double> lat;
    size_t failed = 0, next = 0;
    int running = 0;
    // New operations start only before this deadline. The outer loop keeps polling after it until
    // running drops to 0, so every started operation gets counted, and the run can last longer
    // than seconds by its slowest tail.
    auto until = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::unique_ptr<Recorder>> live;
    std::vector<Clock::time_point> started;
    auto t0 = Clock::now();
    while (Clock::now() < until || running > 0) {
        // Tops the window back up to inflight operations. start gets an ever-growing counter,
        // which the callers in main reduce modulo 64 to cycle over 64 keys.
        while (running < inflight && Clock::now() < until) {
            live.push_back(start(next++));
            started.push_back(Clock::now());
            running++;
        }
        // Drives the cache's event loop with a predicate that is true at once and a zero timeout,
        // so the started operations can make progress between checks.
        cache.loop().run_until([] { return true; }, 0);
        for (size_t i = 0; i < live.size();) {
            Recorder *r = live[i].get();
            // An operation is finished when its read is done, or when it is done with no pieces
            // left. A null recorder from start counts as finished at once and as failed.
            bool done = r != nullptr && (r->read_done() || (r->done() && r->pieces.empty()));
            if (r == nullptr || done) {
                // Any recorded failure marks the operation as failed. Only clean completions add a
                // latency, measured from the moment start returned.
                if (r == nullptr || r->failures > 0)
                    failed++;
                else
                    lat.push_back(ms_since(started[i]));
                // i is not advanced after the erase, because the next entry has moved into slot i.
                live.erase(live.begin() + static_cast<long>(i));
                started.erase(started.begin() + static_cast<long>(i));
                running--;
            } else {
                i++;
            }
        }
    }
    // The rate divides by the whole run, including the drain after the deadline.
    return summarise(lat, std::chrono::duration<double>(Clock::now() - t0).count(), failed);
}

// Write callback that drops every byte of a GET body. Returning the full size tells libcurl that
// all of it was taken.
size_t discard(char *, size_t size, size_t nmemb, void *)
{
    return size * nmemb;
}

// Upload cursor: the body to send and how much of it has already been handed to libcurl. A fresh
// one is made for each request, so each PUT starts at offset 0.
struct ReadSrc {
    const std::string *data;
    size_t off;
};

// Read callback: copies as much of the rest of the body as fits in size*nmemb and advances off.
// Once off reaches the end it returns 0, which ends the upload. For example, a 65536-byte body
// read into 16384-byte buffers takes four full calls, then a fifth call that returns 0.
size_t feed(char *out, size_t size, size_t nmemb, void *arg)
{
    auto *s = static_cast<ReadSrc *>(arg);
    size_t n = std::min(size * nmemb, s->data->size() - s->off);
    memcpy(out, s->data->data() + s->off, n);
    s->off += n;
    return n;
}

// The direct path to the store: one reused libcurl handle, one request at a time.
Figures run_direct_http(const std::string &base_url, const std::string &data, bool put, double seconds)
{
    CURL *c = curl_easy_init();
    std::vector<double> lat;
    size_t failed = 0;
    auto t0 = Clock::now();
    auto until = t0 + std::chrono::duration<double>(seconds);
    for (size_t i = 0; Clock::now() < until; i++) {
        // PUTs rotate over 64 keys, direct-0 to direct-63. GETs always read direct-0, which only
        // exists after a PUT run, so main must run the direct PUT before the direct GET.
        std::string url = base_url + (put ? "/direct-" + std::to_string(i % 64) : "/direct-0");
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
        ReadSrc src{&data, 0};
        // Both modes are set on every pass because the handle is reused. Without this, a GET made
        // after a PUT could keep the upload mode.
        curl_easy_setopt(c, CURLOPT_UPLOAD, put ? 1L : 0L);
        curl_easy_setopt(c, CURLOPT_HTTPGET, put ? 0L : 1L);
        if (put) {
            curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(c, CURLOPT_READFUNCTION, feed);
            curl_easy_setopt(c, CURLOPT_READDATA, &src);
            curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(data.size()));
        }
        auto t = Clock::now();
        long status = 0;
        // Only a completed transfer with status 200 counts as a success. Any other outcome counts
        // as failed and adds no latency.
        if (curl_easy_perform(c) == CURLE_OK && curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
            status == 200)
            lat.push_back(ms_since(t));
        else
            failed++;
    }
    curl_easy_cleanup(c);
    return summarise(lat, std::chrono::duration<double>(Clock::now() - t0).count(), failed);
}

// The direct path to redis: one hiredis connection to the slot's node.
Figures run_direct_redis(vrx_test_support::RedisServer &node, const std::string &key, const std::string &data,
                         bool put, double seconds)
{
    // Connects straight to the node main picked as owner of the key's slot. All requests use that
    // one fixed key.
    redisContext *r = redisConnect("127.0.0.1", node.port());
    std::vector<double> lat;
    size_t failed = 0;
    auto t0 = Clock::now();
    auto until = t0 + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
        auto t = Clock::now();
        // A store writes only the body field of the hash. A fetch asks for three fields of the
        // same hash in one round trip.
        auto *reply = static_cast<redisReply *>(
            put ? redisCommand(r, "HSET %s OBJECT_BODY %b", key.c_str(), data.data(), data.size())
                : redisCommand(r, "HMGET %s OBJECT_META OBJECT_LOCATION OBJECT_BODY", key.c_str()));
        if (reply != nullptr && reply->type != REDIS_REPLY_ERROR)
            lat.push_back(ms_since(t));
        else
            failed++;
        freeReplyObject(reply);
    }
    redisFree(r);
    return summarise(lat, std::chrono::duration<double>(Clock::now() - t0).count(), failed);
}

// Prints one table row: the client columns, the direct columns, the client/direct rate ratio (0
// when the direct path completed nothing), and the client's failure count only.
void print(const char *what, size_t size, const Figures &client, const Figures &direct)
{
    printf("%-22s %8zu %10.0f %8.2f %8.2f %10.0f %8.2f %8.2f %7.2f %6zu\n", what, size, client.per_second, client.p50_ms,
           client.p99_ms, direct.per_second, direct.p50_ms, direct.p99_ms,
           direct.per_second > 0 ? client.per_second / direct.per_second : 0.0, client.failed);
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = 3;
    int inflight = 8;
    // Reads flag/value pairs. An unknown flag is skipped together with its value, and a trailing
    // flag with no value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--seconds"))
            seconds = atof(argv[i + 1]);
        else if (!strcmp(argv[i], "--inflight"))
            inflight = atoi(argv[i + 1]);
    }
    velka_cache_global_init();
    vrx_test_support::TempDir dir("vcache-bench");
    S3rver s3(dir.path(), "bench");
    vrx_test_support::RedisCluster cluster(dir.path());
    if (s3.port() == 0 || !cluster.ready()) {
        fprintf(stderr, "peers did not start\n");
        return 1;
    }
    printf("one instance, %d operations in flight, %.0f s per figure; direct = one request at a time, reused "
           "connection\n",
           inflight, seconds);
    printf("%-22s %8s %10s %8s %8s %10s %8s %8s %7s %6s\n", "figure", "bytes", "client/s", "p50 ms", "p99 ms",
           "direct/s", "p50 ms", "p99 ms", "ratio", "failed");
    // Runs three sizes: 1 KiB, 64 KiB and 8 MiB. Each size gets its own cache instance built from
    // its own key map.
    for (size_t size : {size_t(1024), size_t(64 * 1024), size_t(8 * 1024 * 1024)}) {
        // Way "1" is used for the rows labelled object store and way "2" for those labelled redis.
        // Only node 0's port is passed as the cluster's port range.
        std::map<std::string, std::string> keys = {
            {"CACHE_BUCKET_NAME", "bench"},         {"MINIO_IP_LIST", "127.0.0.1"},
            {"MINIO_LISTEN_PORT", std::to_string(s3.port())}, {"CACHE_STORE_OBJECT_WAY", "1"},
            {"REDIS_CLUSTER_IP_LIST", "127.0.0.1"}, {"REDIS_CLUSTER_PORT_RANGE", std::to_string(cluster.node(0).port())},
            {"MAX_CURL_TRANSFER_TIMEOUT_S", "60"}};
        Cache cache(dir.path(), keys);
        // The pattern is seeded with the size, so each size gets different data.
        std::string data = pattern(size, static_cast<unsigned>(size));
        // Only the 8 MiB size is above 1 MiB, so only it runs for twice the given seconds.
        double secs = size > 1024 * 1024 ? seconds * 2 : seconds;
        // Client stores run before client fetches, so the fetches find objects obj-<size>-0 to
        // obj-<size>-63 already written.
        Figures put = run_client(cache, secs, inflight, [&](size_t i) {
            return cache.put_once_async("obj-" + std::to_string(size) + "-" + std::to_string(i % 64), data);
        });
        Figures get = run_client(cache, secs, inflight, [&](size_t i) {
            return cache.get_async("obj-" + std::to_string(size) + "-" + std::to_string(i % 64));
        });
        std::string base = "http://" + s3.address() + "/bench";
        Figures dput = run_direct_http(base, data, true, secs);
        Figures dget = run_direct_http(base, data, false, secs);
        print("store (object store)", size, put, dput);
        print("fetch (object store)", size, get, dget);
        // Redis rows are measured only at 1 KiB. They use a second cache on the same directory
        // with the way switched to "2".
        if (size == 1024) {
            keys["CACHE_STORE_OBJECT_WAY"] = "2";
            Cache small(dir.path(), keys);
            Figures rput = run_client(small, secs, inflight,
                                      [&](size_t i) { return small.put_once_async("r-" + std::to_string(i % 64), data); });
            Figures rget = run_client(small, secs, inflight,
                                      [&](size_t i) { return small.get_async("r-" + std::to_string(i % 64)); });
            std::string key = "bench/direct/redis";
            // Hashes the key to its slot and asks the cluster which node owns it, so the direct
            // client talks to that node without redirects.
            int owner = cluster.owner(redis_cluster_key_slot(key.data(), key.size()));
            Figures drput = run_direct_redis(cluster.node(owner), key, data, true, secs);
            Figures drget = run_direct_redis(cluster.node(owner), key, data, false, secs);
            print("store (redis)", size, rput, drput);
            print("fetch (redis)", size, rget, drget);
        }
    }
    return 0;
}
