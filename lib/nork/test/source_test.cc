// The directory and redis sources: first full load, incremental updates
// picked up by the update thread, callbacks told the update type, and the
// recoveries (half-written updates, trimmed logs, newer full updates).
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <sys/stat.h>

#include <mutex>

#include "nork.h"
#include "nork_test_util.h"

using namespace nork_test;

namespace {

// CERTS is a callback table. cert() below puts its valid flag in column 4.
const char kTableInfo[] =
    "CTRL   compile\n"
    "URL    string\n"
    "CERTS  callback valid=4\n";

std::string rule(int id) { return row({std::to_string(id), "0", "16", "0", "1", "", "", "1"}); }
// A valid value of 0 in an incremental update deletes the item.
std::string url(int item, int rule_id, const std::string &pattern, int valid = 1) {
    return row({std::to_string(item), std::to_string(rule_id), "1", "sub", "0", "", pattern, std::to_string(valid)});
}
std::string cert(int id, const std::string &path, int valid = 1) {
    return row({std::to_string(id), "ca" + std::to_string(id), path, std::to_string(valid)});
}

// Callbacks for later updates arrive from the update thread while the test reads the list, so
// every access takes the mutex.
struct Events {
    std::mutex mu;
    std::vector<std::string> list;
    // The type is 1 for a full load and 2 for an incremental update, as the expectations below
    // show.
    static void start(int type, void *u) { static_cast<Events *>(u)->add("start " + std::to_string(type)); }
    static void update(int, const char *line, void *u) { static_cast<Events *>(u)->add(line); }
    static void finish(void *u) { static_cast<Events *>(u)->add("finish"); }
    void add(std::string e) {
        std::lock_guard<std::mutex> lk(mu);
        list.push_back(std::move(e));
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lk(mu);
        return std::move(list);
    }
    // An update counts as delivered only when its last event is "finish".
    bool finished() {
        std::lock_guard<std::mutex> lk(mu);
        return !list.empty() && list.back() == "finish";
    }
};

class SourceTest : public ::testing::Test {
protected:
    void TearDown() override {
        Nork_clean_status(&st_);
        if (f_) Nork_burn_feather(f_);
    }

    // The instance uses 2 threads and a 20 ms interval, so the update thread picks up changes
    // quickly. configure sets the source before initiation, which performs the first load.
    Nork_feather_t make(const std::function<void(Nork_feather_t)> &configure) {
        std::string info = dir_.file("table_info.conf");
        write_file(info, kTableInfo);
        Nork_feather_t f = Nork_feather(2, info.c_str(), nullptr);
        if (!f) return nullptr;
        int interval = 20;
        Nork_set_feather_opt(f, NORK_OPT_EFFECT_INTERVAL_MS, &interval, sizeof interval);
        configure(f);
        if (Nork_initiate_feather(f) != 0) {
            Nork_burn_feather(f);
            return nullptr;
        }
        return f;
    }

    // Ids of the rules "text" hits, from a fresh status.
    std::vector<int> hits(const std::string &text) {
        Nork_clean_status(&st_);
        // The scan runs on thread 1 with a fresh status. The URL table id is looked up on each
        // call.
        int n = Nork_full_scan_string(f_, Nork_table_register(f_, "URL"), NORK_CHARSET_UTF8, text.data(),
                                      static_cast<int>(text.size()), res_, 16, &st_, 1);
        return ids(res_, n);
    }

    TempDir dir_;
    Nork_feather_t f_ = nullptr;
    Nork_scan_status_t st_ = nullptr;
    Nork_rule_t res_[16];
    Events events_;
};

// Writes one update: the row files first, the index last.
void write_update(const std::string &dir, const std::string &index_name,
                  const std::vector<std::pair<std::string, std::vector<std::string>>> &tables, int announce_extra = 0) {
    // Each index line is "table\tcount\tfile". announce_extra inflates the count so that the row
    // file looks incomplete.
    std::string index;
    for (const auto &t : tables) {
        std::string file = index_name + "." + t.first;
        std::string body;
        for (const std::string &r : t.second) body += r + "\n";
        write_file(dir + "/" + file, body);
        index += t.first + "\t" + std::to_string(t.second.size() + announce_extra) + "\t" + file + "\n";
    }
    // The index is written last, so a reader that sees the index already has complete row files.
    // Names end in a number, such as full_config_index.3.
    write_file(dir + "/" + index_name, index);
}

TEST_F(SourceTest, DirectoriesFullThenIncrementalUpdates) {
    std::string full = dir_.file("full"), inc = dir_.file("inc");
    mkdir(full.c_str(), 0755);
    mkdir(inc.c_str(), 0755);
    // Of the two full updates, only the newest (3) is loaded, so "old" no longer hits.
    write_update(full, "full_config_index.2", {{"CTRL", {rule(1)}}, {"URL", {url(1, 1, "old")}}});
    write_update(full, "full_config_index.3",
                 {{"CTRL", {rule(1), rule(2)}}, {"URL", {url(1, 1, "alpha"), url(2, 2, "beta")}},
                  {"CERTS", {cert(1, "/a.pem")}}});
    f_ = make([&](Nork_feather_t f) {
        Nork_set_feather_opt(f, NORK_OPT_FULL_CFG_DIR, full.c_str(), static_cast<int>(full.size() + 1));
        Nork_set_feather_opt(f, NORK_OPT_INC_CFG_DIR, inc.c_str(), static_cast<int>(inc.size() + 1));
    });
    ASSERT_NE(f_, nullptr);
    EXPECT_EQ(hits("alpha beta old"), (std::vector<int>{2, 1}));  // the newest full update
    // Registering the callback replays the current CERTS contents as a full update ("start 1").
    ASSERT_EQ(Nork_table_callback_register(f_, Nork_table_register(f_, "CERTS"), Events::start, Events::update,
                                           Events::finish, &events_),
              0);
    EXPECT_EQ(events_.take(), (std::vector<std::string>{"start 1", cert(1, "/a.pem"), "finish"}));

    // Incremental: item 1 deleted, item 3 added, a certificate added and one deleted.
    write_update(inc, "inc_config_index.4",
                 {{"CTRL", {rule(3)}}, {"URL", {url(1, 1, "alpha", 0), url(3, 3, "gamma")}},
                  {"CERTS", {cert(2, "/b.pem"), cert(1, "/a.pem", 0)}}});
    ASSERT_TRUE(wait_until([&] { return events_.finished(); }));
    EXPECT_EQ(events_.take(),
              (std::vector<std::string>{"start 2", cert(2, "/b.pem"), cert(1, "/a.pem", 0), "finish"}));
    EXPECT_EQ(hits("alpha beta gamma"), (std::vector<int>{3, 2}));

    // An update whose row file is not complete yet is left for later.
    write_update(inc, "inc_config_index.5", {{"URL", {url(4, 1, "delta")}}}, 1);
    // 100 ms is five 20 ms intervals, enough time for the update thread to have skipped it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(hits("delta"), std::vector<int>{});
    write_update(inc, "inc_config_index.5", {{"URL", {url(4, 1, "delta")}}, {"CTRL", {rule(1)}}});
    ASSERT_TRUE(wait_until([&] { return hits("delta") == std::vector<int>{1}; }));

    // A newer full update with nothing incremental after it replaces everything.
    write_update(full, "full_config_index.9", {{"CTRL", {rule(7)}}, {"URL", {url(9, 7, "omega")}}});
    ASSERT_TRUE(wait_until([&] { return hits("omega") == std::vector<int>{7}; }));
    EXPECT_EQ(hits("beta gamma delta"), std::vector<int>{});
    ASSERT_TRUE(wait_until([&] { return events_.finished(); }));
    EXPECT_EQ(events_.take(), (std::vector<std::string>{"start 1", "finish"}));  // CERTS emptied
}

class Redis {
public:
    explicit Redis(int port) {
        struct timeval tv{2, 0};
        // The connection times out after 2 seconds. ok() reports a null context or a context
        // error.
        c_ = redisConnectWithTimeout("127.0.0.1", port, tv);
    }
    ~Redis() {
        if (c_) redisFree(c_);
    }
    bool ok() const { return c_ && !c_->err; }
    // The arguments are passed with explicit lengths, so values containing tabs are sent
    // unchanged.
    void cmd(const std::vector<std::string> &args) {
        std::vector<const char *> argv;
        std::vector<size_t> lens;
        for (const auto &a : args) {
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        auto *r = static_cast<redisReply *>(redisCommandArgv(c_, static_cast<int>(args.size()), argv.data(), lens.data()));
        ASSERT_NE(r, nullptr);
        EXPECT_NE(r->type, REDIS_REPLY_ERROR) << args[0] << ": " << std::string(r->str ? r->str : "", r->len);
        freeReplyObject(r);
    }
    // One change as a writer makes it: the rows, their log entries, the version.
    void change(int version, const std::vector<std::pair<std::string, std::string>> &rows) {
        for (const auto &tr : rows) {
            size_t tab = tr.second.find('\t');
            std::string key = tr.second.substr(0, tab);
            size_t valid = tr.second.rfind('\t');
            if (tr.second.substr(valid + 1) == "0") {
                cmd({"HDEL", "NORK:TABLE:" + tr.first, key});
            } else {
                cmd({"HSET", "NORK:TABLE:" + tr.first, key, tr.second});
            }
            cmd({"ZADD", "NORK:LOG", std::to_string(version),
                 std::to_string(version) + "\t" + tr.first + "\t" + tr.second});
        }
        cmd({"SET", "NORK:VERSION", std::to_string(version)});
    }

private:
    redisContext *c_ = nullptr;
};

TEST_F(SourceTest, RedisFullLoadLiveIncrementalUpdatesAndFiles) {
    RedisServer server;
    ASSERT_NE(server.port(), 0) << "redis-server could not be started";
    Redis r(server.port());
    ASSERT_TRUE(r.ok());
    // Database 3 matches the index given to the instance below.
    r.cmd({"SELECT", "3"});
    r.change(1, {{"CTRL", rule(1)}, {"CTRL", rule(2)}, {"URL", url(1, 1, "alpha")}, {"URL", url(2, 2, "beta")},
                 {"CERTS", cert(1, "/a.pem")}});
    // Each NORK:FILES field is written into the foreign file directory under its own name.
    r.cmd({"HSET", "NORK:FILES", "page.html", "<p>no</p>"});

    std::string files = dir_.file("files");
    f_ = make([&](Nork_feather_t f) {
        int port = server.port(), db = 3;
        Nork_set_feather_opt(f, NORK_OPT_REDIS_IP, "127.0.0.1", 10);
        Nork_set_feather_opt(f, NORK_OPT_REDIS_PORT, &port, sizeof port);
        Nork_set_feather_opt(f, NORK_OPT_REDIS_INDEX, &db, sizeof db);
        Nork_set_feather_opt(f, NORK_OPT_FOREIGN_FILE_DIR, files.c_str(), static_cast<int>(files.size() + 1));
    });
    ASSERT_NE(f_, nullptr);
    EXPECT_EQ(hits("alpha beta"), (std::vector<int>{2, 1}));
    EXPECT_EQ(read_file(files + "/page.html"), "<p>no</p>");
    ASSERT_EQ(Nork_table_callback_register(f_, Nork_table_register(f_, "CERTS"), Events::start, Events::update,
                                           Events::finish, &events_),
              0);
    EXPECT_EQ(events_.take(), (std::vector<std::string>{"start 1", cert(1, "/a.pem"), "finish"}));

    // Live incremental update, applied from the log.
    r.change(2, {{"URL", url(1, 1, "alpha", 0)}, {"URL", url(3, 2, "gamma")}, {"CERTS", cert(2, "/b.pem")}});
    ASSERT_TRUE(wait_until([&] { return events_.finished(); }));
    EXPECT_EQ(events_.take(), (std::vector<std::string>{"start 2", cert(2, "/b.pem"), "finish"}));
    EXPECT_EQ(hits("alpha"), std::vector<int>{});
    EXPECT_EQ(hits("gamma"), std::vector<int>{2});

    // The log trimmed past what the instance has: it reads everything again.
    r.cmd({"HSET", "NORK:TABLE:URL", "5", url(5, 1, "epsilon")});
    // Deleting the log and then logging version 7 leaves a gap after version 2, which the instance
    // answers by reading everything again.
    r.cmd({"DEL", "NORK:LOG"});
    r.change(7, {{"URL", url(6, 2, "zeta")}});
    ASSERT_TRUE(wait_until([&] { return hits("epsilon zeta") == std::vector<int>{2, 1}; }));
    // CERTS did not change, so a full read does not announce it.
    EXPECT_EQ(events_.take(), std::vector<std::string>{});
}

TEST_F(SourceTest, RedisUnreachable) {
    RedisServer server;
    ASSERT_NE(server.port(), 0);
    int dead_port = server.port();
    // The port stays leased, so nothing else can start listening on it during the test.
    server.stop();  // the port now answers nothing, and stays reserved for us
    auto configure = [&](Nork_feather_t f) {
        Nork_set_feather_opt(f, NORK_OPT_REDIS_IP, "127.0.0.1", 10);
        Nork_set_feather_opt(f, NORK_OPT_REDIS_PORT, &dead_port, sizeof dead_port);
    };
    // Without deferred loading, the failed first load makes initiation fail.
    EXPECT_EQ(make(configure), nullptr);
    // Deferred: the instance starts empty and keeps trying.
    f_ = make([&](Nork_feather_t f) {
        configure(f);
        int one = 1;
        Nork_set_feather_opt(f, NORK_OPT_DEFERRED_LOAD, &one, sizeof one);
    });
    ASSERT_NE(f_, nullptr);
    EXPECT_EQ(hits("alpha"), std::vector<int>{});
}

}  // namespace
