// DOV v1 records arrive from a local peer: the parser must stay inside the
// bytes given, ask only for bytes the record still lacks, and agree with
// itself when fed the same record in pieces.
#include <cstdint>
#include <cstdlib>

#include "dov_v1_record.h"

namespace {

void __check(bool ok)
{
    if (!ok)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    struct dov_v1_record whole = {};
    int ret = dov_v1_record_parse(data, size, &whole);
    if (ret == 0) {
        __check(whole.length <= size && whole.length <= DOV_V1_RECORD_MAX && whole.protocol <= 1);
    }

    // Reading only what the parser asks for reaches the same verdict
    // without ever asking past a complete record.
    size_t have = 0;
    struct dov_v1_record step = {};
    int r;
    while ((r = dov_v1_record_parse(data, have, &step)) > 0 && have + (size_t)r <= size) {
        have += (size_t)r;
    }
    if (r == 0) {
        __check(ret == 0 && have == whole.length && step.policy_id == whole.policy_id &&
                step.protocol == whole.protocol);
    } else if (r < 0) {
        __check(ret < 0);
    }
    return 0;
}
