// Request and response classification for the web cache.
//
// Cache-Control is read as a list of directives: items separated by commas
// (outside quoted strings), each a name compared whole and in any case,
// optionally followed by "=" and a value. A substring search would take
// "x-no-cache-y" for no-cache, miss "No-Store", and read a value past the end
// of a text ending in "max-age".
#include "cache_freshness.h"

#include <string.h>
#include <strings.h>

#include <string>

#include "cache_fields.h"

namespace {

// RFC 9111: a delta-seconds too large to hold is taken as 2^31.
constexpr int64_t kDeltaSecondsMax = 2147483648LL;

bool __is_blank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view __trim(std::string_view s)
{
    while (!s.empty() && __is_blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && __is_blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

bool __iequal(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The next comma-separated item of *rest; commas inside quoted strings (with
// their backslash escapes) do not separate.
std::string_view __next_item(std::string_view *rest)
{
    bool quoted = false;
    size_t i = 0;
    for (; i < rest->size(); i++) {
        char c = (*rest)[i];
        if (quoted && c == '\\') {
            i++;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            break;
        }
    }
    std::string_view item = rest->substr(0, i);
    rest->remove_prefix(i < rest->size() ? i + 1 : rest->size());
    return item;
}

// Finds directive `name`; *value is what follows its "=" (empty when none).
bool __find_directive(std::string_view text, std::string_view name, std::string_view *value)
{
    while (!text.empty()) {
        std::string_view item = __next_item(&text);
        size_t eq = item.find('=');
        std::string_view item_name = __trim(item.substr(0, eq));
        if (!__iequal(item_name, name)) {
            continue;
        }
        *value = eq == std::string_view::npos ? std::string_view() : __trim(item.substr(eq + 1));
        return true;
    }
    return false;
}

int64_t __delta_seconds(std::string_view v)
{
    if (!v.empty() && v.front() == '"') {
        v.remove_prefix(1);
    }
    bool negative = false;
    if (!v.empty() && (v.front() == '-' || v.front() == '+')) {
        negative = v.front() == '-';
        v.remove_prefix(1);
    }
    int64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') {
            break;
        }
        n = n * 10 + (c - '0');
        if (n >= kDeltaSecondsMax) {
            n = kDeltaSecondsMax;
            break;
        }
    }
    return negative ? -n : n;
}

struct http_field_name __std_name(int id)
{
    return {id, nullptr};
}

// Cache-Control repeated over several fields is one list.
std::string __cache_control(const struct vrx_http_half *half, bool *present)
{
    return cache_field_join(half, __std_name(HTTP_CACHE_CONTROL), present);
}

bool __has(const struct vrx_http_half *half, int id)
{
    return cache_field_read(half, id) != nullptr;
}

bool __has_auth(const struct vrx_http_half *half)
{
    return __has(half, HTTP_AUTHORIZATION) || cache_field_read_named(half, "WWW-Authenticate") != nullptr;
}

// The current UTC time converted like the header times are, so that a
// difference between the two does not depend on the local zone.
time_t __now_as_gmt_text()
{
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    tm.tm_isdst = 0;
    return mktime(&tm);
}

time_t __gmt_field(const struct vrx_http_half *half, int id)
{
    const char *value = cache_field_read(half, id);
    if (value == nullptr || !is_standard_gmt_format(value)) {
        return 0;
    }
    return read_GMT_time(value);
}

} // namespace

bool cache_control_has(std::string_view cache_control, std::string_view name)
{
    std::string_view value;
    return __find_directive(cache_control, name, &value);
}

int64_t get_time_value(std::string_view cache_control, std::string_view name)
{
    std::string_view value;
    if (!__find_directive(cache_control, name, &value)) {
        return 0;
    }
    return __delta_seconds(value);
}

time_t read_GMT_time(const char *text)
{
    if (text == nullptr) {
        return 0;
    }
    while (__is_blank(*text)) {
        text++;
    }
    struct tm tm = {};
    const char *end = strptime(text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (end == nullptr) {
        return 0;
    }
    tm.tm_isdst = 0;
    time_t t = mktime(&tm);
    return t == (time_t)-1 ? 0 : t;
}

bool is_standard_gmt_format(const char *text)
{
    size_t len = text == nullptr ? 0 : strlen(text);
    while (len > 0 && __is_blank(text[len - 1])) {
        len--;
    }
    return len >= 3 && strncasecmp(text + len - 3, "GMT", 3) == 0;
}

int get_pragma_action(const char *pragma)
{
    if (pragma == nullptr) {
        return FRESHNESS_UNDEFINED;
    }
    return __iequal(__trim(pragma), "no-cache") ? FRESHNESS_REVALIDATE : FRESHNESS_UNDEFINED;
}

void get_request_freshness(std::string_view cache_control, struct request_freshness *out)
{
    out->min_fresh = get_time_value(cache_control, "min-fresh");
    out->max_age = get_time_value(cache_control, "max-age");
}

int request_cache_control(std::string_view cache_control, struct request_freshness *out)
{
    if (cache_control_has(cache_control, "no-store")) {
        return FRESHNESS_FORBIDDEN;
    }
    if (cache_control_has(cache_control, "no-cache")) {
        return FRESHNESS_REVALIDATE;
    }
    get_request_freshness(cache_control, out);
    return FRESHNESS_ALLOWED;
}

int cache_verify(const struct vrx_http_half *req)
{
    static const int kConditionals[] = {HTTP_IF_MATCH, HTTP_IF_NONE_MATCH, HTTP_IF_MODIFIED_SINCE,
                                        HTTP_IF_UNMODIFIED_SINCE};
    for (int id : kConditionals) {
        if (!__has(req, id)) {
            return FRESHNESS_REVALIDATE;
        }
    }
    return FRESHNESS_UNDEFINED;
}

// The request rules, first that applies. no-store is looked at before Pragma
// and before no-cache: nothing may be kept for a request that forbids it.
int vrx_cache_get_pending(const struct vrx_http_half *req, struct request_freshness *out)
{
    *out = {};
    if (req->spec.req.method != VRX_HTTP_METHOD_GET) {
        return FRESHNESS_FORBIDDEN;
    }
    if (__has(req, HTTP_CONT_RANGE) || __has_auth(req)) {
        return FRESHNESS_FORBIDDEN;
    }
    bool has_cc = false;
    std::string cc = __cache_control(req, &has_cc);
    if (has_cc && cache_control_has(cc, "no-store")) {
        return FRESHNESS_FORBIDDEN;
    }
    if (const char *pragma = cache_field_read(req, HTTP_PRAGMA)) {
        return get_pragma_action(pragma);
    }
    if (has_cc) {
        return request_cache_control(cc, out);
    }
    return cache_verify(req);
}

int64_t get_response_s_maxage(std::string_view cache_control)
{
    return get_time_value(cache_control, "s-maxage");
}

int64_t get_response_maxage(std::string_view cache_control)
{
    return get_time_value(cache_control, "max-age");
}

int response_cache_control(std::string_view cache_control)
{
    if (cache_control_has(cache_control, "no-store") || cache_control_has(cache_control, "private")) {
        return FRESHNESS_FORBIDDEN;
    }
    if (cache_control_has(cache_control, "no-cache") || cache_control_has(cache_control, "must-revalidate") ||
        cache_control_has(cache_control, "proxy-revalidate")) {
        return FRESHNESS_REVALIDATE;
    }
    return FRESHNESS_ALLOWED;
}

void get_response_freshness(const struct vrx_http_half *resp, struct response_freshness *out)
{
    bool has_cc = false;
    std::string cc = __cache_control(resp, &has_cc);
    if (has_cc) {
        out->timeout = get_response_s_maxage(cc);
        if (out->timeout == 0) {
            out->timeout = get_response_maxage(cc);
        }
    } else if (time_t expires = __gmt_field(resp, HTTP_EXPIRES)) {
        out->timeout = expires - __now_as_gmt_text();
    }
    out->date = __gmt_field(resp, HTTP_DATE);
    out->last_modified = __gmt_field(resp, HTTP_LAST_MODIFIED);
}

// The response rules, first that applies. no-store and private are looked
// at before Pragma: a response marked private is never stored, whatever an
// old Pragma beside it says.
int vrx_cache_put_pending(const struct vrx_http_half *resp, struct response_freshness *out)
{
    *out = {};
    if (resp->spec.resp.resp_code != 200) {
        return FRESHNESS_FORBIDDEN;
    }
    if (__has(resp, HTTP_CONT_RANGE) || !__has(resp, HTTP_CONT_LENGTH)) {
        return FRESHNESS_FORBIDDEN;
    }
    if (__has_auth(resp) || __has(resp, HTTP_SET_COOKIE)) {
        return FRESHNESS_FORBIDDEN;
    }
    bool has_cc = false;
    std::string cc = __cache_control(resp, &has_cc);
    int cc_class = has_cc ? response_cache_control(cc) : FRESHNESS_UNDEFINED;
    if (cc_class == FRESHNESS_FORBIDDEN) {
        return FRESHNESS_FORBIDDEN;
    }
    if (const char *pragma = cache_field_read(resp, HTTP_PRAGMA)) {
        return get_pragma_action(pragma);
    }
    if (has_cc) {
        if (cc_class == FRESHNESS_ALLOWED) {
            get_response_freshness(resp, out);
        }
        return cc_class;
    }
    if (read_GMT_time(cache_field_read(resp, HTTP_EXPIRES)) != 0) {
        get_response_freshness(resp, out);
        return FRESHNESS_ALLOWED;
    }
    return FRESHNESS_UNDEFINED;
}

struct stored_copy_terms web_cache_stored_copy_terms(const struct vrx_http_half *resp, int cls)
{
    struct stored_copy_terms terms = {0, false};
    bool has_cc = false;
    std::string cc = __cache_control(resp, &has_cc);
    // The classification reads a lifetime only for the allowed class, and
    // takes an s-maxage of 0 for none; a shared cache must obey both.
    bool given = false;
    std::string_view value;
    if (has_cc && (__find_directive(cc, "s-maxage", &value) || __find_directive(cc, "max-age", &value))) {
        terms.lifetime = __delta_seconds(value);
        given = true;
    } else if (time_t expires = has_cc ? 0 : __gmt_field(resp, HTTP_EXPIRES)) {
        terms.lifetime = expires - __now_as_gmt_text();
        given = true;
    }
    bool no_cache = (has_cc && cache_control_has(cc, "no-cache")) ||
                    get_pragma_action(cache_field_read(resp, HTTP_PRAGMA)) == FRESHNESS_REVALIDATE;
    terms.revalidate_first = no_cache || (given && terms.lifetime == 0) ||
                             (cls == FRESHNESS_REVALIDATE && terms.lifetime <= 0);
    return terms;
}

namespace {

// A Vary the key does not cover: any item but Accept-Encoding ("*" too).
bool __vary_uncovered(const struct vrx_http_half *resp)
{
    bool present = false;
    struct http_field_name vary = {HTTP_UNKNOWN_FIELD, "Vary"};
    std::string list = cache_field_join(resp, vary, &present);
    std::string_view rest = list;
    while (!rest.empty()) {
        std::string_view item = __trim(__next_item(&rest));
        if (!item.empty() && !__iequal(item, "Accept-Encoding")) {
            return true;
        }
    }
    return false;
}

} // namespace

const char *web_cache_never_store(const struct vrx_http_half *req, const struct vrx_http_half *resp)
{
    if (__has(resp, HTTP_SET_COOKIE)) {
        return "set-cookie";
    }
    bool has_cc = false;
    std::string cc = __cache_control(resp, &has_cc);
    if (cache_control_has(cc, "private")) {
        return "private";
    }
    if (req != nullptr && __has(req, HTTP_AUTHORIZATION) && !cache_control_has(cc, "public") &&
        !cache_control_has(cc, "s-maxage")) {
        return "authorization";
    }
    if (__vary_uncovered(resp)) {
        return "vary";
    }
    return nullptr;
}
