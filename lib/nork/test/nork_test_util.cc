/*
 * Test helpers that write files atomically through a ".part" sibling and a rename, build
 * tab-separated rows and JSON rule documents, create and initiate an instance that reads a JSON
 * rule file, collect config ids from a result array, and run a redis-server child on a reserved
 * loopback port. make_json_feather writes the table info file into the given TempDir before
 * creating the instance, so that directory must outlive the instance. RedisServer forks in its
 * constructor and waits until the port accepts connections. stop(), which the destructor also
 * calls, terminates and reaps the child.
 */
#include "nork_test_util.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace nork_test {

void write_file(const std::string &path, const std::string &content) {
    // Written beside and renamed, as a producer would, so a reload never sees
    // a half-written file.
    std::string tmp = path + ".part";
    {
        // The inner scope closes and flushes the stream before the rename, so the renamed file is
        // complete.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << content;
    }
    // The throwing overload of std::filesystem::rename is used, so a failed rename raises
    // filesystem_error instead of returning quietly.
    std::filesystem::rename(tmp, path);
}

std::string row(const std::vector<std::string> &cols) {
    std::string out;
    for (size_t i = 0; i < cols.size(); ++i) {
        // A separator goes only between columns: {"a","b"} gives "a\tb", one column gives it
        // unchanged, and an empty vector gives "".
        if (i) out.push_back('\t');
        out += cols[i];
    }
    return out;
}

std::string json_rules(const std::vector<std::pair<std::string, std::vector<std::string>>> &tables,
                       long long version) {
    cJSON *root = cJSON_CreateObject();
    // A version of 0 leaves out the "version" key entirely instead of writing 0.
    if (version) cJSON_AddNumberToObject(root, "version", static_cast<double>(version));
    cJSON *t = cJSON_AddObjectToObject(root, "tables");
    for (const auto &kv : tables) {
        cJSON *rows = cJSON_AddArrayToObject(t, kv.first.c_str());
        for (const std::string &r : kv.second) cJSON_AddItemToArray(rows, cJSON_CreateString(r.c_str()));
    }
    // cJSON_Print allocates the formatted text, which is freed with cJSON_free after being copied.
    // Deleting root frees every table array and string added under it.
    char *text = cJSON_Print(root);
    std::string out = text;
    cJSON_free(text);
    cJSON_Delete(root);
    return out;
}

Nork_feather_t make_json_feather(const TempDir &dir, const std::string &table_info, const std::string &json_path,
                                 const FeatherOpts &o) {
    std::string info_path = dir.file("table_info.conf");
    write_file(info_path, table_info);
    // The instance reads its table layout from the file just written, not from an in-memory
    // string.
    Nork_feather_t f = Nork_feather(o.threads, info_path.c_str(), nullptr);
    if (!f) return nullptr;
    // The length 5 counts the terminating NUL of "test", as the path options below do with size()
    // + 1.
    Nork_set_feather_opt(f, NORK_OPT_INSTANCE_NAME, "test", 5);
    Nork_set_feather_opt(f, NORK_OPT_JSON_FILE_PATH, json_path.c_str(), static_cast<int>(json_path.size() + 1));
    Nork_set_feather_opt(f, NORK_OPT_EFFECT_INTERVAL_MS, &o.interval_ms, sizeof(int));
    if (o.deferred) {
        int one = 1;
        Nork_set_feather_opt(f, NORK_OPT_DEFERRED_LOAD, &one, sizeof one);
    }
    if (!o.accept_tags.empty()) Nork_set_feather_opt(f, NORK_OPT_ACCEPT_TAGS, o.accept_tags.c_str(), 2048);
    if (!o.file_dir.empty())
        Nork_set_feather_opt(f, NORK_OPT_FOREIGN_FILE_DIR, o.file_dir.c_str(), static_cast<int>(o.file_dir.size() + 1));
    if (!o.stat_file.empty()) {
        Nork_set_feather_opt(f, NORK_OPT_STAT_FILE_PATH, o.stat_file.c_str(), static_cast<int>(o.stat_file.size() + 1));
        // The stat and perf switches carry no value and are turned on only when a stat file path
        // is given.
        Nork_set_feather_opt(f, NORK_OPT_STAT_ON, nullptr, 0);
        Nork_set_feather_opt(f, NORK_OPT_PERF_ON, nullptr, 0);
    }
    // If initiation fails, the instance is destroyed here, so the caller gets either a running
    // instance or null and never has to clean up a half-built one.
    if (Nork_initiate_feather(f) != 0) {
        Nork_burn_feather(f);
        return nullptr;
    }
    return f;
}

// n must not exceed the number of entries in result. Ids keep the order in which the scan reported
// them.
std::vector<int> ids(const Nork_rule_t *result, int n) {
    std::vector<int> out;
    for (int i = 0; i < n; ++i) out.push_back(result[i].config_id);
    return out;
}

namespace {

bool can_connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

}  // namespace

RedisServer::RedisServer() {
    // The port comes from the lease held in reserved_, so it stays reserved for this server for
    // the object's lifetime.
    int port = reserved_.port();
    std::string port_text = std::to_string(port);
    pid_t pid = fork();
    // When fork fails, pid_ stays -1 and port_ stays 0, so port() reports failure and stop() does
    // nothing.
    if (pid < 0) return;
    if (pid == 0) {
        // The child only execs: stdout and stderr go to the test's log file.
        std::string log = dir_.file("redis.log");
        FILE *fp = std::freopen(log.c_str(), "w", stdout);
        (void)fp;
        execlp("redis-server", "redis-server", "--port", port_text.c_str(), "--bind", "127.0.0.1", "--save", "",
               "--appendonly", "no", "--dir", dir_.path().c_str(), static_cast<char *>(nullptr));
        // This is reached only if exec fails. _exit ends the child without running the parent's
        // atexit handlers or flushing stdio buffers it inherited.
        _exit(127);
    }
    pid_ = pid;
    // A loaded machine (sanitizer builds, parallel suites) can take seconds.
    if (wait_until([&] { return can_connect(port); }, 30000)) port_ = port;
}

RedisServer::~RedisServer() { stop(); }

void RedisServer::stop() {
    // stop() can be called repeatedly: after the first call pid_ is -1 and later calls return at
    // once.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // The loop polls up to 500 times at 10 ms, about five seconds, for the child to exit after
    // SIGTERM. After that it sends SIGKILL and blocks until the child is reaped.
    for (int i = 0; i < 500; ++i) {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace nork_test
