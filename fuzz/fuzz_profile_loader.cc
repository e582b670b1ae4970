// Profiles are written by operators and tools: whatever bytes a file holds,
// the loader must stay inside the caller's buffers, agree with itself across
// typed reads and never crash.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vexo_profile.h"

namespace {

char g_path[] = "/tmp/fuzz_profile_XXXXXX";

std::string __profile_path()
{
    int fd = mkstemp(g_path);
    if (fd < 0)
        abort();
    close(fd);
    atexit([] { unlink(g_path); });
    return g_path;
}

void __write_file(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        abort();
    if (size > 0 && fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);
}

// Takes the first line of the input as a section name and the second as a
// key, so that the fuzzer can reach keys it wrote itself.
void __names_from_input(const uint8_t *data, size_t size, std::string *section, std::string *key)
{
    std::string text(reinterpret_cast<const char *>(data), size < 128 ? size : 128);
    text = text.substr(0, text.find('\0'));
    size_t nl = text.find('\n');
    *section = text.substr(0, nl);
    *key = nl == std::string::npos ? "" : text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);
}

void __check_key(const char *file, const char *section, const char *key)
{
    char buf[16];
    memset(buf, 'X', sizeof(buf));
    int src = Vexo_prof_load_string(file, section, key, buf, sizeof(buf), "default-that-is-long");
    if (memchr(buf, '\0', sizeof(buf)) == nullptr)
        abort(); // not terminated inside the buffer

    int i = 0;
    int irc = Vexo_prof_load_int(file, section, key, &i, 7);
    unsigned u = 0;
    int urc = Vexo_prof_load_uint(file, section, key, &u, 7);
    long long ll = 0;
    int llrc = Vexo_prof_load_int64(file, section, key, &ll, 7);
    double d = 0;
    int drc = Vexo_prof_load_double(file, section, key, &d, 7);

    // Presence is a property of the file, not of the type asked for.
    for (int rc : {irc, urc, llrc, drc}) {
        if ((src == VEXO_PROF_PRESENT) != (rc == VEXO_PROF_PRESENT || rc == VEXO_PROF_BAD_VALUE))
            abort();
    }
    // Every failure stores the default.
    if ((irc != VEXO_PROF_PRESENT && i != 7) || (urc != VEXO_PROF_PRESENT && u != 7) ||
        (llrc != VEXO_PROF_PRESENT && ll != 7) || (drc != VEXO_PROF_PRESENT && d != 7))
        abort();
    // A value that fits an int fits an int64 too.
    if (irc == VEXO_PROF_PRESENT && (llrc != VEXO_PROF_PRESENT || ll != i))
        abort();

    unsigned list[4] = {0, 0, 0, 0};
    int n = Vexo_prof_load_uint_array(file, section, key, list, 3);
    if (n > 3 || list[3] != 0)
        abort(); // wrote past max
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string path = __profile_path();
    __write_file(path, data, size);

    static const char *const kKeys[][2] = {
        {"system", "nr_worker_threads"}, {"system", "cpu_affinity_mask"}, {"STAT", "statsd_server"},
        {"STAT", "statsd_port"},         {"s", "k"},                      {"", "min_level"},
    };
    for (const auto &k : kKeys)
        __check_key(path.c_str(), k[0], k[1]);
    std::string section, key;
    __names_from_input(data, size, &section, &key);
    __check_key(path.c_str(), section.c_str(), key.c_str());
    return 0;
}
