// Session-ticket key box: groups of current and previous keys, read by every
// worker under a shared lock and rotated by the main loop's timer under the
// exclusive one. Keys never leave the box except as copies handed to the
// ticket callback, and are wiped when replaced or destroyed.
#include "ssl_sess_ticket.h"

#include <event2/event.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "vexo_log.h"

// Ticket keys are copied and cleansed as whole structs, so this check stops the build if the
// compiler pads the struct beyond its key bytes plus 8.
static_assert(sizeof(struct sess_ticket_key) == 8 + SESS_TICKET_KEY_LEN, "ticket key parts must not be padded");

namespace {

// A fixed seed makes the SNI-to-group mapping the same in every process and across restarts, so a
// ticket issued before a restart lands in the same group afterwards.
constexpr uint32_t kGroupSeed = 1021;
// Beyond this a group count is a configuration mistake, not a need.
constexpr unsigned kMaxGroups = 1u << 16;

// Tickets are encrypted only with current. previous still decrypts tickets issued before the last
// rotation, so a ticket outlives at most two rotation periods.
struct key_group {
    // Filled by create and by every rotation.
    struct sess_ticket_key current;
    // Value-initialized to zeros at creation, so its size field is 0 until the first rotation.
    // Decryption treats it as absent until then.
    struct sess_ticket_key previous;
};

} // namespace

struct sess_ticket_box {
    // Between 1 and kMaxGroups, fixed for the box's lifetime. Rotation and hashing depend on it
    // never changing.
    unsigned int group_count;
    // Rotation period in seconds, always nonzero, so the modulo in the alignment math cannot
    // divide by zero.
    unsigned int period;
    std::unique_ptr<key_group[]> groups;
    // Shared by key readers and exclusive for the rotation swap. It guards only the contents of
    // groups, not the array pointer.
    std::shared_mutex lock;
    // Null when the box was created without an event base. Keys then rotate only through explicit
    // sess_ticket_box_rotate calls.
    struct event *timer;
    void *logger;
};

namespace {

// Fills the key from one private RNG draw, split into name, HMAC secret and AES key in that order.
// On RNG failure it returns -1 and leaves the key untouched, because nothing is copied before the
// draw succeeds.
int __key_fill(struct sess_ticket_key *key)
{
    unsigned char fresh[SESS_TICKET_KEY_LEN];
    if (RAND_priv_bytes(fresh, sizeof fresh) != 1)
        return -1;
    memcpy(key->name, fresh, SESS_TICKET_KEY_NAME_LEN);
    memcpy(key->hmac_secret, fresh + SESS_TICKET_KEY_NAME_LEN, SESS_TICKET_KEY_HMAC_LEN);
    memcpy(key->aes_key, fresh + SESS_TICKET_KEY_NAME_LEN + SESS_TICKET_KEY_HMAC_LEN, SESS_TICKET_KEY_AES_LEN);
    // A size equal to SESS_TICKET_KEY_LEN marks the key as filled. Decryption matches only keys
    // marked this way.
    key->size = SESS_TICKET_KEY_LEN;
    OPENSSL_cleanse(fresh, sizeof fresh);
    return 0;
}

// Time until the next multiple of the period in wall-clock time, so that
// every engine (and every restart) rotates at the same instants.
struct timeval __time_to_next_rotation(unsigned period)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    long long now_us = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    long long period_us = static_cast<long long>(period) * 1000000;
    // With a 3600 s period and 1200 s past the last multiple, the wait is 2400 s. Exactly on a
    // multiple, it waits a full period rather than zero.
    long long wait_us = period_us - now_us % period_us;
    struct timeval tv = {static_cast<time_t>(wait_us / 1000000), static_cast<suseconds_t>(wait_us % 1000000)};
    return tv;
}

void __arm(struct sess_ticket_box *box, struct timeval tv)
{
    evtimer_add(box->timer, &tv);
}

void __rotation_cb(evutil_socket_t, short, void *arg)
{
    auto *box = static_cast<struct sess_ticket_box *>(arg);
    // After a failed rotation the old keys stay in place, and the timer is still re-armed.
    sess_ticket_box_rotate(box);
    // Later rotations use a fixed period from the callback time rather than realigning to the wall
    // clock.
    struct timeval tv = {static_cast<time_t>(box->period), 0};
    __arm(box, tv);
}

} // namespace

extern "C" uint32_t sess_ticket_murmurhash2(const void *key, size_t len, uint32_t seed)
{
    const uint32_t m = 0x5bd1e995;
    const int r = 24;
    const auto *data = static_cast<const unsigned char *>(key);
    uint32_t h = seed ^ static_cast<uint32_t>(len);
    while (len >= 4) {
        // Bytes are assembled little-endian by hand, so the hash, and with it the group of an SNI,
        // is the same on every host byte order.
        uint32_t k = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                     static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        data += 4;
        len -= 4;
    }
    // The 1 to 3 tail bytes fall through so each one is mixed in before the single multiply.
    switch (len) {
    case 3: h ^= static_cast<uint32_t>(data[2]) << 16; [[fallthrough]];
    case 2: h ^= static_cast<uint32_t>(data[1]) << 8; [[fallthrough]];
    case 1:
        h ^= static_cast<uint32_t>(data[0]);
        h *= m;
    }
    // The final shifts and multiply spread the last bits so that the modulo over groups uses
    // well-mixed low bits.
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

extern "C" unsigned int sess_ticket_box_group_of(const struct sess_ticket_box *box, const char *sni)
{
    // A missing SNI always maps to group 0. A null box also yields 0, which callers must not
    // index.
    if (box == nullptr || sni == nullptr)
        return 0;
    // The modulo is safe because create rejects a group_count of 0.
    return sess_ticket_murmurhash2(sni, strlen(sni), kGroupSeed) % box->group_count;
}

extern "C" struct sess_ticket_box *sess_ticket_box_create(struct event_base *event_base, unsigned int group_count,
                                                          unsigned int rotation_seconds, void *log_handle)
{
    const char *module = "sess_ticket_box_create";
    // Rejected before anything is allocated. Only invalid input and failed key generation or timer
    // creation are logged; allocation failures return null silently.
    if (group_count == 0 || group_count > kMaxGroups || rotation_seconds == 0) {
        Vexo_runtime_log(log_handle, VEXO_LOG_FATAL, module,
                         "invalid session ticket key box: %u groups, rotation every %u seconds", group_count,
                         rotation_seconds);
        return nullptr;
    }
    auto *box = new (std::nothrow) sess_ticket_box;
    if (box == nullptr)
        return nullptr;
    box->group_count = group_count;
    box->period = rotation_seconds;
    box->timer = nullptr;
    box->logger = log_handle;
    // The trailing () zero-initializes every group, which leaves each previous key with size 0.
    box->groups.reset(new (std::nothrow) key_group[group_count]());
    if (!box->groups) {
        delete box;
        return nullptr;
    }
    for (unsigned i = 0; i < group_count; i++) {
        if (__key_fill(&box->groups[i].current) != 0) {
            Vexo_runtime_log(log_handle, VEXO_LOG_FATAL, module, "session ticket key generation failed");
            // destroy is safe on this partial box because timer is still null and groups is set.
            sess_ticket_box_destroy(box);
            return nullptr;
        }
    }
    if (event_base != nullptr) {
        box->timer = evtimer_new(event_base, __rotation_cb, box);
        if (box->timer == nullptr) {
            Vexo_runtime_log(log_handle, VEXO_LOG_FATAL, module, "cannot create the ticket key rotation timer");
            sess_ticket_box_destroy(box);
            return nullptr;
        }
        // The first firing is aligned to a multiple of the period. The callback then re-arms
        // itself with the plain period.
        __arm(box, __time_to_next_rotation(rotation_seconds));
    }
    return box;
}

extern "C" void sess_ticket_box_destroy(struct sess_ticket_box *box)
{
    if (box == nullptr)
        return;
    // Freeing the event first removes any pending firing before the keys are wiped and the box is
    // deleted.
    if (box->timer != nullptr)
        event_free(box->timer);
    if (box->groups)
        OPENSSL_cleanse(box->groups.get(), sizeof(key_group) * box->group_count);
    delete box;
}

// Returns 0 on success, -EINVAL for a null box and -1 when allocation or key generation fails. On
// failure, no group changes.
extern "C" int sess_ticket_box_rotate(struct sess_ticket_box *box)
{
    if (box == nullptr)
        return -EINVAL;
    // Draw the new keys before taking the lock: readers wait only for copies.
    std::unique_ptr<struct sess_ticket_key[]> fresh(new (std::nothrow) sess_ticket_key[box->group_count]());
    if (!fresh)
        return -1;
    for (unsigned i = 0; i < box->group_count; i++) {
        if (__key_fill(&fresh[i]) != 0) {
            // Partly drawn keys are wiped before returning, so a failed rotation leaves no key
            // material in freed memory.
            OPENSSL_cleanse(fresh.get(), sizeof(sess_ticket_key) * box->group_count);
            Vexo_runtime_log(box->logger, VEXO_LOG_FATAL, "sess_ticket_box_rotate",
                             "session ticket key generation failed, keys not rotated");
            return -1;
        }
    }
    {
        std::unique_lock<std::shared_mutex> guard(box->lock);
        for (unsigned i = 0; i < box->group_count; i++) {
            // Each group shifts in step: current becomes previous, and the key that was previous
            // is overwritten. Readers see either the whole old set or the whole new set.
            box->groups[i].previous = box->groups[i].current;
            box->groups[i].current = fresh[i];
        }
    }
    // The staging copies are wiped once the box holds them.
    OPENSSL_cleanse(fresh.get(), sizeof(sess_ticket_key) * box->group_count);
    return 0;
}

// Returns a copy of the group's current key. The caller's copy stays valid across later rotations.
extern "C" int sess_ticket_box_get_key_for_enc(struct sess_ticket_box *box, const char *sni,
                                               struct sess_ticket_key *key)
{
    if (box == nullptr || key == nullptr)
        return -EINVAL;
    unsigned g = sess_ticket_box_group_of(box, sni);
    std::shared_lock<std::shared_mutex> guard(box->lock);
    *key = box->groups[g].current;
    return 0;
}

// Returns 1 for a match with current, 2 for a match with previous and 0 for no match or bad
// arguments. A caller can use 2 to renew a ticket made with the older key.
extern "C" int sess_ticket_box_get_key_for_dec(struct sess_ticket_box *box, const char *sni,
                                               const unsigned char *key_name, struct sess_ticket_key *key)
{
    if (box == nullptr || key_name == nullptr || key == nullptr)
        return 0;
    unsigned g = sess_ticket_box_group_of(box, sni);
    std::shared_lock<std::shared_mutex> guard(box->lock);
    const key_group &group = box->groups[g];
    // The size check keeps a never-filled previous key from matching. CRYPTO_memcmp compares in
    // constant time regardless of where the names differ.
    if (group.current.size == SESS_TICKET_KEY_LEN &&
        CRYPTO_memcmp(key_name, group.current.name, SESS_TICKET_KEY_NAME_LEN) == 0) {
        *key = group.current;
        return 1;
    }
    if (group.previous.size == SESS_TICKET_KEY_LEN &&
        CRYPTO_memcmp(key_name, group.previous.name, SESS_TICKET_KEY_NAME_LEN) == 0) {
        *key = group.previous;
        return 2;
    }
    return 0;
}
