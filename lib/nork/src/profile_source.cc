/*
 * Turns profile settings into input-source options on a feather instance, for one of three input
 * modes: a JSON rule file, a Redis server, or a pair of full and incremental rule directories.
 * nork_profile_source_set picks the mode, and each mode helper reads its keys from src->section
 * with defaults. __present then decides whether an empty value is allowed, and the helper sets the
 * options. On a refused value a fatal message is logged under src->log_module and -1 is returned.
 */
#include "nork_profile_source.h"

#include <cstring>

#include "vexo_log.h"
#include "vexo_profile.h"

namespace {

// Texts go to the instance with their terminating zero counted.
void __set_text(Nork_feather_t f, NORK_FEATHER_OPT opt, const char *text)
{
    // The length sent counts the zero byte, so "abc" goes out with length 4.
    Nork_set_feather_opt(f, opt, text, static_cast<int>(strlen(text) + 1));
}

void __set_int(Nork_feather_t f, NORK_FEATHER_OPT opt, int value)
{
    Nork_set_feather_opt(f, opt, &value, sizeof(value));
}

// True when `value` may be used: it is set, or the caller accepts it empty.
bool __present(const nork_profile_source *src, const char *value, const char *message, void *logger)
{
    // A non-empty value always passes, while an empty one passes only when src->require_values is
    // false; otherwise the message is logged as fatal.
    if (!src->require_values || value[0] != '\0')
        return true;
    Vexo_runtime_log(logger, VEXO_LOG_FATAL, src->log_module, "%s", message);
    return false;
}

int __set_redis(Nork_feather_t f, const char *profile, const nork_profile_source *src, void *logger)
{
    // When the keys are absent, the port range defaults to "6379", the database index to 0 and the
    // server to empty text.
    char server[256] = "", ports[256] = "";
    int db_index = 0;
    Vexo_prof_load_string(profile, src->section, "nork_redis_server", server, sizeof(server), "");
    Vexo_prof_load_string(profile, src->section, "nork_redis_port_range", ports, sizeof(ports), "6379");
    Vexo_prof_load_int(profile, src->section, "nork_redis_db_index", &db_index, 0);
    if (!__present(src, server, "Invalid nork_redis_server, NORK init failed.", logger))
        return -1;
    // choose_port turns the range text into one port; a negative result means no port could be
    // taken from it.
    int port = src->choose_port(ports);
    // A port that cannot be used would only fail later, at every reload,
    // with the rules silently missing: stop here instead.
    if (port < 0) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, src->log_module, "Invalid redis port range %s, NORK init failed.",
                         ports);
        return -1;
    }
    // No option is set until every check above has passed, so a failed call leaves the instance's
    // Redis options as they were.
    __set_text(f, NORK_OPT_REDIS_IP, server);
    __set_int(f, NORK_OPT_REDIS_PORT, port);
    __set_int(f, NORK_OPT_REDIS_INDEX, db_index);
    return 0;
}

int __set_dirs(Nork_feather_t f, const char *profile, const nork_profile_source *src, void *logger)
{
    char full_dir[1024] = "", inc_dir[1024] = "";
    Vexo_prof_load_string(profile, src->section, "full_cfg_dir", full_dir, sizeof(full_dir), "");
    Vexo_prof_load_string(profile, src->section, "inc_cfg_dir", inc_dir, sizeof(inc_dir), "");
    // Both directories are checked before either is set, and because of || the second is checked
    // only when the first passed, so at most one message is logged.
    if (!__present(src, full_dir, "Invalid ful_cfg_dir, NORK init failed.", logger) ||
        !__present(src, inc_dir, "Invalid inc_cfg_dir, NORK init failed.", logger))
        return -1;
    __set_text(f, NORK_OPT_FULL_CFG_DIR, full_dir);
    __set_text(f, NORK_OPT_INC_CFG_DIR, inc_dir);
    return 0;
}

int __set_json(Nork_feather_t f, const char *profile, const nork_profile_source *src, void *logger)
{
    char json_file[1024] = "";
    Vexo_prof_load_string(profile, src->section, "json_cfg_file", json_file, sizeof(json_file), "");
    if (!__present(src, json_file, "Invalid json_cfg_file, NORK init failed.", logger))
        return -1;
    __set_text(f, NORK_OPT_JSON_FILE_PATH, json_file);
    return 0;
}

} // namespace

extern "C" int nork_profile_source_set(Nork_feather_t f, const char *profile, int mode,
                                       const struct nork_profile_source *src, void *logger)
{
    // 0 selects the JSON file, 1 the Redis server and 2 the directory pair; any other value fails.
    switch (mode) {
    case 0:
        return __set_json(f, profile, src, logger);
    case 1:
        return __set_redis(f, profile, src, logger);
    case 2:
        return __set_dirs(f, profile, src, logger);
    default:
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, src->log_module, "Invalid NORK Input Mode: %d.", mode);
        return -1;
    }
}
