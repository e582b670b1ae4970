// Pieces of the TLS manager shared between its configuration and its
// statistics sources.
#pragma once

#include "ssl_manager.h"

// Registers the counters and ratios on mgr->fs_handle (nothing without one)
// and arms the 0.5 s timer on mgr->evbase. 0, or -1 when the timer cannot be
// created.
int ssl_manager_stat_init(struct ssl_mgr *mgr);

// Stops and frees the timer.
void ssl_manager_stat_fini(struct ssl_mgr *mgr);
