// A real redis-server for one test, listening only on a unix socket in a
// folder of its own (no TCP port, so nothing can race for one). It can be
// stopped and started again on the same socket.
#pragma once

#include <hiredis/hiredis.h>
#include <sys/types.h>

#include <string>

#include "vrx_test_support.h"

class RedisUnixServer {
  public:
    RedisUnixServer(); // started; ok() tells whether it answers
    ~RedisUnixServer();
    RedisUnixServer(const RedisUnixServer &) = delete;
    RedisUnixServer &operator=(const RedisUnixServer &) = delete;

    bool start();
    void stop();
    bool ok() const { return pid_ > 0; }
    const std::string &socket() const { return socket_; }

    // Runs one command on a short-lived connection to database db; the reply
    // as text (integers in decimal, "(nil)" for nil, "(error) ..." for errors),
    // "(down)" when the server cannot be reached.
    std::string command(int db, const char *fmt, ...);

  private:
    vrx_test_support::TempDir dir_{"vrx-redis"};
    std::string socket_;
    pid_t pid_ = -1;
};
