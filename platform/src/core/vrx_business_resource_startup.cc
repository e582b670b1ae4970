// The engine's start-up entry to the business resources: the main profile,
// the configured worker count and the default runtime log. Kept apart so that
// the resources can be built and tested without the engine.
#include "vrx_business_resource.h"
#include "vrx_proxy.h"

extern "C" int vrx_bussiness_resouce_init(void)
{
    return vrx_bussiness_resouce_init_from("./conf/vrx/vrx.conf",
                                           static_cast<int>(vrx_proxy_get_work_thread_count()),
                                           vrx_proxy_get_error_logger());
}
