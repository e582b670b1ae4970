#include "actions_profile.h"

#include "rebuilt_message.h"
#include "replace_engine.h"
#include "vexo_log.h"
#include "vexo_profile.h"

namespace {

constexpr const char *kSection = "ACTIONS";
constexpr long long kBodyHoldLimitDefault = 8LL << 20;
constexpr long long kMatchLimitDefault = 1000000;
constexpr long long kDepthLimitDefault = 10000;
constexpr long long kLimitMax = 0xffffffffLL;

long long __load(const char *profile, const char *key, long long def, long long low, long long high)
{
    long long value = def;
    Vexo_prof_load_int64(profile, kSection, key, &value, def);
    return value < low || value > high ? def : value;
}

} // namespace

int torvi_actions_profile_load(const char *profile, void *log)
{
    long long hold = __load(profile, "body_hold_limit", kBodyHoldLimitDefault, 0, 1LL << 40);
    long long match = __load(profile, "replace_match_limit", kMatchLimitDefault, 1, kLimitMax);
    long long depth = __load(profile, "replace_depth_limit", kDepthLimitDefault, 1, kLimitMax);
    rebuilt_message_set_body_limit((uint64_t)hold);
    rebuilt_message_set_log(log);
    replace_engine_set_limits({(uint32_t)match, (uint32_t)depth});
    Vexo_runtime_log(log, VEXO_LOG_INFO, "torvi_actions_profile_load",
                     "body_hold_limit %lld, replace_match_limit %lld, replace_depth_limit %lld", hold, match, depth);
    return 0;
}
