// Counting bloom filter with 4-bit saturating counters in a memory mapping.
//
// Why a shared mapping of the file rather than writing it out: the counters
// are then page cache, filled lazily (a fresh file is sparse, pages appear as
// keys touch them) and written back by the kernel, so the filter costs no
// copying on the owning thread and the kernel may drop written-back pages
// under memory pressure instead of counting them against the process.
#include "counting_bloom.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

// The file starts with this header so that a filter file can be told apart
// and its sizes read back by an operator.
struct file_header {
    char magic[8];          // "VRXCBF1\0"
    uint64_t capacity;
    double error_rate;
    uint64_t counters;
    uint32_t hashes;
    uint32_t counter_bits;  // 4
};
constexpr size_t kHeaderSize = 64;
static_assert(sizeof(file_header) <= kHeaderSize);

// Filters beyond this many counters (512 GiB) are refused as a sizing mistake.
constexpr uint64_t kCountersMax = 1ULL << 40;

uint64_t __fmix64(uint64_t k)
{
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

// Two independent 64-bit hashes of the key (FNV-1a from two bases, each
// finished by a full-avalanche mix); positions come from h1 + i * h2.
void __hash2(const void *key, size_t len, uint64_t *h1, uint64_t *h2)
{
    const auto *p = static_cast<const unsigned char *>(key);
    uint64_t a = 0xcbf29ce484222325ULL, b = 0x84222325cbf29ce4ULL;
    for (size_t i = 0; i < len; i++) {
        a = (a ^ p[i]) * 0x100000001b3ULL;
        b = (b ^ p[i]) * 0x100000001b3ULL;
    }
    *h1 = __fmix64(a ^ len);
    *h2 = __fmix64(b + 0x9e3779b97f4a7c15ULL) | 1;
}

} // namespace

struct counting_bloom {
    uint64_t capacity = 0;
    double error_rate = 0;
    uint64_t counters = 0;
    int hashes = 0;
    int fd = -1;
    unsigned char *map = nullptr; // header, then the counters two per byte
    size_t map_len = 0;

    unsigned char *nibbles() const { return map + kHeaderSize; }

    int get(uint64_t i) const
    {
        unsigned char byte = nibbles()[i >> 1];
        return (i & 1) ? byte >> 4 : byte & 0x0f;
    }

    void set(uint64_t i, int v)
    {
        unsigned char &byte = nibbles()[i >> 1];
        byte = (i & 1) ? (unsigned char)((byte & 0x0f) | (v << 4)) : (unsigned char)((byte & 0xf0) | v);
    }

    template <typename F>
    void each_position(const void *key, size_t len, F f) const
    {
        uint64_t h1 = 0, h2 = 0;
        __hash2(key, len, &h1, &h2);
        for (int i = 0; i < hashes; i++) {
            f((h1 + (uint64_t)i * h2) % counters);
        }
    }
};

namespace {

bool __size_filter(counting_bloom *b, uint64_t capacity, double error_rate)
{
    if (capacity == 0 || !(error_rate > 0 && error_rate < 1)) {
        return false;
    }
    double ln2 = log(2.0);
    double m = ceil(-(double)capacity * log(error_rate) / (ln2 * ln2));
    if (!(m >= 1 && m <= (double)kCountersMax)) {
        return false;
    }
    b->capacity = capacity;
    b->error_rate = error_rate;
    b->counters = (uint64_t)m;
    b->hashes = std::max(1, (int)lround(m / (double)capacity * ln2));
    b->map_len = kHeaderSize + (size_t)((b->counters + 1) / 2);
    return true;
}

// Opens the backing file without following a link, and only when it is a
// plain file with one name that we can make ours (0600). It is emptied only
// after these checks: O_TRUNC at open would empty whatever a planted hard
// link points at before it could be refused. O_NONBLOCK keeps a planted
// FIFO from hanging the open.
int __open_backing_file(const char *path, size_t len)
{
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        err = EEXIST;
    }
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    if (fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0 || ftruncate(fd, (off_t)len) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

void __write_header(counting_bloom *b)
{
    file_header h = {};
    memcpy(h.magic, "VRXCBF1", 8);
    h.capacity = b->capacity;
    h.error_rate = b->error_rate;
    h.counters = b->counters;
    h.hashes = (uint32_t)b->hashes;
    h.counter_bits = 4;
    memcpy(b->map, &h, sizeof h);
}

} // namespace

extern "C" struct counting_bloom *counting_bloom_new(uint64_t capacity, double error_rate, const char *path)
{
    auto *b = new counting_bloom();
    if (!__size_filter(b, capacity, error_rate)) {
        delete b;
        errno = EINVAL;
        return nullptr;
    }
    void *map = MAP_FAILED;
    if (path != nullptr) {
        b->fd = __open_backing_file(path, b->map_len);
        if (b->fd >= 0) {
            map = mmap(nullptr, b->map_len, PROT_READ | PROT_WRITE, MAP_SHARED, b->fd, 0);
        }
    } else {
        map = mmap(nullptr, b->map_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
    if (map == MAP_FAILED) {
        int err = errno;
        counting_bloom_free(b);
        errno = err;
        return nullptr;
    }
    b->map = static_cast<unsigned char *>(map);
    __write_header(b);
    return b;
}

extern "C" void counting_bloom_free(struct counting_bloom *bloom)
{
    if (bloom == nullptr) {
        return;
    }
    if (bloom->map != nullptr) {
        munmap(bloom->map, bloom->map_len);
    }
    if (bloom->fd >= 0) {
        close(bloom->fd);
    }
    delete bloom;
}

extern "C" int counting_bloom_clear(struct counting_bloom *bloom)
{
    // Giving the pages back empties them at once, without touching 73 MiB.
    if (bloom->fd >= 0) {
        if (ftruncate(bloom->fd, (off_t)kHeaderSize) != 0 || ftruncate(bloom->fd, (off_t)bloom->map_len) != 0) {
            return -errno;
        }
    } else if (madvise(bloom->map, bloom->map_len, MADV_DONTNEED) != 0) {
        return -errno;
    }
    __write_header(bloom);
    return 0;
}

extern "C" int counting_bloom_count(const struct counting_bloom *bloom, const void *key, size_t len)
{
    int count = COUNTING_BLOOM_COUNT_MAX;
    bloom->each_position(key, len, [&](uint64_t i) { count = std::min(count, bloom->get(i)); });
    return count;
}

extern "C" int counting_bloom_add(struct counting_bloom *bloom, const void *key, size_t len)
{
    bloom->each_position(key, len, [&](uint64_t i) {
        int v = bloom->get(i);
        if (v < COUNTING_BLOOM_COUNT_MAX) {
            bloom->set(i, v + 1);
        }
    });
    return counting_bloom_count(bloom, key, len);
}

extern "C" int counting_bloom_remove(struct counting_bloom *bloom, const void *key, size_t len)
{
    if (counting_bloom_count(bloom, key, len) == 0) {
        return 0;
    }
    // A full counter may stand for more uses than it shows: it stays full.
    bloom->each_position(key, len, [&](uint64_t i) {
        int v = bloom->get(i);
        if (v > 0 && v < COUNTING_BLOOM_COUNT_MAX) {
            bloom->set(i, v - 1);
        }
    });
    return counting_bloom_count(bloom, key, len);
}

extern "C" uint64_t counting_bloom_counters(const struct counting_bloom *bloom)
{
    return bloom->counters;
}

extern "C" int counting_bloom_hashes(const struct counting_bloom *bloom)
{
    return bloom->hashes;
}

extern "C" size_t counting_bloom_bytes(const struct counting_bloom *bloom)
{
    return bloom->map_len;
}
