// What the trusted store's source files share: the store object and the
// process-wide log handle.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>

#include "ssl_trusted_cert_storage.h"
#include "vexo_htable.h"

struct ssl_trusted_cert_storage {
    int check_crl = 0;
    std::string bundle_path;
    std::string dir_path;

    // Guarded by `lock`: verification reads `effective` under the shared
    // lock; changes swap pointers under the exclusive one.
    X509_STORE *effective = nullptr;
    Vexo_htable_t *effective_table = nullptr; // added path -> added_file
    X509_STORE *temp = nullptr;               // only while reloading
    Vexo_htable_t *temp_table = nullptr;
    bool reloading = false;
    std::shared_mutex lock;

    // One change at a time. A change prepares its new store (parsing files)
    // holding only this mutex, then takes `lock` to publish it, so workers
    // never wait for the parsing.
    std::mutex update_mu;
};

namespace vrx_trust {

// The handle given to ssl_trusted_cert_storage_set_logger (may be null).
void *log_handle();

} // namespace vrx_trust
