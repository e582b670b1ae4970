/*
 * Runs redis-server as a forked child per node, each on two leased ports, and talks to it only
 * through redis-cli via popen. RedisServer::start waits for PING to answer, and stop or kill_now
 * reaps the child and sets pid_ to -1, so running() follows the process. RedisCluster builds three
 * such nodes, gives each its slot range, joins them through node 0, and keeps owner_, its own slot
 * table, in step with the moves it makes.
 */
#include "vrx_redis_servers.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "vrx_test_support.h"

namespace vrx_test_support {

namespace {

// Output of a command line made only of our own numbers and words.
std::string __run(const std::string &cmdline)
{
    std::string out;
    FILE *p = popen(cmdline.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    // Trailing line breaks are dropped so that replies compare directly, e.g. "PONG\n" becomes
    // "PONG".
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

} // namespace

RedisServer::RedisServer(const std::string &dir, bool cluster, const std::string &password)
    : dir_(dir + "/redis-" + std::to_string(port_.port())), cluster_(cluster), password_(password)
{
    std::filesystem::create_directories(dir_);
    start();
}

RedisServer::~RedisServer()
{
    stop();
}

void RedisServer::start()
{
    // A second start while the child runs is a no-op.
    if (pid_ > 0)
        return;
    // With --save "" and appendonly off, no key data is written to disk; in cluster mode
    // nodes.conf still keeps the node's identity and slots across restarts.
    std::vector<std::string> args = {"redis-server", "--port", std::to_string(port()), "--bind", "127.0.0.1",
                                     "--dir", dir_, "--save", "", "--appendonly", "no", "--daemonize", "no",
                                     "--logfile", dir_ + "/redis.log"};
    if (cluster_) {
        args.insert(args.end(), {"--cluster-enabled", "yes", "--cluster-port", std::to_string(bus_.port()),
                                 "--cluster-config-file", dir_ + "/nodes.conf", "--cluster-node-timeout", "2000",
                                 "--cluster-require-full-coverage", "no"});
    }
    if (!password_.empty())
        args.insert(args.end(), {"--requirepass", password_});
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("redis-server", argv.data());
        // Only reached when exec fails; the child must not return into the test's code.
        _exit(127);
    }
    pid_ = pid;
    // A server that never answers within 15 s is only reported; pid_ stays set, so stop() still
    // reaps it.
    bool up = wait_until([&] { return cli("PING") == "PONG"; }, 15000, 20);
    if (!up)
        fprintf(stderr, "redis-server on port %d did not answer\n", port());
}

void RedisServer::kill_now()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

void RedisServer::stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    // WNOHANG polling lets the node shut down on its own for up to 10 s before it is killed.
    bool gone = wait_until([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10000, 10);
    if (!gone) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

std::string RedisServer::cli(const std::string &args) const
{
    std::string auth = password_.empty() ? "" : " --no-auth-warning -a " + password_;
    // stderr is discarded, so the result is only the reply text.
    return __run("redis-cli -h 127.0.0.1 -p " + std::to_string(port()) + auth + " " + args + " 2>/dev/null");
}

RedisCluster::RedisCluster(const std::string &dir) : owner_(16384, 0)
{
    for (int i = 0; i < 3; i++)
        nodes_.push_back(std::make_unique<RedisServer>(dir, true));
    const unsigned first[3] = {0, 5461, 10923}, last[3] = {5460, 10922, 16383};
    for (int i = 0; i < 3; i++) {
        // Every node claims its own range before meeting the others.
        nodes_[i]->cli("CLUSTER ADDSLOTSRANGE " + std::to_string(first[i]) + " " + std::to_string(last[i]));
        for (unsigned s = first[i]; s <= last[i]; s++)
            owner_[s] = i;
    }
    // Only node 0 sends MEET; the other two learn of each other through the cluster's gossip.
    for (int i = 1; i < 3; i++)
        nodes_[0]->cli("CLUSTER MEET 127.0.0.1 " + std::to_string(nodes_[i]->port()) + " " +
                       std::to_string(nodes_[i]->bus_port()));
    // Ready only when all three nodes report state ok, three known nodes and all 16384 slots
    // assigned, polled every 50 ms for up to 30 s.
    ready_ = wait_until(
        [&] {
            for (auto &n : nodes_) {
                std::string info = n->cli("CLUSTER INFO");
                if (info.find("cluster_state:ok") == std::string::npos ||
                    info.find("cluster_known_nodes:3") == std::string::npos ||
                    info.find("cluster_slots_assigned:16384") == std::string::npos)
                    return false;
            }
            return true;
        },
        30000, 50);
    if (!ready_)
        fprintf(stderr, "redis cluster did not agree: %s\n", nodes_[0]->cli("CLUSTER INFO").c_str());
}

std::string RedisCluster::seeds() const
{
    std::string s;
    for (const auto &n : nodes_)
        s += (s.empty() ? "" : ",") + n->address();
    return s;
}

int RedisCluster::owner(unsigned slot) const
{
    return owner_[slot % 16384];
}

std::string RedisCluster::node_id(int i) const
{
    return nodes_[i]->cli("CLUSTER MYID");
}

bool RedisCluster::begin_move(unsigned slot, int from, int to)
{
    std::string s = std::to_string(slot);
    // The target is set IMPORTING before the source is set MIGRATING.
    if (nodes_[to]->cli("CLUSTER SETSLOT " + s + " IMPORTING " + node_id(from)) != "OK" ||
        nodes_[from]->cli("CLUSTER SETSLOT " + s + " MIGRATING " + node_id(to)) != "OK")
        return false;
    std::string keys = nodes_[from]->cli("CLUSTER GETKEYSINSLOT " + s + " 1000");
    std::string list;
    size_t start = 0;
    while (start < keys.size()) {
        size_t nl = keys.find('\n', start);
        std::string k = keys.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!k.empty())
            list += " '" + k + "'";
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    // With an empty key argument and KEYS, MIGRATE moves the listed keys to database 0 of the
    // target with a 5000 ms timeout; no keys means no MIGRATE.
    if (!list.empty() && nodes_[from]->cli("MIGRATE 127.0.0.1 " + std::to_string(nodes_[to]->port()) +
                                           " \"\" 0 5000 KEYS" + list) != "OK")
        return false;
    return true;
}

bool RedisCluster::finish_move(unsigned slot, int to)
{
    std::string cmd = "CLUSTER SETSLOT " + std::to_string(slot) + " NODE " + node_id(to);
    // Stopped nodes are skipped; owner_ changes only after every running node answers OK.
    for (auto &n : nodes_)
        if (n->running() && n->cli(cmd) != "OK")
            return false;
    owner_[slot] = to;
    return true;
}

} // namespace vrx_test_support
