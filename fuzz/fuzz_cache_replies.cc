// Feeds arbitrary bytes to what the object cache client parses from its
// peers. The first byte picks the parser: an S3 XML reply (multipart
// initiation, multi-delete result), or a redis reply read by hiredis from the
// wire (CLUSTER SLOTS map, MOVED/ASK errors, the OBJECT_META JSON of a
// cached object).
#include <hiredis/hiredis.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "redis_cluster.h"
#include "velka_cache_internal.h"

namespace {

void __range(unsigned first, unsigned last, const char *host, int port, void *)
{
    if (first > last || last > 16383 || host == nullptr || port <= 0 || port > 65535)
        __builtin_trap();
}

void __redis_reply(const redisReply *r, int depth)
{
    if (r == nullptr || depth > 8)
        return;
    redis_cluster_parse_slots(r, __range, nullptr);
    if ((r->type == REDIS_REPLY_ERROR || r->type == REDIS_REPLY_STRING) && r->str != nullptr) {
        int ask, port;
        unsigned slot;
        char host[256];
        if (redis_cluster_parse_redirect(r->str, r->len, &ask, &slot, host, sizeof(host), &port) == 0 &&
            (slot > 16383 || port <= 0 || port > 65535))
            __builtin_trap();
        size_t len;
        time_t lm, expires;
        std::string headers, tag;
        vc_redis_parse_meta(r->str, r->len, &len, &lm, &expires, &headers, &tag);
        redis_cluster_key_slot(r->str, r->len);
    }
    if (r->type == REDIS_REPLY_ARRAY)
        for (size_t i = 0; i < r->elements; i++)
            __redis_reply(r->element[i], depth + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const char *body = reinterpret_cast<const char *>(data + 1);
    size_t len = size - 1;
    switch (data[0] % 3) {
    case 0: {
        std::string id, msg;
        vc_xml_upload_id(body, len, &id);
        vc_xml_delete_errors(body, len, &msg);
        break;
    }
    case 1: {
        redisReader *reader = redisReaderCreate();
        redis_cluster_bound_reader(reader);
        redisReaderFeed(reader, body, len);
        void *reply = nullptr;
        for (int i = 0; i < 16 && redisReaderGetReply(reader, &reply) == REDIS_OK && reply != nullptr; i++) {
            __redis_reply(static_cast<redisReply *>(reply), 0);
            freeReplyObject(reply);
            reply = nullptr;
        }
        redisReaderFree(reader);
        break;
    }
    default: {
        size_t n;
        time_t lm, expires;
        std::string headers, tag;
        vc_redis_parse_meta(body, len, &n, &lm, &expires, &headers, &tag);
        break;
    }
    }
    return 0;
}
