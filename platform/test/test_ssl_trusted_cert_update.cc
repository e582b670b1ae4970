// The trusted CA tables driving the store: rows parsed (long fields refused,
// never cut), additions and deletions, and full updates as reloads, first by
// direct calls and then through a real rule-engine instance reading update
// directories.
#include "ssl_trusted_cert_update.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "trust_test_pki.h"

using namespace trust_test;

namespace {

// The name every leaf certificate carries and every handshake sends as SNI.
constexpr const char *kHost = "www.example.test";

// Lets store_ptr release a store through the library's destroy function.
struct store_free {
    void operator()(ssl_trusted_cert_storage *s) const { ssl_trusted_cert_storage_destroy(s); }
};
using store_ptr = std::unique_ptr<ssl_trusted_cert_storage, store_free>;
// Lets updater_ptr release an updater through the library's destroy function.
struct updater_free {
    void operator()(ssl_trusted_cert_updater *u) const { ssl_trusted_cert_updater_destroy(u); }
};
using updater_ptr = std::unique_ptr<ssl_trusted_cert_updater, updater_free>;

// Passes every operation on to a real store and notes it, so that a test sees
// exactly which paths reached the store and in which order.
struct recording_ops {
    // Must be set before any operation runs. SetUp sets it before creating the updater.
    ssl_trusted_cert_storage *store = nullptr;
    // Guards calls because, in the engine tests, operations may arrive from the engine's thread
    // while the test reads them.
    std::mutex mu;
    std::vector<std::string> calls;

    void note(const std::string &c)
    {
        std::lock_guard<std::mutex> lk(mu);
        calls.push_back(c);
    }
    // Moves the noted calls out under the lock. Tests call it both to read calls and, on its own,
    // to discard them before the next step.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lk(mu);
        return std::move(calls);
    }
    // The void pointer is the recording_ops passed as the last field of ops().
    static recording_ops *of(void *arg) { return static_cast<recording_ops *>(arg); }
    // Each callback notes "<operation> <path>" and then forwards to the store, returning its
    // result so the updater sees the real outcome.
    static int add_ca(void *a, const char *p)
    {
        of(a)->note(std::string("add_ca ") + p);
        return ssl_trusted_cert_storage_add(of(a)->store, SSL_X509_OBJ_CERT, p);
    }
    static int del_ca(void *a, const char *p)
    {
        of(a)->note(std::string("del_ca ") + p);
        return ssl_trusted_cert_storage_del(of(a)->store, SSL_X509_OBJ_CERT, p);
    }
    static int add_crl(void *a, const char *p)
    {
        of(a)->note(std::string("add_crl ") + p);
        return ssl_trusted_cert_storage_add(of(a)->store, SSL_X509_OBJ_CRL, p);
    }
    static int del_crl(void *a, const char *p)
    {
        of(a)->note(std::string("del_crl ") + p);
        return ssl_trusted_cert_storage_del(of(a)->store, SSL_X509_OBJ_CRL, p);
    }
    static int reset(void *a)
    {
        of(a)->note("reset");
        return ssl_trusted_cert_storage_reset(of(a)->store);
    }
    static int reset_finish(void *a)
    {
        of(a)->note("reset_finish");
        return ssl_trusted_cert_storage_reset_finish(of(a)->store);
    }
    // The field order follows ssl_trusted_cert_update_ops: the six callbacks, then this as their
    // argument.
    ssl_trusted_cert_update_ops ops() { return {add_ca, del_ca, add_crl, del_crl, reset, reset_finish, this}; }
};

// Joins fields with tabs and no leading tab, for example {"1", "x"} becomes "1\tx".
std::string tabs(const std::vector<std::string> &cols)
{
    std::string out;
    for (const std::string &c : cols)
        out += (out.empty() ? "" : "\t") + c;
    return out;
}

class TrustedTables : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Root A signs the intermediate behind leaves a and revoked. Root B signs leaf b directly,
        // so server b sends the leaf alone.
        identity root_a = issue({.cn = "Root A", .ca = true}, nullptr);
        identity root_b = issue({.cn = "Root B", .ca = true}, nullptr);
        identity inter = issue({.cn = "Intermediate A", .ca = true}, &root_a);
        identity leaf_a = issue({.cn = "a", .dns = {kHost}}, &inter);
        identity revoked = issue({.cn = "revoked", .dns = {kHost}}, &inter);
        identity leaf_b = issue({.cn = "b", .dns = {kHost}}, &root_b);
        servers["a"] = {leaf_a.key, {leaf_a.cert, inter.cert}};
        servers["revoked"] = {revoked.key, {revoked.cert, inter.cert}};
        servers["b"] = {leaf_b.key, {leaf_b.cert}};
        root_a_pem = write_certs(dir.file("root_a.pem"), {root_a.cert.get()});
        root_b_pem = write_certs(dir.file("root_b.pem"), {root_b.cert.get()});
        crl_ptr crl = make_crl(inter, {revoked.cert.get()});
        crl_pem = write_crls(dir.file("inter.crl"), {crl.get()});

        // No bundle or directory, with CRL checking on, so only rows passed to the updater decide
        // what is trusted or revoked.
        store.reset(ssl_trusted_cert_storage_create("", "", 1));
        ASSERT_NE(store, nullptr);
        // The store must be in rec before the updater is created, since the updater calls into it
        // through rec.
        rec.store = store.get();
        ssl_trusted_cert_update_ops ops = rec.ops();
        updater.reset(ssl_trusted_cert_updater_create(&ops, nullptr));
        ASSERT_NE(updater, nullptr);
    }

    // 1 passes, 0 fails, with the verification error.
    int verify(const std::string &server, int *err = nullptr)
    {
        std::string why;
        ssl_ptr ssl = handshake(servers.at(server), kHost, &why);
        EXPECT_NE(ssl, nullptr) << why;
        // Returns -1 when the handshake fails, after marking the test failed.
        if (!ssl)
            return -1;
        cert_verify_param p{};
        cert_verify_result r{};
        char text[256];
        int ret = ssl_trusted_cert_storage_verify_conn(store.get(), ssl.get(), kHost, &p, text, sizeof(text), &r);
        if (err)
            *err = r.errnum;
        return ret;
    }

    // "a b revoked" outcome in one word each: + passes, R revoked, - other failure.
    std::string verdicts()
    {
        // One character each for a, b and revoked, in that order. For example, "+-R" means Root A
        // and the CRL are loaded but Root B is not.
        std::string out;
        for (const char *s : {"a", "b", "revoked"}) {
            int err = 0;
            int ret = verify(s, &err);
            out += ret == 1 ? "+" : err == X509_V_ERR_CERT_REVOKED ? "R" : "-";
        }
        return out;
    }

    // Members are destroyed in reverse order, so the updater goes before the rec and store it
    // calls, and dir, holding the files, goes last.
    temp_dir dir;
    std::map<std::string, tls_server> servers;
    std::string root_a_pem, root_b_pem, crl_pem;
    store_ptr store;
    recording_ops rec;
    updater_ptr updater;
};

TEST_F(TrustedTables, RowsAddAndDeleteFiles)
{
    void *u = updater.get();
    log_capture log;
    // A cert row is id, name, path and a last field where 1 adds and other values delete. A CRL
    // row has two ids, a path and the same last field.
    ssl_trusted_ca_cert_update(0, tabs({"1", "RootA", root_a_pem, "1"}).c_str(), u);
    ssl_trusted_ca_crl_update(1, tabs({"7", "1", crl_pem, "1"}).c_str(), u);
    // Root A trusts a and revoked, and the CRL revokes revoked, so b alone fails as untrusted.
    EXPECT_EQ(verdicts(), "+-R");
    ssl_trusted_ca_cert_update(0, tabs({"1", "RootA", root_a_pem, "1"}).c_str(), u); // already there
    ssl_trusted_ca_crl_update(1, tabs({"7", "1", crl_pem, "0"}).c_str(), u);
    // With the CRL deleted, revoked passes again.
    EXPECT_EQ(verdicts(), "+-+");
    ssl_trusted_ca_cert_update(0, tabs({"1", "RootA", root_a_pem, "2"}).c_str(), u); // not 1: delete
    ssl_trusted_ca_cert_update(0, tabs({"1", "RootA", root_a_pem, "0"}).c_str(), u); // gone already
    // With Root A deleted, nothing is trusted.
    EXPECT_EQ(verdicts(), "---");
    std::string text = log.take();
    // Successes and failures alike are logged as id:name:path, including the refused duplicate add
    // and the delete of a row already gone.
    for (const std::string &m : {"Trusted CA Store add cert success 1:RootA:" + root_a_pem,
                                 "Trusted CA Store add crl success 7:1:" + crl_pem,
                                 "Trusted CA Store add cert failed 1:RootA:" + root_a_pem,
                                 "Trusted CA Store del crl success 7:1:" + crl_pem,
                                 "Trusted CA Store del cert success 1:RootA:" + root_a_pem,
                                 "Trusted CA Store del cert failed 1:RootA:" + root_a_pem})
        EXPECT_NE(text.find(m + "\n"), std::string::npos) << m << "\n" << text;
    // Incremental rows never reload the store.
    for (const std::string &c : rec.take())
        EXPECT_EQ(c.find("reset"), std::string::npos) << c;
}

// An id that comes back with another file takes its old file out of the
// store: nothing stays trusted that no row names any more.
TEST_F(TrustedTables, AnIdThatChangesItsFileLeavesNoOldFileTrusted)
{
    // Fields are given as id, name, path and flag, and the id stays 1 while the file changes.
    void *u = updater.get();
    log_capture log;
    ssl_trusted_ca_cert_update(0, tabs({"1", "Root", root_a_pem, "1"}).c_str(), u);
    EXPECT_EQ(verdicts(), "+-+");
    // The same id with root_b's file swaps the trust: only b passes now.
    ssl_trusted_ca_cert_update(0, tabs({"1", "Root", root_b_pem, "1"}).c_str(), u);
    EXPECT_EQ(verdicts(), "-+-");
    // Deleting by id with the new path leaves nothing trusted.
    ssl_trusted_ca_cert_update(0, tabs({"1", "Root", root_b_pem, "0"}).c_str(), u);
    EXPECT_EQ(verdicts(), "---");
    std::string text = log.take();
    // The log shows root_a's file removed when the row moved to root_b.
    EXPECT_NE(text.find("Trusted CA Store del cert success 1:Root:" + root_a_pem + "\n"), std::string::npos) << text;
}

TEST_F(TrustedTables, MalformedAndOverlongRowsAreLoggedAndIgnored)
{
    void *u = updater.get();
    // 127 characters is the longest name accepted; 128 is refused.
    const std::string name127(127, 'n'), name128(128, 'n');
    // Paths of exactly the limit and one more, of a file that cannot exist.
    const std::string path1023 = "/nonexistent/" + std::string(1023 - 13, 'p');
    const std::string path1024 = path1023 + "p";
    // "/nonexistent/" is 13 characters long, so 13 + 1010 gives a path of exactly 1023.
    ASSERT_EQ(path1023.size(), 1023u);
    struct {
        bool cert_table;
        std::string row;
        std::string call;    // what reaches the store, empty for none
        std::string message; // what is logged
    } cases[] = {
        {true, tabs({"1", "RootA", root_a_pem}), "", "Trusted CA Store parse cert config failed: 1\tRootA\t"},
        {true, tabs({"x", "RootA", root_a_pem, "1"}), "", "Trusted CA Store parse cert config failed: x\t"},
        {true, "", "", "Trusted CA Store parse cert config failed: \n"},
        {true, tabs({"2", name128, root_a_pem, "1"}), "", "Trusted CA Store cert config ignored, name longer than 127"},
        {true, tabs({"3", "RootB", path1024, "1"}), "", "Trusted CA Store cert config ignored, name longer than 127"},
        {true, tabs({"4", name127, root_b_pem, "1"}), "add_ca " + root_b_pem,
         "Trusted CA Store add cert success 4:" + name127 + ":" + root_b_pem},
        {true, tabs({"5", "Far", path1023, "1"}), "add_ca " + path1023,
         "Trusted CA Store add cert failed 5:Far:" + path1023 + "\n"},
        {false, tabs({"1", crl_pem, "1"}), "", "Trusted CA Store parse crl config failed: 1\t"},
        {false, tabs({"1", "2", path1024, "1"}), "", "Trusted CA Store crl config ignored, name longer than 127"},
        {false, tabs({"1", "2", path1023, "0"}), "del_crl " + path1023,
         "Trusted CA Store del crl failed 1:2:" + path1023 + "\n"},
    };
    // A path over the limit is refused with the same message as a long name. A path at the limit
    // is passed on, and fails only because the file is absent.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.row.substr(0, 80));
        // A fresh capture per case ties each message to its row.
        log_capture log;
        if (c.cert_table)
            ssl_trusted_ca_cert_update(0, c.row.c_str(), u);
        else
            ssl_trusted_ca_crl_update(1, c.row.c_str(), u);
        std::string text = log.take();
        EXPECT_NE(text.find(c.message), std::string::npos) << text.substr(0, 300);
        // An empty call means the row was refused before reaching the store, so nothing may have
        // been recorded.
        std::vector<std::string> calls = rec.take();
        if (c.call.empty())
            EXPECT_TRUE(calls.empty());
        else
            EXPECT_EQ(calls, std::vector<std::string>{c.call});
    }
    // Of all these rows only row 4 added a file, Root B, so b alone passes.
    EXPECT_EQ(verdicts(), "-+-");
}

TEST_F(TrustedTables, FullUpdateReloadsAndKeepsTheOtherTablesFiles)
{
    void *u = updater.get();
    ssl_trusted_ca_cert_update(0, tabs({"1", "RootA", root_a_pem, "1"}).c_str(), u);
    ssl_trusted_ca_crl_update(1, tabs({"7", "1", crl_pem, "1"}).c_str(), u);
    ASSERT_EQ(verdicts(), "+-R");
    // Discards the calls made by the two rows above.
    rec.take();

    // A full update of the certificate table alone: between start and finish
    // verification still sees the old store.
    log_capture log;
    // The full start opens a reload. The row below goes into the temporary store while
    // verification still uses the old one.
    ssl_trusted_ca_cert_update_start(NORK_UPDATE_TYPE_FULL, u);
    ssl_trusted_ca_cert_update(0, tabs({"2", "RootB", root_b_pem, "1"}).c_str(), u);
    EXPECT_EQ(verdicts(), "+-R");
    ssl_trusted_ca_cert_update_finish(u);
    EXPECT_EQ(verdicts(), "-+-");
    // The reload first re-adds the CRL table's file, since that table is not being reloaded, then
    // the new row. Root A is not re-added, so a fails afterwards.
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"reset", "add_crl " + crl_pem, "add_ca " + root_b_pem,
                                                    "reset_finish"}));
    std::string text = log.take();
    EXPECT_NE(text.find("Trusted CA Store Reset Start.\n"), std::string::npos);
    EXPECT_NE(text.find("Trusted CA Store Reset Finish.\n"), std::string::npos);

    // Both tables in one reload: nested starts reset once; the CRL table's
    // own rows decide what it holds.
    ssl_trusted_ca_cert_update_start(NORK_UPDATE_TYPE_FULL, u);
    ssl_trusted_ca_crl_update_start(NORK_UPDATE_TYPE_FULL, u);
    ssl_trusted_ca_cert_update(0, tabs({"1", "RootA", root_a_pem, "1"}).c_str(), u);
    ssl_trusted_ca_cert_update_finish(u);
    // One finish is not enough. The reload stays open until both tables have finished.
    EXPECT_EQ(verdicts(), "-+-");
    ssl_trusted_ca_crl_update_finish(u);
    // Only now does the store switch: Root A is back and no CRL is loaded, so revoked passes.
    EXPECT_EQ(verdicts(), "+-+");
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"reset", "add_crl " + crl_pem, "del_crl " + crl_pem,
                                                    "add_ca " + root_a_pem, "reset_finish"}));

    // An incremental start and a stray finish change nothing.
    ssl_trusted_ca_crl_update_start(NORK_UPDATE_TYPE_INC, u);
    ssl_trusted_ca_crl_update_finish(u);
    ssl_trusted_ca_cert_update_finish(u);
    EXPECT_TRUE(rec.take().empty());
}

// ---- through a rule-engine instance reading update directories ----------

class TrustedTablesNork : public TrustedTables {
  protected:
    void SetUp() override
    {
        // Runs the base SetUp first, which builds the identities, store and updater the engine
        // will drive.
        TrustedTables::SetUp();
        full = dir.file("full");
        inc = dir.file("inc");
        std::filesystem::create_directories(full);
        std::filesystem::create_directories(inc);
    }
    // Burns the engine instance only if a test left one, since RegistrationNamesTheMissingTable
    // burns its own.
    void TearDown() override
    {
        if (feather != nullptr)
            Nork_burn_feather(feather);
    }

    // One update: the row files first, the index last, as a producer does.
    void publish(bool is_full, int version, const std::vector<std::string> &certs,
                 const std::vector<std::string> &crls)
    {
        // Versions name each file, so each update writes files of its own in the full or
        // incremental directory.
        const std::string &d = is_full ? full : inc;
        std::string v = std::to_string(version);
        auto rows = [](const std::vector<std::string> &r) {
            std::string out;
            for (const std::string &x : r)
                out += x + "\n";
            return out;
        };
        write_text(d + "/certs." + v, rows(certs));
        write_text(d + "/crls." + v, rows(crls));
        // One line per table: its name, the row count and the file holding its rows.
        std::string index = std::string(SSL_TRUSTED_CA_CERT_TABLE) + " " + std::to_string(certs.size()) +
                            " certs." + v + "\n" + SSL_TRUSTED_CA_CRL_TABLE + " " + std::to_string(crls.size()) +
                            " crls." + v + "\n";
        std::string name = (is_full ? "full_config_index." : "inc_config_index.") + v;
        // The index is written under a temporary name and renamed, so it never appears half
        // written.
        write_text(d + "/.tmp", index);
        std::filesystem::rename(d + "/.tmp", d + "/" + name);
    }

    bool start(const std::string &table_info)
    {
        // The table info file is written before creating the instance that reads it.
        std::string info = write_text(dir.file("table_info.conf"), table_info);
        feather = Nork_feather(2, info.c_str(), nullptr);
        if (feather == nullptr)
            return false;
        int interval = 10;
        // The length passed includes the string's terminator.
        Nork_set_feather_opt(feather, NORK_OPT_FULL_CFG_DIR, full.c_str(), static_cast<int>(full.size() + 1));
        Nork_set_feather_opt(feather, NORK_OPT_INC_CFG_DIR, inc.c_str(), static_cast<int>(inc.size() + 1));
        // A 10 ms interval lets published updates take effect well within reaches()'s 5 s wait.
        Nork_set_feather_opt(feather, NORK_OPT_EFFECT_INTERVAL_MS, &interval, sizeof(int));
        return Nork_initiate_feather(feather) == 0;
    }

    // Waits (at most 5 s) for the store to reach the verdicts.
    bool reaches(const std::string &want)
    {
        // Polls every 20 ms, and checks once more after the deadline so a late change still
        // counts.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            if (verdicts() == want)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return verdicts() == want;
    }

    std::string full, inc;
    Nork_feather_t feather = nullptr;
};

// Declares both tables registration looks for; RegistrationNamesTheMissingTable drops one at a
// time.
constexpr const char *kTableInfo = "PXY_PROFILE_TRUSTED_CA_CERT callback valid=4\n"
                                   "PXY_OBJ_TRUSTED_CA_CRL callback valid=4\n";

TEST_F(TrustedTablesNork, RegisteredTablesFollowFullAndIncrementalUpdates)
{
    const std::string root_a_row = tabs({"1", "RootA", root_a_pem, "1"});
    const std::string root_b_row = tabs({"2", "RootB", root_b_pem, "1"});
    const std::string crl_row = tabs({"7", "1", crl_pem, "1"});
    // The 200-character name is refused, so the first full update brings in only Root A and the
    // CRL.
    const std::string long_row = tabs({"3", std::string(200, 'n'), root_b_pem, "1"});
    publish(true, 1, {root_a_row, long_row}, {crl_row});
    ASSERT_TRUE(start(kTableInfo));

    ASSERT_EQ(ssl_trusted_cert_tables_register(feather, updater.get()), 0);
    // Each registration replays its table as a full update; the second one
    // must bring the first table's files back into its reload.
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"reset", "add_ca " + root_a_pem, "reset_finish", "reset",
                                                    "add_ca " + root_a_pem, "add_crl " + crl_pem, "reset_finish"}));
    // Root A and the CRL are now in effect, so only b fails.
    EXPECT_EQ(verdicts(), "+-R");

    // Incremental updates change single rows with no reload, first adding Root B, then deleting
    // Root A, which also drops revoked's chain.
    publish(false, 2, {root_b_row}, {});
    EXPECT_TRUE(reaches("++R"));
    publish(false, 3, {tabs({"1", "RootA", root_a_pem, "0"})}, {});
    EXPECT_TRUE(reaches("-+-"));
    rec.take();

    // A full update in which only the CRL table changed: the engine announces
    // that table alone, and the reload keeps the certificate table's files.
    publish(true, 4, {root_a_row, root_b_row}, {});
    EXPECT_TRUE(reaches("+++"));
    publish(true, 5, {root_a_row, root_b_row}, {crl_row});
    EXPECT_TRUE(reaches("++R"));
    std::vector<std::string> calls = rec.take();
    // The update just published should end with at least five calls: the reload, the three adds
    // and the finish.
    ASSERT_GE(calls.size(), 5u);
    std::vector<std::string> last(calls.end() - 5, calls.end());
    // Sorts only positions 1 and 2 of the last five, the two add_ca calls whose order is not
    // fixed, and leaves add_crl at position 3.
    std::sort(last.begin() + 1, last.end() - 2);
    EXPECT_EQ(last, (std::vector<std::string>{"reset", "add_ca " + root_a_pem, "add_ca " + root_b_pem,
                                              "add_crl " + crl_pem, "reset_finish"}));
}

TEST_F(TrustedTablesNork, RegistrationNamesTheMissingTable)
{
    // An empty update is enough for registration to check which tables exist.
    publish(true, 1, {}, {});
    ASSERT_TRUE(start("PXY_OBJ_TRUSTED_CA_CRL callback valid=4\n"));
    // With only the CRL table declared, registration returns -1; with only the certificate table
    // declared, it returns -2. The value names the table that is missing.
    EXPECT_EQ(ssl_trusted_cert_tables_register(feather, updater.get()), -1);
    Nork_burn_feather(feather);
    // Set to null so that TearDown does not burn the same instance again.
    feather = nullptr;
    ASSERT_TRUE(start("PXY_PROFILE_TRUSTED_CA_CERT callback valid=4\n"));
    EXPECT_EQ(ssl_trusted_cert_tables_register(feather, updater.get()), -2);
}

} // namespace
