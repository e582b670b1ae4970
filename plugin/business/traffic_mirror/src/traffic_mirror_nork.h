// The mirror's own rule instance: its source is read from section "nork" of
// the profile, its table description and statistics file from section
// "traffic_mirror" (defaulting to those of "nork").
#pragma once

#include "nork.h"

// Null (logged) when the instance cannot be set up or loaded.
Nork_feather_t nork_feather_create_with_override(const char *profile, int worker_count, void *logger);
