// The process-wide engine object and its accessors.
#include <event2/event.h>

#include "vrx_proxy_internal.h"

#ifndef VRX_VERSION_STRING
#error "VRX_VERSION_STRING must be defined by the build"
#endif

// Set by vrx_main right after the engine object is allocated. Every accessor below dereferences it
// and indexes work_threads, so they need start-up past that point and an i below
// nr_worker_threads.
struct vrx_proxy *g_vrx_proxy = nullptr;
// The default runtime log, set by start-up before the engine object exists.
void *g_vrx_logger = nullptr;

extern "C" const char *vrx_version(void)
{
    return VRX_VERSION_STRING;
}

extern "C" unsigned vrx_proxy_get_work_thread_count(void)
{
    return g_vrx_proxy->nr_worker_threads;
}

extern "C" struct event_base *vrx_proxy_get_work_thread_evbase(unsigned i)
{
    return g_vrx_proxy->work_threads[i]->evbase;
}

extern "C" struct evdns_base *vrx_proxy_get_work_thread_dnsbase(unsigned i)
{
    return g_vrx_proxy->work_threads[i]->dnsbase;
}

extern "C" struct evhttp_connection *vrx_proxy_get_work_thread_evhttp(unsigned i)
{
    return g_vrx_proxy->work_threads[i]->evhttp;
}

extern "C" struct event_base *vrx_proxy_get_gc_evbase(void)
{
    return g_vrx_proxy->main_evbase;
}

extern "C" void *vrx_proxy_get_fs_handle(void)
{
    return g_vrx_proxy->fs_handle;
}

// Reads g_vrx_logger rather than the engine object, so it works before the engine object exists
// and before proxy->logger is assigned.
extern "C" void *vrx_proxy_get_error_logger(void)
{
    return g_vrx_logger;
}

extern "C" void vrx_proxy_loopbreak(void)
{
    event_base_loopbreak(g_vrx_proxy->main_evbase);
}

extern "C" void vrx_proxy_free(struct vrx_proxy *)
{
}
