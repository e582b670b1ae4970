// Chooses an instance's rule source (JSON file, redis or directories) from
// the keys of one profile section. The engine's shared instance and the
// traffic mirror's own instance read the same keys in the same way; they
// differ only in their section, in the name their messages carry and in
// whether an empty server, directory or file is refused.
#pragma once

#include "nork.h"

#ifdef __cplusplus
extern "C" {
#endif

struct nork_profile_source {
    const char *section;    // profile section holding the keys
    const char *log_module; // module name of the messages
    // Refuse an empty nork_redis_server, full_cfg_dir, inc_cfg_dir or
    // json_cfg_file, each with its own message; otherwise they are passed on.
    int require_values;
    // Turns nork_redis_port_range into one port; negative when the range is
    // unusable. The engine owns that rule, so it is handed in.
    int (*choose_port)(const char *range);
};

// Sets the source options for `mode` (0 JSON file, 1 redis, 2 directories).
// 0, or -1 with the cause logged at fatal level.
int nork_profile_source_set(Nork_feather_t f, const char *profile, int mode, const struct nork_profile_source *src,
                            void *logger);

#ifdef __cplusplus
}
#endif
