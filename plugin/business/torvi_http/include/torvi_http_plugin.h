// The "torvi_http" business plugin (HTTP policy): its descriptor, for the
// process that registers it, and the one call other plugins make into it.
#pragma once

#include "vrx_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

extern struct vrx_plugin torvi_http_plugin;

// Counts one answer a plugin gave in place of the server ("intcp_rdirt_num").
void increase_redirect_policy_hit_num(void);

#ifdef __cplusplus
}
#endif
