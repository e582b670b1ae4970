/*
 * Reads the runtime log's configuration file into a LogConfig. The whole file, up to one MiB, is
 * parsed as INI, and only keys before the first section header are consulted. A key that is absent
 * keeps the LogConfig default. A key that is present but invalid makes the load return -1. Values
 * are collected in a local copy and assigned to *cfg only at the end.
 */
#include "log_config.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ini_file.h"

namespace vexo {
namespace {

constexpr size_t kMaxConfBytes = 1u << 20;
constexpr unsigned long long kMaxRotateSize = 1ull << 40;
constexpr unsigned long long kMaxRotateKeep = 1000; // spdlog's own bound is 200000

// Level names match case-insensitively, so "INFO" gives 20. Otherwise one to three decimal digits
// up to 100 are accepted: "045" gives 45, while "101" and "-5" are refused. The length limit also
// keeps atoi from overflowing.
bool parse_level(const std::string &v, int *out)
{
    static const struct {
        const char *name;
        int level;
    } names[] = {{"debug", 10}, {"info", 20}, {"fatal", 30}};
    for (const auto &n : names) {
        if (strcasecmp(v.c_str(), n.name) == 0) {
            *out = n.level;
            return true;
        }
    }
    if (v.empty() || v.size() > 3 || v.find_first_not_of("0123456789") != std::string::npos)
        return false;
    int n = atoi(v.c_str());
    if (n > 100)
        return false;
    *out = n;
    return true;
}

// Digits with an optional K, M or G suffix (powers of 1024).
bool parse_size(const std::string &v, unsigned long long max, unsigned long long *out)
{
    // The size versus strlen test refuses values with embedded NUL bytes. The leading-digit test
    // refuses blanks and signs, which strtoull would accept.
    if (v.empty() || v.size() != strlen(v.c_str()) || v[0] < '0' || v[0] > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long n = strtoull(v.c_str(), &end, 10);
    if (errno != 0)
        return false;
    unsigned long long mult = 1;
    if (*end == 'k' || *end == 'K')
        mult = 1ull << 10;
    else if (*end == 'm' || *end == 'M')
        mult = 1ull << 20;
    else if (*end == 'g' || *end == 'G')
        mult = 1ull << 30;
    if (mult != 1)
        end++;
    // Overflow is checked before multiplying. With max 1<<40, "1024G" passes as 1024 <= 1024 and
    // gives 1<<40, while "1025G" fails. A trailing "10KB" fails the '\0' test.
    if (*end != '\0' || n > max / mult)
        return false;
    *out = n * mult;
    return true;
}

} // namespace

int load_log_config(const char *path, LogConfig *cfg)
{
    std::string text;
    if (path == nullptr || !read_small_file(path, kMaxConfBytes, &text))
        return -1;
    IniFile ini = IniFile::parse(text);
    LogConfig out;
    if (const std::string *v = ini.find("", "min_level"); v && !parse_level(*v, &out.min_level))
        return -1;
    if (const std::string *v = ini.find("", "dir"); v && !v->empty()) {
        if (v->size() != strlen(v->c_str()))
            return -1;
        out.dir = *v;
        // Trailing slashes are stripped but a lone root stays: "/var/log//" becomes "/var/log" and
        // "/" stays "/".
        while (out.dir.size() > 1 && out.dir.back() == '/')
            out.dir.pop_back();
    }
    // The same scratch value serves both size keys; each use is fully overwritten by parse_size on
    // success.
    unsigned long long n = 0;
    if (const std::string *v = ini.find("", "rotate_size"); v) {
        if (!parse_size(*v, kMaxRotateSize, &n))
            return -1;
        out.rotate_size = static_cast<size_t>(n);
    }
    if (const std::string *v = ini.find("", "rotate_keep"); v) {
        // Unlike rotate_size, where 0 is valid, a keep count of 0 is refused. With max 1000, any
        // K/M/G suffix fails since 1000/1024 is 0.
        if (!parse_size(*v, kMaxRotateKeep, &n) || n == 0)
            return -1;
        out.rotate_keep = static_cast<size_t>(n);
    }
    *cfg = out;
    return 0;
}

} // namespace vexo
