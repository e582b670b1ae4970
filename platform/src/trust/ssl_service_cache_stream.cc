// The service cache as the engine calls it: on the shared rule instance and
// runtime log, with the flow's facts taken from its stream.
#include "ssl_service_cache.h"
#include "vexo_log.h"
#include "vrx_business_resource.h"
#include "vrx_proxy.h"
#include "vrx_stream.h"

extern "C" struct ssl_service_cache *ssl_service_cache_create(unsigned int slots, unsigned int expire_seconds,
                                                              unsigned int fail_as_pinning,
                                                              unsigned int fail_as_proto_err,
                                                              unsigned int fail_time_window,
                                                              const char *ja3_table_name)
{
    void *logger = vrx_proxy_get_error_logger();
    auto nork = static_cast<Nork_feather_t>(vrx_bussiness_resouce_get(STATIC_NORK));
    // The engine's policies need the JA3 table: without the shared instance
    // the table cannot be registered.
    if (nork == nullptr) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, "ssl_service_cache_create", "Nork table %s register failed.",
                         ja3_table_name != nullptr ? ja3_table_name : "(null)");
        return nullptr;
    }
    return ssl_service_cache_create_on(nork, logger, slots, expire_seconds, fail_as_pinning, fail_as_proto_err,
                                       fail_time_window, ja3_table_name);
}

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
