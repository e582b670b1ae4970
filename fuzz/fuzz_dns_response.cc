// Forged replies are built from rule data an operator wrote: whatever the
// question and answers, the reply stays inside the room given, and when it
// is built its answer count matches the records written.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dns_message.h"
#include "dns_reply_check.h"

namespace {

// Input: room (2 bytes), question name length (1) and text, qtype (2),
// then answers: type (2), TTL (4), value length (2, may exceed the value
// area), value bytes.
struct Input {
    const uint8_t *p;
    size_t left;
    bool take(void *out, size_t n)
    {
        if (left < n)
            return false;
        memcpy(out, p, n);
        p += n;
        left -= n;
        return true;
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The codec prints a diagnostic line on standard output at every failure
    // point: millions of them over a long run.
    if (freopen("/dev/null", "w", stdout) == nullptr)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in{data, size};
    uint16_t room;
    uint8_t name_len;
    dns_t *q = dns_new();
    if (!in.take(&room, 2) || !in.take(&name_len, 1) || name_len >= DNS_NAME_TEXT_SIZE ||
        !in.take(q->question.qname, name_len) || !in.take(&q->question.qtype, 2)) {
        dns_free(q);
        return 0;
    }
    q->question.qclass = 1;
    std::vector<doh_answer> answers;
    for (;;) {
        doh_answer a{};
        uint16_t len;
        if (!in.take(&a.type, 2) || !in.take(&a.ttl, 4) || !in.take(&len, 2))
            break;
        a.value_len = len;
        in.take(a.value, len < sizeof(a.value) ? len : sizeof(a.value));
        answers.push_back(a);
    }

    // Exactly the room on the heap, so a write past it is caught.
    auto *out = static_cast<uint8_t *>(malloc(room ? room : 1));
    int n = dns_cheat_response(q, answers.data(), static_cast<int>(answers.size()), out, room);
    if (n > room || n < -2 || n == 0)
        abort();
    if (n > 0 && !dns_fuzz::__well_formed(out, static_cast<size_t>(n)))
        abort();
    free(out);
    dns_free(q);
    return 0;
}
