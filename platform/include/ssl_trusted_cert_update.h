// Keeps the trusted store in step with the two policy tables that name its
// files: "PXY_PROFILE_TRUSTED_CA_CERT" (id, name, PEM path, is_valid) and
// "PXY_OBJ_TRUSTED_CA_CRL" (CRL id, certificate id, CRL path, is_valid), rows
// tab-separated. A row with is_valid 1 adds its file, any other value deletes
// it; a full update of either table reloads the store.
//
// The updater reaches the store through a table of operations, so that the
// engine can route the changes through the TLS manager (which counts the CA
// files) while a test or tool drives a store directly.
//
// Wiring (the policy plugin at init):
//   struct ssl_trusted_cert_update_ops ops = {add_ca, del_ca, add_crl, del_crl, reset, reset_finish, arg};
//   struct ssl_trusted_cert_updater *u = ssl_trusted_cert_updater_create(&ops, logger);
//   ssl_trusted_cert_tables_register(feather, u);
#pragma once

#include "nork.h"
#include "ssl_trusted_cert_storage.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SSL_TRUSTED_CA_CERT_TABLE "PXY_PROFILE_TRUSTED_CA_CERT"
#define SSL_TRUSTED_CA_CRL_TABLE "PXY_OBJ_TRUSTED_CA_CRL"

// Longest name and path a row may carry (the text, without the terminating
// zero); longer rows are logged and ignored, never cut.
#define SSL_TRUSTED_CA_NAME_MAX 127
#define SSL_TRUSTED_CA_PATH_MAX 1023

// add_* and del_* return 1 on success and -1 on failure; reset and
// reset_finish return 0 (a failure is theirs to log). arg is passed to each.
struct ssl_trusted_cert_update_ops {
    int (*add_ca)(void *arg, const char *path);
    int (*del_ca)(void *arg, const char *path);
    int (*add_crl)(void *arg, const char *path);
    int (*del_crl)(void *arg, const char *path);
    int (*reset)(void *arg);
    int (*reset_finish)(void *arg);
    void *arg;
};

// Operations that change the store itself (types 0 and 1).
struct ssl_trusted_cert_update_ops ssl_trusted_cert_storage_update_ops(struct ssl_trusted_cert_storage *store);

struct ssl_trusted_cert_updater;

// The ops are copied. logger: a Vexo runtime-log handle (may be null). Null
// when an operation is missing.
struct ssl_trusted_cert_updater *ssl_trusted_cert_updater_create(const struct ssl_trusted_cert_update_ops *ops,
                                                                 void *logger);
// Only once no table can call it any more (after Nork_burn_feather).
void ssl_trusted_cert_updater_destroy(struct ssl_trusted_cert_updater *updater);

// The callbacks of the two tables (Nork_table_callback_register), each with
// the updater as u_para. Both tables must share one updater: it remembers
// the rows each table applied, so that a full update of one table keeps the
// other table's files in the reloaded store.
void ssl_trusted_ca_cert_update_start(int update_type, void *u_para);
void ssl_trusted_ca_cert_update(int table_id, const char *table_line, void *u_para);
void ssl_trusted_ca_cert_update_finish(void *u_para);
void ssl_trusted_ca_crl_update_start(int update_type, void *u_para);
void ssl_trusted_ca_crl_update(int table_id, const char *table_line, void *u_para);
void ssl_trusted_ca_crl_update_finish(void *u_para);

// Registers both tables with their callbacks. 0; -1 when the certificate
// table, -2 when the CRL table cannot be registered.
int ssl_trusted_cert_tables_register(Nork_feather_t feather, struct ssl_trusted_cert_updater *updater);

#ifdef __cplusplus
}
#endif
