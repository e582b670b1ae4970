// AF_PACKET output: one raw packet socket per sending thread, bound to the
// device, so that threads never share a socket and never lock.
#include "quarn.h"

#include <errno.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

// Caps nr_threads in quarn_open_device. Each sendpath opens one socket per thread, so this also
// bounds the descriptors one sendpath holds to 4096.
constexpr unsigned kMaxThreads = 4096;

} // namespace

// ready is set only by quarn_init, and quarn_open_device refuses an instance whose ready is still
// false.
struct quarn_instance {
    std::string app_name;
    bool ready = false;
};

// Filled by quarn_open_device. nr_threads fixes how many sockets each sendpath of this device
// opens, and so which thread ids are valid for sending.
struct quarn_device {
    quarn_instance *instance = nullptr;
    std::string name;
    int ifindex = 0;
    unsigned mtu = 0;
    unsigned char mac[6] = {};
    unsigned nr_threads = 0;
};

struct quarn_sendpath {
    quarn_device *device = nullptr;
    // Indexed by the thread id given to quarn_send_burst_with_options. It holds only sockets that
    // opened, so destroying the sendpath closes exactly those.
    std::vector<int> fds; // one per thread
};

// Header and frame share one malloc of sizeof(quarn_buff) + room. room is the capacity and length
// the bytes written so far; quarn_buff_append keeps length <= room.
struct quarn_buff {
    size_t room;
    size_t length;
    unsigned char data[];
};

namespace {

// MTU and hardware address, through the interface ioctls of a datagram socket.
bool __read_interface(quarn_device *dev)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // The struct is zeroed before the name is copied. quarn_open_device has already required
    // strlen < IFNAMSIZ, so ifr_name keeps a terminating zero.
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, dev->name.c_str(), dev->name.size());
    bool ok = ioctl(fd, SIOCGIFMTU, &ifr) == 0;
    if (ok) {
        dev->mtu = (unsigned)ifr.ifr_mtu;
        ok = ioctl(fd, SIOCGIFHWADDR, &ifr) == 0;
    }
    if (ok) {
        memcpy(dev->mac, ifr.ifr_hwaddr.sa_data, 6);
    }
    // errno from a failed socket call or ioctl is kept across close, because quarn_open_device
    // hands it to its caller.
    int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

// A send-only socket: protocol 0 registers no receive hook, so nothing
// queues up on it.
int __open_send_socket(int ifindex)
{
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    struct sockaddr_ll sll;
    memset(&sll, 0, sizeof(sll));
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = 0;
    // Binding to the interface index lets send() go without a destination address: every frame
    // leaves on this interface.
    sll.sll_ifindex = ifindex;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sll), sizeof(sll)) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

} // namespace

extern "C" struct quarn_instance *quarn_create(void)
{
    return new (std::nothrow) quarn_instance();
}

extern "C" int quarn_init(struct quarn_instance *instance, const char *app_name)
{
    if (instance == nullptr || app_name == nullptr || app_name[0] == '\0') {
        return -EINVAL;
    }
    instance->app_name = app_name;
    instance->ready = true;
    return 0;
}

extern "C" void quarn_destory(struct quarn_instance *instance)
{
    delete instance;
}

extern "C" struct quarn_device *quarn_open_device(struct quarn_instance *instance, const char *ifname, int,
                                                  unsigned nr_threads)
{
    // A name of IFNAMSIZ or more characters is refused, because it must fit ifr_name with its
    // terminator. errno is EINVAL for every refusal here.
    if (instance == nullptr || !instance->ready || ifname == nullptr || ifname[0] == '\0' ||
        strlen(ifname) >= IFNAMSIZ || nr_threads == 0 || nr_threads > kMaxThreads) {
        errno = EINVAL;
        return nullptr;
    }
    auto *dev = new (std::nothrow) quarn_device();
    if (dev == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    dev->instance = instance;
    dev->name = ifname;
    dev->nr_threads = nr_threads;
    // if_nametoindex gives 0 for an unknown interface. Its errno, or the one from
    // __read_interface, survives the delete below.
    dev->ifindex = (int)if_nametoindex(ifname);
    if (dev->ifindex == 0 || !__read_interface(dev)) {
        int saved = errno;
        delete dev;
        errno = saved;
        return nullptr;
    }
    return dev;
}

extern "C" void quarn_close_device(struct quarn_device *device)
{
    delete device;
}

extern "C" unsigned quarn_device_mtu(const struct quarn_device *device)
{
    return device->mtu;
}

extern "C" void quarn_device_mac(const struct quarn_device *device, unsigned char mac[6])
{
    memcpy(mac, device->mac, 6);
}

extern "C" size_t quarn_device_frame_room(const struct quarn_device *device)
{
    // A 1500-byte MTU gives 1518 bytes: the IP packet plus an Ethernet header with one VLAN tag.
    return (size_t)device->mtu + QUARN_L2_ROOM;
}

extern "C" struct quarn_sendpath *quarn_sendpath_create_by_vdev(struct quarn_device *device)
{
    if (device == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    auto *path = new (std::nothrow) quarn_sendpath();
    if (path == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    path->device = device;
    path->fds.reserve(device->nr_threads);
    for (unsigned i = 0; i < device->nr_threads; i++) {
        int fd = __open_send_socket(device->ifindex);
        if (fd < 0) {
            int saved = errno;
            // Closes only the sockets opened so far. The one that failed was already closed inside
            // __open_send_socket, and errno is restored after cleanup.
            quarn_sendpath_destory(path);
            errno = saved;
            return nullptr;
        }
        path->fds.push_back(fd);
    }
    return path;
}

extern "C" void quarn_sendpath_destory(struct quarn_sendpath *sendpath)
{
    if (sendpath == nullptr) {
        return;
    }
    for (int fd : sendpath->fds) {
        close(fd);
    }
    delete sendpath;
}

extern "C" int quarn_buff_malloc_device(struct quarn_device *device, struct quarn_buff **bufs, int count, int, int)
{
    if (device == nullptr || bufs == nullptr || count <= 0) {
        return -EINVAL;
    }
    size_t room = quarn_device_frame_room(device);
    for (int i = 0; i < count; i++) {
        auto *b = static_cast<quarn_buff *>(malloc(sizeof(quarn_buff) + room));
        if (b == nullptr) {
            // Frees the i buffers already made and nulls them, so the caller gets either all count
            // buffers or none.
            quarn_buff_free(device->instance, bufs, i, -1, -1);
            return -ENOMEM;
        }
        b->room = room;
        b->length = 0;
        bufs[i] = b;
    }
    return count;
}

extern "C" unsigned char *quarn_buff_mtod(struct quarn_buff *buff)
{
    return buff->data;
}

extern "C" unsigned char *quarn_buff_append(struct quarn_buff *buff, size_t length)
{
    // Compares against the room left rather than computing length + length, which cannot wrap
    // since length <= room. With room 1518 and length 1500, 18 fits, after which 1 is refused.
    if (length > buff->room - buff->length) {
        return nullptr;
    }
    unsigned char *at = buff->data + buff->length;
    buff->length += length;
    return at;
}

extern "C" size_t quarn_buff_length(const struct quarn_buff *buff)
{
    return buff->length;
}

extern "C" void quarn_buff_free(struct quarn_instance *, struct quarn_buff **bufs, int count, int, int)
{
    if (bufs == nullptr) {
        return;
    }
    // free(nullptr) does nothing, so null entries pass through, and each pointer is nulled after
    // its buffer is freed.
    for (int i = 0; i < count; i++) {
        free(bufs[i]);
        bufs[i] = nullptr;
    }
}

extern "C" int quarn_send_burst_with_options(struct quarn_sendpath *sendpath, unsigned thread,
                                             struct quarn_buff **bufs, int count, int options)
{
    // The thread id must be below the number of sockets, which is the device's nr_threads.
    if (sendpath == nullptr || bufs == nullptr || count < 0 || thread >= sendpath->fds.size()) {
        return -EINVAL;
    }
    // With MSG_DONTWAIT, send fails at once when the socket has no room, instead of blocking.
    int flags = (options & QUARN_SEND_OPT_NONBLOCK) != 0 ? MSG_DONTWAIT : 0;
    int fd = sendpath->fds[thread];
    int sent = 0;
    for (; sent < count; sent++) {
        quarn_buff *b = bufs[sent];
        // A null or empty buffer ends the burst as if the device refused it. It and the buffers
        // after it stay with the caller.
        if (b == nullptr || b->length == 0) {
            break;
        }
        ssize_t n;
        // A signal that interrupts send is retried, so it is not counted as a refusal.
        do {
            n = send(fd, b->data, b->length, flags);
        } while (n < 0 && errno == EINTR);
        // An error or a partial write ends the burst, and this buffer is neither freed nor
        // counted.
        if (n != (ssize_t)b->length) {
            break;
        }
        // Frees the sent buffer and nulls bufs[sent], so the caller sees which buffers left.
        quarn_buff_free(sendpath->device->instance, &bufs[sent], 1, -1, -1);
    }
    return sent;
}
