// Reporting intermediate CA certificates the trusted store does not hold:
// servers that send them let the gateway learn the intermediates it may
// later need for servers that do not.
#include <cjson/cJSON.h>

#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ssl_trusted_cert_storage_internal.h"
#include "ssl_utils.h"
#include "vexo_log.h"
#include "vexo_profile.h"
#include "vrx_business_resource.h"

namespace {

// mc_cache_enable = 16 also shows the PEM text in the debug log.
constexpr int kLogPemValue = 16;

std::atomic<vrx_kafka_logger_t *> g_reporter{nullptr};
std::atomic<int> g_enable{0};

struct c_free {
    void operator()(char *p) const { free(p); }
};
using c_str = std::unique_ptr<char, c_free>;
struct object_free {
    void operator()(X509_OBJECT *p) const { X509_OBJECT_free(p); }
};
struct json_free {
    void operator()(cJSON *p) const { cJSON_Delete(p); }
};

enum class cert_kind { entity, intermediate, root };

const char *__kind_name(cert_kind k)
{
    switch (k) {
    case cert_kind::root:
        return "Root certificate";
    case cert_kind::intermediate:
        return "Intermediate certificate";
    default:
        return "Entity certificate";
    }
}

cert_kind __classify(X509 *crt)
{
    // Version 3 with basic constraints saying CA.
    bool ca = X509_get_version(crt) == 2 && (X509_get_extension_flags(crt) & EXFLAG_CA) != 0;
    if (!ca)
        return cert_kind::entity;
    return X509_NAME_cmp(X509_get_subject_name(crt), X509_get_issuer_name(crt)) == 0 ? cert_kind::root
                                                                                     : cert_kind::intermediate;
}

// The store's object list changes under lookups of its default paths, so it
// is read under the store's own lock.
bool __in_store(X509_STORE *store, X509 *crt)
{
    if (store == nullptr)
        return false;
    std::unique_ptr<X509_OBJECT, object_free> obj(X509_OBJECT_new());
    if (!obj || X509_OBJECT_set1_X509(obj.get(), crt) != 1)
        return false;
    X509_STORE_lock(store);
    bool found = X509_OBJECT_retrieve_match(X509_STORE_get0_objects(store), obj.get()) != nullptr;
    X509_STORE_unlock(store);
    return found;
}

void __report(vrx_kafka_logger_t *kl, const char *sni, const char *fingerprint, const char *pem)
{
    std::unique_ptr<cJSON, json_free> msg(cJSON_CreateObject());
    if (!msg)
        return;
    if (sni != nullptr)
        cJSON_AddStringToObject(msg.get(), "sni", sni);
    else
        cJSON_AddNullToObject(msg.get(), "sni");
    cJSON_AddStringToObject(msg.get(), "fingerprint", fingerprint);
    cJSON_AddStringToObject(msg.get(), "cert", pem);
    cJSON_AddStringToObject(msg.get(), "vrx_ip", kl->local_ip_str);
    c_str text(cJSON_PrintUnformatted(msg.get()));
    if (!text)
        return;
    void *log = vrx_trust::log_handle();
    if (vrx_kafka_logger_send(kl, text.get(), static_cast<int>(strlen(text.get()))) < 0)
        Vexo_runtime_log(log, VEXO_LOG_FATAL, "ssl_fetch_trusted_cert_from_chain", "fail to log to [%s] msg:%s",
                         kl->topic_name, text.get());
    else
        Vexo_runtime_log(log, VEXO_LOG_DEBUG, "ssl_fetch_trusted_cert_from_chain", "log to [%s] msg:%s",
                         kl->topic_name, text.get());
}

} // namespace

extern "C" int ssl_mid_cert_kafka_logger_create(const char *profile, const char *section)
{
    void *log = vrx_trust::log_handle();
    int enable = 0;
    char eth[64] = "", topic[64] = "";
    // A broker list is as long as the Kafka logger holds, so that a list of
    // several brokers is never cut.
    char brokers[sizeof(vrx_kafka_logger_t::brokerlist)] = "";
    Vexo_prof_load_int(profile, section, "mc_cache_enable", &enable, 0);
    Vexo_prof_load_string(profile, section, "mc_cache_eth", eth, sizeof(eth), "eth0");
    Vexo_prof_load_string(profile, section, "mc_cache_topic", topic, sizeof(topic), "PXY-EXCH-INTERMEDIA-CERT");
    if (enable != 0) {
        int rc = Vexo_prof_load_string(profile, section, "mc_cache_broker_list", brokers, sizeof(brokers), nullptr);
        if (rc != VEXO_PROF_PRESENT || brokers[0] == '\0') {
            Vexo_runtime_log(log, VEXO_LOG_FATAL, "ssl_mid_cert_kafka_logger_create",
                             "Fail to get mc_cache_broker_list in profile %s section %s.", profile, section);
            return -1;
        }
    }
    vrx_kafka_logger_t *kl = vrx_kafka_logger_create(enable, eth, brokers, topic, log);
    if (kl == nullptr)
        return -1;
    ssl_mid_cert_kafka_logger_destroy();
    g_enable.store(enable);
    g_reporter.store(kl);
    return 0;
}

extern "C" void ssl_mid_cert_kafka_logger_destroy(void)
{
    vrx_kafka_logger_t *kl = g_reporter.exchange(nullptr);
    g_enable.store(0);
    if (kl != nullptr)
        vrx_kafka_logger_destroy(kl);
}

extern "C" void ssl_fetch_trusted_cert_from_chain(STACK_OF(X509) *chain, X509_STORE *x509_store, const char *sni)
{
    vrx_kafka_logger_t *kl = g_reporter.load();
    bool reporting = kl != nullptr && kl->enable != 0;
    void *log = vrx_trust::log_handle();
    bool debug = Vexo_runtime_log_enabled(log, VEXO_LOG_DEBUG) != 0;
    // Printing and hashing every certificate of every chain is only worth it
    // when someone reads the result.
    if (chain == nullptr || (!reporting && !debug))
        return;
    bool show_pem = g_enable.load() == kLogPemValue;
    int n = sk_X509_num(chain);
    for (int i = 0; i < n; i++) {
        X509 *crt = sk_X509_value(chain, i);
        cert_kind kind = __classify(crt);
        bool in_store = __in_store(x509_store, crt);
        bool report = reporting && kind == cert_kind::intermediate && !in_store;
        if (!report && !debug)
            continue;
        c_str fingerprint(ssl_x509_fingerprint(crt, 0));
        c_str pem(ssl_x509_to_pem(crt));
        if (report && fingerprint && pem)
            __report(kl, sni, fingerprint.get(), pem.get());
        if (!debug)
            continue;
        c_str subject(ssl_x509_subject(crt));
        c_str issuer(ssl_x509_issuer(crt));
        Vexo_runtime_log(log, VEXO_LOG_DEBUG, "ssl_fetch_trusted_cert_from_chain",
                         "[dep:%d/%d] is %s, in_trusted_store:%d, sin:%s; subject:(%s); issuer:(%s); "
                         "fingerprint:%s; cert:%s",
                         i, n, __kind_name(kind), in_store ? 1 : 0, sni != nullptr ? sni : "NULL",
                         subject ? subject.get() : "NULL", issuer ? issuer.get() : "NULL",
                         fingerprint ? fingerprint.get() : "NULL",
                         show_pem ? (pem ? pem.get() : "NULL") : " ...");
    }
}
