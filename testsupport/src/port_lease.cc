/*
 * Hands out a TCP port from [kFirst, kLast] by taking an exclusive flock on a per-port lock file
 * under kLockDir and checking that the port still binds on loopback. The lease holds the lock
 * through its open descriptor, so destroying the lease releases the port for others. Construction
 * aborts rather than return without a port.
 */
#include "vrx_port_lease.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

namespace vrx_test_support {

namespace {

constexpr const char *kLockDir = "/tmp/vrx-port-locks";

bool __bindable(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
    close(fd);
    return ok;
}

void __check_range_is_not_ephemeral()
{
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int lo = 0, hi = 0;
    // Aborts only when the file is read and the ranges overlap; when the file cannot be read, the
    // check is skipped.
    if (in >> lo >> hi && !(PortLease::kLast < lo || PortLease::kFirst > hi)) {
        fprintf(stderr, "port lease range %d-%d overlaps the ephemeral range %d-%d\n", PortLease::kFirst,
                PortLease::kLast, lo, hi);
        abort();
    }
}

} // namespace

PortLease::PortLease()
{
    __check_range_is_not_ephemeral();
    mkdir(kLockDir, 01777);
    const int span = kLast - kFirst + 1;
    std::random_device rd;
    // A random start spreads concurrent leases over the range; with span 2000 and start 1999, i =
    // 1 gives port 22000 + (2000 % 2000) = 22000.
    int start = static_cast<int>(rd() % static_cast<unsigned>(span));
    for (int i = 0; i < span; i++) {
        int port = kFirst + (start + i) % span;
        std::string path = std::string(kLockDir) + "/" + std::to_string(port) + ".lock";
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            continue;
        // The bind test catches a port held by something that takes no lock; its socket is closed
        // at once, so the port is free for the holder.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && __bindable(port)) {
            port_ = port;
            lock_fd_ = fd;
            return;
        }
        close(fd);
    }
    fprintf(stderr, "no free port in %d-%d\n", kFirst, kLast);
    abort();
}

PortLease::~PortLease()
{
    if (lock_fd_ >= 0)
        close(lock_fd_); // releases the lock
}

} // namespace vrx_test_support
