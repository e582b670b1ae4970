// Device type 0: frames written with the packet-capture library's send call.
// Each worker slot has its own frame buffer, sized from the interface MTU so
// that a jumbo-frame interface gets frames that fit.
#include <pcap/pcap.h>
#include <string.h>

#include <memory>
#include <new>

#include "traffic_mirror_ethdev.h"
#include "vexo_log.h"

namespace {

// Implements the packet-capture back end. Create allocates the device, opens the interface with
// pcap_open_live, reads its hardware address and MTU, and installs the send operations. Each of
// the 128 worker slots owns one heap frame buffer, made at that slot's first prepare and reused
// afterwards. Finish sends the buffer synchronously with pcap_sendpacket, so nothing stays pending
// and abort has nothing to undo. Destroy closes the handle, and deleting the backend frees every
// slot's buffer through its unique_ptr.
struct pcap_backend {
    pcap_t *handle = nullptr;
    std::unique_ptr<unsigned char[]> frames[TRAFFIC_MIRROR_ETHDEV_SLOTS];
};

pcap_backend *__backend(struct traffic_mirror_ethdev *dev)
{
    return static_cast<pcap_backend *>(dev->backend);
}

unsigned char *__pcap_send_prepare(struct traffic_mirror_ethdev *dev, unsigned slot)
{
    // Slots at or above 128 get no buffer.
    if (slot >= TRAFFIC_MIRROR_ETHDEV_SLOTS) {
        return nullptr;
    }
    auto &frame = __backend(dev)->frames[slot];
    // A slot's buffer is made by its own worker at its first frame.
    if (!frame) {
        // With nothrow a failed allocation leaves the slot empty and returns null, and the next
        // prepare tries again.
        frame.reset(new (std::nothrow) unsigned char[dev->frame_size]);
    }
    return frame.get();
}

int __pcap_send_finish(struct traffic_mirror_ethdev *dev, unsigned slot, size_t length)
{
    // Lengths beyond the buffer are refused. With an MTU of 1500 the buffer holds 1518 bytes, so
    // 1519 is rejected.
    if (slot >= TRAFFIC_MIRROR_ETHDEV_SLOTS || length > dev->frame_size) {
        return -1;
    }
    return pcap_sendpacket(__backend(dev)->handle, __backend(dev)->frames[slot].get(), (int)length) == 0 ? 0 : -1;
}

void __pcap_send_abort(struct traffic_mirror_ethdev *, unsigned)
{
}

void __pcap_destroy(struct traffic_mirror_ethdev *dev)
{
    pcap_backend *b = __backend(dev);
    // Works on a partly built device: the backend or its handle may still be null when an error
    // path of create calls this.
    if (b != nullptr && b->handle != nullptr) {
        pcap_close(b->handle);
    }
    delete b;
    delete dev;
}

} // namespace

struct traffic_mirror_ethdev *traffic_mirror_ethdev_pcap_create(const char *name, void *logger)
{
    const char *module = "traffic_mirror_ethdev_pcap_create";
    struct traffic_mirror_ethdev *dev = traffic_mirror_ethdev_alloc(name, logger);
    if (dev == nullptr) {
        return nullptr;
    }
    auto *b = new (std::nothrow) pcap_backend();
    dev->backend = b;
    // destroy is installed before the null check so that every error path below can tear down
    // through __pcap_destroy.
    dev->destroy = __pcap_destroy;
    if (b == nullptr) {
        __pcap_destroy(dev);
        return nullptr;
    }
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    // Snapshot length 0, no promiscuous mode and no timeout: the shown code uses the handle only
    // to send.
    b->handle = pcap_open_live(name, 0, 0, 0, errbuf);
    if (b->handle == nullptr) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, module, "failed at pcap_open_live(), device = %s: %s", name, errbuf);
        __pcap_destroy(dev);
        return nullptr;
    }
    if (traffic_mirror_ethdev_read_interface(dev, module) < 0) {
        __pcap_destroy(dev);
        return nullptr;
    }
    dev->send_prepare = __pcap_send_prepare;
    dev->send_finish = __pcap_send_finish;
    dev->send_abort = __pcap_send_abort;
    const unsigned char *m = dev->local_mac;
    Vexo_runtime_log(logger, VEXO_LOG_INFO, module, "traffic mirror device %s (pcap mode): %02X:%02X:%02X:%02X:%02X:%02X, mtu=%u",
                     name, m[0], m[1], m[2], m[3], m[4], m[5], dev->mtu);
    return dev;
}
