// What the object store hands back about a stored response: its header
// lines and the tag stored with it. Both come from outside the engine, so
// every read stays inside the bytes given.
#include <string.h>
#include <strings.h>

#include <string_view>

#include "web_cache_internal.h"

namespace {

// The tag line that marks a copy as needing confirmation before use; it is matched without regard
// to case.
constexpr std::string_view kRevalidateName = "x-vk-revalidate";

} // namespace

std::string read_http1_hdr(const char *text, size_t len, const char *name)
{
    std::string_view all(text, len);
    size_t nlen = strlen(name);
    // The name may begin at any offset, not only at a line start. Stopping at i + nlen keeps
    // strncasecmp inside the len bytes.
    for (size_t i = 0; i + nlen <= all.size(); i++) {
        if (strncasecmp(all.data() + i, name, nlen) != 0) {
            continue;
        }
        size_t colon = all.find(':', i + nlen);
        // With no colon, end is npos as well, so a name with no value reads as absent.
        size_t end = colon == std::string_view::npos ? colon : all.find("\r\n", colon);
        if (end == std::string_view::npos) {
            return std::string();
        }
        // The value runs from just after the colon to the CRLF, untrimmed. For example, "ETag:
        // \"a\"\r\n" gives " \"a\"".
        return std::string(all.substr(colon + 1, end - colon - 1));
    }
    return std::string();
}

// Each output is written only when a value was found, so callers' existing values survive an
// absent field.
void web_cache_usertag_parse(const char *tag, size_t len, std::string *last_modified, std::string *etag)
{
    if (tag == nullptr) {
        return;
    }
    std::string lm = read_http1_hdr(tag, len, "last-modified");
    std::string et = read_http1_hdr(tag, len, "etag");
    // The epoch stands for "not known" in stored tags.
    if (!lm.empty() && lm != "Thu, 01 Jan 1970 00:00:00 GMT") {
        *last_modified = lm;
    }
    if (!et.empty()) {
        *etag = et;
    }
}

// Writes lines such as "etag:<v>\r\n" with no space after the colon. An all-absent call returns an
// empty string.
std::string web_cache_usertag_build(const char *etag, const char *last_modified, bool revalidate_first)
{
    std::string tag;
    if (etag != nullptr) {
        tag += std::string("etag:") + etag + "\r\n";
    }
    if (last_modified != nullptr) {
        tag += std::string("Last-modified:") + last_modified + "\r\n";
    }
    if (revalidate_first) {
        tag += std::string(kRevalidateName) + ":1\r\n";
    }
    return tag;
}

bool web_cache_usertag_revalidate_first(const char *tag, size_t len)
{
    if (tag == nullptr) {
        return false;
    }
    std::string_view rest(tag, len);
    while (!rest.empty()) {
        size_t end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        // A last line without CRLF is consumed whole, which ends the loop.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
        size_t colon = line.find(':');
        // The text before the first colon must be exactly the mark's name. The value is not read,
        // so "x-vk-revalidate:0" also counts.
        if (colon == kRevalidateName.size() && strncasecmp(line.data(), kRevalidateName.data(), colon) == 0) {
            return true;
        }
    }
    return false;
}
