#include "vrx_test_support.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace vrx_test_support {

TempDir::TempDir(const char *prefix)
{
    std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        perror("mkdtemp");
        abort();
    }
    path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string &name, const std::string &content) const
{
    write_file(file(name), content);
}

void write_file(const std::string &path, const std::string &content)
{
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool wait_until(const std::function<bool()> &pred, int timeout_ms, int step_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
    return pred();
}

namespace {

// Shared with scripts/port_pool.py, which documents the scheme.
const char kPortLockDir[] = "/tmp/vrx-port-locks";
const int kBandSize = 12000;
const int kMinBand = 1000;

// First and last port of the band beside the kernel's ephemeral range.
bool port_band(int *first, int *last)
{
    int lo = 0, hi = 0;
    FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    if (f == nullptr)
        return false;
    bool ok = fscanf(f, "%d %d", &lo, &hi) == 2;
    fclose(f);
    if (!ok)
        return false;
    int below_first = std::max(1024, lo - kBandSize), below_last = lo - 1;
    int above_first = hi + 1, above_last = std::min(65535, hi + kBandSize);
    if (below_last - below_first >= above_last - above_first) {
        *first = below_first, *last = below_last;
    } else {
        *first = above_first, *last = above_last;
    }
    return *last - *first + 1 >= kMinBand;
}

// Nothing holds the port for TCP or UDP on 127.0.0.1; without SO_REUSEADDR
// a connection in TIME_WAIT counts as holding it.
bool port_is_free(int port)
{
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0;
        close(fd);
        if (!ok)
            return false;
    }
    return true;
}

int lock_port(int port)
{
    std::string path = std::string(kPortLockDir) + "/" + std::to_string(port) + ".lock";
    // Read-only is enough for flock, and lets any user lock a file another made.
    int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

ReservedPort::ReservedPort()
{
    int first = 0, last = 0;
    if (!port_band(&first, &last)) {
        fprintf(stderr, "ReservedPort: no band of ports outside the ephemeral range\n");
        abort();
    }
    // Sticky and open to all, like /tmp: every user's tests share it.
    if (mkdir(kPortLockDir, 01777) == 0) {
        chmod(kPortLockDir, 01777);
    } else if (errno != EEXIST) {
        perror("ReservedPort: mkdir");
        abort();
    }
    int size = last - first + 1;
    // A random start: a port just given back, with its TIME_WAIT
    // connections, is seldom the next one tried.
    std::random_device rd;
    for (int round = 0; round < 60; ++round) {
        int start = static_cast<int>(rd() % static_cast<unsigned>(size));
        for (int i = 0; i < size; ++i) {
            int port = first + (start + i) % size;
            int fd = lock_port(port);
            if (fd < 0)
                continue;
            if (port_is_free(port)) {
                port_ = port;
                lock_fd_ = fd;
                return;
            }
            close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    fprintf(stderr, "ReservedPort: no free port in %d-%d\n", first, last);
    abort();
}

ReservedPort::~ReservedPort()
{
    if (lock_fd_ >= 0)
        close(lock_fd_);
}

} // namespace vrx_test_support
