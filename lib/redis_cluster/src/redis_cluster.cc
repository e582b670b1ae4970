// Connections and routing of the cluster client. Everything runs on the
// thread of the event base: no locks.
#include "redis_cluster.h"

#include <event2/event.h>
#include <hiredis/async.h>
#include <hiredis/adapters/libevent.h>

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr unsigned kSlots = 16384;
constexpr int kDefaultRedirects = 5;
constexpr int kDefaultRetryMs = 1000;
constexpr size_t kMaxNodes = 1024; // redirections name nodes; a bad reply must not grow the table without end

// Stays UNKNOWN until a CLUSTER SLOTS reply decides. CLUSTER then routes by the slot table, and
// SINGLE sends everything to one server that answered with cluster support disabled.
enum class Mode { UNKNOWN, CLUSTER, SINGLE };

struct Node {
    struct redis_cluster *rc = nullptr;
    std::string host;
    int port = 0;
    redisAsyncContext *ac = nullptr;
    bool connected = false;
    // Monotonic time of the last failed connect, or -1 when there is none; __node_ready refuses to
    // reconnect for retry_after_ms after it.
    long long failed_at_ms = -1;
};

// Created by redis_cluster_formatted_command and deleted only in __deliver; wire holds a copy of
// the formatted command so it can be re-sent on redirection.
struct Command {
    struct redis_cluster *rc = nullptr;
    redis_cluster_reply_cb *cb = nullptr;
    void *priv = nullptr;
    std::string wire;
    unsigned slot = 0;
    int redirects = 0;
};

long long __now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

struct redis_cluster {
    struct event_base *base = nullptr;
    std::vector<std::pair<std::string, int>> seeds;
    std::string password;
    int max_redirects = kDefaultRedirects;
    int retry_after_ms = kDefaultRetryMs;
    redis_cluster_event_cb *on_event = nullptr;
    void *user = nullptr;

    int state = REDIS_CLUSTER_CONNECTING;
    Mode mode = Mode::UNKNOWN;
    // Keyed by "host:port". slots and single hold raw pointers into these entries, which this file
    // only adds, so the pointers stay valid until redis_cluster_free.
    std::map<std::string, std::unique_ptr<Node>> nodes;
    Node *slots[kSlots] = {};
    Node *single = nullptr;
    std::deque<Command *> waiting; // commands sent before the slot map was known
    // Counts commands handed to hiredis whose __on_reply has not run yet.
    size_t pending = 0;

    // Set while one CLUSTER SLOTS is in flight, so __refresh never starts a second.
    bool refreshing = false;
    size_t refresh_seed = 0; // next seed to ask while no node is connected
    long long seeds_failed_at_ms = -1;
    struct event *refresh_ev = nullptr;
    // Set first by redis_cluster_free, so callbacks that hiredis runs during the free deliver
    // failures instead of reconnecting, redirecting or refreshing.
    bool freeing = false;
};

namespace {

void __dispatch_or_drop(Command *cmd);
void __refresh(struct redis_cluster *rc);

void __emit(struct redis_cluster *rc, const Node *n, int event, const char *err)
{
    if (rc->on_event != nullptr)
        rc->on_event(rc, n->host.c_str(), n->port, event, err, rc->user);
}

void __deliver(Command *cmd, redisReply *reply)
{
    if (cmd->cb != nullptr)
        cmd->cb(cmd->rc, reply, cmd->priv);
    delete cmd;
}

Node *__node_get(struct redis_cluster *rc, const std::string &host, int port)
{
    std::string name = host + ":" + std::to_string(port);
    auto it = rc->nodes.find(name);
    if (it != rc->nodes.end())
        return it->second.get();
    if (rc->nodes.size() >= kMaxNodes)
        return nullptr;
    auto n = std::make_unique<Node>();
    n->rc = rc;
    n->host = host;
    n->port = port;
    Node *raw = n.get();
    rc->nodes.emplace(name, std::move(n));
    return raw;
}

bool __any_connected(const struct redis_cluster *rc)
{
    for (const auto &[name, n] : rc->nodes)
        if (n->connected)
            return true;
    return false;
}

// Soon, not now: the caller may be inside a reply callback of a connection
// that is going away.
void __schedule_refresh(struct redis_cluster *rc)
{
    if (rc->freeing || rc->refresh_ev == nullptr)
        return;
    // The delay is 10 ms. Adding a timer that is already pending reschedules it, so a burst of
    // calls yields one refresh.
    struct timeval soon = {0, 10000};
    evtimer_add(rc->refresh_ev, &soon);
}

void __node_lost(Node *n)
{
    // hiredis frees the context after the callback that led here, so the pointer is dropped; the
    // next command reconnects through __node_ready.
    n->ac = nullptr;
    n->connected = false;
    struct redis_cluster *rc = n->rc;
    if (rc->freeing)
        return;
    // While discovering, the state is left to the refresh logic; a lost node in SINGLE mode
    // schedules no refresh.
    if (rc->mode != Mode::UNKNOWN && !__any_connected(rc))
        rc->state = REDIS_CLUSTER_DISCONNECTED;
    if (rc->mode == Mode::CLUSTER)
        __schedule_refresh(rc);
}

void __on_connect(const redisAsyncContext *ac, int status)
{
    Node *n = static_cast<Node *>(ac->data);
    if (n == nullptr)
        return;
    if (status != REDIS_OK) {
        n->failed_at_ms = __now_ms();
        __emit(n->rc, n, REDIS_CLUSTER_EV_CONNECT_FAILED, ac->errstr);
        __node_lost(n);
        return;
    }
    n->connected = true;
    n->failed_at_ms = -1;
    // During discovery, __on_slots sets CONNECTED once the map is known, not at the first connect.
    if (n->rc->mode != Mode::UNKNOWN)
        n->rc->state = REDIS_CLUSTER_CONNECTED;
    __emit(n->rc, n, REDIS_CLUSTER_EV_CONNECTED, nullptr);
}

void __on_disconnect(const redisAsyncContext *ac, int status)
{
    Node *n = static_cast<Node *>(ac->data);
    if (n == nullptr)
        return;
    __emit(n->rc, n, status == REDIS_OK ? REDIS_CLUSTER_EV_DISCONNECTED : REDIS_CLUSTER_EV_DISCONNECT_ERROR,
           status == REDIS_OK ? nullptr : ac->errstr);
    __node_lost(n);
}

// A refused AUTH is only reported; the connection stays open and later commands get the server's
// own replies.
void __on_auth(redisAsyncContext *, void *r, void *priv)
{
    auto *reply = static_cast<redisReply *>(r);
    Node *n = static_cast<Node *>(priv);
    // The password itself is never part of the message.
    if (reply != nullptr && reply->type == REDIS_REPLY_ERROR)
        __emit(n->rc, n, REDIS_CLUSTER_EV_CONNECT_FAILED, "AUTH refused");
}

// A connection for the node, made when first needed; false when the node
// failed a moment ago (its commands fail at once instead of piling up
// behind connection attempts) or cannot be reached at all.
bool __node_ready(Node *n)
{
    // A context that is still connecting is reused, because hiredis buffers commands until the
    // connection is up.
    if (n->ac != nullptr)
        return true;
    struct redis_cluster *rc = n->rc;
    // Example: with retry_after_ms 1000 and a failure at 5000 ms, reconnects are refused until
    // 6000 ms.
    if (n->failed_at_ms >= 0 && __now_ms() - n->failed_at_ms < rc->retry_after_ms)
        return false;
    redisAsyncContext *ac = redisAsyncConnect(n->host.c_str(), n->port);
    if (ac == nullptr)
        return false;
    if (ac->err) {
        n->failed_at_ms = __now_ms();
        __emit(rc, n, REDIS_CLUSTER_EV_CONNECT_FAILED, ac->errstr);
        redisAsyncFree(ac);
        return false;
    }
    // The array bound is set before any byte is read, and data is set before attaching so the
    // callbacks can find the node.
    redis_cluster_bound_reader(ac->c.reader);
    ac->data = n;
    if (redisLibeventAttach(ac, rc->base) != REDIS_OK) {
        redisAsyncFree(ac);
        return false;
    }
    redisAsyncSetConnectCallback(ac, __on_connect);
    redisAsyncSetDisconnectCallback(ac, __on_disconnect);
    n->ac = ac;
    // Queued first, AUTH reaches the server ahead of every command sent on this connection.
    if (!rc->password.empty())
        redisAsyncCommand(ac, __on_auth, n, "AUTH %b", rc->password.data(), rc->password.size());
    return true;
}

void __on_reply(redisAsyncContext *, void *r, void *priv);

bool __send_to(Node *n, Command *cmd, bool asking)
{
    if (n == nullptr || !__node_ready(n))
        return false;
    // ASKING goes on the same connection right before the command, so the node accepts that one
    // command for a slot it is importing.
    if (asking && redisAsyncCommand(n->ac, nullptr, nullptr, "ASKING") != REDIS_OK)
        return false;
    if (redisAsyncFormattedCommand(n->ac, __on_reply, cmd, cmd->wire.data(), cmd->wire.size()) != REDIS_OK)
        return false;
    // Counted only once hiredis holds the callback, matching the decrement in __on_reply.
    n->rc->pending++;
    return true;
}

Node *__route(struct redis_cluster *rc, unsigned slot)
{
    // A slot missing from the table is null, and __send_to fails it.
    return rc->mode == Mode::SINGLE ? rc->single : rc->slots[slot];
}

// false: the command cannot be sent now; it is left to the caller.
bool __dispatch(Command *cmd)
{
    struct redis_cluster *rc = cmd->rc;
    // Before the mode is known, commands queue. After every seed has failed, the next command
    // restarts discovery from the first seed once retry_after_ms has passed; inside that pause the
    // command is refused.
    if (rc->mode == Mode::UNKNOWN) {
        if (rc->state == REDIS_CLUSTER_FAILED) {
            if (rc->seeds_failed_at_ms >= 0 && __now_ms() - rc->seeds_failed_at_ms < rc->retry_after_ms)
                return false;
            rc->state = REDIS_CLUSTER_CONNECTING;
            rc->refresh_seed = 0;
            __refresh(rc);
        }
        rc->waiting.push_back(cmd);
        return true;
    }
    return __send_to(__route(rc, cmd->slot), cmd, false);
}

void __dispatch_or_drop(Command *cmd)
{
    if (!__dispatch(cmd))
        __deliver(cmd, nullptr);
}

void __flush_waiting(struct redis_cluster *rc)
{
    std::deque<Command *> waiting;
    // Swapped out first, so the loop never walks a deque that dispatching could change.
    waiting.swap(rc->waiting);
    for (Command *cmd : waiting)
        __dispatch_or_drop(cmd);
}

// Returns true when the command was taken over, either re-sent or failed through __deliver. It
// uses the slot from the error, not cmd->slot. With max_redirects 5, a sixth redirect reply
// reaches the callback as the error itself.
bool __follow_redirect(Command *cmd, const redisReply *reply)
{
    struct redis_cluster *rc = cmd->rc;
    if (reply == nullptr || reply->type != REDIS_REPLY_ERROR || cmd->redirects >= rc->max_redirects || rc->freeing)
        return false;
    int ask = 0, port = 0;
    unsigned slot = 0;
    char host[256];
    if (redis_cluster_parse_redirect(reply->str, reply->len, &ask, &slot, host, sizeof(host), &port) != 0)
        return false;
    Node *target = __node_get(rc, host, port);
    if (target == nullptr)
        return false;
    cmd->redirects++;
    // ASK is one-off and leaves the table alone; in SINGLE mode a MOVED is followed but not
    // learnt.
    if (!ask && rc->mode == Mode::CLUSTER) {
        // The slot moved for good: route it there from now on and learn
        // whatever else moved with it.
        rc->slots[slot] = target;
        __schedule_refresh(rc);
    }
    if (!__send_to(target, cmd, ask != 0))
        __deliver(cmd, nullptr);
    return true;
}

void __on_reply(redisAsyncContext *, void *r, void *priv)
{
    auto *cmd = static_cast<Command *>(priv);
    auto *reply = static_cast<redisReply *>(r);
    struct redis_cluster *rc = cmd->rc;
    // Decremented before a redirect re-sends, since the re-send counts the command again.
    rc->pending--;
    if (__follow_redirect(cmd, reply))
        return;
    // With no reply, the slot map is asked for again, as the node serving the slot may be gone.
    if (reply == nullptr && rc->mode == Mode::CLUSTER)
        __schedule_refresh(rc);
    __deliver(cmd, reply);
}

// Holds about 16384 pointers, so __on_slots builds it on the heap. make_unique value-initialises
// it, leaving slots outside every range null.
struct SlotFill {
    struct redis_cluster *rc;
    Node *answered;
    Node *map[kSlots];
};

void __fill_range(unsigned first, unsigned last, const char *host, int port, void *arg)
{
    auto *fill = static_cast<SlotFill *>(arg);
    // An empty host means the node that answered; a full node table leaves the range null.
    Node *n = host[0] == '\0' ? fill->answered : __node_get(fill->rc, host, port);
    for (unsigned s = first; s <= last; s++)
        fill->map[s] = n;
}

void __refresh_failed(struct redis_cluster *rc)
{
    rc->refreshing = false;
    // Once a mode is known, a failed refresh keeps the old map.
    if (rc->mode != Mode::UNKNOWN || rc->freeing)
        return;
    if (rc->refresh_seed < rc->seeds.size()) {
        __refresh(rc);
        return;
    }
    // No seed answered: commands waiting for the map fail now.
    rc->state = REDIS_CLUSTER_FAILED;
    rc->seeds_failed_at_ms = __now_ms();
    std::deque<Command *> waiting;
    waiting.swap(rc->waiting);
    for (Command *cmd : waiting)
        __deliver(cmd, nullptr);
}

void __on_slots(redisAsyncContext *, void *r, void *priv)
{
    Node *n = static_cast<Node *>(priv);
    struct redis_cluster *rc = n->rc;
    auto *reply = static_cast<redisReply *>(r);
    if (rc->freeing) {
        rc->refreshing = false;
        return;
    }
    // A server without cluster support serves every slot through the node that answered.
    if (reply != nullptr && reply->type == REDIS_REPLY_ERROR && strstr(reply->str, "cluster support disabled")) {
        rc->mode = Mode::SINGLE;
        rc->single = n;
    } else {
        auto fill = std::make_unique<SlotFill>();
        fill->rc = rc;
        fill->answered = n;
        // Parsed into a separate map, so an unusable reply leaves rc->slots as it was.
        if (redis_cluster_parse_slots(reply, __fill_range, fill.get()) <= 0) {
            __refresh_failed(rc);
            return;
        }
        rc->mode = Mode::CLUSTER;
        // The whole table is replaced, including slots learnt from MOVED since the last refresh.
        memcpy(rc->slots, fill->map, sizeof(rc->slots));
    }
    rc->refreshing = false;
    rc->refresh_seed = 0;
    rc->state = REDIS_CLUSTER_CONNECTED;
    __flush_waiting(rc);
}

// Asks a connected node for the slot map, else the next seed.
void __refresh(struct redis_cluster *rc)
{
    if (rc->refreshing || rc->freeing)
        return;
    Node *ask = nullptr;
    // The first connected node in "host:port" order is asked; the seeds are tried only when no
    // node is connected.
    for (const auto &[name, n] : rc->nodes)
        if (n->connected) {
            ask = n.get();
            break;
        }
    while (ask == nullptr && rc->refresh_seed < rc->seeds.size()) {
        const auto &seed = rc->seeds[rc->refresh_seed++];
        Node *n = __node_get(rc, seed.first, seed.second);
        if (n == nullptr)
            continue;
        n->failed_at_ms = -1; // a seed is always worth one attempt per round
        if (__node_ready(n))
            ask = n;
    }
    // No node is reachable: __refresh_failed moves on to the next seed or fails the waiting
    // commands.
    if (ask == nullptr) {
        rc->refreshing = true;
        __refresh_failed(rc);
        return;
    }
    rc->refreshing = true;
    if (redisAsyncCommand(ask->ac, __on_slots, ask, "CLUSTER SLOTS") != REDIS_OK)
        __refresh_failed(rc);
}

void __on_refresh_timer(evutil_socket_t, short, void *arg)
{
    auto *rc = static_cast<struct redis_cluster *>(arg);
    // Each timer round in CLUSTER mode starts again at the first seed, unless a refresh is already
    // running.
    if (rc->mode == Mode::CLUSTER && !rc->refreshing)
        rc->refresh_seed = 0;
    __refresh(rc);
}

// Comma-separated host:port items are split at the last ':', so "::1:7000" works. Bad items are
// skipped: atoi turns a non-number into 0, so "host:x" and "host:0" drop, while "host:7000x" keeps
// 7000. Returns false when no item is left.
bool __parse_seeds(const char *text, std::vector<std::pair<std::string, int>> *out)
{
    std::string all = text != nullptr ? text : "";
    size_t start = 0;
    while (start <= all.size()) {
        size_t comma = all.find(',', start);
        std::string item = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t colon = item.rfind(':');
        if (colon != std::string::npos && colon > 0) {
            int port = atoi(item.c_str() + colon + 1);
            if (port > 0 && port <= 65535)
                out->emplace_back(item.substr(0, colon), port);
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return !out->empty();
}

} // namespace

extern "C" {

// Returns null on null arguments, on no usable seed or when the timer cannot be made; the
// unique_ptr frees the half-built object. Options of 0 or less keep the defaults. Discovery starts
// at once, and commands queue until it ends.
struct redis_cluster *redis_cluster_new(struct event_base *base, const struct redis_cluster_options *opt)
{
    if (base == nullptr || opt == nullptr)
        return nullptr;
    auto rc = std::make_unique<redis_cluster>();
    if (!__parse_seeds(opt->seeds, &rc->seeds))
        return nullptr;
    rc->base = base;
    if (opt->password != nullptr)
        rc->password = opt->password;
    if (opt->max_redirects > 0)
        rc->max_redirects = opt->max_redirects;
    if (opt->retry_after_ms > 0)
        rc->retry_after_ms = opt->retry_after_ms;
    rc->on_event = opt->on_event;
    rc->user = opt->user;
    rc->refresh_ev = evtimer_new(base, __on_refresh_timer, rc.get());
    if (rc->refresh_ev == nullptr)
        return nullptr;
    __refresh(rc.get());
    return rc.release();
}

void redis_cluster_free(struct redis_cluster *rc)
{
    if (rc == nullptr)
        return;
    // Order matters. freeing is set before anything runs callbacks, then the waiting commands
    // fail, then each context is freed with n->ac cleared first.
    rc->freeing = true;
    std::deque<Command *> waiting;
    waiting.swap(rc->waiting);
    for (Command *cmd : waiting)
        __deliver(cmd, nullptr);
    for (auto &[name, n] : rc->nodes) {
        if (n->ac != nullptr) {
            redisAsyncContext *ac = n->ac;
            n->ac = nullptr;
            // Pending callbacks run with no reply from inside the free.
            redisAsyncFree(ac);
        }
    }
    if (rc->refresh_ev != nullptr)
        event_free(rc->refresh_ev);
    delete rc;
}

int redis_cluster_state(const struct redis_cluster *rc)
{
    return rc != nullptr ? rc->state : REDIS_CLUSTER_FAILED;
}

size_t redis_cluster_pending(const struct redis_cluster *rc)
{
    // Counts both sent commands awaiting a reply and commands queued for the slot map.
    return rc != nullptr ? rc->pending + rc->waiting.size() : 0;
}

// Returns 0 when the command is queued or sent; its callback then gets the reply, or null on
// failure. Returns -1 when the command is refused, and the callback is not called. A null key
// hashes to slot 0.
int redis_cluster_formatted_command(struct redis_cluster *rc, redis_cluster_reply_cb *cb, void *priv,
                                    const char *key, size_t key_len, const char *cmd, size_t cmd_len)
{
    if (rc == nullptr || rc->freeing || cmd == nullptr || cmd_len == 0)
        return -1;
    auto *c = new Command;
    c->rc = rc;
    c->cb = cb;
    c->priv = priv;
    c->wire.assign(cmd, cmd_len);
    c->slot = redis_cluster_key_slot(key, key_len);
    if (!__dispatch(c)) {
        delete c;
        return -1;
    }
    return 0;
}

int redis_cluster_command(struct redis_cluster *rc, redis_cluster_reply_cb *cb, void *priv, const char *key,
                          size_t key_len, const char *fmt, ...)
{
    if (rc == nullptr || fmt == nullptr)
        return -1;
    char *wire = nullptr;
    va_list ap;
    va_start(ap, fmt);
    // hiredis formats the printf-style arguments into the wire form; the copy kept in the Command
    // lets this buffer be freed right after.
    int len = redisvFormatCommand(&wire, fmt, ap);
    va_end(ap);
    if (len <= 0 || wire == nullptr)
        return -1;
    int rv = redis_cluster_formatted_command(rc, cb, priv, key, key_len, wire, static_cast<size_t>(len));
    redisFreeCommand(wire);
    return rv;
}

} // extern "C"
