// Object names, encodings and times. Every time here is epoch seconds in
// UTC: a stored Expires, the lm stamp and "now" are compared without any
// local-time conversion, so the zone of the machine cannot shift freshness.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "velka_cache_internal.h"

std::string vc_sha256_hex(const char *data, size_t len)
{
    unsigned char md[SHA256_DIGEST_LENGTH];
    unsigned int md_len = 0;
    EVP_Digest(data, len, md, &md_len, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < md_len; i++) {
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return out;
}

// The path always comes from the digest when hashing is on; with it off the
// key is taken only when it cannot change the request it ends up in.
bool vc_object_path(const velka_cache_parameter *p, const char *key, const char *bucket, char *out, size_t size)
{
    if (key == nullptr || bucket == nullptr || bucket[0] == '\0')
        return false;
    int n;
    if (p->hash_key) {
        std::string h = vc_sha256_hex(key, strlen(key));
        n = snprintf(out, size, "%s/%c%c/%c%c/%s", bucket, h[0], h[1], h[2], h[3], h.c_str() + 4);
    } else {
        for (const char *c = key; *c != '\0'; c++)
            if (!(isalnum(static_cast<unsigned char>(*c)) || strchr("-_.~/", *c) != nullptr))
                return false;
        if (key[0] == '\0' || strstr(key, "..") != nullptr)
            return false;
        n = snprintf(out, size, "%s/%s", bucket, key);
    }
    return n > 0 && static_cast<size_t>(n) < size;
}

std::string vc_base64(const unsigned char *data, size_t len)
{
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data, static_cast<int>(len));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

bool vc_base64_decode(const char *text, size_t len, std::string *out, size_t max)
{
    while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\r' || text[len - 1] == '\n'))
        len--;
    if (len == 0 || len % 4 != 0 || len / 4 * 3 > max + 2)
        return false;
    std::string buf(len / 4 * 3 + 1, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(buf.data()), reinterpret_cast<const unsigned char *>(text),
                            static_cast<int>(len));
    if (n < 0)
        return false;
    size_t pad = (text[len - 1] == '=') + (text[len - 2] == '=');
    size_t real = static_cast<size_t>(n) - pad;
    if (real > max)
        return false;
    out->assign(buf.data(), real);
    return true;
}

bool vc_parse_http_date(const char *text, size_t len, time_t *out)
{
    std::string s(text, len);
    size_t i = s.find_first_not_of(" \t");
    if (i == std::string::npos)
        return false;
    struct tm tm = {};
    const char *end = strptime(s.c_str() + i, "%a, %d %b %Y %T", &tm);
    if (end == nullptr)
        return false;
    *out = timegm(&tm);
    return true;
}

std::string vc_http_date(time_t t)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof(buf), "%a, %d %b %Y %T GMT", &tm);
    return buf;
}

// Fresh when it has not expired by now + min_fresh and, when the request set
// a max-age, its age (now - lm, lm being when the response was made) is
// within it.
int vc_freshness(time_t now, time_t expires, time_t lm, time_t min_fresh, time_t max_age)
{
    if (expires < now)
        return CACHE_CACHE_STALE;
    if (expires < now + (min_fresh > 0 ? min_fresh : 0))
        return CACHE_CACHE_STALE;
    if (max_age > 0 && now - lm > max_age)
        return CACHE_CACHE_STALE;
    return 0;
}
