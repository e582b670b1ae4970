// The service cache as plugins call it, with the flow's facts (address text
// and control message) taken from its stream. The TLS legs, below the
// stream, call the _flow forms with the facts they were given.
#include "ssl_service_cache.h"
#include "vrx_stream.h"

extern "C" int ssl_service_cache_read(struct ssl_service_cache *cache, const struct ssl_chello *chello,
                                      struct vrx_stream *stream, struct ssl_service_status *status)
{
    if (stream == nullptr)
        return 0;
    return ssl_service_cache_read_flow(cache, chello, stream->addr_str, vrx_stream_get0_cmsg(stream), status);
}

extern "C" void ssl_service_cache_write(struct ssl_service_cache *cache, const struct ssl_chello *chello,
                                        struct vrx_stream *stream, const struct ssl_service_status *status)
{
    if (stream == nullptr)
        return;
    ssl_service_cache_write_flow(cache, chello, stream->addr_str, vrx_stream_get0_cmsg(stream), status);
}
