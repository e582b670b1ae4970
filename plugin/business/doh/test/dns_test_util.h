// Shared by the codec tests: fixtures from test/fixtures and a small
// builder for hand-made (often hostile) messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dns_message.h"

namespace dns_test {

using Bytes = std::vector<uint8_t>;

Bytes load_fixture(const std::string &name);

// Parses a copy of msg that sits alone in a heap block of exactly its size,
// so that any read past the end is caught under the sanitizer. Fills
// stdout_text with what the parser printed when it is not null.
int parse_exact(dns_t *dns, const Bytes &msg, std::string *stdout_text = nullptr);

// Appends big-endian integers, wire names and raw bytes.
struct Builder {
    Bytes b;
    Builder &u8(unsigned v);
    Builder &u16(unsigned v);
    Builder &u32(uint32_t v);
    Builder &raw(const Bytes &v);
    Builder &name(const std::string &dotted); // uncompressed
    Builder &pointer(unsigned offset);
    Builder &header(uint16_t id, unsigned qd, unsigned an, unsigned ns, unsigned ar);
    // Name, type, class 1, TTL 60, rdlength and rdata.
    Builder &rr(const std::string &owner, unsigned type, const Bytes &rdata);
};

// A query for qname/qtype with the given number of additional records to
// follow (appended by the caller).
Builder query(const std::string &qname, unsigned qtype, unsigned arcount = 0);

} // namespace dns_test
