// Profile loader: typed reads of INI keys with the default at the call site.
//
// Start-up reads dozens of keys from the same few files, so parsed files are
// cached by path and re-validated with stat() on every read: a changed file
// (inode, size, mtime or ctime) is parsed again. A file modified within the
// last two seconds is never served from the cache, because a rewrite inside
// one timestamp tick could keep size and mtime unchanged.
#include "vexo_profile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ini_file.h"

namespace vexo {
namespace {

constexpr size_t kMaxProfileBytes = 16u << 20;
constexpr size_t kMaxCachedFiles = 64;
constexpr time_t kRacySeconds = 2;

struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime = {};
    struct timespec ctime = {};

    bool operator==(const FileStamp &o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

struct CachedFile {
    FileStamp stamp;
    std::shared_ptr<const IniFile> ini;
};

std::mutex g_cache_mu;
std::unordered_map<std::string, CachedFile> *g_cache = new std::unordered_map<std::string, CachedFile>();

std::shared_ptr<const IniFile> load_profile(const char *path)
{
    if (path == nullptr)
        return nullptr;
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    FileStamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    {
        std::lock_guard<std::mutex> lk(g_cache_mu);
        auto it = g_cache->find(path);
        if (it != g_cache->end() && it->second.stamp == stamp)
            return it->second.ini;
    }

    // Parse outside the lock: a large file must not stall other readers.
    std::string text;
    if (!read_small_file(path, kMaxProfileBytes, &text))
        return nullptr;
    auto ini = std::make_shared<const IniFile>(IniFile::parse(text));

    time_t now = time(nullptr);
    bool settled = now - st.st_mtim.tv_sec >= kRacySeconds && now - st.st_ctim.tv_sec >= kRacySeconds;
    std::lock_guard<std::mutex> lk(g_cache_mu);
    if (!settled) {
        g_cache->erase(path);
        return ini;
    }
    if (g_cache->size() >= kMaxCachedFiles && g_cache->find(path) == g_cache->end())
        g_cache->clear(); // a process reads a handful of profiles; this only bounds misuse
    (*g_cache)[path] = CachedFile{stamp, ini};
    return ini;
}

// Looks the key up; result is PRESENT with *value set, ABSENT, or NO_FILE.
int lookup(const char *file, const char *section, const char *key, std::shared_ptr<const IniFile> *holder,
           const std::string **value)
{
    try {
        *holder = load_profile(file);
    } catch (const std::exception &) { // out of memory: read as unreadable, never thrown to C callers
        holder->reset();
    }
    if (!*holder)
        return VEXO_PROF_NO_FILE;
    if (key == nullptr)
        return VEXO_PROF_ABSENT;
    try {
        *value = (*holder)->find(section ? section : "", key);
    } catch (const std::exception &) {
        return VEXO_PROF_NO_FILE;
    }
    return *value ? VEXO_PROF_PRESENT : VEXO_PROF_ABSENT;
}

// Decimal, or hexadecimal with a 0x prefix. A leading zero does not mean
// octal: "010" in a profile is ten.
int number_base(const char *s)
{
    while (*s == ' ' || *s == '\t')
        s++;
    if (*s == '+' || *s == '-')
        s++;
    return (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) ? 16 : 10;
}

bool parse_ll(const std::string &v, long long lo, long long hi, long long *out)
{
    if (v.empty() || v.size() != strlen(v.c_str()))
        return false;
    errno = 0;
    char *end = nullptr;
    long long n = strtoll(v.c_str(), &end, number_base(v.c_str()));
    if (errno != 0 || end == v.c_str() || *end != '\0' || n < lo || n > hi)
        return false;
    *out = n;
    return true;
}

bool parse_ull(std::string_view v, unsigned long long hi, unsigned long long *out)
{
    std::string s(v);
    if (s.empty() || s.size() != strlen(s.c_str()))
        return false;
    // strtoull accepts "-1" as the largest value; a sign has no place in an
    // unsigned key.
    if (s.find('-') != std::string::npos)
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long n = strtoull(s.c_str(), &end, number_base(s.c_str()));
    if (errno != 0 || end == s.c_str() || *end != '\0' || n > hi)
        return false;
    *out = n;
    return true;
}

template <typename T> int finish(int rc, T *out, T value, T def)
{
    if (out)
        *out = rc == VEXO_PROF_PRESENT ? value : def;
    return rc;
}

} // namespace
} // namespace vexo

using namespace vexo;

extern "C" int Vexo_prof_load_int(const char *file, const char *section, const char *key, int *out, int def)
{
    std::shared_ptr<const IniFile> holder;
    const std::string *v = nullptr;
    int rc = lookup(file, section, key, &holder, &v);
    long long n = 0;
    if (rc == VEXO_PROF_PRESENT && !parse_ll(*v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), &n))
        rc = VEXO_PROF_BAD_VALUE;
    return finish<int>(rc, out, static_cast<int>(n), def);
}

extern "C" int Vexo_prof_load_uint(const char *file, const char *section, const char *key, unsigned *out,
                                   unsigned def)
{
    std::shared_ptr<const IniFile> holder;
    const std::string *v = nullptr;
    int rc = lookup(file, section, key, &holder, &v);
    unsigned long long n = 0;
    if (rc == VEXO_PROF_PRESENT && !parse_ull(*v, std::numeric_limits<unsigned>::max(), &n))
        rc = VEXO_PROF_BAD_VALUE;
    return finish<unsigned>(rc, out, static_cast<unsigned>(n), def);
}

extern "C" int Vexo_prof_load_int64(const char *file, const char *section, const char *key, long long *out,
                                    long long def)
{
    std::shared_ptr<const IniFile> holder;
    const std::string *v = nullptr;
    int rc = lookup(file, section, key, &holder, &v);
    long long n = 0;
    if (rc == VEXO_PROF_PRESENT &&
        !parse_ll(*v, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max(), &n))
        rc = VEXO_PROF_BAD_VALUE;
    return finish<long long>(rc, out, n, def);
}

extern "C" int Vexo_prof_load_double(const char *file, const char *section, const char *key, double *out,
                                     double def)
{
    std::shared_ptr<const IniFile> holder;
    const std::string *v = nullptr;
    int rc = lookup(file, section, key, &holder, &v);
    double d = 0;
    if (rc == VEXO_PROF_PRESENT) {
        char *end = nullptr;
        errno = 0;
        d = v->empty() || v->size() != strlen(v->c_str()) ? NAN : strtod(v->c_str(), &end);
        if (end == nullptr || end == v->c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(d))
            rc = VEXO_PROF_BAD_VALUE;
    }
    return finish<double>(rc, out, d, def);
}

extern "C" int Vexo_prof_load_string(const char *file, const char *section, const char *key, char *buf,
                                     size_t size, const char *def)
{
    std::shared_ptr<const IniFile> holder;
    const std::string *v = nullptr;
    int rc = lookup(file, section, key, &holder, &v);
    if (buf == nullptr || size == 0)
        return rc;
    const char *src = rc == VEXO_PROF_PRESENT ? v->c_str() : (def ? def : "");
    size_t len = rc == VEXO_PROF_PRESENT ? v->size() : strlen(src);
    if (len > size - 1)
        len = size - 1;
    memcpy(buf, src, len);
    buf[len] = '\0';
    return rc;
}

extern "C" int Vexo_prof_load_uint_array(const char *file, const char *section, const char *key, unsigned *out,
                                         int max)
{
    std::shared_ptr<const IniFile> holder;
    const std::string *v = nullptr;
    int rc = lookup(file, section, key, &holder, &v);
    if (rc != VEXO_PROF_PRESENT)
        return rc == VEXO_PROF_ABSENT ? 0 : rc;
    if (out == nullptr || max <= 0)
        return VEXO_PROF_BAD_VALUE;

    // Parse into a scratch list first so that a bad entry leaves out untouched.
    std::string_view rest(*v);
    std::vector<unsigned> values;
    values.reserve(static_cast<size_t>(max < 128 ? max : 128));
    while (!rest.empty()) {
        size_t tok_end = rest.find_first_of(", \t");
        std::string_view tok = rest.substr(0, tok_end);
        rest.remove_prefix(tok_end == std::string_view::npos ? rest.size() : tok_end + 1);
        if (tok.empty())
            continue;
        unsigned long long n = 0;
        if (!parse_ull(tok, std::numeric_limits<unsigned>::max(), &n))
            return VEXO_PROF_BAD_VALUE;
        if (values.size() < static_cast<size_t>(max)) {
            try {
                values.push_back(static_cast<unsigned>(n));
            } catch (const std::exception &) {
                return VEXO_PROF_BAD_VALUE;
            }
        }
    }
    if (!values.empty())
        memcpy(out, values.data(), sizeof(unsigned) * values.size());
    return static_cast<int>(values.size());
}
