// Reducing the hits of one scan pass to one decision.
#pragma once

#include <stddef.h>

#include "nork.h"
#include "torvi_http_ctx.h"

// The weight of an action byte: allow 4, deny 3, manipulate 2, monitor 1,
// anything else 0.
int torvi_action_weight(unsigned char action);

// Fetches the parameter of a rule as a new reference, or null when it has none.
typedef policy_action_param *torvi_param_fetch_fn(const Nork_rule_t *rule, void *arg);

// Over at most the first 16 hits: the best hit is the one of the greatest
// weight, on equal weight the one of the greater rule id. Allow: the hit list
// becomes that one rule. Monitor: the monitor hits of this pass are appended.
// Otherwise the best hit goes to index 0 (earlier entries move up) and the
// monitor hits of this pass are appended. The best rule's parameter replaces
// *param (the old reference is dropped); a monitor rule without one leaves
// *param as it is. Returns the best hit's action byte.
int decide_ctrl_action(const Nork_rule_t *hits, size_t count, torvi_hit_list *list, policy_action_param **param,
                       torvi_param_fetch_fn *fetch, void *arg);
