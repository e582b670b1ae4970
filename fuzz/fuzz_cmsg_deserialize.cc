// Control messages arrive from DOV: whatever deserialises must serialise
// again, byte-canonical, and come back as the same message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vrx_cmsg.h"

namespace {

void __check(bool ok)
{
    // Aborting makes the fuzzer record the input as a crash.
    if (!ok)
        abort();
}

void __check_same(const vrx_cmsg *a, const vrx_cmsg *b)
{
    // The two messages match slot by slot; each slot's type must equal its index. The value
    // compared is length - 4 bytes, the TLV minus its header.
    __check(a->nr_tlvs == b->nr_tlvs && a->total_length == b->total_length);
    for (size_t t = 0; t < VRX_CMSG_NR_TYPES; t++) {
        const vrx_cmsg_tlv *x = a->tlvs[t], *y = b->tlvs[t];
        __check((x == nullptr) == (y == nullptr));
        if (x != nullptr)
            __check(x->type == t && x->length == y->length && memcmp(x->value, y->value, x->length - 4) == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Larger inputs cannot be passed in the uint16_t length.
    if (size > 0xffff)
        return 0;
    vrx_cmsg *m = nullptr;
    if (vrx_cmsg_deserialize(data, static_cast<uint16_t>(size), &m) != 0) {
        // A rejected input must leave no message behind.
        __check(m == nullptr);
        return 0;
    }

    uint16_t total = vrx_cmsg_serialize_size_get(m);
    // The canonical form is at least a 4-byte header and never longer than the input it came from.
    __check(total >= 4 && total <= size);
    std::vector<unsigned char> wire(total);
    uint16_t written = 0;
    __check(vrx_cmsg_serialize(m, wire.data(), total, &written) == 0 && written == total);
    if (total > 4) {
        uint16_t short_written = 0;
        // A buffer one byte short must be refused with -2.
        __check(vrx_cmsg_serialize(m, wire.data(), static_cast<uint16_t>(total - 1), &short_written) == -2);
    }

    vrx_cmsg *again = nullptr;
    __check(vrx_cmsg_deserialize(wire.data(), written, &again) == 0);
    __check_same(m, again);
    std::vector<unsigned char> wire2(total);
    uint16_t written2 = 0;
    // Serialising the reparsed message must give the same bytes again.
    __check(vrx_cmsg_serialize(again, wire2.data(), total, &written2) == 0 && wire2 == wire);

    // Every held value can be read back with a buffer of its exact size.
    for (uint16_t t = 0; t < VRX_CMSG_NR_TYPES; t++) {
        if (m->tlvs[t] == nullptr)
            continue;
        // One spare byte, so the call is offered exactly the value's size and must report that
        // length back.
        std::vector<unsigned char> value(m->tlvs[t]->length - 4u + 1u);
        uint16_t len = 0;
        __check(vrx_cmsg_get_value(m, t, value.data(), value.size() - 1, &len) == 0 &&
                len == value.size() - 1);
    }
    vrx_cmsg_destroy(again);
    vrx_cmsg_destroy(m);
    return 0;
}
