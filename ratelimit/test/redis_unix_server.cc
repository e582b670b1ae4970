/*
 * Runs a private redis-server child for one test, reachable only on a unix socket inside a
 * temporary folder, and talks to it through one-shot hiredis connections. The constructor calls
 * start, which forks and execs the server, then polls a PING through command until it answers.
 * stop sends SIGTERM, waits, and falls back to SIGKILL. pid_ is the shared state: it is positive
 * while a child is believed to be running and -1 otherwise, which lets start and stop be called
 * again and lets the server be restarted on the same socket path. The destructor stops it.
 */
#include "redis_unix_server.h"

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

// socket_ is built from dir_, which works because dir_ is declared first in the class and so is
// constructed first.
RedisUnixServer::RedisUnixServer() : socket_(dir_.file("redis.sock"))
{
    start();
}

RedisUnixServer::~RedisUnixServer()
{
    stop();
}

bool RedisUnixServer::start()
{
    // A running child is kept; no second server is forked.
    if (pid_ > 0)
        return true;
    pid_t pid = fork();
    if (pid < 0)
        return false;
    // In the child, _exit skips the parent's atexit handlers and stdio buffers. Code 126 marks a
    // log file that could not be opened, and 127 an exec that failed.
    if (pid == 0) {
        // The child only execs; its output goes to a file of the folder.
        if (!freopen(dir_.file("redis.log").c_str(), "a", stdout))
            _exit(126);
        // "--port 0" turns TCP off, "--save" with an empty argument and "--appendonly no" keep no
        // data across restarts, and "--unixsocketperm 700" limits the socket to the owner.
        execlp("redis-server", "redis-server", "--port", "0", "--unixsocket", socket_.c_str(), "--unixsocketperm",
               "700", "--save", "", "--appendonly", "no", "--dir", dir_.path().c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    pid_ = pid;
    // Ready once a PING on database 0 returns "PONG"; otherwise the child is killed and ok()
    // becomes false.
    if (vrx_test_support::wait_until([this] { return command(0, "PING") == "PONG"; }, 10000))
        return true;
    stop();
    return false;
}

void RedisUnixServer::stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    // The child is reaped with non-blocking waitpid polls until it exits or the bound passes.
    bool gone = vrx_test_support::wait_until([this] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10000);
    if (!gone) {
        // SIGKILL followed by a blocking waitpid makes sure no zombie is left.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // Marks the server stopped, so a later start forks a new child on the same socket path.
    pid_ = -1;
}

std::string RedisUnixServer::command(int db, const char *fmt, ...)
{
    struct timeval tv = {2, 0};
    // Each call opens its own connection with a 2-second bound, so it does not share state with
    // the limiter's connection.
    redisContext *c = redisConnectUnixWithTimeout(socket_.c_str(), tv);
    if (c == nullptr || c->err) {
        if (c)
            redisFree(c);
        return "(down)";
    }
    redisSetTimeout(c, tv);
    std::string text = "(down)";
    // The SELECT reply is not inspected; only a missing reply leaves "(down)". A command that gets
    // no reply also yields "(down)".
    if (auto *sel = static_cast<redisReply *>(redisCommand(c, "SELECT %d", db))) {
        freeReplyObject(sel);
        va_list ap;
        va_start(ap, fmt);
        auto *reply = static_cast<redisReply *>(redisvCommand(c, fmt, ap));
        va_end(ap);
        if (reply) {
            if (reply->type == REDIS_REPLY_INTEGER)
                text = std::to_string(reply->integer);
            else if (reply->type == REDIS_REPLY_NIL)
                text = "(nil)";
            else if (reply->type == REDIS_REPLY_ERROR)
                text = std::string("(error) ") + reply->str;
            else if (reply->str)
                text.assign(reply->str, reply->len);
            else
                text = "(other)";
            freeReplyObject(reply);
        }
    }
    redisFree(c);
    return text;
}
