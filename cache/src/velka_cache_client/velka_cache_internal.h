// What the client's files share: the parameter, the instance, the context of
// one operation, and the steps that the fetch, upload, delete and redis
// files hand to each other.
#pragma once

#include <curl/curl.h>
#include <event2/buffer.h>
#include <event2/event.h>

#include <atomic>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "drovolb.h"
#include "redis_cluster.h"
#include "velka_cache.h"

struct cJSON;

// The modules that log; the first placeholders of each message are the
// source folder and the line.
#define VELKA_CLIENT_SRC "cache/src/velka_cache_client"
#define VELKA_REDIS_SRC "cache/src/velka_cache_redis"
#define VELKA_LOG_MODULE "VELKA_CACHE"

struct velka_cache_parameter {
    unsigned max_conns_per_host = 1;
    unsigned max_pipeline = 20;
    unsigned transfer_timeout_s = 0;
    unsigned max_sessions = 100;
    unsigned max_memory_mb = 5120;
    unsigned hash_key = 1;
    char bucket[256] = {};
    unsigned block_size = 5242880;
    unsigned default_ttl = 604800;
    char lb_topic[64] = {};
    char lb_datacenter[64] = {};
    unsigned lb_override = 1;
    unsigned lb_health_port = 52100;
    char lb_group[64] = {};
    unsigned minio_port = 9000;
    char minio_list[4096] = {};
    int store_way = 0;
    std::string redis_seeds;         // "a:p,b:p"
    std::string redis_first_seed;    // "a:p", used in redis object paths
    unsigned redis_object_size = 10240;
    // Signing of object-store requests; off when no access key is set.
    std::string s3_access_key;
    std::string s3_secret;
    std::string s3_region;
    std::string redis_password;
    // Client statistics.
    unsigned fs_trig = 0;
    unsigned fs_interval = 10;
    void *fs_handle = nullptr;
    int fs_ids[32] = {};
    int fs_hist_id = -1;

    drovoLB_t *lb = nullptr;
    void *log = nullptr;
};

// Counters shared between the caller's thread and the I/O thread.
struct cache_counters {
    std::atomic<long long> v[18];
};
enum {
    CNT_GET_RECV, CNT_GET_SUCC_HTTP, CNT_GET_SUCC_REDIS, CNT_GET_MISS, CNT_GET_ERR_HTTP, CNT_GET_ERR_REDIS,
    CNT_PUT_RECV, CNT_PUT_SUCC_HTTP, CNT_PUT_SUCC_REDIS, CNT_PUT_ERR_HTTP, CNT_PUT_ERR_REDIS,
    CNT_DEL_RECV, CNT_DEL_SUCC, CNT_DEL_ERR, CNT_DROP, CNT_MEM_USED, CNT_SESSION_HTTP, CNT_SESSION_REDIS,
};

struct velka_cache_instance {
    struct event_base *base = nullptr;
    velka_cache_parameter *param = nullptr;
    void *log = nullptr;
    CURLM *multi = nullptr;
    struct event *curl_timer = nullptr;
    struct redis_cluster *redis = nullptr;
    std::atomic<int> redis_state{0};
    std::atomic<int> last_error{0};
    cache_counters cnt;
    long long snapshot[18] = {};
    struct event *stat_timer = nullptr;
    // Contexts with a transfer at the store: freed with the instance.
    std::unordered_set<velka_cache_ctx *> in_transfer;
};

enum class MultipartState { NONE, INITIATING, PARTS, ABORTING, COMPLETING };
// What the request in flight of an upload is.
enum class UploadStage { NONE, SINGLE_PUT, INITIATE, PART, COMPLETE, ABORT };

struct velka_cache_ctx {
    velka_cache_instance *inst = nullptr;
    CURL *curl = nullptr;
    struct curl_slist *headers = nullptr;
    struct promise *promise = nullptr;
    char error[CURL_ERROR_SIZE] = {};
    int method = CACHE_REQUEST_GET;
    char object_path[256] = {};
    char hostaddr[48] = {};
    int location = OBJECT_IN_UNKNOWN;

    // reads
    bool via_redis = false;
    time_t min_fresh = 0, max_age = 0;
    long status = 0;
    bool status_seen = false;
    bool results_started = false; // user tag and head reported
    std::string head_text;
    std::string usertag;
    size_t tlength = 0;
    time_t expires = 0, lm = 0;
    bool has_expires = false, has_lm = false;
    bool stale = false, expired = false;
    velka_cache_result result = {};

    // uploads
    struct evbuffer *buf = nullptr;
    size_t total = 0;        // bytes received
    size_t buffered = 0;     // bytes held now and counted against the memory limit
    size_t part_size = 0, part_sent = 0;
    std::string upload_id;
    std::vector<std::pair<std::string, int>> parts; // (ETag, part number)
    int next_part = 1;
    MultipartState mp = MultipartState::NONE;
    std::string part_etag;
    bool end_requested = false, cancelled = false, ended = false;
    bool abort_sent = false;
    UploadStage stage = UploadStage::NONE;
    struct curl_slist *obj_headers = nullptr; // the object's own headers: single PUT or initiate
    bool in_flight = false; // a request of this context is at the store
    long lifetime = 0;
    cJSON *meta = nullptr;
    int redis_replies_left = 0;
    bool expire_sent = false; // the EXPIRE of a redis write follows its first reply

    // request and response bodies of XML exchanges
    std::string req_body;
    std::string resp_body;
    long deleted = 0, del_failed = 0;

    bool failed = false;
    int err = 0;
    std::string errtext;
};

// instance and transfers
bool vc_admit_http(velka_cache_instance *inst);
bool vc_admit_redis(velka_cache_instance *inst);
void vc_drop(velka_cache_instance *inst, int err);
void vc_count(velka_cache_instance *inst, int which, long long delta);
velka_cache_ctx *vc_ctx_new(velka_cache_instance *inst, struct future *f, int method);
int vc_ctx_locate(velka_cache_ctx *ctx, const char *key, const char *hostaddr, const char *bucket);
CURL *vc_easy_new(velka_cache_ctx *ctx, const char *url);
int vc_start_transfer(velka_cache_ctx *ctx);
void vc_fail(velka_cache_ctx *ctx, int err, const char *text = nullptr);
// A transfer that failed or got a status it cannot use: -104 with libcurl's
// error text, or "object store answered <status>".
void vc_fail_transfer(velka_cache_ctx *ctx, CURLcode code);
void vc_ctx_end(velka_cache_ctx *ctx);
void vc_ctx_free(velka_cache_ctx *ctx);
void vc_transfer_done(velka_cache_ctx *ctx, CURLcode code);
void vc_drop_transfer(velka_cache_ctx *ctx);
// Appends "Expect:" (no 100-continue wait) unless requests are signed:
// libcurl signs that empty header and then leaves it out of the request,
// so no store could check the signature.
struct curl_slist *vc_no_expect(const velka_cache_parameter *p, struct curl_slist *list);
std::string vc_url(const velka_cache_ctx *ctx, const char *suffix = "");
void vc_log(velka_cache_instance *inst, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// statistics
void vc_stat_upload_size(velka_cache_instance *inst, size_t size);

// naming and encodings
bool vc_object_path(const velka_cache_parameter *p, const char *key, const char *bucket, char *out, size_t size);
std::string vc_sha256_hex(const char *data, size_t len);
std::string vc_base64(const unsigned char *data, size_t len);
bool vc_base64_decode(const char *text, size_t len, std::string *out, size_t max);
bool vc_parse_http_date(const char *text, size_t len, time_t *out);
std::string vc_http_date(time_t t);

// freshness of a stored object: 0 fresh, CACHE_CACHE_STALE not fresh
int vc_freshness(time_t now, time_t expires, time_t lm, time_t min_fresh, time_t max_age);

// reads and deletes
void vc_report(velka_cache_ctx *ctx, int type, const char *data, size_t size);
void vc_report_miss(velka_cache_ctx *ctx, int err);
void vc_report_prefix(velka_cache_ctx *ctx);
int vc_fetch_http_start(velka_cache_ctx *ctx);
void vc_read_done(velka_cache_ctx *ctx, CURLcode code);
size_t vc_collect_body(char *data, size_t size, size_t nmemb, void *arg);
void vc_delete_done(velka_cache_ctx *ctx, CURLcode code);
void vc_multi_delete_done(velka_cache_ctx *ctx, CURLcode code);
void vc_delete_expired(velka_cache_instance *inst, const char *hostaddr, const char *object_path);

// The split of an operation between the thread that prepares it (any
// thread: counters, naming, server choice, headers) and the event base's
// thread that runs it. The public calls do both at once.
velka_cache_ctx *vc_read_prepare(velka_cache_instance *inst, struct future *f, const velka_cache_meta_get *meta,
                                 int method, int where);
int vc_read_start(velka_cache_ctx *ctx);
velka_cache_ctx *vc_delete_prepare(velka_cache_instance *inst, struct future *f, const char *key,
                                   const char *hostaddr, const char *bucket);
int vc_delete_start(velka_cache_ctx *ctx);
// One-shot uploads: the size is known, so the location and the caller's
// path are settled in the preparation; the start takes the bytes.
velka_cache_ctx *vc_once_prepare(velka_cache_instance *inst, struct future *f, const velka_cache_meta_put *meta,
                                 size_t size, char *path, size_t pathsize);
void vc_once_start(velka_cache_ctx *ctx, struct evbuffer *data);
// The location a streamed upload of this many bytes ends up in.
int vc_upload_location(const velka_cache_instance *inst, size_t total);
// The path of the object as if it were stored at location.
int vc_path_for(const velka_cache_ctx *ctx, int location, char *buf, size_t size);
// Reports the failure and frees; for operations the event base never ran.
void vc_abandon(velka_cache_ctx *ctx, int err);

// uploads
void vc_upload_done(velka_cache_ctx *ctx, CURLcode code);
void vc_upload_redis_done(velka_cache_ctx *ctx);

// XML bodies
bool vc_xml_upload_id(const char *body, size_t len, std::string *id);
std::string vc_xml_complete(const std::vector<std::pair<std::string, int>> &parts);
std::string vc_xml_delete(const std::vector<std::string> &keys);
// -1: not a DeleteResult; else the number of Error elements (first message in *msg)
long vc_xml_delete_errors(const char *body, size_t len, std::string *msg);

// redis side (cache/src/velka_cache_redis)
int vc_redis_connect(velka_cache_instance *inst);
int vc_redis_read(velka_cache_ctx *ctx, bool with_body);
int vc_redis_write_meta(velka_cache_ctx *ctx);
int vc_redis_write_object(velka_cache_ctx *ctx);
// Parses OBJECT_META; false when a required number is missing.
bool vc_redis_parse_meta(const char *json, size_t len, size_t *tlength, time_t *lm, time_t *expires,
                         std::string *headers, std::string *usertag);
