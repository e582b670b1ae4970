// A limiter set up from a profile section, as the policy plugin runs it.
#include <string.h>

#include "ratelimiter.h"
#include "vexo_log.h"
#include "vexo_profile.h"

// Returns null when the section is not enabled, the token name is refused or any option is
// refused. The results of Ratelimiter_stat_init and Ratelimiter_start are not checked, so a
// limiter comes back whether or not redis answered.
extern "C" Ratelimiter *Ratelimiter_create_from_profile(const char *profile, const char *section, void *log)
{
    int enable = 0;
    // With the default of 0, a missing "enable" key means no limiter.
    Vexo_prof_load_int(profile, section, "enable", &enable, 0);
    if (enable != 1)
        return nullptr;
    // These buffers are larger than the limiter's fields. A redis_server or stat_server over 64
    // characters, or a token_name over 63, is refused further down and yields null.
    char server[128], token_name[128], stat_server[128];
    int port = 6379, db = 0, interval = 1, field_stat = 0, stat_port = 6379;
    Vexo_prof_load_string(profile, section, "redis_server", server, sizeof server, "");
    Vexo_prof_load_int(profile, section, "redis_port", &port, 6379);
    Vexo_prof_load_string(profile, section, "token_name", token_name, sizeof token_name, "");
    Vexo_prof_load_int(profile, section, "redis_db_index", &db, 0);
    Vexo_prof_load_int(profile, section, "interval_sec", &interval, 1);
    Vexo_prof_load_int(profile, section, "field_stat", &field_stat, 0);
    Vexo_prof_load_string(profile, section, "stat_server", stat_server, sizeof stat_server, "");
    Vexo_prof_load_int(profile, section, "stat_port", &stat_port, 6379);

    // An empty token_name is accepted here, since Ratelimiter_create checks only null and length.
    Ratelimiter *r = Ratelimiter_create(token_name, log);
    if (r == nullptr) {
        Vexo_runtime_log(log, VEXO_LOG_FATAL, "RATELIMITER", "Invalid token_name \"%s\" in [%s] of %s", token_name,
                         section, profile);
        return nullptr;
    }
    // Text options pass strlen + 1, so the terminator counts against the field's size. Options
    // marked unwanted are skipped, so the three statistics options apply only when field_stat is
    // exactly 1.
    const struct {
        int option;
        const void *value;
        size_t length;
        bool wanted;
    } options[] = {
        {RATELIMITER_OPT_INTERVAL, &interval, sizeof interval, true},
        {RATELIMITER_OPT_REDIS_HOST, server, strlen(server) + 1, true},
        {RATELIMITER_OPT_REDIS_PORT, &port, sizeof port, true},
        {RATELIMITER_OPT_REDIS_DB, &db, sizeof db, true},
        {RATELIMITER_OPT_STAT_ENABLED, &field_stat, sizeof field_stat, field_stat == 1},
        {RATELIMITER_OPT_STAT_SERVER, stat_server, strlen(stat_server) + 1, field_stat == 1},
        {RATELIMITER_OPT_STAT_PORT, &stat_port, sizeof stat_port, field_stat == 1},
    };
    // The first refused option is logged by number; the limiter is freed through Ratelimiter_stop,
    // which also accepts one that never started.
    for (const auto &o : options) {
        if (o.wanted && Ratelimiter_set_opt(r, o.option, o.value, o.length) < 0) {
            Vexo_runtime_log(log, VEXO_LOG_FATAL, "RATELIMITER", "Invalid value of option %d in [%s] of %s",
                             o.option, section, profile);
            Ratelimiter_stop(r);
            return nullptr;
        }
    }
    // Statistics go under the working folder's "log" (the default folder).
    Ratelimiter_stat_init(r);
    Ratelimiter_start(r);
    return r;
}
