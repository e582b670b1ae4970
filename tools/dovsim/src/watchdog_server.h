// The TCP port the engine's DOV watchdog keeps a connection to. The engine
// only cares whether the connection lives, so whatever it sends is discarded.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>

#include "options.h"

struct event_base;
struct event;

namespace dovsim {

class watchdog_server {
public:
    // `report` receives ("watchdog_up"|"watchdog_down", peer text).
    watchdog_server(event_base *base, endpoint bind, std::function<void(const char *, const std::string &)> report);
    ~watchdog_server();
    watchdog_server(const watchdog_server &) = delete;
    watchdog_server &operator=(const watchdog_server &) = delete;

    // Starts listening. Returns 0 or -errno.
    int start();
    // Closes the listener and every connection: to the engine, DOV went away.
    // The port stays ours, so that start() gets the same one back.
    void stop();
    bool serving() const { return listen_fd_ >= 0; }
    size_t connections() const { return conns_.size(); }
    // The address served, with the port the system chose for port 0.
    std::string address() const;

private:
    static void on_accept(int fd, short what, void *arg);
    static void on_read(int fd, short what, void *arg);
    int hold_port();
    void drop(int fd);

    event_base *base_;
    endpoint bind_;
    // Bound to the port but never listening: while the watchdog port is
    // closed, no other socket (least of all one the system gives a free
    // port to) can take it, so the engine finds it again on the same port.
    int hold_fd_ = -1;
    std::function<void(const char *, const std::string &)> report_;
    int listen_fd_ = -1;
    event *listen_ev_ = nullptr;
    struct conn {
        event *ev;
        std::string peer;
    };
    std::unordered_map<int, conn> conns_;
};

} // namespace dovsim
