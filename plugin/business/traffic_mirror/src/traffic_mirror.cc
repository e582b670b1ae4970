// The "traffic_mirror" business plugin: copies the clear text of the flows a
// mirror policy selects to an Ethernet device, as a TCP conversation a
// passive analyser can follow. It never changes a flow: every data call
// forwards, and it never takes a stream over.
#include <event2/event.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>
#include <random>

#include "field_stat2.h"
#include "nork.h"
#include "traffic_mirror_ethdev.h"
#include "traffic_mirror_nork.h"
#include "traffic_mirror_offset.h"
#include "traffic_mirror_plugin.h"
#include "traffic_mirror_policy.h"
#include "traffic_mirror_rebuild.h"
#include "vexo_log.h"
#include "vexo_profile.h"
#include "vrx_cmsg.h"
#include "vrx_plugin.h"
#include "vrx_proxy.h"
#include "vrx_stream.h"

namespace {

// Wires the mirror plugin into the proxy. Init reads the profile, builds a rule instance,
// registers the policy and profile tables with reference-counted row objects, opens the mirror
// device and starts a one-second statistics timer. For each stream, on_open turns the stream's
// policy id into a mirror profile, picks one of its targets at random and creates a rebuild
// context that sends a handshake. on_data hands each side's not yet mirrored bytes to that
// context, and on_close sends a farewell, destroys the context and releases the profile reference.
// g_mirror is filled at init and then read by the callbacks and the timer.
constexpr const char *kProfile = "./conf/vrx/vrx.conf";
constexpr const char *kSection = "traffic_mirror";
// Used by __read_mac when the control message has no MAC of that side, a MAC of the wrong size, or
// all zeros.
constexpr unsigned char kDefaultSrcMac[6] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
constexpr unsigned char kDefaultDstMac[6] = {0x00, 0x05, 0x04, 0x03, 0x02, 0x01};

// The single process-wide state in g_mirror. The table ids stay -1 until Nork_table_register
// returns them, and the two statistics ids stay -1 until FS_register runs.
struct traffic_mirror_instance {
    void *logger = nullptr;
    unsigned enable = 0;
    unsigned nr_workers = 0;
    Nork_feather_t nork = nullptr;
    int policy_table = -1;
    int profile_table = -1;
    struct traffic_mirror_ethdev *dev = nullptr;
    // Frame counts published by a timer of the main loop.
    struct event *stat_timer = nullptr;
    int fs_sent = -1;
    int fs_failed = -1;
    // Lost-frame total at the last log line, so the timer reports only the increase: a counter
    // going from 10 to 25 logs 15 and stores 25.
    uint64_t failed_reported = 0;
};

traffic_mirror_instance g_mirror;

// Per-stream context kept in *pme from open to close. It holds one reference to the profile and
// owns the rebuild context.
struct traffic_mirror_stream {
    profile_table_ex_data *profile;
    struct traffic_mirror_rebuild *rebuild;
    uint64_t mirrored[2]; // bytes mirrored from the downstream and the upstream side
};

int traffic_mirror_init(struct vrx_proxy *proxy);
void traffic_mirror_deinit(struct vrx_proxy *proxy);
int traffic_mirror_on_open_cb(struct vrx_stream *stream, unsigned thread_id, enum vrx_conn_dir dir, void **pme);
enum vrx_stream_action traffic_mirror_on_data_cb(struct vrx_stream *stream, unsigned thread_id, enum vrx_conn_dir dir,
                                                 const unsigned char *data, size_t length, void **pme);
void traffic_mirror_on_close_cb(struct vrx_stream *stream, unsigned thread_id, enum vrx_stream_close_reason reason,
                                void **pme);

// Runs every second on the main loop. Relaxed loads are enough because the counters are only
// published, never used to order other memory. FS_OP_SET stores the cumulative totals as they are,
// not increments.
void __stat_timer_cb(evutil_socket_t, short, void *)
{
    uint64_t sent = g_mirror.dev->frames_sent.load(std::memory_order_relaxed);
    uint64_t failed = g_mirror.dev->frames_failed.load(std::memory_order_relaxed);
    void *fs = vrx_proxy_get_fs_handle();
    FS_operate(fs, g_mirror.fs_sent, 0, FS_OP_SET, (long long)sent);
    FS_operate(fs, g_mirror.fs_failed, 0, FS_OP_SET, (long long)failed);
    // One line per second at most while frames are being lost (a device that
    // went down), rather than one per frame.
    if (failed != g_mirror.failed_reported) {
        Vexo_runtime_log(g_mirror.logger, VEXO_LOG_FATAL, "traffic_mirror", "traffic mirror device %s: %llu frames lost",
                         g_mirror.dev->name, (unsigned long long)(failed - g_mirror.failed_reported));
        g_mirror.failed_reported = failed;
    }
}

// Registers the two statistic fields only when a handle exists, and the timer only when the main
// loop's base exists. EV_PERSIST re-arms the timer each second without another event_add.
void __stat_init()
{
    void *fs = vrx_proxy_get_fs_handle();
    if (fs != nullptr) {
        g_mirror.fs_sent = FS_register(fs, FS_STYLE_FIELD, FS_CALC_CURRENT, "mirror_frames");
        g_mirror.fs_failed = FS_register(fs, FS_STYLE_FIELD, FS_CALC_CURRENT, "mirror_frames_lost");
    }
    struct event_base *base = vrx_proxy_get_gc_evbase();
    if (base == nullptr) {
        return;
    }
    g_mirror.stat_timer = event_new(base, -1, EV_PERSIST, __stat_timer_cb, nullptr);
    struct timeval second = {1, 0};
    if (g_mirror.stat_timer != nullptr) {
        event_add(g_mirror.stat_timer, &second);
    }
}

// The tables must be registered first because the EX callbacks are bound to the ids they return.
// Each of the first three failures returns -1. A profile callback failure is only logged.
int __register_tables()
{
    void *logger = g_mirror.logger;
    const char *module = "traffic_mirror_init";
    g_mirror.policy_table = Nork_table_register(g_mirror.nork, "ZTQ_SECURITY_COMPILE");
    if (g_mirror.policy_table < 0) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, module, "failed at register table ZTQ_SECURITY_COMPILE, ret = %d",
                         g_mirror.policy_table);
        return -1;
    }
    g_mirror.profile_table = Nork_table_register(g_mirror.nork, "PXY_PROFILE_TRAFFIC_MIRROR");
    if (g_mirror.profile_table < 0) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, module, "failed at register table PXY_PROFILE_TRAFFIC_MIRROR, ret = %d",
                         g_mirror.profile_table);
        return -1;
    }
    int ret = Nork_plugin_EX_register(g_mirror.nork, g_mirror.policy_table, traffic_mirror_policy_new_cb,
                                      traffic_mirror_policy_free_cb, traffic_mirror_policy_dup_cb, nullptr, 0, logger);
    if (ret < 0) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, module,
                         "failed at Nork_plugin_EX_register(ZTQ_SECURITY_COMPILE), table_id = %d, ret = %d",
                         g_mirror.policy_table, ret);
        return -1;
    }
    ret = Nork_plugin_EX_register(g_mirror.nork, g_mirror.profile_table, traffic_mirror_profile_new_cb,
                                  traffic_mirror_profile_free_cb, traffic_mirror_profile_dup_cb, nullptr, 0, logger);
    if (ret < 0) {
        // Without profile objects no flow is ever mirrored; the engine still
        // relays, so start-up goes on.
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, module,
                         "failed at Nork_plugin_EX_register(PXY_PROFILE_TRAFFIC_MIRROR), table_id = %d, ret = %d",
                         g_mirror.profile_table, ret);
    }
    return 0;
}

// Needs g_mirror.nr_workers to be set already, because the Quarn back end opens one queue per
// worker. The device name must be non-empty and the type must be 0 (capture) or 1 (Quarn).
int traffic_mirror_ethdev_init()
{
    const char *module = "traffic_mirror_ethdev_init";
    char device[TRAFFIC_MIRROR_ETHDEV_NAME_SIZE] = "";
    unsigned type = 0;
    Vexo_prof_load_string(kProfile, kSection, "device", device, sizeof(device), "");
    if (device[0] == '\0') {
        Vexo_runtime_log(g_mirror.logger, VEXO_LOG_FATAL, module,
                         "failed at reading conffile, [traffic_mirror]device is not defined.");
        return -1;
    }
    Vexo_prof_load_uint(kProfile, kSection, "type", &type, 0);
    if (type != TRAFFIC_MIRROR_ETHDEV_PCAP && type != TRAFFIC_MIRROR_ETHDEV_QUARN) {
        Vexo_runtime_log(g_mirror.logger, VEXO_LOG_FATAL, module, "invalid traffic mirror device type, [traffic_mirror]type = %d",
                         (int)type);
        return -1;
    }
    g_mirror.dev = traffic_mirror_ethdev_create((int)type, device, g_mirror.nr_workers, g_mirror.logger);
    if (g_mirror.dev == nullptr) {
        Vexo_runtime_log(g_mirror.logger, VEXO_LOG_FATAL, module, "failed at traffic mirror device init. ");
        return -1;
    }
    return 0;
}

// Order matters. The logger comes first because every step logs, and the worker count comes before
// the rule instance and the device that are sized by it. Statistics come last because the timer
// dereferences g_mirror.dev.
int traffic_mirror_init(struct vrx_proxy *)
{
    g_mirror.logger = vrx_proxy_get_error_logger();
    // Off unless a profile asks for it: a gateway without a mirror device
    // starts and relays as it did without the plugin.
    Vexo_prof_load_uint(kProfile, kSection, "enable", &g_mirror.enable, 0);
    if (g_mirror.enable == 0) {
        Vexo_runtime_log(g_mirror.logger, VEXO_LOG_INFO, "traffic_mirror_init", "traffic_mirror is disabled.");
        // Nothing to watch: the engine then treats flows as if the plugin
        // were not there (a plain flow may be spliced).
        traffic_mirror_plugin.on_open = nullptr;
        traffic_mirror_plugin.on_data = nullptr;
        traffic_mirror_plugin.on_close = nullptr;
        return 0;
    }
    g_mirror.nr_workers = vrx_proxy_get_work_thread_count();
    g_mirror.nork = nork_feather_create_with_override(kProfile, (int)g_mirror.nr_workers, g_mirror.logger);
    if (g_mirror.nork == nullptr) {
        Vexo_runtime_log(g_mirror.logger, VEXO_LOG_FATAL, "traffic_mirror_init", "failed at creating nork feather.");
        return -1;
    }
    // The || short-circuits, so no device is opened when table registration fails. Either failure
    // returns before the statistics timer exists.
    if (__register_tables() < 0 || traffic_mirror_ethdev_init() < 0) {
        return -1;
    }
    __stat_init();
    return 0;
}

void traffic_mirror_deinit(struct vrx_proxy *)
{
}

// The free callbacks clear the pointer they are given. Passing a local copy leaves the caller's
// variable unchanged, which is why on_close clears *pme itself.
template <typename T> void __release_object(Nork_EX_free_func_t *free_cb, int table, T *object)
{
    void *ad = object;
    free_cb(table, &ad, 0, nullptr);
}

// The profile the flow's policy names, as a reference the caller releases;
// null (detach) when the flow is not to be mirrored.
profile_table_ex_data *__lookup_profile(struct vrx_stream *stream)
{
    // Resolution runs in two steps: the policy id from the control message gives the policy row,
    // and that row's profile_id gives the profile row. A disabled policy, a missing row or an
    // empty target list all return null, and the caller detaches the stream.
    uint32_t policy_id = 0;
    uint16_t size = 0;
    struct vrx_cmsg *cmsg = vrx_stream_get0_cmsg(stream);
    if (vrx_cmsg_get_value(cmsg, VRX_CMSG_POLICY_ID, &policy_id, sizeof(policy_id), &size) < 0 ||
        size != sizeof(policy_id)) {
        Vexo_runtime_log(g_mirror.logger, VEXO_LOG_FATAL, "traffic_mirror_on_open_cb",
                         "failed at getting policy id from cmsg, detach the stream.");
        return nullptr;
    }
    char key[16];
    // The rule tables are keyed by the id in decimal. For example, policy 42 gives the key "42".
    // Sixteen bytes hold any 32-bit value, which has at most 10 digits.
    snprintf(key, sizeof(key), "%u", policy_id);
    auto *policy = static_cast<policy_table_ex_data *>(Nork_plugin_get_EX_data(g_mirror.nork, g_mirror.policy_table, key));
    if (policy == nullptr) {
        return nullptr;
    }
    // enable and the profile key are copied out first, so nothing reads the policy after its
    // reference is dropped on the next line.
    int enable = policy->enable;
    char profile_key[16];
    snprintf(profile_key, sizeof(profile_key), "%u", (unsigned)policy->profile_id);
    __release_object(traffic_mirror_policy_free_cb, g_mirror.policy_table, policy);
    if (enable == 0) {
        return nullptr;
    }
    auto *profile = static_cast<profile_table_ex_data *>(
        Nork_plugin_get_EX_data(g_mirror.nork, g_mirror.profile_table, profile_key));
    if (profile == nullptr) {
        Vexo_runtime_log(g_mirror.logger, VEXO_LOG_FATAL, "traffic_mirror_on_open_cb",
                         "failed at getting policy %s's profile, profile id = %s, detach the stream", key, profile_key);
        return nullptr;
    }
    // Releasing an empty profile here keeps __pick_target from ever seeing size() == 0, where
    // size() - 1 would wrap to the largest size_t.
    if (profile->targets.empty()) {
        __release_object(traffic_mirror_profile_free_cb, g_mirror.profile_table, profile);
        return nullptr;
    }
    return profile;
}

// A MAC of the control message, or the default when it is absent or zero.
void __read_mac(struct vrx_stream *stream, uint16_t type, const unsigned char *fallback, const char *complaint,
                unsigned char out[6])
{
    // The value is read straight into out. On any failure out is overwritten with the fallback, so
    // a partly filled or zero MAC is never used.
    static const unsigned char zero[6] = {};
    uint16_t size = 0;
    if (vrx_cmsg_get_value(vrx_stream_get0_cmsg(stream), type, out, 6, &size) < 0 || size != 6 ||
        memcmp(out, zero, 6) == 0) {
        Vexo_runtime_log(g_mirror.logger, VEXO_LOG_FATAL, "traffic_mirror_on_open_cb", "%s", complaint);
        memcpy(out, fallback, 6);
    }
}

const traffic_mirror_rebuild_target &__pick_target(const profile_table_ex_data *profile)
{
    // Each worker thread has its own generator, seeded once, so picking needs no lock. The
    // distribution is uniform over the valid indexes: with 3 targets it yields 0, 1 or 2.
    thread_local std::minstd_rand gen{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, profile->targets.size() - 1);
    // The reference points into the profile's vector. It stays valid while the profile lives, and
    // the stream context keeps a profile reference until close.
    return profile->targets[pick(gen)];
}

// Every failure path undoes what was taken, in reverse: the context is deleted (deleting null does
// nothing), the profile reference is released and the stream is detached. It always returns 0.
int traffic_mirror_on_open_cb(struct vrx_stream *stream, unsigned thread_id, enum vrx_conn_dir, void **pme)
{
    profile_table_ex_data *profile = __lookup_profile(stream);
    if (profile == nullptr) {
        vrx_stream_detach(stream);
        return 0;
    }
    unsigned char src_mac[6], dst_mac[6];
    __read_mac(stream, VRX_CMSG_SRC_MAC, kDefaultSrcMac,
               "failed at source mac address, user default src mac: {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}", src_mac);
    __read_mac(stream, VRX_CMSG_DST_MAC, kDefaultDstMac,
               "failed at dest mac address, user default dest mac: {0x06, 0x05, 0x04, 0x03, 0x02, 0x01}", dst_mac);
    const traffic_mirror_rebuild_target &target = __pick_target(profile);
    auto *ctx = new (std::nothrow) traffic_mirror_stream();
    // The rebuild is only attempted when the context was allocated, so the single null check below
    // covers both failures.
    struct traffic_mirror_rebuild *rebuild =
        ctx != nullptr ? traffic_mirror_rebuild_create(stream->addr, src_mac, dst_mac, &target, g_mirror.dev) : nullptr;
    if (rebuild == nullptr) {
        delete ctx;
        __release_object(traffic_mirror_profile_free_cb, g_mirror.profile_table, profile);
        vrx_stream_detach(stream);
        return 0;
    }
    ctx->profile = profile;
    ctx->rebuild = rebuild;
    *pme = ctx;
    // Sent at open, after *pme is set, so the handshake precedes every data frame of the stream.
    traffic_mirror_rebuild_handshake(rebuild, thread_id);
    return 0;
}

enum vrx_stream_action traffic_mirror_on_data_cb(struct vrx_stream *stream, unsigned thread_id, enum vrx_conn_dir dir,
                                                 const unsigned char *data, size_t length, void **pme)
{
    // A null context means open detached the stream or failed, so the data is only forwarded.
    auto *ctx = static_cast<traffic_mirror_stream *>(*pme);
    if (ctx == nullptr) {
        return ACTION_FORWARD_DATA;
    }
    uint64_t consumed = 0;
    // This is the byte count the engine has consumed from this side, which is the stream offset
    // where the presented data starts.
    enum vrx_stream_info info =
        dir == CONN_DIR_DOWNSTREAM ? VRX_STREAM_INFO_DOWNSTREAM_BYTES : VRX_STREAM_INFO_UPSTREAM_BYTES;
    if (vrx_stream_info_get(stream, info, &consumed, sizeof(consumed)) < 0) {
        fprintf(stderr, "Failed at fetch rx offset, detached.\n");
        vrx_stream_detach(stream);
        return ACTION_FORWARD_DATA;
    }
    uint64_t &mirrored = ctx->mirrored[dir == CONN_DIR_DOWNSTREAM ? 0 : 1];
    // Worked example: consumed 100, mirrored 150, length 80. Then skip is 50, 30 bytes are sent
    // and mirrored becomes 180. Null data is treated as length 0.
    traffic_mirror_span span = traffic_mirror_unmirrored(consumed, mirrored, data != nullptr ? length : 0);
    if (span.length > 0) {
        traffic_mirror_rebuild_data(ctx->rebuild, thread_id, data + span.skip, span.length, dir);
    }
    // Stored even when nothing was sent. For example, mirrored 90, consumed 100 and length 0 still
    // moves the count to 100, so an unpresented gap is not revisited.
    mirrored = span.mirrored;
    return ACTION_FORWARD_DATA;
}

// The farewell goes out before destroy frees the rebuild. The profile is released only after the
// rebuild is gone, because the chosen target lives in the profile's vector. *pme is cleared so any
// later call sees no context.
void traffic_mirror_on_close_cb(struct vrx_stream *, unsigned thread_id, enum vrx_stream_close_reason, void **pme)
{
    auto *ctx = static_cast<traffic_mirror_stream *>(*pme);
    if (ctx == nullptr) {
        return;
    }
    traffic_mirror_rebuild_farewell(ctx->rebuild, thread_id);
    traffic_mirror_rebuild_destroy(ctx->rebuild);
    __release_object(traffic_mirror_profile_free_cb, g_mirror.profile_table, ctx->profile);
    delete ctx;
    *pme = nullptr;
}

} // namespace

// Descriptor read by the engine. When the plugin is disabled, init clears the three stream
// callbacks.
struct vrx_plugin traffic_mirror_plugin = {
    .name = "traffic_mirror",
    .type = VRX_PLUGIN_TYPE_BUSINESS,
    .on_init = traffic_mirror_init,
    .on_deinit = traffic_mirror_deinit,
    .on_open = traffic_mirror_on_open_cb,
    .on_data = traffic_mirror_on_data_cb,
    .on_close = traffic_mirror_on_close_cb,
};
