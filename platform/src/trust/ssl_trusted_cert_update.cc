// The update callbacks of the trusted CA certificate and CRL tables: rows
// become additions and deletions of files in the trusted store, full updates
// become reloads of it.
#include "ssl_trusted_cert_update.h"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "vexo_log.h"

namespace {

enum table_index { CERT_TABLE = 0, CRL_TABLE = 1, TABLE_COUNT = 2 };

// Longest part of a rejected row shown in the log.
constexpr int kLoggedRowMax = 2048;

struct table_row {
    int id = 0;      // certificate id, or CRL id
    int cert_id = 0; // CRL rows: the certificate the CRL belongs to
    std::string name;
    std::string path;
    int is_valid = 0;
};

enum class parse_result { ok, malformed, too_long };

// Fields are read as scanf reads "%d\t%s\t%s\t%d": blanks separate them and
// text fields are single words. The text fields are only located here (%*s
// stores nothing), so a long field is measured and refused, never cut.
parse_result __parse_cert_row(const char *line, table_row *row)
{
    int name_at = -1, name_end = -1, path_at = -1, path_end = -1;
    if (sscanf(line, "%d %n%*s%n %n%*s%n %d", &row->id, &name_at, &name_end, &path_at, &path_end,
               &row->is_valid) != 2)
        return parse_result::malformed;
    if (name_end - name_at > SSL_TRUSTED_CA_NAME_MAX || path_end - path_at > SSL_TRUSTED_CA_PATH_MAX)
        return parse_result::too_long;
    row->name.assign(line + name_at, static_cast<size_t>(name_end - name_at));
    row->path.assign(line + path_at, static_cast<size_t>(path_end - path_at));
    return parse_result::ok;
}

// "%d\t%d\t%s\t%d": CRL id, certificate id, CRL path, is_valid.
parse_result __parse_crl_row(const char *line, table_row *row)
{
    int path_at = -1, path_end = -1;
    if (sscanf(line, "%d %d %n%*s%n %d", &row->id, &row->cert_id, &path_at, &path_end, &row->is_valid) != 3)
        return parse_result::malformed;
    if (path_end - path_at > SSL_TRUSTED_CA_PATH_MAX)
        return parse_result::too_long;
    row->path.assign(line + path_at, static_cast<size_t>(path_end - path_at));
    return parse_result::ok;
}

int __store_add_ca(void *arg, const char *path)
{
    return ssl_trusted_cert_storage_add(static_cast<ssl_trusted_cert_storage *>(arg), SSL_X509_OBJ_CERT, path);
}
int __store_del_ca(void *arg, const char *path)
{
    return ssl_trusted_cert_storage_del(static_cast<ssl_trusted_cert_storage *>(arg), SSL_X509_OBJ_CERT, path);
}
int __store_add_crl(void *arg, const char *path)
{
    return ssl_trusted_cert_storage_add(static_cast<ssl_trusted_cert_storage *>(arg), SSL_X509_OBJ_CRL, path);
}
int __store_del_crl(void *arg, const char *path)
{
    return ssl_trusted_cert_storage_del(static_cast<ssl_trusted_cert_storage *>(arg), SSL_X509_OBJ_CRL, path);
}
int __store_reset(void *arg) { return ssl_trusted_cert_storage_reset(static_cast<ssl_trusted_cert_storage *>(arg)); }
int __store_reset_finish(void *arg)
{
    return ssl_trusted_cert_storage_reset_finish(static_cast<ssl_trusted_cert_storage *>(arg));
}

} // namespace

struct ssl_trusted_cert_updater {
    ssl_trusted_cert_update_ops ops{};
    void *logger = nullptr;
    std::mutex mu;
    // Rows whose file is in the store, per table, by path: a full update of
    // one table reloads the whole store and must bring the other table's
    // files back into it.
    std::map<std::string, table_row> applied[TABLE_COUNT];
    // Files of a table put back into the open reload by another table's start.
    std::set<std::string> replayed[TABLE_COUNT];
    bool full_open[TABLE_COUNT] = {false, false};
    int open_full = 0; // tables whose full update has started and not finished

    int add(int table, const char *path) { return (table == CERT_TABLE ? ops.add_ca : ops.add_crl)(ops.arg, path); }
    int del(int table, const char *path) { return (table == CERT_TABLE ? ops.del_ca : ops.del_crl)(ops.arg, path); }
};

namespace {

void __log_row_result(ssl_trusted_cert_updater *u, int table, bool add, bool ok, const table_row &r)
{
    int level = ok ? VEXO_LOG_INFO : VEXO_LOG_FATAL;
    const char *verb = add ? "add" : "del";
    const char *outcome = ok ? "success" : "failed";
    if (table == CERT_TABLE)
        Vexo_runtime_log(u->logger, level, "ssl_trusted_ca_cert_update", "Trusted CA Store %s cert %s %d:%s:%s", verb,
                         outcome, r.id, r.name.c_str(), r.path.c_str());
    else
        Vexo_runtime_log(u->logger, level, "ssl_trusted_ca_crl_update", "Trusted CA Store %s crl %s %d:%d:%s", verb,
                         outcome, r.id, r.cert_id, r.path.c_str());
}

// A row names its file through its id: when an id comes with another path,
// the file an earlier row of that id put in the store goes first, or it
// would stay trusted with no row left that could remove it.
void __drop_previous_file(ssl_trusted_cert_updater *u, int table, const table_row &r)
{
    std::map<std::string, table_row> &applied = u->applied[table];
    for (auto it = applied.begin(); it != applied.end(); ++it) {
        if (it->second.id != r.id || it->first == r.path)
            continue;
        table_row old = it->second;
        applied.erase(it);
        u->replayed[table].erase(old.path);
        __log_row_result(u, table, false, u->del(table, old.path.c_str()) == 1, old);
        return;
    }
}

void __update_row(ssl_trusted_cert_updater *u, int table, const char *line)
{
    const char *what = table == CERT_TABLE ? "cert" : "crl";
    const char *module = table == CERT_TABLE ? "ssl_trusted_ca_cert_update" : "ssl_trusted_ca_crl_update";
    if (u == nullptr || line == nullptr)
        return;
    table_row r;
    parse_result pr = table == CERT_TABLE ? __parse_cert_row(line, &r) : __parse_crl_row(line, &r);
    if (pr == parse_result::malformed) {
        Vexo_runtime_log(u->logger, VEXO_LOG_FATAL, module, "Trusted CA Store parse %s config failed: %.*s", what,
                         kLoggedRowMax, line);
        return;
    }
    if (pr == parse_result::too_long) {
        Vexo_runtime_log(u->logger, VEXO_LOG_FATAL, module,
                         "Trusted CA Store %s config ignored, name longer than %d or path longer than %d bytes: %.*s",
                         what, SSL_TRUSTED_CA_NAME_MAX, SSL_TRUSTED_CA_PATH_MAX, kLoggedRowMax, line);
        return;
    }
    std::lock_guard<std::mutex> lk(u->mu);
    __drop_previous_file(u, table, r);
    bool add = r.is_valid == 1;
    bool ok = (add ? u->add(table, r.path.c_str()) : u->del(table, r.path.c_str())) == 1;
    __log_row_result(u, table, add, ok, r);
    if (!ok)
        return;
    if (add)
        u->applied[table][r.path] = r;
    else
        u->applied[table].erase(r.path);
    u->replayed[table].erase(r.path);
}

// The reload just started holds only the bundle and the directory: put back
// the files of the tables that are not being reloaded themselves.
void __replay_other_tables(ssl_trusted_cert_updater *u, int table)
{
    for (int other = 0; other < TABLE_COUNT; other++) {
        if (other == table || u->full_open[other])
            continue;
        for (auto it = u->applied[other].begin(); it != u->applied[other].end();) {
            if (u->add(other, it->first.c_str()) == 1) {
                u->replayed[other].insert(it->first);
                ++it;
                continue;
            }
            Vexo_runtime_log(u->logger, VEXO_LOG_FATAL, "ssl_trusted_cert_update_start",
                             "Trusted CA Store cannot keep %s file %s in the reloaded store",
                             other == CERT_TABLE ? "cert" : "crl", it->first.c_str());
            it = u->applied[other].erase(it);
        }
    }
}

void __update_start(ssl_trusted_cert_updater *u, int table, int update_type)
{
    if (u == nullptr || update_type != NORK_UPDATE_TYPE_FULL)
        return;
    std::lock_guard<std::mutex> lk(u->mu);
    if (u->full_open[table])
        return;
    u->full_open[table] = true;
    // The full update delivers every row of the table again.
    u->applied[table].clear();
    if (u->open_full++ == 0) {
        u->ops.reset(u->ops.arg);
        for (auto &r : u->replayed)
            r.clear();
        Vexo_runtime_log(u->logger, VEXO_LOG_INFO, "ssl_trusted_cert_update_start", "Trusted CA Store Reset Start.");
        __replay_other_tables(u, table);
        return;
    }
    // Joining a reload another table opened: that table put our files back;
    // take them out again so that our rows alone decide.
    for (const std::string &path : u->replayed[table])
        u->del(table, path.c_str());
    u->replayed[table].clear();
}

void __update_finish(ssl_trusted_cert_updater *u, int table)
{
    if (u == nullptr)
        return;
    std::lock_guard<std::mutex> lk(u->mu);
    if (!u->full_open[table])
        return;
    u->full_open[table] = false;
    if (--u->open_full > 0)
        return;
    u->ops.reset_finish(u->ops.arg);
    for (auto &r : u->replayed)
        r.clear();
    Vexo_runtime_log(u->logger, VEXO_LOG_INFO, "ssl_trusted_cert_update_finish", "Trusted CA Store Reset Finish.");
}

} // namespace

extern "C" struct ssl_trusted_cert_update_ops
ssl_trusted_cert_storage_update_ops(struct ssl_trusted_cert_storage *store)
{
    return ssl_trusted_cert_update_ops{__store_add_ca,  __store_del_ca, __store_add_crl,      __store_del_crl,
                                       __store_reset, __store_reset_finish, store};
}

extern "C" struct ssl_trusted_cert_updater *ssl_trusted_cert_updater_create(const struct ssl_trusted_cert_update_ops *ops,
                                                                            void *logger)
{
    if (ops == nullptr || !ops->add_ca || !ops->del_ca || !ops->add_crl || !ops->del_crl || !ops->reset ||
        !ops->reset_finish)
        return nullptr;
    auto *u = new (std::nothrow) ssl_trusted_cert_updater();
    if (u == nullptr)
        return nullptr;
    u->ops = *ops;
    u->logger = logger;
    return u;
}

extern "C" void ssl_trusted_cert_updater_destroy(struct ssl_trusted_cert_updater *updater) { delete updater; }

extern "C" void ssl_trusted_ca_cert_update_start(int update_type, void *u_para)
{
    __update_start(static_cast<ssl_trusted_cert_updater *>(u_para), CERT_TABLE, update_type);
}

extern "C" void ssl_trusted_ca_cert_update(int, const char *table_line, void *u_para)
{
    __update_row(static_cast<ssl_trusted_cert_updater *>(u_para), CERT_TABLE, table_line);
}

extern "C" void ssl_trusted_ca_cert_update_finish(void *u_para)
{
    __update_finish(static_cast<ssl_trusted_cert_updater *>(u_para), CERT_TABLE);
}

extern "C" void ssl_trusted_ca_crl_update_start(int update_type, void *u_para)
{
    __update_start(static_cast<ssl_trusted_cert_updater *>(u_para), CRL_TABLE, update_type);
}

extern "C" void ssl_trusted_ca_crl_update(int, const char *table_line, void *u_para)
{
    __update_row(static_cast<ssl_trusted_cert_updater *>(u_para), CRL_TABLE, table_line);
}

extern "C" void ssl_trusted_ca_crl_update_finish(void *u_para)
{
    __update_finish(static_cast<ssl_trusted_cert_updater *>(u_para), CRL_TABLE);
}

extern "C" int ssl_trusted_cert_tables_register(Nork_feather_t feather, struct ssl_trusted_cert_updater *updater)
{
    int cert = Nork_table_register(feather, SSL_TRUSTED_CA_CERT_TABLE);
    if (cert < 0 || Nork_table_callback_register(feather, cert, ssl_trusted_ca_cert_update_start,
                                                 ssl_trusted_ca_cert_update, ssl_trusted_ca_cert_update_finish,
                                                 updater) != 0)
        return -1;
    int crl = Nork_table_register(feather, SSL_TRUSTED_CA_CRL_TABLE);
    if (crl < 0 || Nork_table_callback_register(feather, crl, ssl_trusted_ca_crl_update_start,
                                                ssl_trusted_ca_crl_update, ssl_trusted_ca_crl_update_finish,
                                                updater) != 0)
        return -2;
    return 0;
}
