// The engine's forwarders of trusted-store changes to its TLS manager: the
// policy tables reach the store through them, so that the manager counts
// the CA files it holds.
#include "ssl_manager.h"
#include "vrx_proxy.h"

namespace {

struct ssl_mgr *__mgr()
{
    return g_vrx_proxy != nullptr ? g_vrx_proxy->ssl_mgr : nullptr;
}

} // namespace

extern "C" int vrx_proxy_ssl_add_trust_ca(const char *pem_file)
{
    return __mgr() != nullptr ? ssl_manager_add_trust_ca(__mgr(), pem_file) : -1;
}

extern "C" int vrx_proxy_ssl_del_trust_ca(const char *pem_file)
{
    return __mgr() != nullptr ? ssl_manager_del_trust_ca(__mgr(), pem_file) : -1;
}

extern "C" int vrx_proxy_ssl_add_crl(const char *pem_file)
{
    return __mgr() != nullptr ? ssl_manager_add_crl(__mgr(), pem_file) : -1;
}

extern "C" int vrx_proxy_ssl_del_crl(const char *pem_file)
{
    return __mgr() != nullptr ? ssl_manager_del_crl(__mgr(), pem_file) : -1;
}

extern "C" int vrx_proxy_ssl_reset_trust_ca(void)
{
    return __mgr() != nullptr ? ssl_manager_reset_trust_ca(__mgr()) : 0;
}

extern "C" int vrx_proxy_ssl_reset_trust_ca_finish(void)
{
    return __mgr() != nullptr ? ssl_manager_reset_trust_ca_finish(__mgr()) : 0;
}
