// TCP ports for test peers that cannot bind port 0 and report it (redis
// cluster nodes announce their port to each other). Ports come from a fixed
// range below the kernel's ephemeral range, so no port the kernel hands out
// can collide, and each is held under a lock file while the test uses it, so
// tests running at once never share one.
#pragma once

namespace vrx_test_support {

class PortLease {
  public:
    // Aborts when no port of the range is free: a test must not run on a
    // port it does not hold.
    PortLease();
    ~PortLease();
    PortLease(const PortLease &) = delete;
    PortLease &operator=(const PortLease &) = delete;
    int port() const { return port_; }

    // The range, [first, last], below the ephemeral range of this machine.
    static constexpr int kFirst = 22000;
    static constexpr int kLast = 23999;

  private:
    int port_ = 0;
    int lock_fd_ = -1;
};

} // namespace vrx_test_support
