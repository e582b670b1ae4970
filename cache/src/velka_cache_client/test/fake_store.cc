/*
 * A loopback HTTP server for tests, run on one background thread. The constructor binds port 0,
 * reads back the chosen port and only then starts serve. serve polls the listener and each
 * connection, cuts complete requests out of each connection's buffer, asks the responder for a
 * reply and stores each request under lock_ for requests(). The destructor sets stop_ and joins
 * the thread before it closes the held sockets and the listener, so serve never works on a closed
 * descriptor.
 */
#include "fake_store.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace cache_test {

FakeStore::FakeStore(std::function<std::string(const Request &)> responder) : responder_(std::move(responder))
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With port 0 on loopback, the kernel picks a free port, which getsockname reads back.
    bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    listen(listen_fd_, 64);
    socklen_t len = sizeof(sa);
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
}

FakeStore::~FakeStore()
{
    stop_ = true;
    thread_.join();
    for (int fd : held_)
        close(fd);
    close(listen_fd_);
}

std::vector<Request> FakeStore::requests()
{
    std::lock_guard<std::mutex> g(lock_);
    // A copy taken under the lock, because serve appends from its own thread.
    return requests_;
}

void FakeStore::serve()
{
    std::vector<int> conns;
    std::map<int, std::string> inbuf;
    while (!stop_) {
        std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}};
        for (int c : conns)
            fds.push_back({c, POLLIN, 0});
        // The 50 ms timeout lets the loop see stop_ even when no traffic comes, so the
        // destructor's join returns soon.
        if (poll(fds.data(), fds.size(), 50) <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0)
                conns.push_back(c);
        }
        for (size_t i = 1; i < fds.size(); i++) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            int c = fds[i].fd;
            char buf[65536];
            ssize_t n = read(c, buf, sizeof(buf));
            // A closed or failed connection also drops its partial input.
            if (n <= 0) {
                close(c);
                conns.erase(std::find(conns.begin(), conns.end(), c));
                inbuf.erase(c);
                continue;
            }
            std::string &in = inbuf[c];
            in.append(buf, static_cast<size_t>(n));
            // One read can hold several pipelined requests or only part of one; each pass takes
            // one whole request and leaves the rest for the next read.
            for (;;) {
                size_t end = in.find("\r\n\r\n");
                if (end == std::string::npos)
                    break;
                Request r;
                std::string head = in.substr(0, end);
                size_t line_end = head.find("\r\n");
                std::string first = head.substr(0, line_end);
                // The target lies between the first and the last space: "PUT /b/k HTTP/1.1" gives
                // method PUT and target /b/k.
                size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
                r.method = first.substr(0, sp1);
                r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
                size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
                while (pos < head.size()) {
                    size_t e = head.find("\r\n", pos);
                    std::string line = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
                    size_t colon = line.find(':');
                    if (colon != std::string::npos) {
                        std::string name = line.substr(0, colon);
                        // Names are lower-cased and leading spaces are dropped from values; a
                        // repeated header keeps its last value.
                        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
                        size_t v = line.find_first_not_of(' ', colon + 1);
                        r.headers[name] = v == std::string::npos ? "" : line.substr(v);
                    }
                    if (e == std::string::npos)
                        break;
                    pos = e + 2;
                }
                size_t body_len = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
                // The head is complete but the body is not, so the whole request stays buffered
                // and is parsed again after the next read.
                if (in.size() < end + 4 + body_len)
                    break;
                r.body = in.substr(end + 4, body_len);
                in.erase(0, end + 4 + body_len);
                std::string reply = responder_(r);
                {
                    std::lock_guard<std::mutex> g(lock_);
                    requests_.push_back(r);
                }
                // An empty reply keeps a duplicate descriptor until the destructor, so the client
                // gets neither an answer nor a close, even after serve closes its own copy.
                if (reply.empty()) {
                    held_.push_back(dup(c));
                    continue;
                }
                size_t off = 0;
                // Writes repeat until the whole reply is out; a failed write gives up on the rest.
                while (off < reply.size()) {
                    ssize_t w = write(c, reply.data() + off, reply.size() - off);
                    if (w <= 0)
                        break;
                    off += static_cast<size_t>(w);
                }
            }
        }
    }
    for (int c : conns)
        close(c);
}

std::string http_response(int status, const std::string &body, const std::string &extra_headers)
{
    // The reason phrase is always X and the length is computed: http_response(404, "no") gives
    // "HTTP/1.1 404 X\r\nContent-Length: 2\r\n\r\nno". extra_headers are inserted as given, so
    // each one needs its own \r\n.
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra_headers + "\r\n" + body;
}

} // namespace cache_test
