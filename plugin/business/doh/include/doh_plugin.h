// The "DOH" business plugin's descriptor, for the process that registers it.
#pragma once

#include "vrx_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

extern struct vrx_plugin doh_plugin;

#ifdef __cplusplus
}
#endif
