// The TLS manager: configuration of section "ssl", creation and destruction
// of the stores both TLS legs share, the shared context options, the version
// names, the trust-store forwarders and the master-key log.
#include "ssl_manager.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include <event2/event.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include "key_keeper.h"
#include "ssl_manager_internal.h"
#include "ssl_service_cache.h"
#include "ssl_sess_cache.h"
#include "ssl_sess_ticket.h"
#include "ssl_trusted_cert_storage.h"
#include "ssl_utils.h"
#include "vexo_log.h"
#include "vexo_profile.h"
#include "vrx_proxy.h"

namespace {

constexpr const char *kModule = "ssl_manager_init";

struct version_name {
    const char *name;
    int version;
};

constexpr version_name kVersionNames[] = {
    {"ssl3", SSL3_VERSION},     {"SSLv3", SSL3_VERSION},      {"sslv3.0", SSL3_VERSION},
    {"tls10", TLS1_VERSION},    {"tls1", TLS1_VERSION},       {"TLSv1.0", TLS1_VERSION},
    {"TLSv1", TLS1_VERSION},    {"tls11", TLS1_1_VERSION},    {"TLSv1.1", TLS1_1_VERSION},
    {"tls12", TLS1_2_VERSION},  {"TLSv1.2", TLS1_2_VERSION},  {"tls13", TLS1_3_VERSION},
    {"TLSv1.3", TLS1_3_VERSION},
};

constexpr const char *kErrorStrings[] = {
    "OK",
    "server-side closed",
    "client-side closed",
    "server-side timeout",
    "client-side timeout",
    "server-side protocol errors",
    "client-side protocol errors",
    "key keeper failed",
};

// Reads the profile for one manager; a value that does not parse keeps the
// default, and the operator is told which key it was.
struct profile_reader {
    const char *profile;
    const char *section;
    void *logger;

    void bad_value(const char *key) const
    {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, kModule,
                         "Invalid value of %s in profile %s section %s, the default is used.", key, profile,
                         section);
    }

    void load(const char *key, unsigned *out, unsigned def) const
    {
        if (Vexo_prof_load_uint(profile, section, key, out, def) == VEXO_PROF_BAD_VALUE)
            bad_value(key);
    }

    void load(const char *key, char *buf, size_t size, const char *def) const
    {
        Vexo_prof_load_string(profile, section, key, buf, size, def);
    }
};

// OpenSSL keeps ex-data indexes for the life of the process; one pair serves
// every manager.
bool __reserve_ex_indexes(struct ssl_mgr *mgr)
{
    static std::once_flag once;
    static int ssl_index = -1;
    static int ctx_index = -1;
    std::call_once(once, [] {
        ssl_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        ctx_index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    });
    mgr->ssl_ex_index = ssl_index;
    mgr->sslctx_ex_index = ctx_index;
    return ssl_index >= 0 && ctx_index >= 0;
}

uint64_t __ctx_options(const struct ssl_mgr *mgr)
{
    uint64_t opts = SSL_OP_ALL;
    opts |= SSL_OP_TLS_ROLLBACK_BUG;
    // Legacy servers that never learned secure renegotiation are still
    // intercepted, as the clients behind the gateway reach them today.
    opts |= SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION;
    opts |= SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS;
    if (mgr->no_ssl2)
        opts |= SSL_OP_NO_SSLv2; // 0 in this OpenSSL: SSL 2.0 is gone
    if (mgr->no_ssl3)
        opts |= SSL_OP_NO_SSLv3;
    if (mgr->no_tls10)
        opts |= SSL_OP_NO_TLSv1;
    if (mgr->no_tls11)
        opts |= SSL_OP_NO_TLSv1_1;
    if (mgr->no_tls12)
        opts |= SSL_OP_NO_TLSv1_2;
    if (mgr->no_session_ticket)
        opts |= SSL_OP_NO_TICKET;
    if (mgr->ssl_compression == 0)
        opts |= SSL_OP_NO_COMPRESSION;
    return opts;
}

int __read_versions(struct ssl_mgr *mgr, const profile_reader &r)
{
    r.load("ssl_min_version", mgr->ssl_min_version_text, sizeof mgr->ssl_min_version_text, "ssl3");
    mgr->ssl_min_version = sslver_str2num(mgr->ssl_min_version_text);
    if (mgr->ssl_min_version < 0) {
        Vexo_runtime_log(r.logger, VEXO_LOG_FATAL, kModule, "Unsupported SSL/TLS protocol %s",
                         mgr->ssl_min_version_text);
        return -1;
    }
    r.load("ssl_max_version", mgr->ssl_max_version_text, sizeof mgr->ssl_max_version_text, "tls12");
    mgr->ssl_max_version = sslver_str2num(mgr->ssl_max_version_text);
    if (mgr->ssl_max_version < 0) {
        Vexo_runtime_log(r.logger, VEXO_LOG_FATAL, kModule, "Unsupported SSL/TLS protocol %s",
                         mgr->ssl_max_version_text);
        return -1;
    }
    // Such bounds leave no version to offer a client whose server version is
    // unknown: every one of those handshakes would fail.
    if (mgr->ssl_min_version > mgr->ssl_max_version) {
        Vexo_runtime_log(r.logger, VEXO_LOG_FATAL, kModule,
                         "ssl_min_version %s is above ssl_max_version %s", mgr->ssl_min_version_text,
                         mgr->ssl_max_version_text);
        return -1;
    }
    return 0;
}

// A cipher list or group list OpenSSL refuses would fail every client-side
// handshake one by one; refusing it here names the key instead.
int __check_default_ciphers(struct ssl_mgr *mgr)
{
    SSL_CTX *ctx = SSL_CTX_new(mgr->sslmethod);
    if (ctx == nullptr) {
        Vexo_runtime_log(mgr->logger, VEXO_LOG_FATAL, kModule, "OpenSSL global init failed.");
        return -1;
    }
    int ciphers_ok = SSL_CTX_set_cipher_list(ctx, mgr->default_ciphers);
    int groups_ok = mgr->ssl_groups[0] == '\0' || SSL_CTX_set1_groups_list(ctx, mgr->ssl_groups) == 1;
    SSL_CTX_free(ctx);
    ERR_clear_error();
    if (ciphers_ok != 1) {
        Vexo_runtime_log(mgr->logger, VEXO_LOG_FATAL, kModule, "Unsupported default_ciphers %s",
                         mgr->default_ciphers);
        return -1;
    }
    if (!groups_ok) {
        Vexo_runtime_log(mgr->logger, VEXO_LOG_FATAL, kModule, "Unsupported ssl_groups %s", mgr->ssl_groups);
        return -1;
    }
    return 0;
}

void __read_remaining_keys(struct ssl_mgr *mgr, const profile_reader &r)
{
    r.load("ssl_compression", &mgr->ssl_compression, 1);
    r.load("no_ssl2", &mgr->no_ssl2, 1);
    r.load("no_ssl3", &mgr->no_ssl3, 0);
    r.load("no_tls10", &mgr->no_tls10, 0);
    r.load("no_tls11", &mgr->no_tls11, 0);
    r.load("no_tls12", &mgr->no_tls12, 0);
    r.load("default_ciphers", mgr->default_ciphers, sizeof mgr->default_ciphers, "ALL:-aNULL");
    r.load("ssl_groups", mgr->ssl_groups, sizeof mgr->ssl_groups, "X25519:P-256:P-384");
    r.load("no_session_cache", &mgr->no_session_cache, 0);
    r.load("no_session_ticket", &mgr->no_session_ticket, 0);
    r.load("no_cert_verify", &mgr->no_cert_verify, 0);
    r.load("session_cache_slots", &mgr->session_cache_slots, 4194304);
    r.load("session_cache_expire_seconds", &mgr->session_cache_expire_seconds, 1800);
    r.load("stek_group_num", &mgr->stek_group_num, 1);
    r.load("stek_rotation_time", &mgr->stek_rotation_time, 3600);
    r.load("service_cache_slots", &mgr->service_cache_slots, 4194304);
    r.load("service_cache_expire_seconds", &mgr->service_cache_expire_seconds, 300);
    r.load("service_cache_fail_as_pinning_cnt", &mgr->service_cache_fail_as_pinning_cnt, 4);
    r.load("service_cache_fail_as_proto_err_cnt", &mgr->service_cache_fail_as_proto_err_cnt, 5);
    r.load("service_cache_fail_time_window", &mgr->service_cache_fail_time_window, 30);
    r.load("ssl_ja3_table", mgr->ssl_ja3_table, sizeof mgr->ssl_ja3_table, "PXY_SSL_FINGERPRINT");
    r.load("handshake_timeout_ms", &mgr->handshake_timeout_ms, 60000);
}

int __create_session_stores(struct ssl_mgr *mgr)
{
    if (!mgr->no_session_cache) {
        mgr->up_sess_cache = ssl_sess_cache_create(mgr->session_cache_slots, mgr->session_cache_expire_seconds,
                                                   CONN_DIR_UPSTREAM);
        mgr->down_sess_cache = ssl_sess_cache_create(mgr->session_cache_slots, mgr->session_cache_expire_seconds,
                                                     CONN_DIR_DOWNSTREAM);
        if (mgr->up_sess_cache == nullptr || mgr->down_sess_cache == nullptr) {
            Vexo_runtime_log(mgr->logger, VEXO_LOG_FATAL, kModule,
                             "Failed to create session cache, session_cache_slots:%u, "
                             "session_cache_expire_seconds:%u",
                             mgr->session_cache_slots, mgr->session_cache_expire_seconds);
            return -1;
        }
    }
    if (!mgr->no_session_ticket) {
        mgr->stek_box = sess_ticket_box_create(mgr->evbase, mgr->stek_group_num, mgr->stek_rotation_time,
                                               mgr->logger);
        if (mgr->stek_box == nullptr) {
            Vexo_runtime_log(mgr->logger, VEXO_LOG_FATAL, kModule,
                             "Failed to create session ticket key box, stek_group_num:%u, stek_rotation_time:%u",
                             mgr->stek_group_num, mgr->stek_rotation_time);
            return -1;
        }
    }
    return 0;
}

int __create_trust_store(struct ssl_mgr *mgr, const profile_reader &r)
{
    r.load("trusted_cert_load_local", &mgr->trusted_cert_load_local, 1);
    r.load("check_cert_crl", &mgr->check_cert_crl, 0);
    if (mgr->trusted_cert_load_local) {
        r.load("trusted_cert_file", mgr->trusted_cert_file, sizeof mgr->trusted_cert_file,
               "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem");
        r.load("trusted_cert_dir", mgr->trusted_cert_dir, sizeof mgr->trusted_cert_dir,
               "./resource/vrx/trusted_storage");
    }
    mgr->trust_store =
        ssl_trusted_cert_storage_create(mgr->trusted_cert_file, mgr->trusted_cert_dir, mgr->check_cert_crl ? 1 : 0);
    if (mgr->trust_store == nullptr) {
        Vexo_runtime_log(mgr->logger, VEXO_LOG_FATAL, kModule, "Failed at creating X509_STORE");
        return -1;
    }
    return 0;
}

// The key log holds every session's secrets: it is only ever created
// owner-only, and an existing file readable by others is narrowed before a
// single record goes in.
FILE *__open_key_log(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        ((st.st_mode & 077) != 0 && fchmod(fd, st.st_mode & 0700) != 0)) {
        close(fd);
        return nullptr;
    }
    FILE *f = fdopen(fd, "a");
    if (f == nullptr)
        close(fd);
    return f;
}

void __open_key_log_file(struct ssl_mgr *mgr, const profile_reader &r)
{
    r.load("log_master_key", &mgr->log_master_key, 0);
    r.load("key_log_file", mgr->key_log_file, sizeof mgr->key_log_file, "./sslkeylog.log");
    if (!mgr->log_master_key)
        return;
    mgr->key_log = __open_key_log(mgr->key_log_file);
    if (mgr->key_log == nullptr) {
        Vexo_runtime_log(mgr->logger, VEXO_LOG_FATAL, kModule, "Failed at open master key log file %s",
                         mgr->key_log_file);
        mgr->log_master_key = 0;
    }
}

// Frees whatever creation got to; also the end of ssl_manager_destroy. The
// key keeper is the caller's until creation succeeded.
void __free_manager(struct ssl_mgr *mgr, bool own_key_keeper)
{
    ssl_manager_stat_fini(mgr);
    if (own_key_keeper && mgr->key_keeper != nullptr)
        key_keeper_destroy(mgr->key_keeper);
    if (mgr->trust_store != nullptr)
        ssl_trusted_cert_storage_destroy(mgr->trust_store);
    if (mgr->up_sess_cache != nullptr)
        ssl_sess_cache_destroy(mgr->up_sess_cache);
    if (mgr->down_sess_cache != nullptr)
        ssl_sess_cache_destroy(mgr->down_sess_cache);
    if (mgr->stek_box != nullptr)
        sess_ticket_box_destroy(mgr->stek_box);
    if (mgr->svc_cache != nullptr)
        ssl_service_cache_destroy(mgr->svc_cache);
    if (mgr->key_log != nullptr)
        fclose(mgr->key_log);
    ssl_mid_cert_kafka_logger_destroy();
    delete mgr;
}

struct ssl_mgr *__manager_new(struct event_base *evbase, void *logger)
{
    auto *mgr = new (std::nothrow) ssl_mgr{};
    if (mgr == nullptr)
        return nullptr;
    mgr->logger = logger;
    mgr->evbase = evbase;
    for (int &id : mgr->stat_id)
        id = -1;
    for (int &id : mgr->ratio_id)
        id = -1;
    mgr->ssl_ex_index = -1;
    mgr->sslctx_ex_index = -1;
    return mgr;
}

// Steps of creation after the mid-certificate logger; -1 at the first
// failure (logged), with whatever was built left in mgr.
int __build(struct ssl_mgr *mgr, const char *profile, const char *section, struct key_keeper *key_keeper)
{
    const profile_reader r{profile, section, mgr->logger};
    r.load("ssl_ja3_debug", &mgr->ssl_ja3_debug, 0);
    if (__read_versions(mgr, r) < 0)
        return -1;
    if (ssl_init() != 0) {
        Vexo_runtime_log(mgr->logger, VEXO_LOG_FATAL, kModule, "OpenSSL global init failed.");
        return -1;
    }
    mgr->sslmethod = TLS_method();
    if (!__reserve_ex_indexes(mgr)) {
        Vexo_runtime_log(mgr->logger, VEXO_LOG_FATAL, kModule, "OpenSSL ex-data index reservation failed.");
        return -1;
    }
    __read_remaining_keys(mgr, r);
    mgr->ssl_ctx_options = __ctx_options(mgr);
    if (__check_default_ciphers(mgr) < 0 || __create_session_stores(mgr) < 0)
        return -1;

    mgr->svc_cache = ssl_service_cache_create(
        mgr->service_cache_slots, mgr->service_cache_expire_seconds, mgr->service_cache_fail_as_pinning_cnt,
        mgr->service_cache_fail_as_proto_err_cnt, mgr->service_cache_fail_time_window, mgr->ssl_ja3_table);
    if (mgr->svc_cache == nullptr) {
        Vexo_runtime_log(mgr->logger, VEXO_LOG_FATAL, kModule, "Failed to create service cache");
        return -1;
    }

    mgr->key_keeper = key_keeper;
    if (__create_trust_store(mgr, r) < 0)
        return -1;

    memcpy(mgr->sess_id_ctx, SSL_MGR_SESS_ID_CTX, SSL_MGR_SESS_ID_CTX_LEN);
    __open_key_log_file(mgr, r);

    mgr->fs_handle = g_vrx_proxy != nullptr ? vrx_proxy_get_fs_handle() : nullptr;
    if (ssl_manager_stat_init(mgr) < 0) {
        Vexo_runtime_log(mgr->logger, VEXO_LOG_FATAL, kModule, "Failed at creating the TLS statistics timer");
        return -1;
    }
    return 0;
}

} // namespace

extern "C" int sslver_str2num(const char *name)
{
    if (name == nullptr)
        return -1;
    for (const auto &v : kVersionNames) {
        if (strcasecmp(name, v.name) == 0)
            return v.version;
    }
    return -1;
}

extern "C" const char *ssl_stream_get_error_string(enum ssl_stream_error error)
{
    auto i = static_cast<unsigned>(error);
    return i < sizeof kErrorStrings / sizeof kErrorStrings[0] ? kErrorStrings[i] : "unknown";
}

extern "C" struct ssl_mgr *ssl_manager_init(const char *profile, const char *section, struct event_base *main_evbase,
                                            struct key_keeper *key_keeper, void *log_handle)
{
    if (profile == nullptr || section == nullptr || main_evbase == nullptr) {
        Vexo_runtime_log(log_handle, VEXO_LOG_FATAL, kModule, "Invalid arguments of the SSL manager");
        return nullptr;
    }
    struct ssl_mgr *mgr = __manager_new(main_evbase, log_handle);
    if (mgr == nullptr) {
        Vexo_runtime_log(log_handle, VEXO_LOG_FATAL, kModule, "Out of memory for the SSL manager");
        return nullptr;
    }
    // The store, its updater and the intermediate reporter log on the
    // engine's handle; they must know it before the reporter is made.
    ssl_trusted_cert_storage_set_logger(log_handle);
    if (ssl_mid_cert_kafka_logger_create(profile, section) < 0) {
        __free_manager(mgr, false);
        return nullptr;
    }
    if (__build(mgr, profile, section, key_keeper) < 0) {
        __free_manager(mgr, false);
        return nullptr;
    }
    return mgr;
}

extern "C" void ssl_manager_destroy(struct ssl_mgr *mgr)
{
    if (mgr != nullptr)
        __free_manager(mgr, true);
}

extern "C" void ssl_manager_set_new_upstream_cb(struct ssl_mgr *mgr, ssl_new_upstream_cb_t *cb, void *arg)
{
    if (mgr == nullptr)
        return;
    mgr->new_upstream_cb = cb;
    mgr->new_upstream_cb_arg = arg;
}

extern "C" int sslctx_set_opts(SSL_CTX *ctx, struct ssl_mgr *mgr)
{
    if (ctx == nullptr || mgr == nullptr)
        return -22;
    SSL_CTX_set_options(ctx, mgr->ssl_ctx_options);
    return 0;
}

// ---- trust-store forwarders -------------------------------------------------

extern "C" int ssl_manager_add_trust_ca(struct ssl_mgr *mgr, const char *pem_file)
{
    if (mgr == nullptr || pem_file == nullptr)
        return -1;
    int ret = ssl_trusted_cert_storage_add(mgr->trust_store, SSL_X509_OBJ_CERT, pem_file);
    if (ret == 1)
        ssl_service_cache_trusted_cert_add(mgr->svc_cache, 1);
    return ret;
}

extern "C" int ssl_manager_del_trust_ca(struct ssl_mgr *mgr, const char *pem_file)
{
    if (mgr == nullptr || pem_file == nullptr)
        return -1;
    int ret = ssl_trusted_cert_storage_del(mgr->trust_store, SSL_X509_OBJ_CERT, pem_file);
    if (ret == 1)
        ssl_service_cache_trusted_cert_add(mgr->svc_cache, -1);
    return ret;
}

extern "C" int ssl_manager_add_crl(struct ssl_mgr *mgr, const char *pem_file)
{
    if (mgr == nullptr || pem_file == nullptr)
        return -1;
    return ssl_trusted_cert_storage_add(mgr->trust_store, SSL_X509_OBJ_CRL, pem_file);
}

extern "C" int ssl_manager_del_crl(struct ssl_mgr *mgr, const char *pem_file)
{
    if (mgr == nullptr || pem_file == nullptr)
        return -1;
    return ssl_trusted_cert_storage_del(mgr->trust_store, SSL_X509_OBJ_CRL, pem_file);
}

extern "C" int ssl_manager_reset_trust_ca(struct ssl_mgr *mgr)
{
    if (mgr == nullptr)
        return 0;
    ssl_service_cache_trusted_cert_reset(mgr->svc_cache);
    ssl_trusted_cert_storage_reset(mgr->trust_store);
    return 0;
}

extern "C" int ssl_manager_reset_trust_ca_finish(struct ssl_mgr *mgr)
{
    if (mgr == nullptr)
        return 0;
    ssl_trusted_cert_storage_reset_finish(mgr->trust_store);
    return 0;
}

// ---- master-key log -------------------------------------------------------

extern "C" int ssl_manager_key_log_write(struct ssl_mgr *mgr, enum vrx_conn_dir dir, const char *addr_text, SSL *ssl)
{
    if (mgr == nullptr || !mgr->log_master_key || mgr->key_log == nullptr)
        return 0;
    char *line = ssl_ssl_masterkey_to_str(ssl);
    if (line == nullptr)
        return -1;
    char when[64];
    time_t now = time(nullptr);
    if (vrx_thread_safe_ctime(&now, when, sizeof when) == nullptr)
        when[0] = '\0';
    // One stdio call per record: stdio locks the stream, so records of
    // different workers never interleave.
    int n = fprintf(mgr->key_log, "#%s %s %s\n%s\n", when, vrx_stream_conn_dir_to_str(dir),
                    addr_text != nullptr ? addr_text : "-", line);
    OPENSSL_cleanse(line, strlen(line));
    free(line);
    return n < 0 ? -1 : 1;
}
