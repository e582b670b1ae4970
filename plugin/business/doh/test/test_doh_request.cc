// Recognising DoH requests: media types and the GET "dns" parameter.
#include "doh_request.h"

#include <gtest/gtest.h>

namespace {

TEST(DohRequest, MediaTypes)
{
    struct {
        const char *value;
        int format;
    } cases[] = {
        {"application/dns-message", DOH_WIRE_DNS_MESSAGE},
        {"Application/DNS-Message; charset=x", DOH_WIRE_DNS_MESSAGE},
        {"application/dns-udpwireformat", DOH_WIRE_UDPWIREFORMAT},
        {"application/dns-json", DOH_WIRE_NONE},
        {"text/html, application/dns-message", DOH_WIRE_NONE}, // only a value that starts with it
        {"application/dns-mess", DOH_WIRE_NONE},
        {"", DOH_WIRE_NONE},
        {nullptr, DOH_WIRE_NONE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(doh_media_type(c.value), c.format) << (c.value ? c.value : "(null)");
}

TEST(DohRequest, DnsParameter)
{
    struct {
        const char *uri;
        const char *value; // null: not a DoH GET
    } cases[] = {
        {"/dns-query?dns=AAABAAAB", "AAABAAAB"},
        {"/dns-query?ct=x&dns=AAAB&z=1", "AAAB"},
        {"dns=AAAB", "AAAB"},
        {"/dns-query?xdns=AAABAAAB", nullptr},          // follows another letter
        {"/dns-query?xdns=AA&dns=AAAB", nullptr},       // only the first "dns=" counts
        {"/dns-query?dns=", nullptr},                   // empty
        {"/dns-query?dns=A", nullptr},                  // one character
        {"/dns-query?dns=A&b=2", nullptr},
        {"/dns-query?dns=AB", "AB"},
        {"/dns-query", nullptr},
        {nullptr, nullptr},
    };
    for (const auto &c : cases) {
        std::string value;
        bool found = doh_dns_param(c.uri, &value);
        SCOPED_TRACE(c.uri ? c.uri : "(null)");
        EXPECT_EQ(found, c.value != nullptr);
        if (c.value != nullptr) {
            EXPECT_EQ(value, c.value);
        }
    }
}

} // namespace
