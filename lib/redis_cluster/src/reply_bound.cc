// hiredis 0.14 allocates an array reply's element table as soon as it reads
// the count ("*N"), before any element has arrived: one short line from a
// faulty or hostile peer asks for gigabytes. Replies this client reads are
// small (slot maps, object metadata), so array counts are bounded and a
// larger one fails the connection's reader like an allocation failure.
#include "redis_cluster.h"

#include <hiredis/read.h>

namespace {

redisReplyObjectFunctions g_bounded;

void *__create_bounded_array(const redisReadTask *task, int elements)
{
    if (elements < 0 || (size_t)elements > REDIS_CLUSTER_MAX_ARRAY_ELEMENTS)
        return nullptr;
    return g_bounded.createArray == nullptr ? nullptr : g_bounded.createArray(task, elements);
}

} // namespace

extern "C" void redis_cluster_bound_reader(redisReader *reader)
{
    if (reader == nullptr || reader->fn == nullptr)
        return;
    // Every reader starts with hiredis' default functions; they are copied
    // once (before any thread shares them) and the array constructor wrapped.
    static redisReplyObjectFunctions bounded = [reader] {
        redisReplyObjectFunctions f = *reader->fn;
        g_bounded = f;
        f.createArray = __create_bounded_array;
        return f;
    }();
    if (reader->fn->createArray == __create_bounded_array)
        return;
    reader->fn = &bounded;
}
