// The decision callback on the upstream leg itself: the enforcer reaches the
// leg only through its option accessors, so the decision can be tested apart
// from the leg and the leg's object stays private to it.
#include "ssl_policy_enforcer_internal.h"

// The upstream leg's option accessors (defined with the leg). Options are
// the numbers of ssl_policy_opt; get: 0, or -1 for an unknown option or a
// value the stream does not have (a flow without VRX_CMSG_POLICY_ID);
// set: 1 when the option is known, else 0.
extern "C" {
int ssl_stream_get_integer_opt(struct ssl_stream *stream, int option, int *value);
int ssl_stream_set_integer_opt(struct ssl_stream *stream, int option, int value);
int ssl_stream_get_string_opt(struct ssl_stream *stream, int option, char *buffer, size_t size);
}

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
