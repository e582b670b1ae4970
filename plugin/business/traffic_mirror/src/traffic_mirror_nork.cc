/*
 * Builds and starts the mirror's own rule-engine instance from the profile file. The table
 * description comes from traffic_mirror.table_info, falling back to nork.table_info. The instance
 * is named and given its rule source, then given the statistics, deferred-load, effect-interval,
 * GC-delay and tag options before Nork_initiate_feather starts it. If the source setup or the
 * start fails, the instance is burned and null is returned.
 */
#include "traffic_mirror_nork.h"

#include <climits>
#include <cstring>

#include "nork_profile_source.h"
#include "vexo_log.h"
#include "vexo_profile.h"
#include "vrx_business_resource.h"

namespace {

constexpr const char *kModule = "nork_feather_create_with_override";

// Texts go to the rule engine with their terminating zero counted.
void __set_text(Nork_feather_t f, NORK_FEATHER_OPT opt, const char *text)
{
    Nork_set_feather_opt(f, opt, text, static_cast<int>(strlen(text) + 1));
}

void __set_int(Nork_feather_t f, NORK_FEATHER_OPT opt, int value)
{
    // Integer options are passed by address with their size. value is a local copy, so callers can
    // pass temporaries.
    Nork_set_feather_opt(f, opt, &value, sizeof(value));
}

void __set_common(Nork_feather_t f, const char *profile)
{
    int stat_switch = 1, perf_switch = 1, deferred_load_on = 0, effect_interval_s = 60;
    char nork_stat_file[1024] = "", stat_file[1024] = "", accept_tags[2048] = "";
    Vexo_prof_load_int(profile, "nork", "stat_switch", &stat_switch, 1);
    Vexo_prof_load_int(profile, "nork", "perf_switch", &perf_switch, 1);
    Vexo_prof_load_string(profile, "nork", "stat_file", nork_stat_file, sizeof(nork_stat_file), "");
    // The default is the nork value just read, so a traffic_mirror stat_file overrides it and an
    // absent one inherits it.
    Vexo_prof_load_string(profile, "traffic_mirror", "stat_file", stat_file, sizeof(stat_file), nork_stat_file);
    Vexo_prof_load_int(profile, "nork", "deferred_load_on", &deferred_load_on, 0);
    Vexo_prof_load_int(profile, "nork", "effect_interval_s", &effect_interval_s, 60);
    Vexo_prof_load_string(profile, "nork", "accept_tags", accept_tags, sizeof(accept_tags), "");

    // The performance option is only set when statistics are on.
    if (stat_switch) {
        __set_text(f, NORK_OPT_STAT_FILE_PATH, stat_file);
        Nork_set_feather_opt(f, NORK_OPT_STAT_ON, nullptr, 0);
        if (perf_switch) {
            Nork_set_feather_opt(f, NORK_OPT_PERF_ON, nullptr, 0);
        }
    }
    __set_int(f, NORK_OPT_DEFERRED_LOAD, deferred_load_on);
    // Converted to milliseconds in 64 bits, then clamped. 60 s gives 60000 ms, and anything above
    // INT_MAX ms (about 2147483 s) becomes INT_MAX.
    long long interval_ms = static_cast<long long>(effect_interval_s) * 1000;
    __set_int(f, NORK_OPT_EFFECT_INTERVAL_MS, interval_ms > INT_MAX ? INT_MAX : static_cast<int>(interval_ms));
    __set_int(f, NORK_OPT_GC_DELAY_MS, 0);
    // Tags are set only when the profile names some. An empty value leaves the engine's default.
    if (accept_tags[0] != '\0') {
        Nork_set_feather_opt(f, NORK_OPT_ACCEPT_TAGS, accept_tags, sizeof(accept_tags));
    }
}

} // namespace

Nork_feather_t nork_feather_create_with_override(const char *profile, int worker_count, void *logger)
{
    char nork_table_info[1024] = "", table_info[1024] = "";
    Vexo_prof_load_string(profile, "nork", "table_info", nork_table_info, sizeof(nork_table_info), "");
    Vexo_prof_load_string(profile, "traffic_mirror", "table_info", table_info, sizeof(table_info), nork_table_info);

    Nork_feather_t f = Nork_feather(worker_count, table_info, logger);
    if (f == nullptr) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, kModule, "%s NORK init failed.", kModule);
        return nullptr;
    }
    __set_text(f, NORK_OPT_INSTANCE_NAME, "traffic-mirror");
    // Unlike the shared instance, this one passes empty source values on as
    // they are.
    int mode = 0;
    Vexo_prof_load_int(profile, "nork", "nork_input_mode", &mode, 0);
    const nork_profile_source source = {"nork", kModule, 0, nork_redis_port_choose};
    if (nork_profile_source_set(f, profile, mode, &source, logger) < 0) {
        Nork_burn_feather(f);
        return nullptr;
    }
    __set_common(f, profile);
    if (Nork_initiate_feather(f) < 0) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, kModule, "%s NORK init failed.", kModule);
        Nork_burn_feather(f);
        return nullptr;
    }
    return f;
}
