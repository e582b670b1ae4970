// Which part of the data a stream presents has not been mirrored yet. The
// data starts at stream offset `consumed` (what the engine has taken from
// that side so far); `mirrored` bytes of the side were sent already. Data
// another plugin deferred comes again with the next read, so its start was
// mirrored before.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct traffic_mirror_span {
    size_t skip;   // bytes at the start of the data already mirrored
    size_t length; // bytes to mirror after them (0: none)
    uint64_t mirrored; // the side's mirrored count once they are sent
};

// Never reaches before the data or past its end. Should the engine have
// consumed bytes never presented (mirrored < consumed), the conversation
// resumes at the presented data rather than inventing the gap.
static inline struct traffic_mirror_span traffic_mirror_unmirrored(uint64_t consumed, uint64_t mirrored,
                                                                   size_t length)
{
    struct traffic_mirror_span s = {0, 0, mirrored < consumed ? consumed : mirrored};
    uint64_t seen = s.mirrored - consumed;
    if (seen >= length) {
        s.skip = length;
        return s;
    }
    s.skip = (size_t)seen;
    s.length = length - s.skip;
    s.mirrored += s.length;
    return s;
}
