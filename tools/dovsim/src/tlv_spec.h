// Parsing of control-message elements given on the command line as
// "TYPE=KIND:VALUE", e.g. "45=text:AS123", "16=u32:7", "26=mac:00:11:22:33:44:55".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dovsim {

struct tlv_spec {
    uint16_t type = 0;
    std::vector<unsigned char> value;
};

// Fills `out` from `text`. Returns 0, or -1 with a readable reason in `error`.
// Integers are stored in host byte order (as the engine reads them) unless
// the kind is be16/be32, which the TCP-restore elements use.
int tlv_spec_parse(std::string_view text, tlv_spec &out, std::string &error);

// The kinds accepted by tlv_spec_parse, for the usage text.
const char *tlv_spec_kinds_help();

} // namespace dovsim
