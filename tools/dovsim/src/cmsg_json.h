// Turns a control message into the JSON record dovsim prints, decoding each
// element by what its type carries.
#pragma once

#include <cstdint>
#include <string>

struct vrx_cmsg;

namespace dovsim {

// Name of an element type ("VRX_CMSG_POLICY_ID"), or null above the last type.
const char *cmsg_type_name(unsigned type);

// JSON array of the message's elements in ascending type order, each
// {"type":N,"name":"...","value":...,"hex":"..."}. The value is decoded by
// type (integers, text, MAC, id list); when the size does not fit the type,
// "value" is null and only "hex" tells the bytes.
std::string cmsg_elements_json(const vrx_cmsg *m);

// Full record for one datagram received on the return port. `peer` is the
// sender's address text. A payload that is not a control message gives an
// "cmsg_error" record that still carries the bytes; `valid` (when given)
// tells which of the two it was.
std::string cmsg_datagram_json(const unsigned char *data, size_t size, const std::string &peer,
                               bool *valid = nullptr);

// Whether a datagram received on the return port is a control message, for
// counting without a record.
bool cmsg_datagram_valid(const unsigned char *data, size_t size);

} // namespace dovsim
