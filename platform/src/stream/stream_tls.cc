// Where a TLS flow (protocol 1) leaves the plain relay path.
//
// The TLS layer (library vrx_tls_legs) takes over here: it copies the
// proxy's TLS manager into the stream, creates the future "ssl_up" and
// starts the server-side leg. Its decision comes back on the worker thread:
// pass through (vrx_stream_tls_passthrough below), shut down, or intercept
// (the client-side leg follows through the future "ssl_down"). The layer is
// installed at start-up; a process without it passes every TLS flow through,
// exactly as if that had been the decision.
#include <atomic>

#include "vrx_stream_private.h"

namespace {

// Installed once before any flow exists; read by the intake and the workers.
std::atomic<const struct vrx_stream_tls_layer *> g_tls_layer{nullptr};

const struct vrx_stream_tls_layer *__layer()
{
    return g_tls_layer.load(std::memory_order_acquire);
}

} // namespace

void vrx_stream_tls_layer_install(const struct vrx_stream_tls_layer *layer)
{
    g_tls_layer.store(layer, std::memory_order_release);
}

// The decision "pass through": relay the raw sockets untouched. The stream
// no longer owns the descriptors once this succeeds.
int vrx_stream_tls_passthrough(struct vrx_stream_private *stream)
{
    stream->passthrough = true;
    return vrx_stream_start_relay_on_fds(stream);
}

int vrx_stream_tls_engage(struct vrx_stream_private *stream)
{
    const struct vrx_stream_tls_layer *layer = __layer();
    if (layer == nullptr || layer->engage == nullptr || stream->proxy->ssl_mgr == nullptr) {
        return vrx_stream_tls_passthrough(stream);
    }
    return layer->engage(stream);
}

namespace {

// The layer when one is installed and the side carries a TLS object: the
// hooks below do nothing on a plain side.
const struct vrx_stream_tls_layer *__layer_for(struct vrx_stream_private *stream, enum vrx_conn_dir dir)
{
    const struct vrx_stream_tls_layer *layer = __layer();
    return layer != nullptr && vrx_stream_tls_leg(stream, dir) != nullptr ? layer : nullptr;
}

} // namespace

void vrx_stream_tls_close_leg(struct vrx_stream_private *stream, enum vrx_conn_dir dir)
{
    if (const struct vrx_stream_tls_layer *layer = __layer_for(stream, dir)) {
        layer->close_leg(stream, dir);
    }
}

bool vrx_stream_tls_shut_leg(struct vrx_stream_private *stream, enum vrx_conn_dir dir)
{
    const struct vrx_stream_tls_layer *layer = __layer_for(stream, dir);
    if (layer == nullptr) {
        return false;
    }
    layer->shut_leg(stream, dir);
    return true;
}

void vrx_stream_tls_leg_error(struct vrx_stream_private *stream, enum vrx_conn_dir dir)
{
    if (const struct vrx_stream_tls_layer *layer = __layer_for(stream, dir)) {
        layer->leg_error(stream, dir);
    }
}

void vrx_stream_tls_leg_zero_eof(struct vrx_stream_private *stream, enum vrx_conn_dir dir)
{
    if (const struct vrx_stream_tls_layer *layer = __layer_for(stream, dir)) {
        layer->leg_zero_eof(stream, dir);
    }
}

size_t vrx_stream_tls_read_held(struct vrx_stream_private *stream, enum vrx_conn_dir dir, bool read_ahead)
{
    const struct vrx_stream_tls_layer *layer = __layer_for(stream, dir);
    return layer != nullptr ? layer->read_held(stream, dir, read_ahead) : 0;
}

void vrx_stream_tls_flush(struct vrx_stream_private *stream, enum vrx_conn_dir dir)
{
    if (const struct vrx_stream_tls_layer *layer = __layer_for(stream, dir)) {
        layer->flush(stream, dir);
    }
}

size_t vrx_stream_tls_unsent(struct vrx_stream_private *stream, enum vrx_conn_dir dir)
{
    const struct vrx_stream_tls_layer *layer = __layer_for(stream, dir);
    return layer != nullptr ? layer->unsent(stream, dir) : 0;
}
