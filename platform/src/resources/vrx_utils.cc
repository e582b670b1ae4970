// Small helpers shared by the engine and its plugins: strings, files,
// base64url, and the flow address record with its text form.
#include "vrx_utils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Growth step, in entry slots, of the array vrx_scandir collects into; the array also starts at
// this size.
constexpr size_t kScandirGrowth = 1024;

// Entries handed out by readdir may be shorter than struct dirent; copy only
// the bytes that belong to the entry into a full-size, zeroed record.
struct dirent *__dirent_copy(const struct dirent *ent)
{
    auto *copy = static_cast<struct dirent *>(calloc(1, sizeof(struct dirent)));
    if (copy == nullptr)
        return nullptr;
    // The name is cut to fit the copy's d_name with room for the terminator, and the read stops at
    // the first zero of the entry's name.
    size_t name_len = strnlen(ent->d_name, sizeof(copy->d_name) - 1);
    memcpy(copy, ent, offsetof(struct dirent, d_name));
    memcpy(copy->d_name, ent->d_name, name_len);
    copy->d_name[name_len] = '\0';
    return copy;
}

// Frees count entries and then the array itself; the failure path of vrx_scandir uses it.
void __dirent_list_free(struct dirent **list, size_t count)
{
    for (size_t i = 0; i < count; i++)
        free(list[i]);
    free(list);
}

using dirent_compare_fn = int (*)(const struct dirent **, const struct dirent **);
// qsort passes no user context, so the caller's comparator reaches __dirent_qsort_cmp through this
// variable. Because it is thread_local, sorts running on different threads never see each other's
// comparator.
thread_local dirent_compare_fn tl_dirent_compare;

// qsort wants a comparator over the array slots; the caller's comparator
// takes pointers to entry pointers, which is what a slot address is.
int __dirent_qsort_cmp(const void *a, const void *b)
{
    return tl_dirent_compare(static_cast<const struct dirent **>(const_cast<void *>(a)),
                             static_cast<const struct dirent **>(const_cast<void *>(b)));
}

void __dirent_sort(struct dirent **entries, size_t count, dirent_compare_fn compare)
{
    tl_dirent_compare = compare;
    qsort(entries, count, sizeof(struct dirent *), __dirent_qsort_cmp);
    // Cleared after the sort so that no stale comparator is left for this thread.
    tl_dirent_compare = nullptr;
}

// -1 for a byte outside the base64url alphabet.
int __base64url_value(unsigned char c)
{
    // Maps A–Z to 0–25, a–z to 26–51 and digits to 52–61; for example, 'a' gives 26 and '9' gives
    // 61.
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '-')
        return 62;
    if (c == '_')
        return 63;
    return -1;
}

// Writes both addresses as text into buffers of INET6_ADDRSTRLEN bytes, and both ports in host
// byte order. ok is true only when the tuple type is known and both addresses convert. For any
// other type, ok stays false and the ports are left untouched.
void __tuple_ports_text(const struct vrx_stream_addr *addr, char *client, char *server, unsigned *cport,
                        unsigned *sport, bool *ok)
{
    *ok = false;
    if (addr->addrtype == VRX_ADDR_TUPLE4_V4) {
        const struct vrx_tuple4_v4 &t = addr->tuple.v4;
        uint32_t s = t.saddr, d = t.daddr;
        *ok = inet_ntop(AF_INET, &s, client, INET6_ADDRSTRLEN) != nullptr &&
              inet_ntop(AF_INET, &d, server, INET6_ADDRSTRLEN) != nullptr;
        *cport = ntohs(t.source);
        *sport = ntohs(t.dest);
    } else if (addr->addrtype == VRX_ADDR_TUPLE4_V6) {
        const struct vrx_tuple4_v6 &t = addr->tuple.v6;
        unsigned char s[16], d[16];
        memcpy(s, t.saddr, sizeof(s));
        memcpy(d, t.daddr, sizeof(d));
        *ok = inet_ntop(AF_INET6, s, client, INET6_ADDRSTRLEN) != nullptr &&
              inet_ntop(AF_INET6, d, server, INET6_ADDRSTRLEN) != nullptr;
        *cport = ntohs(t.source);
        *sport = ntohs(t.dest);
    }
}

} // namespace

extern "C" {

// Returns a malloc'ed copy that the caller frees; returns null for null input or when allocation
// fails.
char *vrx_strdup(const char *s)
{
    if (s == nullptr)
        return nullptr;
    size_t len = strlen(s);
    auto *copy = static_cast<char *>(malloc(len + 1));
    if (copy != nullptr)
        memcpy(copy, s, len + 1);
    return copy;
}

// Formats like ctime but into the caller's buffer, with no trailing newline and the day of month
// unpadded; a null t means the current time. Returns buf, or null for a missing buffer. snprintf
// truncates output longer than size.
char *vrx_thread_safe_ctime(const time_t *t, char *buf, size_t size)
{
    // Names spelled out here: strftime would follow the process locale.
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (buf == nullptr || size == 0)
        return nullptr;
    time_t when = t != nullptr ? *t : time(nullptr);
    struct tm tm;
    // A failed local-time conversion, or a weekday or month outside the name tables, returns null
    // rather than indexing past the tables.
    if (localtime_r(&when, &tm) == nullptr || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11)
        return nullptr;
    snprintf(buf, size, "%s %s %d %02d:%02d:%02d %d", days[tm.tm_wday], months[tm.tm_mon], tm.tm_mday, tm.tm_hour,
             tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
    return buf;
}

// Reads a directory into a malloc'ed array of malloc'ed entry copies. It keeps only the entries
// the filter accepts (every entry when filter is null) and sorts them by compare when one is
// given. Returns the count and stores the array in *list; the caller frees each entry and then the
// array. On any failure everything built is freed, *list is left unchanged and -1 is returned.
int vrx_scandir(const char *path, struct dirent ***list, int (*filter)(const struct dirent *),
                int (*compare)(const struct dirent **, const struct dirent **))
{
    if (path == nullptr || list == nullptr)
        return -1;
    DIR *dir = opendir(path);
    if (dir == nullptr)
        return -1;

    size_t count = 0, room = kScandirGrowth;
    auto **entries = static_cast<struct dirent **>(malloc(room * sizeof(struct dirent *)));
    bool failed = entries == nullptr;
    while (!failed) {
        // readdir returns null both at the end and on error; clearing errno first is what tells
        // the two apart.
        errno = 0;
        struct dirent *ent = readdir(dir);
        if (ent == nullptr) {
            failed = errno != 0;
            break;
        }
        // A filter result of 0 drops the entry; any other value keeps it.
        if (filter != nullptr && filter(ent) == 0)
            continue;
        // Grows by kScandirGrowth slots, so the 1025th entry raises room from 1024 to 2048. If
        // realloc fails, entries still points at the old block, which the failure path frees.
        if (count == room) {
            room += kScandirGrowth;
            auto **grown = static_cast<struct dirent **>(realloc(entries, room * sizeof(struct dirent *)));
            if (grown == nullptr) {
                failed = true;
                break;
            }
            entries = grown;
        }
        struct dirent *copy = __dirent_copy(ent);
        if (copy == nullptr) {
            failed = true;
            break;
        }
        entries[count++] = copy;
    }
    closedir(dir);

    if (failed) {
        if (entries != nullptr)
            __dirent_list_free(entries, count);
        return -1;
    }
    // Zero or one entry needs no sort. Even with no entries, the allocated array is handed out and
    // must be freed by the caller.
    if (compare != nullptr && count > 1)
        __dirent_sort(entries, count, compare);
    *list = entries;
    return static_cast<int>(count);
}

// Reads a whole regular file into a malloc'ed, zero-terminated buffer. When size is given, it
// stores the length without the terminator in *size. An empty file gives a one-byte buffer holding
// only the terminator. Anything that is not a regular file, and any open, stat, allocation or read
// failure, returns null.
char *vrx_read_file(const char *path, size_t *size)
{
    if (path == nullptr)
        return nullptr;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    // fstat fixes the read length: exactly st_size bytes are read.
    size_t len = static_cast<size_t>(st.st_size);
    auto *data = static_cast<char *>(malloc(len + 1));
    size_t done = 0;
    while (data != nullptr && done < len) {
        ssize_t n = read(fd, data + done, len - done);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR)
            continue;
        // End of file before len bytes (the file shrank) or a read error ends the loop, and the
        // check below then fails the call.
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    if (data == nullptr || done != len) {
        free(data);
        return nullptr;
    }
    data[len] = '\0';
    if (size != nullptr)
        *size = len;
    return data;
}

// Decodes base64url text into out and returns the byte count; 0 means the text was rejected or
// empty. Padding is optional: everything from the first '=' on is ignored. out must hold
// text.size() * 3 / 4 bytes.
size_t vrx_decode_base64url(unsigned char *out, const char *in)
{
    if (out == nullptr || in == nullptr)
        return 0;
    std::string_view text(in);
    size_t end = text.find('=');
    if (end != std::string_view::npos)
        text = text.substr(0, end);
    // A lone trailing character carries only 6 bits and cannot make a byte, so a 5-character text,
    // for example, is rejected.
    if (text.size() % 4 == 1)
        return 0;
    // Validate everything first so that a rejected text leaves out untouched.
    for (unsigned char c : text)
        if (__base64url_value(c) < 0)
            return 0;

    // Every 4 characters give 3 bytes, a tail of 2 or 3 gives 1 or 2: the
    // output is never longer than text.size() * 3 / 4.
    size_t written = 0;
    // Holds the bits not yet written out, never more than 12 at once.
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : text) {
        acc = (acc << 6) | static_cast<uint32_t>(__base64url_value(c));
        bits += 6;
        // Worked case "TWE": T gives 19. Then (19<<6)|22 = 1238 holds 12 bits, which gives byte
        // 1238>>4 = 77 and keeps 6 in 4 bits. Next, (6<<6)|4 = 388 holds 10 bits, which gives
        // 388>>2 = 97 and keeps 0 in 2 bits. The result is "Ma", 2 bytes; the last 2 bits are
        // dropped unchecked.
        if (bits >= 8) {
            bits -= 8;
            out[written++] = static_cast<unsigned char>(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    return written;
}

// Every value other than CONN_DIR_UPSTREAM reads as "downstream".
const char *vrx_stream_conn_dir_to_str(enum vrx_conn_dir dir)
{
    return dir == CONN_DIR_UPSTREAM ? "upstream" : "downstream";
}

// Builds a malloc'ed client/server four-tuple from a connected socket's own and peer addresses,
// keeping addresses and ports in network byte order. It returns null when either lookup fails, the
// two families differ, a returned length is too short for its family, allocation fails, or the
// family is neither IPv4 nor IPv6. Free the result with vrx_stream_addr_free.
struct vrx_stream_addr *vrx_stream_addr_create_by_fd(int fd, enum vrx_conn_dir dir)
{
    struct sockaddr_storage local, peer;
    socklen_t local_len = sizeof(local), peer_len = sizeof(peer);
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &local_len) != 0 ||
        getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &peer_len) != 0)
        return nullptr;
    if (local.ss_family != peer.ss_family)
        return nullptr;

    // The sockets are transparent: toward the client the peer is the client,
    // toward the server the local address is the client's own.
    const struct sockaddr_storage &client = dir == CONN_DIR_UPSTREAM ? local : peer;
    const struct sockaddr_storage &server = dir == CONN_DIR_UPSTREAM ? peer : local;

    if (local.ss_family == AF_INET) {
        // A shorter returned length would leave part of the sockaddr unfilled.
        if (local_len < sizeof(sockaddr_in) || peer_len < sizeof(sockaddr_in))
            return nullptr;
        auto *addr = static_cast<struct vrx_stream_addr *>(calloc(1, sizeof(struct vrx_stream_addr)));
        if (addr == nullptr)
            return nullptr;
        const auto *c = reinterpret_cast<const struct sockaddr_in *>(&client);
        const auto *s = reinterpret_cast<const struct sockaddr_in *>(&server);
        addr->addrtype = VRX_ADDR_TUPLE4_V4;
        // addrlen records the size of the tuple variant in use.
        addr->addrlen = sizeof(struct vrx_tuple4_v4);
        addr->tuple.v4.saddr = c->sin_addr.s_addr;
        addr->tuple.v4.daddr = s->sin_addr.s_addr;
        addr->tuple.v4.source = c->sin_port;
        addr->tuple.v4.dest = s->sin_port;
        return addr;
    }
    if (local.ss_family == AF_INET6) {
        if (local_len < sizeof(sockaddr_in6) || peer_len < sizeof(sockaddr_in6))
            return nullptr;
        auto *addr = static_cast<struct vrx_stream_addr *>(calloc(1, sizeof(struct vrx_stream_addr)));
        if (addr == nullptr)
            return nullptr;
        const auto *c = reinterpret_cast<const struct sockaddr_in6 *>(&client);
        const auto *s = reinterpret_cast<const struct sockaddr_in6 *>(&server);
        addr->addrtype = VRX_ADDR_TUPLE4_V6;
        addr->addrlen = sizeof(struct vrx_tuple4_v6);
        memcpy(addr->tuple.v6.saddr, &c->sin6_addr, 16);
        memcpy(addr->tuple.v6.daddr, &s->sin6_addr, 16);
        addr->tuple.v6.source = c->sin6_port;
        addr->tuple.v6.dest = s->sin6_port;
        return addr;
    }
    return nullptr;
}

// Renders "client cport server sport" with single spaces between fields and the ports in decimal,
// in a buffer from asprintf that the caller frees. Returns null for a null address, an unknown
// type, a failed conversion or an asprintf failure.
char *vrx_stream_addr_to_str(const struct vrx_stream_addr *addr)
{
    if (addr == nullptr)
        return nullptr;
    char client[INET6_ADDRSTRLEN], server[INET6_ADDRSTRLEN];
    unsigned cport = 0, sport = 0;
    bool ok = false;
    __tuple_ports_text(addr, client, server, &cport, &sport, &ok);
    if (!ok)
        return nullptr;
    char *text = nullptr;
    if (asprintf(&text, "%s %u %s %u", client, cport, server, sport) < 0)
        return nullptr;
    return text;
}

// A bad socket never gives null: any failure becomes a heap copy of "null", so the caller always
// frees the result. Null comes back only if that copy cannot be allocated. vrx_stream_addr_free on
// a null address frees nothing.
char *vrx_string_addr_create_by_fd(int fd, enum vrx_conn_dir dir)
{
    struct vrx_stream_addr *addr = vrx_stream_addr_create_by_fd(fd, dir);
    char *text = vrx_stream_addr_to_str(addr);
    vrx_stream_addr_free(addr);
    return text != nullptr ? text : vrx_strdup("null");
}

// Returns a new tuple with client and server swapped and the type and length kept; the input is
// not changed. Returns null for a null input, an unknown type or a failed allocation.
struct vrx_stream_addr *vrx_stream_addr_reverse(const struct vrx_stream_addr *addr)
{
    if (addr == nullptr || (addr->addrtype != VRX_ADDR_TUPLE4_V4 && addr->addrtype != VRX_ADDR_TUPLE4_V6))
        return nullptr;
    auto *rev = static_cast<struct vrx_stream_addr *>(calloc(1, sizeof(struct vrx_stream_addr)));
    if (rev == nullptr)
        return nullptr;
    rev->addrtype = addr->addrtype;
    rev->addrlen = addr->addrlen;
    if (addr->addrtype == VRX_ADDR_TUPLE4_V4) {
        rev->tuple.v4.saddr = addr->tuple.v4.daddr;
        rev->tuple.v4.daddr = addr->tuple.v4.saddr;
        rev->tuple.v4.source = addr->tuple.v4.dest;
        rev->tuple.v4.dest = addr->tuple.v4.source;
    } else {
        memcpy(rev->tuple.v6.saddr, addr->tuple.v6.daddr, 16);
        memcpy(rev->tuple.v6.daddr, addr->tuple.v6.saddr, 16);
        rev->tuple.v6.source = addr->tuple.v6.dest;
        rev->tuple.v6.dest = addr->tuple.v6.source;
    }
    return rev;
}

void vrx_stream_addr_free(struct vrx_stream_addr *addr)
{
    free(addr);
}

// Splits text in place into up to four space-separated fields. It writes a zero over the first
// space after each field and points the given outputs at the fields. Null outputs are skipped,
// fields that are missing leave their outputs null, and runs of spaces count as one separator.
int vrx_stream_addr_str_split(char *text, const char **a, const char **b, const char **c, const char **d)
{
    const char **outs[4] = {a, b, c, d};
    for (const char **o : outs)
        if (o != nullptr)
            *o = nullptr;
    if (text == nullptr)
        return -1;

    char *p = text;
    for (int i = 0;; i++) {
        while (*p == ' ')
            p++;
        if (*p == '\0')
            return 0;
        // A fifth field returns -1, although the first four outputs are already set and text is
        // already cut. For example, "a b c d" returns 0, "a b c d e" returns -1, and "a b" returns
        // 0 with c and d null.
        if (i == 4)
            return -1;
        if (outs[i] != nullptr)
            *outs[i] = p;
        while (*p != '\0' && *p != ' ')
            p++;
        if (*p == ' ')
            *p++ = '\0';
    }
}

} // extern "C"
