// Method, status and content-coding tables of the object model. They are
// constant data, so every thread may read them from before main on.
#include <string.h>
#include <strings.h>

#include <http_parser.h>

#include "vrx_http.h"

namespace {

// The parser's map lists the methods in their numbering order.
const char *const g_methods[] = {
#define XX(num, name, string) #string,
    HTTP_METHOD_MAP(XX)
#undef XX
};
static_assert(sizeof(g_methods) / sizeof(g_methods[0]) == VRX_HTTP_METHOD_MAX, "one text per method");

#define XX(num, name, string) static_assert(VRX_HTTP_METHOD_##name == num, "method numbering follows http_parser");
HTTP_METHOD_MAP(XX)
#undef XX

constexpr int kStatusTableSize = 1024;

// The registered reason phrases; the parser library carries the registry.
struct StatusTable {
    const char *phrase[kStatusTableSize] = {};
    constexpr StatusTable()
    {
#define XX(num, name, string) phrase[num] = #string;
        HTTP_STATUS_MAP(XX)
#undef XX
    }
};
constexpr StatusTable g_status;

struct EncodingName {
    const char *name;
    int id;
};

// The order matters: the first name found in a header value wins, so
// "x-gzip" counts as gzip and "x-bzip2" as bzip2.
constexpr EncodingName g_encoding_tests[] = {
    {"gzip", HTTP_ENCODING_GZIP},
    {"deflate", HTTP_ENCODING_DEFLATE},
    {"bzip2", HTTP_ENCODING_BZIP2},
    {"br", HTTP_ENCODING_BR},
};

constexpr EncodingName g_encoding_names[] = {
    {"gzip", HTTP_ENCODING_GZIP},     {"deflate", HTTP_ENCODING_DEFLATE}, {"bzip2", HTTP_ENCODING_BZIP2},
    {"x-gzip", HTTP_ENCODING_X_GZIP}, {"x-bzip2", HTTP_ENCODING_X_BZIP2}, {"br", HTTP_ENCODING_BR},
};

} // namespace

extern "C" const char *http_std_method_to_string(int method)
{
    return method >= 0 && method < VRX_HTTP_METHOD_MAX ? g_methods[method] : nullptr;
}

extern "C" const char *http_std_status_to_string(int code)
{
    return code >= 0 && code < kStatusTableSize ? g_status.phrase[code] : nullptr;
}

extern "C" int http_content_encoding_str2int(const char *value)
{
    if (value == nullptr) {
        return HTTP_ENCODING_NONE;
    }
    for (const EncodingName &e : g_encoding_tests) {
        if (strcasestr(value, e.name) != nullptr) {
            return e.id;
        }
    }
    return HTTP_ENCODING_NONE;
}

extern "C" const char *http_content_encoding_int2str(int encoding)
{
    for (const EncodingName &e : g_encoding_names) {
        if (e.id == encoding) {
            return e.name;
        }
    }
    return "";
}
