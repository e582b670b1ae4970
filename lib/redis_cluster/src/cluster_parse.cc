// The pure parts of cluster routing: key slots, redirection errors and the
// CLUSTER SLOTS reply. Replies come from the network and are checked at
// every step.
#include "redis_cluster.h"

#include <cstdint>
#include <cstring>

namespace {

// Bitwise CRC16, most significant bit first, with polynomial 0x1021, starting from zero and with
// no final XOR; "123456789" gives 0x31C3, the value the tests check.
uint16_t __crc16(const char *buf, size_t len)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < len; i++) {
        crc ^= static_cast<uint16_t>(static_cast<unsigned char>(buf[i]) << 8);
        for (int b = 0; b < 8; b++)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

// At most 10 digits, so the 64-bit accumulator cannot overflow before the range check. Empty
// input, signs and spaces fail, and *out is written only on success.
bool __parse_uint(const char *p, size_t len, unsigned max, unsigned *out)
{
    if (len == 0 || len > 10)
        return false;
    unsigned long long v = 0;
    for (size_t i = 0; i < len; i++) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(p[i] - '0');
    }
    if (v > max)
        return false;
    *out = static_cast<unsigned>(v);
    return true;
}

// The range is inclusive at both ends; a null or non-integer element fails and leaves *out alone.
bool __reply_int(const redisReply *r, long long lo, long long hi, long long *out)
{
    if (r == nullptr || r->type != REDIS_REPLY_INTEGER || r->integer < lo || r->integer > hi)
        return false;
    *out = r->integer;
    return true;
}

} // namespace

extern "C" {

// Only the bytes between the first '{' and the first '}' after it are hashed, if there are any:
// "foo{{bar}}zap" hashes "{bar", while "foo{}{bar}" hashes the whole key. The mask keeps slots 0
// to 16383; a null or empty key gives slot 0.
unsigned redis_cluster_key_slot(const char *key, size_t len)
{
    if (key == nullptr)
        return 0;
    const char *open = static_cast<const char *>(memchr(key, '{', len));
    if (open != nullptr) {
        size_t rest = len - static_cast<size_t>(open - key) - 1;
        const char *close = static_cast<const char *>(memchr(open + 1, '}', rest));
        if (close != nullptr && close > open + 1)
            return __crc16(open + 1, static_cast<size_t>(close - open - 1)) & 16383;
    }
    return __crc16(key, len) & 16383;
}

// Returns 0 or -1; on -1, *ask and *slot may already be written. Every scan is bounded by len, so
// err needs no terminating NUL.
int redis_cluster_parse_redirect(const char *err, size_t len, int *ask, unsigned *slot, char *host, size_t host_size,
                                 int *port)
{
    if (err == nullptr || host == nullptr || host_size == 0)
        return -1;
    size_t skip;
    if (len > 6 && memcmp(err, "MOVED ", 6) == 0) {
        *ask = 0;
        skip = 6;
    } else if (len > 4 && memcmp(err, "ASK ", 4) == 0) {
        *ask = 1;
        skip = 4;
    } else {
        return -1;
    }
    const char *p = err + skip, *end = err + len;
    const char *sp = static_cast<const char *>(memchr(p, ' ', static_cast<size_t>(end - p)));
    // The slot ends at the first space, so "MOVED 12" with no address fails here.
    if (sp == nullptr || !__parse_uint(p, static_cast<size_t>(sp - p), 16383, slot))
        return -1;
    const char *addr = sp + 1;
    // The port follows the last ':' so that IPv6 addresses parse too.
    const char *colon = nullptr;
    for (const char *q = addr; q < end; q++)
        if (*q == ':')
            colon = q;
    unsigned pv = 0;
    if (colon == nullptr || colon == addr || !__parse_uint(colon + 1, static_cast<size_t>(end - colon - 1), 65535, &pv) ||
        pv == 0)
        return -1;
    size_t hl = static_cast<size_t>(colon - addr);
    if (hl >= host_size || memchr(addr, ' ', hl) != nullptr)
        return -1;
    memcpy(host, addr, hl);
    host[hl] = '\0';
    *port = static_cast<int>(pv);
    return 0;
}

// Each element is [first, last, master, replicas...]; replicas are ignored and a malformed element
// is skipped. Returns how many ranges went to fn (a null fn only counts them), 0 if none did, or
// -1 for a non-array reply.
int redis_cluster_parse_slots(const redisReply *reply, redis_cluster_range_fn *fn, void *arg)
{
    if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY)
        return -1;
    int ranges = 0;
    for (size_t i = 0; i < reply->elements; i++) {
        const redisReply *range = reply->element[i];
        long long first, last, port;
        if (range == nullptr || range->type != REDIS_REPLY_ARRAY || range->elements < 3)
            continue;
        // Passing first as the lower bound of last drops reversed ranges such as 9..3.
        if (!__reply_int(range->element[0], 0, 16383, &first) || !__reply_int(range->element[1], first, 16383, &last))
            continue;
        const redisReply *master = range->element[2];
        if (master == nullptr || master->type != REDIS_REPLY_ARRAY || master->elements < 2)
            continue;
        const redisReply *host = master->element[0];
        // With no embedded NUL, fn sees the whole host as a C string; an empty host passes through
        // as "".
        if (host == nullptr || host->type != REDIS_REPLY_STRING || host->len >= 256 ||
            memchr(host->str, '\0', host->len) != nullptr || !__reply_int(master->element[1], 1, 65535, &port))
            continue;
        // "?" is a node whose address is not known yet: its slots stay unrouted.
        if (host->len == 1 && host->str[0] == '?')
            continue;
        if (fn != nullptr)
            fn(static_cast<unsigned>(first), static_cast<unsigned>(last), host->str, static_cast<int>(port), arg);
        ranges++;
    }
    return ranges;
}

} // extern "C"
