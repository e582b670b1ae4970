// The part of presented data that still needs mirroring, including data that
// another plugin deferred and the engine presents again.
#include <gtest/gtest.h>

#include "traffic_mirror_offset.h"

namespace {

TEST(TrafficMirrorOffset, MirrorsEachByteOnce)
{
    struct Case {
        uint64_t consumed, mirrored;
        size_t length;
        size_t skip, fresh;
        uint64_t after;
    } cases[] = {
        {0, 0, 1000, 0, 1000, 1000},           // first data
        {1000, 1000, 500, 0, 500, 1500},       // the next read
        {0, 1000, 3000, 1000, 2000, 3000},     // 1000 deferred, now 3000 presented
        {0, 3000, 3000, 3000, 0, 3000},        // presented again with nothing new
        {0, 5000, 3000, 3000, 0, 5000},        // mirrored beyond the data: nothing, never past its end
        {2000, 1000, 500, 0, 500, 2500},       // consumed unseen bytes: resume at the data
        {0, 0, 0, 0, 0, 0},                    // empty
        {UINT64_MAX - 10, UINT64_MAX - 10, 5, 0, 5, UINT64_MAX - 5},
    };
    for (const Case &c : cases) {
        traffic_mirror_span s = traffic_mirror_unmirrored(c.consumed, c.mirrored, c.length);
        EXPECT_EQ(c.skip, s.skip) << c.consumed << " " << c.mirrored << " " << c.length;
        EXPECT_EQ(c.fresh, s.length) << c.consumed << " " << c.mirrored << " " << c.length;
        EXPECT_EQ(c.after, s.mirrored) << c.consumed << " " << c.mirrored << " " << c.length;
        EXPECT_LE(s.skip + s.length, c.length);
    }
}

// A client sends 3000 bytes in two reads; the first read's 1000 bytes are
// deferred by another plugin and presented again with the rest.
TEST(TrafficMirrorOffset, DeferredDataIsMirroredOnce)
{
    uint64_t mirrored = 0, consumed = 0, total = 0;
    traffic_mirror_span first = traffic_mirror_unmirrored(consumed, mirrored, 1000);
    total += first.length;
    mirrored = first.mirrored; // deferred: consumed stays 0
    traffic_mirror_span second = traffic_mirror_unmirrored(consumed, mirrored, 3000);
    total += second.length;
    EXPECT_EQ(1000u, second.skip);
    EXPECT_EQ(3000u, total);
}

} // namespace
