// The decision callback on the upstream leg itself: the enforcer reaches the
// leg only through its option accessors, so the decision can be tested apart
// from the leg and the leg's object stays private to it.
#include "ssl_policy_enforcer_internal.h"
#include "ssl_stream.h"

namespace {

const ssl_policy_stream_ops kLegOps = {
    ssl_stream_get_integer_opt,
    ssl_stream_set_integer_opt,
    ssl_stream_get_string_opt,
};

// Start-up hands ssl_policy_enforce to ssl_manager_set_new_upstream_cb.
[[maybe_unused]] constexpr ssl_new_upstream_cb_t *kIsDecisionCallback = ssl_policy_enforce;

} // namespace

extern "C" enum ssl_stream_action ssl_policy_enforce(struct ssl_stream *upstream, void *enforcer)
{
    return ssl_policy_enforce_with(static_cast<ssl_policy_enforcer *>(enforcer), &kLegOps, upstream);
}
