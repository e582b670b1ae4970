// cache_evbase: the object cache for code without an event base of its own.
// A dedicated thread runs a client instance; callers prepare operations on
// their own thread (admission, naming, server choice, headers) and hand them
// over through a socket pair. Futures report on the I/O thread: a caller
// keeps its future alive until it has reported, or passes none.
#pragma once

#include "velka_cache.h"

#ifdef __cplusplus
extern "C" {
#endif

struct cache_evbase_instance;
struct cache_evbase_ctx;

void cache_evbase_global_init(void);
struct velka_cache_parameter *cache_evbase_parameter_new(const char *profile, const char *section, void *log);
struct cache_evbase_instance *cache_evbase_instance_new(struct velka_cache_parameter *param, void *log);

// 0; -1 when the preparation refused it; -2 when it could not be handed over.
int cache_evbase_upload_once_data(struct cache_evbase_instance *inst, struct future *f, int way, char *data,
                                  size_t size, const struct velka_cache_meta_put *meta, char *path, size_t pathsize);
int cache_evbase_upload_once_evbuf(struct cache_evbase_instance *inst, struct future *f, struct evbuffer *evbuf,
                                   const struct velka_cache_meta_put *meta, char *path, size_t pathsize);

struct cache_evbase_ctx *cache_evbase_update_start(struct cache_evbase_instance *inst, struct future *f,
                                                   const struct velka_cache_meta_put *meta);
// 0 or -2; owned bytes (way PUT_MEMORY_COPY_WAY) are freed whatever happens.
int cache_evbase_update_frag_data(struct cache_evbase_ctx *ctx, int way, const char *data, size_t size);
int cache_evbase_update_frag_evbuf(struct cache_evbase_ctx *ctx, struct evbuffer *evbuf);
// 0; -1 when the upload had already failed; -2 when it could not be handed over.
int cache_evbase_update_end(struct cache_evbase_ctx *ctx, char *path, size_t pathsize);
void cache_evbase_update_cancel(struct cache_evbase_ctx *ctx);

int cache_evbase_fetch_object(struct cache_evbase_instance *inst, struct future *f,
                              const struct velka_cache_meta_get *meta, enum OBJECT_LOCATION where);
int cache_evbase_head_object(struct cache_evbase_instance *inst, struct future *f,
                             const struct velka_cache_meta_get *meta);
int cache_evbase_delete_object(struct cache_evbase_instance *inst, struct future *f, const char *key,
                               const char *hostaddr, const char *bucket);

void cache_evbase_get_statistics(const struct cache_evbase_instance *inst, struct cache_statistics *out);
enum CACHE_ERR_CODE cache_evbase_get_last_error(const struct cache_evbase_instance *inst);
enum CACHE_ERR_CODE cache_evbase_ctx_error(const struct cache_evbase_ctx *ctx);
const struct velka_cache_result *cache_evbase_read_result(const void *result);

#ifdef __cplusplus
}
#endif
