#include "doh_request.h"

#include <strings.h>

#include <cstring>

int doh_media_type(const char *value)
{
    static const struct {
        const char *type;
        int format;
    } kTypes[] = {
        {"application/dns-message", DOH_WIRE_DNS_MESSAGE},
        {"application/dns-udpwireformat", DOH_WIRE_UDPWIREFORMAT},
    };
    if (value == nullptr)
        return DOH_WIRE_NONE;
    for (const auto &t : kTypes)
        if (strncasecmp(value, t.type, strlen(t.type)) == 0)
            return t.format;
    return DOH_WIRE_NONE;
}

bool doh_dns_param(const char *uri, std::string *value)
{
    if (uri == nullptr)
        return false;
    // Only the first "dns=" counts: one inside another parameter's name
    // ("xdns=") or value means the request is not taken as a DoH GET.
    const char *at = strstr(uri, "dns=");
    if (at == nullptr || (at != uri && at[-1] != '&' && at[-1] != '?'))
        return false;
    const char *start = at + 4;
    const char *end = strchr(start, '&');
    size_t len = end != nullptr ? static_cast<size_t>(end - start) : strlen(start);
    if (len < 2)
        return false;
    value->assign(start, len);
    return true;
}
