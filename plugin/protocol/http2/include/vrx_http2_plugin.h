// The "HTTP2" stream plugin's descriptor, for the process that registers it
// (second, after "HTTP").
#pragma once

#include "vrx_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

extern struct vrx_plugin vrx_http2_plugin;

#ifdef __cplusplus
}
#endif
