// Real redis-server processes for tests: a single server, or a cluster of
// three masters whose slots the test assigns (and can move). Every process is
// started here and stopped here, by its pid. Commands go through redis-cli.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vrx_port_lease.h"

namespace vrx_test_support {

class RedisServer {
  public:
    // dir holds the node's files; cluster starts it in cluster mode (its bus
    // on a second leased port); password, when not empty, is required.
    RedisServer(const std::string &dir, bool cluster, const std::string &password = "");
    ~RedisServer();
    RedisServer(const RedisServer &) = delete;
    RedisServer &operator=(const RedisServer &) = delete;

    int port() const { return port_.port(); }
    int bus_port() const { return bus_.port(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
    bool running() const { return pid_ > 0; }
    // Starts again on the same ports with the same files (after stop()).
    void start();
    // SIGKILL and reap: a node that dies, not one that says goodbye.
    void kill_now();
    void stop();
    // redis-cli's output of one command (arguments separated by blanks).
    std::string cli(const std::string &args) const;

  private:
    // The ports first: the folder is named after the port.
    PortLease port_;
    PortLease bus_;
    std::string dir_;
    bool cluster_;
    std::string password_;
    int pid_ = -1;
};

class RedisCluster {
  public:
    // Three masters on 127.0.0.1; slots 0-5460, 5461-10922 and 10923-16383.
    // Aborts the test (ADD_FAILURE and unusable) when the cluster does not
    // agree within its bound.
    explicit RedisCluster(const std::string &dir);
    bool ready() const { return ready_; }
    std::string seeds() const;
    RedisServer &node(int i) { return *nodes_[i]; }
    // The node index serving a slot in the test's own assignment.
    int owner(unsigned slot) const;
    std::string node_id(int i) const;
    // Marks the slot as migrating from one node to the other and moves every
    // key of it; after this the source answers ASK for it.
    bool begin_move(unsigned slot, int from, int to);
    // Gives the slot to the target on every node: MOVED from now on.
    bool finish_move(unsigned slot, int to);

  private:
    std::vector<std::unique_ptr<RedisServer>> nodes_;
    std::vector<int> owner_; // per slot
    bool ready_ = false;
};

} // namespace vrx_test_support
