// statsd over UDP: lines are packed into datagrams that stay under a common
// path MTU; a lost datagram only loses one interval, since every value sent
// is the current one, not a delta.
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "stat_handle.h"

namespace fs2 {

namespace {
constexpr size_t kMaxDatagram = 1400;
// A name that does not resolve is tried again only after this long, so a
// broken statsd setting does not stall every output on a DNS lookup.
constexpr int64_t kResolveRetryMs = 60 * 1000;
}

StatsdSender::~StatsdSender() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

int StatsdSender::send(const std::string &host, int port, const std::vector<std::string> &lines) {
    if (host.empty() || port <= 0 || port > 65535) {
        return 0;
    }
    if (fd_ < 0 || host != host_ || port != port_) {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
        int64_t now = monotonic_ms();
        if (host == failed_host_ && port == failed_port_ && now - failed_at_ms_ < kResolveRetryMs) {
            return -EHOSTUNREACH;
        }
        struct addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        struct addrinfo *res = nullptr;
        std::string service = std::to_string(port);
        if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res) {
            failed_host_ = host;
            failed_port_ = port;
            failed_at_ms_ = now;
            return -EHOSTUNREACH;
        }
        int fd = socket(res->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            int err = errno;
            freeaddrinfo(res);
            return -err;
        }
        memcpy(&addr_, res->ai_addr, res->ai_addrlen);
        addr_len_ = res->ai_addrlen;
        freeaddrinfo(res);
        fd_ = fd;
        host_ = host;
        port_ = port;
    }

    int sent = 0;
    std::string dgram;
    auto flush = [&]() {
        if (dgram.empty()) {
            return;
        }
        if (sendto(fd_, dgram.data(), dgram.size(), 0, reinterpret_cast<struct sockaddr *>(&addr_), addr_len_) >= 0) {
            ++sent;
        }
        dgram.clear();
    };
    for (const auto &line : lines) {
        if (!dgram.empty() && dgram.size() + 1 + line.size() > kMaxDatagram) {
            flush();
        }
        if (!dgram.empty()) {
            dgram.push_back('\n');
        }
        dgram += line;
    }
    flush();
    return sent;
}

}  // namespace fs2
