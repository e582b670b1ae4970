// Pieces the codec's files share: bounded big-endian reads and writes, and
// the one-line diagnostics printed where a parse gives up.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "dns_message.h"

// "step, file:line" on standard output, as operators grep for it.
#define DNS_DIAG(step) printf("%s, plugin/business/doh/src/dns/%s:%d\n", (step), __FILE_NAME__, __LINE__)

// A read position that never passes end.
struct dns_cursor {
    const uint8_t *msg; // message start: compression pointers count from here
    const uint8_t *pos;
    const uint8_t *end;

    size_t left() const { return pos < end ? static_cast<size_t>(end - pos) : 0; }
    bool u8(uint8_t *v)
    {
        if (left() < 1)
            return false;
        *v = *pos++;
        return true;
    }
    bool u16(uint16_t *v)
    {
        if (left() < 2)
            return false;
        *v = static_cast<uint16_t>(pos[0] << 8 | pos[1]);
        pos += 2;
        return true;
    }
    bool u32(uint32_t *v)
    {
        if (left() < 4)
            return false;
        *v = static_cast<uint32_t>(pos[0]) << 24 | static_cast<uint32_t>(pos[1]) << 16 |
             static_cast<uint32_t>(pos[2]) << 8 | pos[3];
        pos += 4;
        return true;
    }
    bool bytes(uint8_t *out, size_t n)
    {
        if (left() < n)
            return false;
        for (size_t i = 0; i < n; i++)
            out[i] = pos[i];
        pos += n;
        return true;
    }
    bool name(char *out) { return dns_name_decompress(msg, &pos, out, end) > 0; }
};

inline void dns_put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void dns_put32(uint8_t *p, uint32_t v)
{
    dns_put16(p, static_cast<uint16_t>(v >> 16));
    dns_put16(p + 2, static_cast<uint16_t>(v));
}

// Decodes one record's data (rdlength > 0) into rr; the cursor's end is the
// record's end. false when a field does not fit the record.
bool dns_rdata_decode(dns_rr_t *rr, dns_cursor *c);
