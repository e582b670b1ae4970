// Static-list mode of the load balancer: the list is parsed once at init and
// read-only afterwards, so lookups need no lock.
#include "drovolb.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Holds the options until init, then the parsed servers. Once ready is set, set_opt refuses any
// change. override_list starts at 1, so static-list mode is the default.
struct drovoLB {
    std::string topic;
    std::string group;
    int role = DROVOLB_PRODUCER;
    unsigned health_port = 0;
    unsigned override_list = 1;
    std::string datacenter;
    std::string server_list;
    unsigned server_port = 0;
    bool ready = false;
    std::vector<drovoLB_server> servers;
    // Indexed in step with servers.
    std::vector<uint64_t> server_seeds; // hash of "address:port", mixed into every key's score
};

namespace {

// A zero-length input returns the starting basis, so an empty key still hashes to one fixed value.
uint64_t __fnv1a(const void *data, size_t len, uint64_t h = 1469598103934665603ULL)
{
    auto *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < len; i++) {
        h ^= p[i];
        h *= 1099511628211ULL;
    }
    return h;
}

// A finaliser that spreads FNV's weak low bits before scores are compared.
uint64_t __mix(uint64_t x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// Takes 1 to 5 decimal digits with a value from 1 to 65535. For example "08080" gives 8080, while
// "0", "+80" and "65536" are refused.
bool __parse_port(const std::string &text, unsigned *port)
{
    if (text.empty() || text.size() > 5)
        return false;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v == 0 || v > 65535)
        return false;
    *port = v;
    return true;
}

// One list item, "host" or "host:port"; false for an item that cannot name a server.
bool __parse_item(const std::string &item, unsigned default_port, drovoLB_server *out)
{
    std::string host = item;
    unsigned port = default_port;
    size_t colon = item.find(':');
    if (colon != std::string::npos) {
        // A second colon refuses the item, so bracketless IPv6 literals never parse.
        if (item.find(':', colon + 1) != std::string::npos)
            return false;
        host = item.substr(0, colon);
        if (!__parse_port(item.substr(colon + 1), &port))
            return false;
    }
    // At most 63 characters, so the host fits address[64] with its terminator. With no ":port" and
    // server_port unset, the port is 0 and the item is dropped.
    if (host.empty() || host.size() >= sizeof(out->address) || port == 0 || port > 65535)
        return false;
    for (char c : host) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
        if (!ok)
            return false;
    }
    // Zeroing first leaves the address NUL-terminated and the copied struct without stale bytes.
    memset(out, 0, sizeof(*out));
    memcpy(out->address, host.data(), host.size());
    out->port = port;
    return true;
}

// Runs of separators make empty items, which are skipped, and bad items are dropped without
// failing the list. For example "a:1;;b:2, bad_host" yields a:1 and b:2, since '_' is refused.
void __split_list(const std::string &list, unsigned default_port, std::vector<drovoLB_server> *out)
{
    std::string item;
    auto flush = [&]() {
        drovoLB_server s;
        if (!item.empty() && __parse_item(item, default_port, &s))
            out->push_back(s);
        item.clear();
    };
    for (char c : list) {
        if (c == ';' || c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n')
            flush();
        else
            item.push_back(c);
    }
    flush();
}

bool __read_unsigned(const void *value, size_t size, unsigned *out)
{
    // The size must be exactly sizeof(unsigned), or the option is refused.
    if (value == nullptr || size != sizeof(unsigned))
        return false;
    memcpy(out, value, sizeof(unsigned));
    return true;
}

bool __read_text(const void *value, size_t size, std::string *out)
{
    if (value == nullptr)
        return false;
    auto *p = static_cast<const char *>(value);
    // Stops at the first NUL or after size bytes, so a value bounded by size need not be
    // terminated; size 0 gives an empty string.
    out->assign(p, strnlen(p, size));
    return true;
}

} // namespace

extern "C" {

drovoLB_t *drovoLB_create(const char *topic, const char *group, int role)
{
    if (topic == nullptr || group == nullptr || topic[0] == '\0' || group[0] == '\0')
        return nullptr;
    // An allocation failure gives null rather than an exception.
    auto *lb = new (std::nothrow) drovoLB;
    if (lb == nullptr)
        return nullptr;
    lb->topic = topic;
    lb->group = group;
    lb->role = role;
    return lb;
}

int drovoLB_set_opt(drovoLB_t *lb, int option, const void *value, size_t size)
{
    // Options are frozen once init has succeeded.
    if (lb == nullptr || lb->ready)
        return -1;
    switch (option) {
    case DROVOLB_OPT_HEALTH_PORT:
        return __read_unsigned(value, size, &lb->health_port) ? 0 : -1;
    case DROVOLB_OPT_OVERRIDE:
        return __read_unsigned(value, size, &lb->override_list) ? 0 : -1;
    case DROVOLB_OPT_DATACENTER:
        return __read_text(value, size, &lb->datacenter) ? 0 : -1;
    case DROVOLB_OPT_SERVER_LIST:
        return __read_text(value, size, &lb->server_list) ? 0 : -1;
    case DROVOLB_OPT_SERVER_PORT:
        return __read_unsigned(value, size, &lb->server_port) ? 0 : -1;
    default:
        return -1;
    }
}

int drovoLB_init(drovoLB_t *lb)
{
    if (lb == nullptr)
        return -1;
    // Only the static list is served; the discovery service of the other
    // mode is not reachable from here, so that mode cannot start.
    if (lb->override_list != 1)
        return -1;
    std::vector<drovoLB_server> servers;
    // The servers already held are replaced only when the new list yields at least one.
    __split_list(lb->server_list, lb->server_port, &servers);
    if (servers.empty())
        return -1;
    lb->servers = std::move(servers);
    lb->server_seeds.clear();
    for (const auto &s : lb->servers) {
        char id[96];
        // The longest id is 63 + 1 + 5 characters, so n is always the full length.
        int n = snprintf(id, sizeof(id), "%s:%u", s.address, s.port);
        // A seed depends only on address and port, not on list position. Reordering the list, or
        // dropping a server, leaves every other server's scores unchanged.
        lb->server_seeds.push_back(__fnv1a(id, static_cast<size_t>(n)));
    }
    lb->ready = true;
    return 0;
}

int drovoLB_lookup(const drovoLB_t *lb, const void *key, size_t len, struct drovoLB_server *out)
{
    // A null key is accepted with len 0 and hashes to the FNV basis.
    if (lb == nullptr || !lb->ready || out == nullptr || (key == nullptr && len > 0))
        return -1;
    uint64_t key_hash = __fnv1a(key, len);
    size_t best = 0;
    uint64_t best_score = 0;
    for (size_t i = 0; i < lb->servers.size(); i++) {
        uint64_t score = __mix(key_hash ^ lb->server_seeds[i]);
        // The highest score wins, and a tie keeps the earlier server: scores 5, 9, 9 choose index
        // 1.
        if (i == 0 || score > best_score) {
            best = i;
            best_score = score;
        }
    }
    *out = lb->servers[best];
    return 0;
}

size_t drovoLB_server_count(const drovoLB_t *lb)
{
    // 0 for null and for a handle not yet initialised.
    return lb != nullptr ? lb->servers.size() : 0;
}

void drovoLB_destroy(drovoLB_t *lb)
{
    // Deleting null does nothing.
    delete lb;
}

} // extern "C"
