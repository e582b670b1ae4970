// The producer's redis side: a synchronous connection, the transaction that
// moves the shared tokens, and the local limit key.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include "ratelimiter_internal.h"
#include "vexo_log.h"

namespace {

constexpr struct timeval kConnectTimeout = {0, 100 * 1000};
// A reply that takes longer counts as lost: the producer must not hang on a
// server that stopped answering.
constexpr struct timeval kReplyTimeout = {1, 0};

constexpr const char *kModule = "RATELIMITER";

struct ReplyPtr {
    redisReply *reply;
    explicit ReplyPtr(void *r) : reply(static_cast<redisReply *>(r)) {}
    ~ReplyPtr()
    {
        if (reply)
            freeReplyObject(reply);
    }
    redisReply *operator->() const { return reply; }
    explicit operator bool() const { return reply != nullptr; }
};

// Integer replies as they are, string replies as whole decimal numbers.
bool reply_number(const redisReply *reply, int64_t *out)
{
    if (reply->type == REDIS_REPLY_INTEGER) {
        *out = reply->integer;
        return true;
    }
    if (reply->type != REDIS_REPLY_STRING || reply->len == 0 || reply->len > 20)
        return false;
    char text[24];
    memcpy(text, reply->str, reply->len);
    text[reply->len] = '\0';
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    *out = v;
    return true;
}

void log_unreachable(Ratelimiter *r, const char *error)
{
    if (r->reported_down)
        return;
    r->reported_down = true;
    if (r->log == nullptr) {
        printf("Unable to connect redis server %s:%d db%d, error: %s\n", r->redis_host, r->redis_port, r->redis_db,
               error);
        return;
    }
    Vexo_runtime_log(r->log, VEXO_LOG_FATAL, kModule, "Unable to connect redis server %s:%d db%d, error: %s",
                     r->redis_host, r->redis_port, r->redis_db, error);
}

// Results of one run of the transaction besides a token count.
constexpr int64_t kUnreadable = -1;
constexpr int64_t kLost = -2;

int64_t take_once(Ratelimiter *r)
{
    if (r->redis == nullptr && !ratelimiter_redis_connect(r))
        return kLost;
    redisContext *c = r->redis;
    if (!ReplyPtr(redisCommand(c, "WATCH %s", r->key)))
        return kLost;
    int64_t n = 0;
    {
        ReplyPtr got(redisCommand(c, "GET %s", r->key));
        if (!got)
            return kLost;
        if (got->type == REDIS_REPLY_NIL || !reply_number(got.reply, &n)) {
            Vexo_runtime_log(r->log, VEXO_LOG_DEBUG, kModule, "Unable to get key = %s from redis server", r->key);
            return kUnreadable;
        }
    }
    if (n <= 0) // nothing to take (a key driven below zero by others included)
        return ReplyPtr(redisCommand(c, "UNWATCH")) ? 0 : kLost;
    if (r->after_get)
        r->after_get(r, r->after_get_arg);
    redisAppendCommand(c, "MULTI");
    redisAppendCommand(c, "DECRBY %s %lld", r->key, static_cast<long long>(n));
    redisAppendCommand(c, "EXEC");
    void *replies[3] = {};
    for (void *&reply : replies)
        if (redisGetReply(c, &reply) != REDIS_OK) {
            for (void *done : replies)
                if (done)
                    freeReplyObject(done);
            return kLost;
        }
    ReplyPtr multi(replies[0]), decr(replies[1]), exec(replies[2]);
    // Only a transaction that ran grants: EXEC answers with the one result of
    // DECRBY. Nil means the watched key changed; an error, that it was dropped.
    bool ran = exec->type == REDIS_REPLY_ARRAY && exec->elements == 1 &&
               exec->element[0]->type == REDIS_REPLY_INTEGER;
    return ran ? n : 0;
}

} // namespace

bool ratelimiter_redis_connect(Ratelimiter *r)
{
    ratelimiter_redis_close(r);
    const bool unix_socket = r->redis_host[0] == '/';
    redisContext *c = unix_socket ? redisConnectUnixWithTimeout(r->redis_host, kConnectTimeout)
                                  : redisConnectWithTimeout(r->redis_host, r->redis_port, kConnectTimeout);
    char error[128] = "Unknown";
    bool ok = c != nullptr && c->err == 0 && redisSetTimeout(c, kReplyTimeout) == REDIS_OK &&
              (unix_socket || redisEnableKeepAlive(c) == REDIS_OK);
    if (ok) {
        ReplyPtr selected(redisCommand(c, "SELECT %d", r->redis_db));
        ok = selected && selected->type == REDIS_REPLY_STATUS;
        if (selected && selected->type == REDIS_REPLY_ERROR)
            snprintf(error, sizeof error, "%s", selected->str);
    }
    if (!ok) {
        if (c != nullptr && c->errstr[0] != '\0')
            snprintf(error, sizeof error, "%s", c->errstr);
        log_unreachable(r, error);
        if (c)
            redisFree(c);
        return false;
    }
    r->redis = c;
    r->reported_down = false;
    return true;
}

void ratelimiter_redis_close(Ratelimiter *r)
{
    if (r->redis)
        redisFree(r->redis);
    r->redis = nullptr;
}

int64_t get_token_from_redis(Ratelimiter *r)
{
    int64_t got = take_once(r);
    if (got == kLost) {
        // Replies went missing (or there was no connection): whatever was
        // queued died with the connection, so the whole transaction runs again
        // on a fresh one, with its database selected again.
        ratelimiter_redis_close(r);
        got = take_once(r);
    }
    if (got == kLost) {
        ratelimiter_redis_close(r);
        return -1;
    }
    return got == kUnreadable ? -1 : got;
}

int ratelimiter_redis_get_max(Ratelimiter *r, int64_t *out)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        if (r->redis == nullptr && !ratelimiter_redis_connect(r))
            continue;
        ReplyPtr reply(redisCommand(r->redis, "GET %s", "ratelimit_max"));
        if (!reply) {
            ratelimiter_redis_close(r);
            continue;
        }
        return reply_number(reply.reply, out) ? 1 : 0;
    }
    return -1;
}
