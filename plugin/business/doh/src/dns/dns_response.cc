// The forged reply: the query's id and question, then the rule's answers
// pointing back at the question name. Every write is checked against the
// room the caller gave.
#include <string.h>

#include "dns_internal.h"

namespace {

constexpr size_t kHeaderSize = 12;
// Owner pointer C0 0C, type, class, TTL, rdlength.
constexpr size_t kAnswerFixedSize = 12;
constexpr uint16_t kClassIn = 1;

// The record data of one answer into rdata (255 bytes or more). Returns its
// length, 0 when the answer is not written, -1 when it breaks the reply.
int __answer_rdata(const doh_answer *a, uint8_t *rdata, size_t room)
{
    switch (a->type) {
    case DNS_TYPE_A:
    case DNS_TYPE_AAAA: {
        // Anything but a whole address would announce a record the bytes
        // after it do not hold.
        size_t want = a->type == DNS_TYPE_A ? 4 : 16;
        if (a->value_len != want)
            return 0;
        memcpy(rdata, a->value, want);
        return static_cast<int>(want);
    }
    case DNS_TYPE_NS:
    case DNS_TYPE_CNAME: {
        size_t len = a->value_len < sizeof(a->value) ? a->value_len : sizeof(a->value);
        return dns_name_compress(reinterpret_cast<const char *>(a->value), len, rdata, room);
    }
    default:
        return 0;
    }
}

void __write_header(uint8_t *out, uint16_t id, uint16_t ancount)
{
    dns_put16(out, id);
    out[2] = 0x81; // qr, rd
    out[3] = 0x80; // ra, rcode 0
    dns_put16(out + 4, 1);
    dns_put16(out + 6, ancount);
    dns_put16(out + 8, 0);
    dns_put16(out + 10, 0);
}

} // namespace

int set_cheat_pkt_question(uint8_t *out, size_t out_size, const dns_query_question_t *question)
{
    if (out == nullptr || question == nullptr)
        return -1;
    uint8_t name[DNS_NAME_TEXT_SIZE];
    int n = dns_name_compress(question->qname, strnlen(question->qname, sizeof(question->qname)), name,
                              sizeof(name));
    if (n < 0)
        return -1;
    size_t total = static_cast<size_t>(n) + 4;
    if (total > out_size)
        return -2;
    memcpy(out, name, static_cast<size_t>(n));
    dns_put16(out + n, question->qtype);
    dns_put16(out + n + 2, question->qclass);
    return static_cast<int>(total);
}

int dns_cheat_response(const dns_t *query, const struct doh_answer *answers, int answer_count, uint8_t *out,
                       size_t size)
{
    if (query == nullptr || out == nullptr || (answers == nullptr && answer_count > 0))
        return -1;
    memset(out, 0, size);
    if (size < kHeaderSize)
        return -2;
    int q = set_cheat_pkt_question(out + kHeaderSize, size - kHeaderSize, &query->question);
    if (q < 0)
        return q;
    size_t len = kHeaderSize + static_cast<size_t>(q);
    uint16_t written = 0;
    for (int i = 0; i < answer_count; i++) {
        const doh_answer *a = &answers[i];
        uint8_t rdata[DNS_NAME_TEXT_SIZE];
        int rdlength = __answer_rdata(a, rdata, sizeof(rdata));
        if (rdlength < 0)
            return -1;
        if (rdlength == 0)
            continue;
        // The answer count is 16 bits on the wire.
        if (kAnswerFixedSize + static_cast<size_t>(rdlength) > size - len || written == UINT16_MAX)
            return -2;
        uint8_t *p = out + len;
        p[0] = 0xC0; // the question name, right behind the header
        p[1] = kHeaderSize;
        dns_put16(p + 2, a->type);
        dns_put16(p + 4, kClassIn);
        dns_put32(p + 6, static_cast<uint32_t>(a->ttl));
        dns_put16(p + 10, static_cast<uint16_t>(rdlength));
        memcpy(p + kAnswerFixedSize, rdata, static_cast<size_t>(rdlength));
        len += kAnswerFixedSize + static_cast<size_t>(rdlength);
        written++;
    }
    __write_header(out, query->id, written);
    return static_cast<int>(len);
}
