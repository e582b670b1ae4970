// The service cache as the engine creates it: on the shared rule instance
// and the runtime log.
#include "ssl_service_cache.h"
#include "vexo_log.h"
#include "vrx_business_resource.h"
#include "vrx_proxy.h"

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
