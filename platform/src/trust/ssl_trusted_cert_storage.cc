// Building the trusted store and changing it at run time: additions and
// deletions by file, and full reloads through a temporary store.
#include <dirent.h>
#include <strings.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ssl_trusted_cert_storage_internal.h"
#include "vexo_log.h"
#include "vrx_utils.h"

namespace {

// Read by every logging call in this file through vrx_trust::log_handle. It is atomic so the
// logger can be set while other threads are logging.
std::atomic<void *> g_logger{nullptr};

// The slots of the table of added files: a store holds tens of files, rarely
// more than a few hundred.
constexpr int kAddedTableSlots = 4096;

// One record per file added at run time. The type is kept so that a rebuild after a deletion
// reloads each file as the same kind of object.
struct added_file {
    std::string path;
    ssl_X509_obj_type type;
};

// Installed as the table's data-free callback, so the table owns each record from a successful add
// until deletion or table destruction.
void __added_file_free(void *data) { delete static_cast<added_file *>(data); }

struct x509_free {
    void operator()(X509 *p) const { X509_free(p); }
};
struct crl_free {
    void operator()(X509_CRL *p) const { X509_CRL_free(p); }
};
struct bio_free {
    void operator()(BIO *p) const { BIO_free(p); }
};
struct store_free {
    void operator()(X509_STORE *p) const { X509_STORE_free(p); }
};
struct table_free {
    void operator()(Vexo_htable_t *p) const { Vexo_htable_destroy(p, nullptr); }
};
using store_ptr = std::unique_ptr<X509_STORE, store_free>;
using table_ptr = std::unique_ptr<Vexo_htable_t, table_free>;

const char *__type_name(ssl_X509_obj_type type) { return type == SSL_X509_OBJ_CRL ? "CRL" : "certificate"; }

// On any failure the table_ptr destroys the partly set-up table and null is returned.
table_ptr __added_table_new()
{
    table_ptr t(Vexo_htable_born());
    if (!t)
        return nullptr;
    int zero = 0, locks = 16, slots = kAddedTableSlots;
    void *free_cb = reinterpret_cast<void *>(__added_file_free);
    // Only changes touch the table, one at a time under update_mu.
    Vexo_htable_set_opt(t.get(), VEXO_HTABLE_OPT_AUTO_UPDATE, &zero, sizeof(int));
    Vexo_htable_set_opt(t.get(), VEXO_HTABLE_OPT_THREAD_SAFE, &zero, sizeof(int));
    Vexo_htable_set_opt(t.get(), VEXO_HTABLE_OPT_MUTEX_NUM, &locks, sizeof(int));
    Vexo_htable_set_opt(t.get(), VEXO_HTABLE_OPT_SLOT_SIZE, &slots, sizeof(int));
    Vexo_htable_set_opt(t.get(), VEXO_HTABLE_OPT_MAX_ELEM_NUM, &zero, sizeof(int));
    Vexo_htable_set_opt(t.get(), VEXO_HTABLE_OPT_EXPIRE_TIME, &zero, sizeof(int));
    Vexo_htable_set_opt(t.get(), VEXO_HTABLE_OPT_ELIMIN_TYPE, &zero, sizeof(int));
    Vexo_htable_set_opt(t.get(), VEXO_HTABLE_OPT_DATA_FREE, &free_cb, sizeof(void *));
    if (Vexo_htable_mature(t.get()) != 0)
        return nullptr;
    return t;
}

// The key is the path's bytes without the terminator. Callers pass strlen(path) as the key length.
const unsigned char *__key(const char *path) { return reinterpret_cast<const unsigned char *>(path); }

// True when the PEM reader stopped at the end of the file rather than at a
// damaged block. Clears the error queue either way.
bool __pem_clean_end()
{
    unsigned long err = ERR_peek_last_error();
    // A file of two certificates followed by end of file leaves PEM_R_NO_START_LINE as the last
    // error, so it counts as clean. A truncated block leaves a different error and does not.
    bool clean = err == 0 || (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE);
    ERR_clear_error();
    return clean;
}

// The objects of one PEM file, parsed before anything is added, so that a
// damaged file adds nothing and parsing happens outside the store's lock.
struct pem_objects {
    std::vector<std::unique_ptr<X509, x509_free>> certs;
    std::vector<std::unique_ptr<X509_CRL, crl_free>> crls;
    bool empty() const { return certs.empty() && crls.empty(); }
};

// Every object of the type in the file; false when the file cannot be read,
// holds a damaged block or yields nothing of the type.
bool __read_file_objects(ssl_X509_obj_type type, const char *path, pem_objects *out)
{
    // Objects parsed before a failure stay in out, and the caller's pem_objects frees them.
    std::unique_ptr<BIO, bio_free> bio(BIO_new_file(path, "r"));
    if (!bio) {
        ERR_clear_error();
        return false;
    }
    if (type == SSL_X509_OBJ_CERT) {
        while (X509 *crt = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
            out->certs.emplace_back(crt);
    } else {
        while (X509_CRL *crl = PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr))
            out->crls.emplace_back(crl);
    }
    // A readable file with no object of the requested type, such as a CRL file read as
    // certificates, fails here.
    return __pem_clean_end() && !out->empty();
}

// True when the store accepted every object.
bool __store_add_objects(X509_STORE *store, const pem_objects &objs)
{
    bool ok = true;
    for (const auto &crt : objs.certs)
        ok = ok && X509_STORE_add_cert(store, crt.get()) == 1;
    for (const auto &crl : objs.crls)
        ok = ok && X509_STORE_add_crl(store, crl.get()) == 1;
    ERR_clear_error();
    return ok;
}

int __add_file_objects(X509_STORE *store, ssl_X509_obj_type type, const char *path)
{
    pem_objects objs;
    if (!__read_file_objects(type, path, &objs) || !__store_add_objects(store, objs))
        return -1;
    return 1;
}

bool __ends_with_ci(const char *name, const char *suffix)
{
    size_t n = strlen(name), s = strlen(suffix);
    // For example, "ca.PEM" matches ".pem". A name shorter than the suffix never matches.
    return n >= s && strcasecmp(name + n - s, suffix) == 0;
}

int __additive_file_filter(const struct dirent *ent)
{
    // Used by vrx_scandir to keep only .pem and .crl entries, compared case-insensitively.
    return __ends_with_ci(ent->d_name, ".pem") || __ends_with_ci(ent->d_name, ".crl");
}

// The directory's additive files in alphabetical order; a directory that
// cannot be read adds nothing (logged).
void __load_additive_dir(X509_STORE *store, const std::string &dir)
{
    void *log = vrx_trust::log_handle();
    struct dirent **list = nullptr;
    // Sorting by name makes the load order the same from run to run.
    int n = vrx_scandir(dir.c_str(), &list, __additive_file_filter, alphasort);
    if (n < 0) {
        Vexo_runtime_log(log, VEXO_LOG_FATAL, "ssl_trusted_cert_storage_create",
                         "X509 trust store cannot read directory %s", dir.c_str());
        return;
    }
    for (int i = 0; i < n; i++) {
        std::string path = dir + "/" + list[i]->d_name;
        // A .crl file is loaded as CRLs. Everything else that passed the filter, .pem files, is
        // loaded as certificates.
        ssl_X509_obj_type type = __ends_with_ci(list[i]->d_name, ".crl") ? SSL_X509_OBJ_CRL : SSL_X509_OBJ_CERT;
        Vexo_runtime_log(log, VEXO_LOG_INFO, "ssl_trusted_cert_storage_create",
                         "X509 trust store found X509 additive trust CA: %s", path.c_str());
        // A bad file is logged and skipped, and the rest of the directory still loads.
        if (__add_file_objects(store, type, path.c_str()) < 0)
            Vexo_runtime_log(log, VEXO_LOG_FATAL, "ssl_trusted_cert_storage_create",
                             "X509 trust store skipped unreadable %s file %s", __type_name(type), path.c_str());
        // Each entry and then the list are freed here, as scandir-style allocation requires.
        free(list[i]);
    }
    free(list);
}

// OpenSSL's default paths, the bundle, the CRL switch and the directory.
store_ptr __build_base_store(const ssl_trusted_cert_storage *s)
{
    void *log = vrx_trust::log_handle();
    store_ptr store(X509_STORE_new());
    // The default paths come first, then the bundle, then the CRL flag, then the directory files.
    if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    if (!s->bundle_path.empty()) {
        if (X509_STORE_load_locations(store.get(), s->bundle_path.c_str(), nullptr) != 1) {
            ERR_clear_error();
            Vexo_runtime_log(log, VEXO_LOG_FATAL, "ssl_trusted_cert_storage_create",
                             "X509 trust store cannot load pem boundle: %s", s->bundle_path.c_str());
            return nullptr;
        }
        Vexo_runtime_log(log, VEXO_LOG_INFO, "ssl_trusted_cert_storage_create",
                         "X509 trust store load pem boundle: %s", s->bundle_path.c_str());
    }
    if (s->check_crl) {
        X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK);
        Vexo_runtime_log(log, VEXO_LOG_INFO, "ssl_trusted_cert_storage_create", "X509 trust store enable CRL check");
    }
    if (!s->dir_path.empty())
        __load_additive_dir(store.get(), s->dir_path);
    return store;
}

void __collect_added(const unsigned char *, unsigned int, void *data, void *arg)
{
    // The records are copied so the list stays valid after the deleted path's record is freed by
    // the table.
    static_cast<std::vector<added_file> *>(arg)->push_back(*static_cast<added_file *>(data));
}

// Used in log lines to show which store an operation touched.
const char *__mode_name(const ssl_trusted_cert_storage *s) { return s->reloading ? "temp store" : "effective store"; }

} // namespace

void *vrx_trust::log_handle() { return g_logger.load(std::memory_order_acquire); }

extern "C" void ssl_trusted_cert_storage_set_logger(void *logger) { g_logger.store(logger, std::memory_order_release); }

extern "C" struct ssl_trusted_cert_storage *ssl_trusted_cert_storage_create(const char *bundle_path,
                                                                            const char *dir_path, int check_crl)
{
    // Settings are kept in the object because deletion and reset rebuild stores from them later.
    auto s = std::make_unique<ssl_trusted_cert_storage>();
    s->check_crl = check_crl;
    // A null path becomes empty, which __build_base_store treats as "skip this source".
    s->bundle_path = bundle_path != nullptr ? bundle_path : "";
    s->dir_path = dir_path != nullptr ? dir_path : "";
    store_ptr store = __build_base_store(s.get());
    table_ptr table = __added_table_new();
    // If either part failed, the smart pointers free whatever was built and the caller gets null.
    if (!store || !table)
        return nullptr;
    s->effective = store.release();
    s->effective_table = table.release();
    return s.release();
}

extern "C" void ssl_trusted_cert_storage_destroy(struct ssl_trusted_cert_storage *store)
{
    if (store == nullptr)
        return;
    X509_STORE_free(store->effective);
    X509_STORE_free(store->temp);
    // Destroying a table also frees its added_file records through the data-free callback.
    if (store->effective_table != nullptr)
        Vexo_htable_destroy(store->effective_table, nullptr);
    if (store->temp_table != nullptr)
        Vexo_htable_destroy(store->temp_table, nullptr);
    delete store;
}

extern "C" int ssl_trusted_cert_storage_add(struct ssl_trusted_cert_storage *s, enum ssl_X509_obj_type type,
                                            const char *path)
{
    // Returns 1 on success and -1 on bad input, a path already added, a file that fails to parse,
    // a store rejection or a table failure.
    if (s == nullptr || path == nullptr || path[0] == '\0' ||
        (type != SSL_X509_OBJ_CERT && type != SSL_X509_OBJ_CRL))
        return -1;
    std::lock_guard<std::mutex> change(s->update_mu);
    // The target cannot change under us: only holders of update_mu swap it.
    X509_STORE *store = s->reloading ? s->temp : s->effective;
    Vexo_htable_t *table = s->reloading ? s->temp_table : s->effective_table;
    unsigned int key_len = static_cast<unsigned int>(strlen(path));
    // A path already in the table is refused, so each file is recorded at most once per store.
    if (Vexo_htable_search(table, __key(path), key_len) != nullptr)
        return -1;
    auto rec = std::make_unique<added_file>(added_file{path, type});
    pem_objects objs;
    // Parsing happens before the exclusive lock is taken, so verifications are held up only while
    // objects are inserted.
    if (!__read_file_objects(type, path, &objs))
        return -1;
    {
        // The exclusive lock keeps verifications out while objects join the
        // store they may be using.
        std::unique_lock<std::shared_mutex> guard(s->lock);
        if (!__store_add_objects(store, objs))
            return -1;
    }
    if (Vexo_htable_add(table, __key(path), key_len, rec.get()) < 0)
        return -1;
    rec.release();
    Vexo_runtime_log(vrx_trust::log_handle(), VEXO_LOG_DEBUG, "ssl_trusted_cert_storage_add", "%s %p add %s",
                     __mode_name(s), static_cast<void *>(store), path);
    return 1;
}

// The type argument is ignored; the file is identified by path alone. A path that was never added
// is refused with -1.
extern "C" int ssl_trusted_cert_storage_del(struct ssl_trusted_cert_storage *s, enum ssl_X509_obj_type,
                                            const char *path)
{
    if (s == nullptr || path == nullptr)
        return -1;
    std::lock_guard<std::mutex> change(s->update_mu);
    Vexo_htable_t *table = s->reloading ? s->temp_table : s->effective_table;
    unsigned int key_len = static_cast<unsigned int>(strlen(path));
    if (Vexo_htable_search(table, __key(path), key_len) == nullptr)
        return -1;

    // OpenSSL cannot take objects out of a store: build the store again from
    // scratch with the files that remain, each with the type it was added as.
    void *log = vrx_trust::log_handle();
    // If the rebuild fails, both the table and the current store stay untouched.
    store_ptr fresh = __build_base_store(s);
    if (!fresh) {
        Vexo_runtime_log(log, VEXO_LOG_FATAL, "ssl_trusted_cert_storage_del",
                         "%s rebuild failed, %s not deleted", __mode_name(s), path);
        return -1;
    }
    std::vector<added_file> remaining;
    Vexo_htable_iterate(table, __collect_added, &remaining);
    for (const added_file &f : remaining) {
        if (f.path == path)
            continue;
        // A remaining file that can no longer be read is dropped from the store but keeps its
        // table record.
        if (__add_file_objects(fresh.get(), f.type, f.path.c_str()) < 0)
            Vexo_runtime_log(log, VEXO_LOG_FATAL, "ssl_trusted_cert_storage_del",
                             "X509 trust store skipped unreadable %s file %s", __type_name(f.type), f.path.c_str());
    }
    // The null argument lets the table's data-free callback release the record.
    Vexo_htable_del(table, __key(path), key_len, nullptr);
    X509_STORE *old = nullptr;
    {
        std::unique_lock<std::shared_mutex> guard(s->lock);
        // The slot is a reference, so the assignment below replaces whichever store, temp or
        // effective, is currently being changed.
        X509_STORE *&slot = s->reloading ? s->temp : s->effective;
        old = slot;
        slot = fresh.release();
        Vexo_runtime_log(log, VEXO_LOG_DEBUG, "ssl_trusted_cert_storage_del", "%s %p->%p del %s", __mode_name(s),
                         static_cast<void *>(old), static_cast<void *>(slot), path);
    }
    // No verification can hold the old store: they take it under the shared lock.
    X509_STORE_free(old);
    return 1;
}

// Starts a reload: a fresh base store and an empty table become the temp target. Later adds and
// deletes go there while verifications keep using the effective store, until reset_finish swaps
// them.
extern "C" int ssl_trusted_cert_storage_reset(struct ssl_trusted_cert_storage *s)
{
    if (s == nullptr)
        return -1;
    std::lock_guard<std::mutex> change(s->update_mu);
    void *log = vrx_trust::log_handle();
    store_ptr store = __build_base_store(s);
    table_ptr table = __added_table_new();
    if (!store || !table) {
        Vexo_runtime_log(log, VEXO_LOG_FATAL, "ssl_trusted_cert_storage_reset",
                         "reset failed: cannot build temp store, updates keep going to the %s", __mode_name(s));
        // On failure, reloading and both current stores are left as they were.
        return -1;
    }
    X509_STORE *old_temp = nullptr;
    Vexo_htable_t *old_table = nullptr;
    {
        std::unique_lock<std::shared_mutex> guard(s->lock);
        // A reset during a reload starts that reload over.
        old_temp = s->temp;
        old_table = s->temp_table;
        s->temp = store.release();
        s->temp_table = table.release();
        // The existing temp store and table are dropped below, so files added since the previous
        // reset must be added again.
        s->reloading = true;
        Vexo_runtime_log(log, VEXO_LOG_INFO, "ssl_trusted_cert_storage_reset",
                         "reset effective store %p, create temp store %p", static_cast<void *>(s->effective),
                         static_cast<void *>(s->temp));
    }
    X509_STORE_free(old_temp);
    // Destroying the old table frees its records through the data-free callback.
    table_ptr drop(old_table);
    return 0;
}

// Returns -1 when no reset is in progress. Otherwise the temp store and its table become the
// effective ones.
extern "C" int ssl_trusted_cert_storage_reset_finish(struct ssl_trusted_cert_storage *s)
{
    if (s == nullptr)
        return -1;
    std::lock_guard<std::mutex> change(s->update_mu);
    X509_STORE *old_store = nullptr;
    Vexo_htable_t *old_table = nullptr;
    {
        std::unique_lock<std::shared_mutex> guard(s->lock);
        // The unique_lock releases on this early return, and update_mu releases with the
        // lock_guard.
        if (!s->reloading)
            return -1;
        old_store = s->effective;
        old_table = s->effective_table;
        s->effective = s->temp;
        s->effective_table = s->temp_table;
        s->temp = nullptr;
        s->temp_table = nullptr;
        s->reloading = false;
        Vexo_runtime_log(vrx_trust::log_handle(), VEXO_LOG_INFO, "ssl_trusted_cert_storage_reset_finish",
                         "change temp store to effective store %p", static_cast<void *>(s->effective));
    }
    // The replaced store is freed only after the swap, outside the exclusive lock.
    X509_STORE_free(old_store);
    table_ptr drop(old_table);
    return 0;
}
