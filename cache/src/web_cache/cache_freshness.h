// Whether a request may be answered from the web cache and whether a response
// may be stored in it, judged from their header fields alone, and the
// freshness values the object cache needs. Every field is read through the
// half's operation table, so the same rules serve HTTP/1 and HTTP/2; nothing
// here keeps state.
#pragma once

#include <stdint.h>
#include <time.h>

#include <string_view>

#include "vrx_http.h"

// What the classification of a request or a response says.
enum cache_freshness_class {
    FRESHNESS_UNDEFINED = 0,  // no cache directive at all
    FRESHNESS_ALLOWED = 1,    // cacheable; the freshness values are filled in
    FRESHNESS_FORBIDDEN = 2,  // not cacheable
    FRESHNESS_REVALIDATE = 3, // cacheable only after asking the origin again
};

// A request's own limits, in seconds; 0 when not given.
struct request_freshness {
    int64_t min_fresh; // "min-fresh"
    int64_t max_age;   // "max-age"
};

// A response's times; 0 when not given.
struct response_freshness {
    time_t date;          // Date
    time_t last_modified; // Last-Modified
    time_t timeout;       // lifetime in seconds (negative for an Expires in the past)
};

// Classifies a request (see cache_freshness.cc for the order of the rules)
// and fills its freshness. out may not be null.
int vrx_cache_get_pending(const struct vrx_http_half *req, struct request_freshness *out);
// Classifies a response and fills its freshness.
int vrx_cache_put_pending(const struct vrx_http_half *resp, struct response_freshness *out);

// How a stored copy of a response may be used, once the store decision let
// the response in (cls: how vrx_cache_put_pending classed it).
struct stored_copy_terms {
    // Seconds the copy may answer without asking the origin: s-maxage when
    // given (0 included: this cache is shared), else max-age, else Expires
    // (only without Cache-Control), else 0 (none given).
    time_t lifetime;
    // The origin must confirm the copy before every use: no-cache (in
    // Cache-Control or Pragma), a lifetime given as 0, or must-revalidate /
    // proxy-revalidate with no lifetime left. Such a copy is stale from the
    // start; only a 304 makes it usable, for the request that asked.
    bool revalidate_first;
};
struct stored_copy_terms web_cache_stored_copy_terms(const struct vrx_http_half *resp, int cls);

// Why a response must never be kept by a cache shared between users, or null
// when nothing forbids it. No rule flag relaxes these, unlike the
// classification above: a response setting a cookie or marked private, one
// answering a request with Authorization (unless the response says public or
// s-maxage), and one whose Vary names anything but Accept-Encoding (which the
// object key covers). req may be null (the response alone is judged).
const char *web_cache_never_store(const struct vrx_http_half *req, const struct vrx_http_half *resp);

// --- The rules' building blocks ------------------------------------------

// The value of directive `name` in a Cache-Control text: directives are the
// comma-separated items, their names compared whole and in any case; the
// value is what follows "=" (quotes removed) read as a signed decimal, ending
// at the first non-digit and capped at 2^31 seconds. 0 when the directive is
// absent or has no value.
int64_t get_time_value(std::string_view cache_control, std::string_view name);
// True when the Cache-Control text holds directive `name` (whole name, any case).
bool cache_control_has(std::string_view cache_control, std::string_view name);

// "Tue, 15 Nov 1994 08:12:31 GMT" converted with the C library's local-time
// conversion (so differences between two such values do not depend on the
// zone); 0 when the text does not have that form.
time_t read_GMT_time(const char *text);
// True when the text ends with "GMT" in any case.
bool is_standard_gmt_format(const char *text);

int request_cache_control(std::string_view cache_control, struct request_freshness *out);
int response_cache_control(std::string_view cache_control);
void get_request_freshness(std::string_view cache_control, struct request_freshness *out);
// Pragma's classification: revalidate for exactly "no-cache", else undefined.
int get_pragma_action(const char *pragma);
// A request without any cache directive: undefined only when it carries all
// four conditional fields, else revalidate.
int cache_verify(const struct vrx_http_half *req);
void get_response_freshness(const struct vrx_http_half *resp, struct response_freshness *out);
int64_t get_response_s_maxage(std::string_view cache_control);
int64_t get_response_maxage(std::string_view cache_control);
