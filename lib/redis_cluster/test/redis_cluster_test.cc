// The cluster client against real redis-server processes: a three-master
// cluster whose slots the test assigns and moves, and a single server.
#include "redis_cluster.h"

#include <gtest/gtest.h>

#include <event2/event.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vrx_redis_servers.h"
#include "vrx_test_support.h"

namespace {

using vrx_test_support::RedisCluster;
using vrx_test_support::RedisServer;
using vrx_test_support::TempDir;

// done is set by the callback, or by Client::run when the command was refused; has_reply stays
// false for a null reply.
struct Result {
    bool done = false;
    bool has_reply = false;
    int type = 0;
    std::string text;
};

// Copies the text because the reply is not kept past the callback; replies without a string leave
// text empty.
void __store(struct redis_cluster *, redisReply *reply, void *priv)
{
    auto *r = static_cast<Result *>(priv);
    r->done = true;
    r->has_reply = reply != nullptr;
    if (reply != nullptr) {
        r->type = reply->type;
        if (reply->str != nullptr)
            r->text.assign(reply->str, reply->len);
    }
}

class Client {
  public:
    explicit Client(const std::string &seeds, const char *password = nullptr)
        : base_(event_base_new(), event_base_free)
    {
        redis_cluster_options opt{};
        opt.seeds = seeds.c_str();
        opt.password = password;
        // Short retry pauses let the failure tests reconnect and be refused within their timeouts.
        opt.retry_after_ms = 100;
        rc_ = redis_cluster_new(base_.get(), &opt);
    }
    ~Client() { redis_cluster_free(rc_); }
    struct redis_cluster *rc() { return rc_; }

    // Runs the event loop without blocking until pred holds or timeout_ms passes.
    bool run_until(const std::function<bool()> &pred, int timeout_ms = 15000)
    {
        return vrx_test_support::wait_until(
            [&] {
                event_base_loop(base_.get(), EVLOOP_NONBLOCK);
                return pred();
            },
            timeout_ms, 1);
    }

    // One command to completion; has_reply false when it could not be sent
    // or got no reply.
    Result run(const std::string &key, const char *fmt, const std::string &a = "", const std::string &b = "")
    {
        Result r;
        // a and b are always passed; varargs beyond what fmt uses are ignored, so "GET %s" uses
        // only a.
        int rv = redis_cluster_command(rc_, __store, &r, key.data(), key.size(), fmt, a.c_str(), b.c_str());
        if (rv != 0) {
            r.done = true;
            return r;
        }
        EXPECT_TRUE(run_until([&] { return r.done; })) << fmt << " " << key;
        return r;
    }

  private:
    std::unique_ptr<event_base, void (*)(event_base *)> base_;
    struct redis_cluster *rc_ = nullptr;
};

// Tries "key:n:0", "key:n:1" and so on until it finds a key whose slot the given node owns; n
// keeps the keys of different tests apart.
std::string __key_in_slot_of(RedisCluster &c, int node, int n)
{
    for (int i = 0;; i++) {
        std::string k = "key:" + std::to_string(n) + ":" + std::to_string(i);
        if (c.owner(redis_cluster_key_slot(k.data(), k.size())) == node)
            return k;
    }
}

TEST(RedisClusterClient, RoutesEveryKeyToTheNodeOfItsSlot)
{
    TempDir dir("rc-route");
    RedisCluster cluster(dir.path());
    ASSERT_TRUE(cluster.ready());
    Client client(cluster.seeds());
    for (int i = 0; i < 60; i++) {
        std::string key = "obj/" + std::to_string(i);
        Result set = client.run(key, "SET %s %s", key, "v" + std::to_string(i));
        ASSERT_TRUE(set.has_reply) << key;
        EXPECT_EQ(set.text, "OK") << key;
    }
    EXPECT_EQ(redis_cluster_state(client.rc()), REDIS_CLUSTER_CONNECTED);
    // Each key is on its owner, read directly and through the client.
    int per_node[3] = {};
    for (int i = 0; i < 60; i++) {
        std::string key = "obj/" + std::to_string(i);
        int owner = cluster.owner(redis_cluster_key_slot(key.data(), key.size()));
        per_node[owner]++;
        EXPECT_EQ(cluster.node(owner).cli("GET " + key), "v" + std::to_string(i));
        EXPECT_EQ(client.run(key, "GET %s", key).text, "v" + std::to_string(i));
    }
    // With 60 keys, each of the three nodes must hold more than five, so routing to every node is
    // exercised.
    for (int n : per_node)
        EXPECT_GT(n, 5);
    // Our slot function agrees with the server's.
    for (const char *k : {"foo", "{user1000}.following", "a{b}c", "x{}y"})
        EXPECT_EQ(cluster.node(0).cli(std::string("CLUSTER KEYSLOT '") + k + "'"),
                  std::to_string(redis_cluster_key_slot(k, strlen(k))));
}

TEST(RedisClusterClient, FollowsAskWhileASlotMigratesAndMovedAfter)
{
    TempDir dir("rc-move");
    RedisCluster cluster(dir.path());
    ASSERT_TRUE(cluster.ready());
    Client client(cluster.seeds());
    std::string key = __key_in_slot_of(cluster, 0, 1);
    unsigned slot = redis_cluster_key_slot(key.data(), key.size());
    ASSERT_EQ(client.run(key, "SET %s %s", key, "before").text, "OK");

    ASSERT_TRUE(cluster.begin_move(slot, 0, 2));
    // The key now lives on node 2 while node 0 still owns the slot: ASK.
    Result during = client.run(key, "GET %s", key);
    EXPECT_EQ(during.type, REDIS_REPLY_STRING) << during.text;
    EXPECT_EQ(during.text, "before");

    // The first command after the move gets MOVED from node 0 and teaches the client the new
    // owner.
    ASSERT_TRUE(cluster.finish_move(slot, 2));
    Result after = client.run(key, "SET %s %s", key, "after");
    EXPECT_EQ(after.text, "OK");
    EXPECT_EQ(cluster.node(2).cli("GET " + key), "after");
    // A run of operations on the moved slot keeps working once learnt.
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(client.run(key, "GET %s", key).text, "after");
}

TEST(RedisClusterClient, AKilledNodeFailsItsCommandsAndIsReconnectedWhenBack)
{
    TempDir dir("rc-kill");
    RedisCluster cluster(dir.path());
    ASSERT_TRUE(cluster.ready());
    Client client(cluster.seeds());
    std::string dead_key = __key_in_slot_of(cluster, 1, 2), live_key = __key_in_slot_of(cluster, 0, 3);
    ASSERT_EQ(client.run(dead_key, "SET %s %s", dead_key, "x").text, "OK");
    ASSERT_EQ(client.run(live_key, "SET %s %s", live_key, "y").text, "OK");

    // Each of the killed node's commands must complete without a string reply, whether it fails on
    // the connection or is refused during the retry pause.
    cluster.node(1).kill_now();
    // Every command completes, without a reply, and none hangs.
    for (int i = 0; i < 200; i++) {
        Result r = client.run(dead_key, "GET %s", dead_key);
        EXPECT_TRUE(r.done);
        EXPECT_FALSE(r.has_reply && r.type == REDIS_REPLY_STRING);
    }
    EXPECT_EQ(client.run(live_key, "GET %s", live_key).text, "y");
    // Zero proves that no command was left queued or awaiting a reply.
    EXPECT_EQ(redis_cluster_pending(client.rc()), 0u);

    cluster.node(1).start();
    // Commands keep failing until the node listens again and its retry pause ends, so the SET is
    // retried until it succeeds.
    EXPECT_TRUE(client.run_until([&] {
        Result r = client.run(dead_key, "SET %s %s", dead_key, "z");
        return r.has_reply && r.text == "OK";
    }));
}

TEST(RedisClusterClient, SingleServerServesEverySlotWithItsPassword)
{
    TempDir dir("rc-single");
    // The client must serve every slot through this one server; DBSIZE 20 shows that all the keys
    // went there.
    RedisServer server(dir.path(), false, "s3cret-pw");
    Client client(server.address(), "s3cret-pw");
    for (int i = 0; i < 20; i++) {
        std::string key = "k" + std::to_string(i);
        EXPECT_EQ(client.run(key, "SET %s %s", key, "v").text, "OK");
    }
    EXPECT_EQ(server.cli("DBSIZE"), "20");

    // Without the password nothing is served.
    Client no_password(server.address());
    Result r = no_password.run("k1", "GET %s", "k1");
    EXPECT_FALSE(r.has_reply && r.type == REDIS_REPLY_STRING);
}

TEST(RedisClusterClient, NoSeedAnsweringFailsCommandsAtOnce)
{
    // The only seed names a port on which no server answers.
    vrx_test_support::PortLease nobody;
    Client client("127.0.0.1:" + std::to_string(nobody.port()));
    Result r;
    int rv = redis_cluster_command(client.rc(), __store, &r, "k", 1, "GET k");
    // The command may queue (0), or be refused at once (-1) if discovery has already failed;
    // either way it gets no reply.
    if (rv == 0) {
        ASSERT_TRUE(client.run_until([&] { return r.done; }));
    }
    EXPECT_FALSE(r.has_reply);
    EXPECT_EQ(redis_cluster_state(client.rc()), REDIS_CLUSTER_FAILED);
    // Within the retry pause commands are refused up front.
    EXPECT_EQ(redis_cluster_command(client.rc(), __store, &r, "k", 1, "GET k"), -1);
    EXPECT_EQ(redis_cluster_new(nullptr, nullptr), nullptr);
    redis_cluster_options bad{};
    // Every item is unusable (no ':', an empty host, port 0), so no seed remains and construction
    // fails.
    bad.seeds = "no-port,:1,host:0";
    auto *base = event_base_new();
    EXPECT_EQ(redis_cluster_new(base, &bad), nullptr);
    event_base_free(base);
}

} // namespace
