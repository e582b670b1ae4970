// The object key a request's response is stored under and looked up by, and
// the request traits the cache rules test (dynamic URLs).
//
// A key is, in this order:
//   the request URL (host and target), with the query parameters that a rule
//       ignores removed: the remaining parameters keep their "&" separators
//       and the "?" goes only when none remains;
//   "/C/<name>=<value>" when the rule names a cookie and the request's Cookie
//       field has a non-empty value for it (blanks removed, at most 1023
//       bytes of value);
//   "/E/<accept-encoding>" whenever the request has an Accept-Encoding field:
//       its value lowercased with blanks removed (several fields joined by
//       ","), so that an object is only served to requests asking for the
//       same codings. This is how "Vary: Accept-Encoding" is honoured.
// So that no URL or cookie value can pose as another request's sections, a
// "/C/" or "/E/" inside the URL or the cookie value is written "/C%2F" or
// "/E%2F".
// Example: http://h/p?a=1&utm=2&b=3 ignoring "utm", cookie sid=abc, gzip:
//   http://h/p?a=1&b=3/C/sid=abc/E/gzip
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vrx_http.h"

// How a cache rule builds its keys.
struct cache_key_descr {
    int is_not_empty = 0;               // either of the two below is given
    int qs_num = 0;                     // ignore_qs.size()
    std::vector<std::string> ignore_qs; // each a parameter name followed by "="
    std::string include_cookie;         // cookie name; empty when none
};

// The key for this request (see above); null when the request has no URL.
// descr may be null (the plain URL with its Accept-Encoding section). The
// caller frees the text with free().
char *get_cache_key(const struct vrx_http_half *req, const struct cache_key_descr *descr);

// The URL without the query parameters starting (any case) with one of the
// "name=" texts; a URL without "?" is returned whole.
std::string url_remove_qs(std::string_view url, const std::vector<std::string> &ignore_qs);
// The value of cookie `name` (any case) in a Cookie field, blanks removed,
// at most 1023 bytes; empty when absent.
std::string cookie_scanvalue(std::string_view cookie_field, std::string_view name);
// 1 when the URL looks dynamic: it holds "?", ";" or "cgi", or ends with
// "asp" or "aspx"; else 0.
int is_dynamic_url(const char *url);
