// Recognising a DNS-over-HTTPS request: its media type and, for a GET, the
// "dns" parameter of its target.
#pragma once

#include <stddef.h>

#include <string>

// Largest POST body taken as a DNS query (a DNS message is at most 65,535
// bytes); a larger body passes through untouched.
constexpr size_t kDohMaxBody = 65535;

enum doh_wire_format {
    DOH_WIRE_NONE = -1,
    DOH_WIRE_DNS_MESSAGE = 0,    // "application/dns-message"
    DOH_WIRE_UDPWIREFORMAT = 1,  // "application/dns-udpwireformat"
};

// The DoH media type a Content-Type or Accept value starts with (compared
// without case), or DOH_WIRE_NONE. value may be null.
int doh_media_type(const char *value);

// The value of the first "dns=" of the target that starts it or follows '?'
// or '&', up to the next '&'. False when there is none, or its value is
// shorter than two characters.
bool doh_dns_param(const char *uri, std::string *value);
