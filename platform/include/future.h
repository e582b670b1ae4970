// Futures and promises: how every asynchronous operation reports its outcome.
// A future and its promise are one object seen from the consumer and the
// producer side; callbacks run synchronously inside the producer's call.
#pragma once

#include <stdbool.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

enum e_future_error {
    FUTURE_ERR_CANCELLED = 0,
    FUTURE_ERR_FAILED = 1,
    FUTURE_ERR_TIMED_OUT = 2,
};

struct future;
struct promise;

typedef void future_success_cb(void *result, void *user);
typedef void future_failed_cb(enum e_future_error err, const char *what, void *user);
typedef void promise_ctx_destroy_cb(void *ctx);

void future_promise_library_init(const char *profile);

struct future *future_create(const char *name, future_success_cb *on_success, future_failed_cb *on_fail, void *user);
struct promise *future_to_promise(struct future *f);
void future_destroy(struct future *f);
void future_set_timeout(struct future *f, struct timeval timeout);
// The operation name as stored: cut to 63 bytes and always terminated.
const char *future_get_name(const struct future *f);

int promise_get_timeout(struct promise *p, struct timeval *timeout);
void promise_success(struct promise *p, void *result);
void promise_failed(struct promise *p, enum e_future_error err, const char *what);
void promise_finish(struct promise *p);
void promise_allow_many_successes(struct promise *p);
void promise_set_ctx(struct promise *p, void *ctx, promise_ctx_destroy_cb *ctx_free);
void *promise_get_ctx(struct promise *p);
void *promise_dettach_ctx(struct promise *p);

#ifdef __cplusplus
}
#endif
