// The runtime log's own configuration file (conf/vrx/zlog.conf).
#pragma once

#include <cstddef>
#include <string>

namespace vexo {

struct LogConfig {
    int min_level = 10;          // messages below are dropped by every handle
    std::string dir = "log";     // relative to the working directory
    size_t rotate_size = 0;      // bytes; 0 keeps one growing file per handle
    size_t rotate_keep = 5;      // rotated files kept per handle
};

// 0 and *cfg filled, or -1 when the file cannot be read or a value is invalid
// (then *cfg is untouched).
int load_log_config(const char *path, LogConfig *cfg);

} // namespace vexo
