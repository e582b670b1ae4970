// Checks a forged DoH reply by its own lengths, independently of the parser
// (whose text form cannot hold every wire name): shared by the fuzz targets
// that build replies.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dns_message.h"

namespace dns_fuzz {

inline uint16_t __get16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Walks the reply by its own lengths, independently of the parser (whose
// text form cannot hold every wire name): the question name, then exactly
// ancount answers pointing at it, each a whole A, AAAA, NS or CNAME record,
// ending at the reply's end.
inline bool __well_formed(const uint8_t *r, size_t n)
{
    size_t at = 12;
    while (at < n && r[at] != 0) {
        if (r[at] > 63)
            return false;
        at += 1 + r[at];
    }
    at += 1 + 4;
    if (n < 12 || at > n || __get16(r + 4) != 1)
        return false;
    for (unsigned i = 0; i < __get16(r + 6); i++) {
        if (n - at < 12 || r[at] != 0xC0 || r[at + 1] != 12 || __get16(r + at + 4) != 1)
            return false;
        uint16_t type = __get16(r + at + 2), rdlength = __get16(r + at + 10);
        bool fits = (type == DNS_TYPE_A && rdlength == 4) || (type == DNS_TYPE_AAAA && rdlength == 16) ||
                    ((type == DNS_TYPE_NS || type == DNS_TYPE_CNAME) && rdlength > 0 && rdlength <= 255);
        at += 12;
        if (!fits || n - at < rdlength)
            return false;
        at += rdlength;
    }
    return at == n;
}

} // namespace dns_fuzz
