// velka_cache: asynchronous client of an S3-compatible object store with an
// optional redis cluster beside it. An instance lives on one libevent base
// and every call and callback happens on that base's thread; operations
// report through futures.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "future.h"

#ifdef __cplusplus
extern "C" {
#endif

struct event_base;
struct evbuffer;

enum CACHE_ERR_CODE {
    CACHE_OK = 0,
    CACHE_CACHE_MISS = -101,
    CACHE_CACHE_STALE = -102,
    CACHE_OUTOF_MEMORY = -103,
    CACHE_ERR_CURL = -104,
    CACHE_ERR_DROVOLB = -105,
    CACHE_ERR_SOCKPAIR = -106,
    CACHE_ERR_INTERNAL = -107,
    CACHE_ERR_REDIS_JSON = -108,
    CACHE_ERR_REDIS_CONNECT = -109,
    CACHE_ERR_REDIS_EXEC = -110,
    CACHE_OUTOF_SESSION = -111,
    CACHE_ERR_EVBUFFER = -112,
    CACHE_UPDATE_CANCELED = -113,
};

enum OBJECT_LOCATION {
    OBJECT_IN_UNKNOWN = 0,
    OBJECT_IN_HOS = 1, // the object store
    OBJECT_IN_REDIS = 2,
};

enum CACHE_REQUEST_METHOD {
    CACHE_REQUEST_GET = 0,
    CACHE_REQUEST_PUT = 1,
    CACHE_REQUEST_DELETE = 2,
    CACHE_REQUEST_DELETE_MUL = 3,
    CACHE_REQUEST_HEAD = 4,
};

enum CACHE_RESULT_TYPE {
    RESULT_TYPE_HEADER = 0,  // stored response header lines
    RESULT_TYPE_USERTAG = 1, // the caller's opaque tag
    RESULT_TYPE_BODY = 2,
    RESULT_TYPE_END = 3,
    RESULT_TYPE_MISS = 4,
};

enum CACHE_STORE_WAY {
    CACHE_ALL_HOS = 0,         // object store only
    CACHE_META_REDIS = 1,      // object store, metadata mirrored in redis
    CACHE_SMALL_REDIS = 2,     // as 1, and small objects kept whole in redis
};

// PUT_MEMORY_COPY_WAY: the client takes the bytes and frees them; any other
// value makes it copy them.
#define PUT_MEMORY_COPY_WAY 1
// EVBUFFER_MOVE_WAY moves the evbuffer's contents; EVBUFFER_COPY_WAY adds
// them by reference (the caller keeps them valid until the upload ends).
#define EVBUFFER_MOVE_WAY 0
#define EVBUFFER_COPY_WAY 1

struct velka_cache_result {
    const char *data_frag;
    size_t size;
    size_t tlength; // total length of the object
    enum CACHE_RESULT_TYPE type;
    enum OBJECT_LOCATION location;
};

struct velka_cache_meta_get {
    const char *url; // the key
    time_t min_fresh;
    time_t max_age; // 0: not given
};

#define VELKA_CACHE_HDR_NUM 4
#define VELKA_CACHE_USERTAG_MAX 1518

struct velka_cache_meta_put {
    const char *url;                          // the key
    const char *std_hdr[VELKA_CACHE_HDR_NUM]; // "Name: value" lines; the first is the content type
    const char *usertag;
    size_t usertag_len;
    time_t date;
    time_t last_modified;
    time_t relative_ttl; // lifetime in seconds; 0: the default; negative: not storable
};

struct cache_statistics {
    long long get_recv_num;
    long long get_succ_http;
    long long get_succ_redis;
    long long get_miss_num;
    long long get_err_http;
    long long get_err_redis;
    long long put_recv_num;
    long long put_succ_http;
    long long put_succ_redis;
    long long put_err_http;
    long long put_err_redis;
    long long del_recv_num;
    long long del_succ_num;
    long long del_error_num;
    long long totaldrop_num;
    long long memory_used;
    long long session_http;
    long long session_redis;
};

struct velka_cache_parameter;
struct velka_cache_instance;
struct velka_cache_ctx;

void velka_cache_global_init(void);
struct velka_cache_parameter *velka_cache_parameter_new(const char *profile, const char *section, void *log);
struct velka_cache_instance *velka_cache_instance_new(struct velka_cache_parameter *param, struct event_base *base,
                                                      void *log);
// For orderly ends (tests, tools): an instance is freed only with no
// operation in flight; a parameter only after all its instances.
void velka_cache_instance_free(struct velka_cache_instance *inst);
void velka_cache_parameter_free(struct velka_cache_parameter *param);

int velka_cache_fetch_object(struct velka_cache_instance *inst, struct future *f,
                             const struct velka_cache_meta_get *meta, enum OBJECT_LOCATION where);
int velka_cache_head_object(struct velka_cache_instance *inst, struct future *f,
                            const struct velka_cache_meta_get *meta);
int velka_cache_delete_object(struct velka_cache_instance *inst, struct future *f, const char *key,
                              const char *hostaddr, const char *bucket);
int velka_cache_multi_delete(struct velka_cache_instance *inst, struct future *f, const char *const *keys,
                             size_t count);

struct velka_cache_ctx *velka_cache_update_start(struct velka_cache_instance *inst, struct future *f,
                                                 const struct velka_cache_meta_put *meta);
int velka_cache_update_frag_data(struct velka_cache_ctx *ctx, const char *data, size_t size);
int velka_cache_update_frag_evbuf(struct velka_cache_ctx *ctx, int way, struct evbuffer *evbuf);
int velka_cache_update_end(struct velka_cache_ctx *ctx, char *path, size_t pathsize);
void velka_cache_update_cancel(struct velka_cache_ctx *ctx);
int velka_cache_upload_once_data(struct velka_cache_instance *inst, struct future *f, int way, char *data,
                                 size_t size, const struct velka_cache_meta_put *meta, char *path, size_t pathsize);
int velka_cache_upload_once_evbuf(struct velka_cache_instance *inst, struct future *f, int way,
                                  struct evbuffer *evbuf, const struct velka_cache_meta_put *meta, char *path,
                                  size_t pathsize);

// "http://server/path" for the object store, "redis://first-seed/path" for redis.
int velka_cache_get_object_path(const struct velka_cache_ctx *ctx, char *buf, size_t size);
const struct velka_cache_result *velka_cache_read_result(const void *result);
const char *velka_cache_get_errstring(enum CACHE_ERR_CODE code);
enum CACHE_ERR_CODE velka_cache_get_last_error(const struct velka_cache_instance *inst);
enum CACHE_ERR_CODE velka_cache_ctx_error(const struct velka_cache_ctx *ctx);
void velka_cache_get_statistics(const struct velka_cache_instance *inst, struct cache_statistics *out);

#ifdef __cplusplus
}
#endif
