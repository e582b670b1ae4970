// What both device back ends share: allocation, the interface queries and
// the choice of back end by type.
#include "traffic_mirror_ethdev.h"

#include <errno.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "vexo_log.h"

// Holds the device code both back ends share: allocation of a zeroed device after checking its
// name, the interface query for hardware address and MTU, and dispatch by type to the capture or
// Quarn constructor. Each back end's create calls the allocator first, then fills backend, destroy
// and the three send operations. Destroy goes through that table, so callers need not know which
// back end they hold.
struct traffic_mirror_ethdev *traffic_mirror_ethdev_alloc(const char *name, void *logger)
{
    // The name must fit with its terminator: with a size of 64, at most 63 characters. That bound
    // is what keeps the strcpy below inside dev->name.
    if (name == nullptr || name[0] == '\0' || strlen(name) >= TRAFFIC_MIRROR_ETHDEV_NAME_SIZE) {
        return nullptr;
    }
    auto *dev = new (std::nothrow) traffic_mirror_ethdev();
    if (dev == nullptr) {
        return nullptr;
    }
    strcpy(dev->name, name);
    dev->logger = logger;
    return dev;
}

// Opens a throwaway datagram socket only to run the two ioctls, and closes it on every path. It
// returns 0 only when both queries succeed. frame_size is then the MTU plus 18: an MTU of 1500
// gives 1518.
int traffic_mirror_ethdev_read_interface(struct traffic_mirror_ethdev *dev, const char *module)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Vexo_runtime_log(dev->logger, VEXO_LOG_FATAL, module, "failed at create socket: %s", strerror(errno));
        return -1;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    size_t length = strlen(dev->name);
    // A name longer than the kernel's never names an interface.
    bool fits = length < IFNAMSIZ;
    // ifr is zeroed and at most IFNAMSIZ-1 bytes are copied, so the name stays terminated. An
    // oversized name copies nothing and is reported as ENAMETOOLONG.
    memcpy(ifr.ifr_name, dev->name, fits ? length : 0);
    int ret = -1;
    if (!fits || ioctl(fd, SIOCGIFHWADDR, &ifr) < 0) {
        Vexo_runtime_log(dev->logger, VEXO_LOG_FATAL, module, "failed at read hwaddr of device %s: %s", dev->name,
                         strerror(fits ? errno : ENAMETOOLONG));
    } else {
        memcpy(dev->local_mac, ifr.ifr_hwaddr.sa_data, 6);
        if (ioctl(fd, SIOCGIFMTU, &ifr) < 0) {
            Vexo_runtime_log(dev->logger, VEXO_LOG_FATAL, module, "failed at read mtu of device %s: %s", dev->name,
                             strerror(errno));
        } else {
            dev->mtu = (unsigned)ifr.ifr_mtu;
            dev->frame_size = (size_t)dev->mtu + TRAFFIC_MIRROR_L2_ROOM;
            ret = 0;
        }
    }
    close(fd);
    return ret;
}

struct traffic_mirror_ethdev *traffic_mirror_ethdev_create(int type, const char *name, unsigned nr_workers,
                                                           void *logger)
{
    switch (type) {
    case TRAFFIC_MIRROR_ETHDEV_PCAP:
        return traffic_mirror_ethdev_pcap_create(name, logger);
    case TRAFFIC_MIRROR_ETHDEV_QUARN:
        return traffic_mirror_ethdev_qr4_create(name, nr_workers, logger);
    default:
        return nullptr;
    }
}

// A null device is ignored. Otherwise the back end's destroy frees both its own state and the
// device.
void traffic_mirror_ethdev_destroy(struct traffic_mirror_ethdev *dev)
{
    if (dev != nullptr) {
        dev->destroy(dev);
    }
}
