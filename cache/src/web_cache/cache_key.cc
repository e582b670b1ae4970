// Object keys of the web cache (the format is described in cache_key.h).
#include "cache_key.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include "cache_fields.h"

namespace {

// A longer cookie value is cut to its first 1023 bytes, so two values that share those bytes give
// the same key.
constexpr size_t kCookieValueMax = 1023;

bool __starts_with_nocase(std::string_view s, std::string_view prefix)
{
    // The size test comes first so that strncasecmp never reads past the end of s.
    return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

bool __ignored(std::string_view param, const std::vector<std::string> &ignore_qs)
{
    // The rule names carry their "=" (appended when a rule is read), so "utm=" drops "utm=2" but
    // keeps "utmx=2".
    return std::any_of(ignore_qs.begin(), ignore_qs.end(),
                       [&](const std::string &name) { return __starts_with_nocase(param, name); });
}

// A "/C/" or "/E/" inside a URL or a cookie value would read as the start of
// another section of the key: its last slash is written "%2F".
void __append_escaped(std::string *key, std::string_view part)
{
    for (size_t i = 0; i < part.size(); i++) {
        key->push_back(part[i]);
        // Worked example: "/a/C/b" is written "/a/C%2Fb": the slash and the letter are kept, the
        // second slash becomes "%2F", and i skips past it.
        if (part[i] == '/' && i + 2 < part.size() && (part[i + 1] == 'C' || part[i + 1] == 'E') &&
            part[i + 2] == '/') {
            key->push_back(part[i + 1]);
            key->append("%2F");
            i += 2;
        }
    }
}

bool __is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

std::string url_remove_qs(std::string_view url, const std::vector<std::string> &ignore_qs)
{
    size_t q = url.find('?');
    // With no names to ignore, nothing can be removed, so the URL is returned whole, query
    // included.
    if (q == std::string_view::npos || ignore_qs.empty()) {
        return std::string(url);
    }
    std::string out(url.substr(0, q));
    std::string_view query = url.substr(q + 1);
    bool first = true;
    // Each "&"-separated parameter is kept or dropped in order; the first one kept gets "?" and
    // later ones "&", so "p?utm=1&a=2" ignoring "utm=" gives "p?a=2", and dropping all of them
    // leaves "p".
    while (true) {
        size_t amp = query.find('&');
        std::string_view param = query.substr(0, amp);
        if (!__ignored(param, ignore_qs)) {
            out.push_back(first ? '?' : '&');
            out.append(param);
            first = false;
        }
        if (amp == std::string_view::npos) {
            break;
        }
        query.remove_prefix(amp + 1);
    }
    return out;
}

std::string cookie_scanvalue(std::string_view cookie_field, std::string_view name)
{
    std::string packed;
    packed.reserve(cookie_field.size());
    // Spaces, tabs, CR and LF are removed everywhere, from names and values alike, before the
    // field is split on ";".
    for (char c : cookie_field) {
        if (!__is_blank(c)) {
            packed.push_back(c);
        }
    }
    std::string_view rest = packed;
    while (!rest.empty()) {
        size_t semi = rest.find(';');
        std::string_view item = rest.substr(0, semi);
        // The name must be followed directly by "=", so "sid" does not match "sidx=1"; the first
        // item that matches wins.
        if (__starts_with_nocase(item, name) && item.size() > name.size() && item[name.size()] == '=') {
            std::string_view value = item.substr(name.size() + 1);
            return std::string(value.substr(0, kCookieValueMax));
        }
        if (semi == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(semi + 1);
    }
    return std::string();
}

int is_dynamic_url(const char *url)
{
    if (url == nullptr) {
        return 0;
    }
    std::string_view u = url;
    // "cgi" is searched case-sensitively anywhere in the text, host included.
    if (u.find_first_of("?;") != std::string_view::npos || u.find("cgi") != std::string_view::npos) {
        return 1;
    }
    return u.ends_with("asp") || u.ends_with("aspx");
}

namespace {

void __append_cookie(std::string *key, const struct vrx_http_half *req, const std::string &name)
{
    const char *cookie = cache_field_read(req, HTTP_COOKIE);
    // No section is added when the rule names no cookie, the request has no Cookie field, or the
    // cookie's value is empty.
    if (name.empty() || cookie == nullptr) {
        return;
    }
    std::string value = cookie_scanvalue(cookie, name);
    if (value.empty()) {
        return;
    }
    key->append("/C/");
    __append_escaped(key, name);
    key->push_back('=');
    __append_escaped(key, value);
}

// The codings a request accepts, as one canonical text: an object is stored
// decoded or as the origin encoded it for that request, and is served only to
// requests that ask for the same.
void __append_accept_encoding(std::string *key, const struct vrx_http_half *req)
{
    bool present = false;
    struct http_field_name name = {HTTP_ACCEPT_ENCODING, nullptr};
    // Several Accept-Encoding fields are joined with ", "; the blanks are removed below, so they
    // end up separated by ",".
    std::string value = cache_field_join(req, name, &present);
    if (!present) {
        return;
    }
    key->append("/E/");
    for (char c : value) {
        if (c != ' ' && c != '\t') {
            // Only ASCII capitals are lowered: "GZip, BR" becomes "gzip,br".
            key->push_back(c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c);
        }
    }
}

} // namespace

char *get_cache_key(const struct vrx_http_half *req, const struct cache_key_descr *descr)
{
    const char *url = req->spec.req.url;
    if (url == nullptr) {
        return nullptr;
    }
    std::string key;
    // Only a non-empty description filters the query and adds a cookie; otherwise the URL is taken
    // whole. The Accept-Encoding section is added in both cases.
    if (descr != nullptr && descr->is_not_empty) {
        __append_escaped(&key, url_remove_qs(url, descr->ignore_qs));
        __append_cookie(&key, req, descr->include_cookie);
    } else {
        __append_escaped(&key, url);
    }
    __append_accept_encoding(&key, req);
    // The key is copied into malloc'd memory, which the caller frees.
    return strdup(key.c_str());
}
