/*
 * Serves the watchdog TCP port on a libevent loop. The first start() binds a hold socket that
 * never listens, writing the resolved address back into bind_, and then binds a second, listening
 * socket to that same address. Accepted connections are read and their data thrown away until end
 * of file or an error, and then they are dropped. stop() drops every connection and closes the
 * listener but keeps the hold socket, so a later start() binds the same port again. Every
 * connection opened or dropped goes to the report callback with its peer text.
 */
#include "watchdog_server.h"

#include <event2/event.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace dovsim {

watchdog_server::watchdog_server(event_base *base, endpoint bind,
                                 std::function<void(const char *, const std::string &)> report)
    : base_(base), bind_(std::move(bind)), report_(std::move(report))
{
}

watchdog_server::~watchdog_server()
{
    stop();
    if (hold_fd_ >= 0)
        close(hold_fd_);
}

int watchdog_server::hold_port()
{
    int fd = socket(bind_.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    // Both sockets may share the port only while one of them never listens.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // getsockname writes the real address into bind_.addr, so with port 0 the listening socket and
    // address() both use the port the system chose.
    socklen_t len = sizeof bind_.addr;
    if (bind(fd, reinterpret_cast<sockaddr *>(&bind_.addr), bind_.addr_len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&bind_.addr), &len) != 0) {
        int err = errno;
        close(fd);
        return -err;
    }
    hold_fd_ = fd;
    return 0;
}

std::string watchdog_server::address() const
{
    return sockaddr_text(reinterpret_cast<const sockaddr *>(&bind_.addr));
}

int watchdog_server::start()
{
    // Calling start() while already serving does nothing and returns 0.
    if (listen_fd_ >= 0)
        return 0;
    if (hold_fd_ < 0) {
        int rc = hold_port();
        if (rc != 0)
            return rc;
    }
    int fd = socket(bind_.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr *>(&bind_.addr), bind_.addr_len) != 0 || listen(fd, 64) != 0) {
        int err = errno;
        close(fd);
        return -err;
    }
    listen_ev_ = event_new(base_, fd, EV_READ | EV_PERSIST, on_accept, this);
    // Any failure here is reported as -ENOMEM. listen_fd_ stays -1, so serving() still reports
    // false.
    if (!listen_ev_ || event_add(listen_ev_, nullptr) != 0) {
        if (listen_ev_)
            event_free(listen_ev_);
        listen_ev_ = nullptr;
        close(fd);
        return -ENOMEM;
    }
    listen_fd_ = fd;
    return 0;
}

void watchdog_server::stop()
{
    // drop erases the entry it is given, so the loop always takes the new first entry, and each
    // connection reports watchdog_down.
    while (!conns_.empty())
        drop(conns_.begin()->first);
    if (listen_ev_)
        event_free(listen_ev_);
    listen_ev_ = nullptr;
    if (listen_fd_ >= 0)
        close(listen_fd_);
    listen_fd_ = -1;
}

void watchdog_server::drop(int fd)
{
    auto it = conns_.find(fd);
    if (it == conns_.end())
        return;
    // The peer text is moved out before erase destroys the entry. The report comes after the
    // close, so connections() already leaves this one out.
    std::string peer = std::move(it->second.peer);
    event_free(it->second.ev);
    conns_.erase(it);
    close(fd);
    report_("watchdog_down", peer);
}

void watchdog_server::on_accept(int fd, short, void *arg)
{
    auto *self = static_cast<watchdog_server *>(arg);
    // Takes at most 64 connections per wakeup. Any accept error, including EAGAIN, ends the batch;
    // connections still pending fire the persistent read event again.
    for (int i = 0; i < 64; ++i) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int c = accept4(fd, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0)
            return;
        event *ev = event_new(self->base_, c, EV_READ | EV_PERSIST, on_read, self);
        // If the event cannot be registered, the connection is closed without any report.
        if (!ev || event_add(ev, nullptr) != 0) {
            if (ev)
                event_free(ev);
            close(c);
            continue;
        }
        std::string peer = sockaddr_text(reinterpret_cast<sockaddr *>(&ss));
        self->conns_[c] = conn{ev, peer};
        self->report_("watchdog_up", peer);
    }
}

void watchdog_server::on_read(int fd, short, void *arg)
{
    auto *self = static_cast<watchdog_server *>(arg);
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Received data is ignored. A return of 0 (peer closed) or any error other than EAGAIN/EINTR
    // drops the connection.
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR)))
        return;
    self->drop(fd);
}

} // namespace dovsim
