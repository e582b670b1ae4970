// Device type 1: frames written through Quarn's per-thread packet sockets.
// A worker's frame is built in a Quarn buffer taken at prepare and handed
// over (or freed) at finish.
#include <string.h>

#include <new>

#include "quarn.h"
#include "traffic_mirror_ethdev.h"
#include "vexo_log.h"

namespace {

// Implements the Quarn back end. Create builds an instance, opens the named device with one queue
// per worker, makes a send path, then reads MTU, frame room and MAC from the device. Prepare frees
// any buffer still pending for the slot, allocates a fresh device buffer and returns its data
// pointer. Finish sets the frame length with append and sends that one buffer nonblocking on the
// worker's queue, freeing it if either step fails. Slots are bounded by nr_workers, which create
// limits to 1 through 128.
struct qr4_backend {
    quarn_instance *instance = nullptr;
    quarn_device *device = nullptr;
    quarn_sendpath *sendpath = nullptr;
    unsigned nr_workers = 0;
    quarn_buff *pending[TRAFFIC_MIRROR_ETHDEV_SLOTS] = {};
};

qr4_backend *__backend(struct traffic_mirror_ethdev *dev)
{
    return static_cast<qr4_backend *>(dev->backend);
}

void __qr4_send_abort(struct traffic_mirror_ethdev *dev, unsigned slot)
{
    qr4_backend *b = __backend(dev);
    // Only slots below nr_workers exist in this back end. Others are ignored.
    if (slot < b->nr_workers) {
        quarn_buff_free(b->instance, &b->pending[slot], 1, -1, -1);
    }
}

unsigned char *__qr4_send_prepare(struct traffic_mirror_ethdev *dev, unsigned slot)
{
    qr4_backend *b = __backend(dev);
    if (slot >= b->nr_workers) {
        return nullptr;
    }
    // A buffer left by a prepare that had no finish is freed first, so a slot never holds more
    // than one pending buffer.
    __qr4_send_abort(dev, slot);
    if (quarn_buff_malloc_device(b->device, &b->pending[slot], 1, -1, -1) != 1) {
        // Cleared so a following finish sees no buffer and returns -1.
        b->pending[slot] = nullptr;
        return nullptr;
    }
    return quarn_buff_mtod(b->pending[slot]);
}

int __qr4_send_finish(struct traffic_mirror_ethdev *dev, unsigned slot, size_t length)
{
    qr4_backend *b = __backend(dev);
    if (slot >= b->nr_workers || b->pending[slot] == nullptr) {
        return -1;
    }
    // If append fails, the send is not attempted. A send must accept exactly one buffer. On either
    // failure the buffer is freed here and -1 is returned.
    if (quarn_buff_append(b->pending[slot], length) == nullptr ||
        quarn_send_burst_with_options(b->sendpath, slot, &b->pending[slot], 1, QUARN_SEND_OPT_NONBLOCK) != 1) {
        quarn_buff_free(b->instance, &b->pending[slot], 1, -1, -1);
        return -1;
    }
    return 0;
}

void __qr4_destroy(struct traffic_mirror_ethdev *dev)
{
    qr4_backend *b = __backend(dev);
    if (b != nullptr) {
        for (unsigned i = 0; i < b->nr_workers; i++) {
            quarn_buff_free(b->instance, &b->pending[i], 1, -1, -1);
        }
        quarn_sendpath_destory(b->sendpath);
        quarn_close_device(b->device);
        quarn_destory(b->instance);
        delete b;
    }
    delete dev;
}

} // namespace

struct traffic_mirror_ethdev *traffic_mirror_ethdev_qr4_create(const char *name, unsigned nr_workers, void *logger)
{
    const char *module = "traffic_mirror_ethdev_qr4_create";
    struct traffic_mirror_ethdev *dev = traffic_mirror_ethdev_alloc(name, logger);
    // pending has 128 entries, so more workers than that, or none, are refused. No backend exists
    // yet, so the device is simply deleted.
    if (dev == nullptr || nr_workers == 0 || nr_workers > TRAFFIC_MIRROR_ETHDEV_SLOTS) {
        delete dev;
        return nullptr;
    }
    auto *b = new (std::nothrow) qr4_backend();
    dev->backend = b;
    // destroy is installed before the null check so every error path below can use __qr4_destroy.
    // A backend that is only newly built has nr_workers 0, so the pending loop does nothing.
    dev->destroy = __qr4_destroy;
    if (b == nullptr) {
        __qr4_destroy(dev);
        return nullptr;
    }
    b->nr_workers = nr_workers;
    b->instance = quarn_create();
    if (b->instance == nullptr || quarn_init(b->instance, "vrx-traffic-mirror") < 0) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, module, "failed at init QUARNv4 instance.");
        __qr4_destroy(dev);
        return nullptr;
    }
    b->device = quarn_open_device(b->instance, name, 0, nr_workers);
    if (b->device == nullptr) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, module, "failed at open device %s, nr_threads = %u", name, nr_workers);
        __qr4_destroy(dev);
        return nullptr;
    }
    b->sendpath = quarn_sendpath_create_by_vdev(b->device);
    if (b->sendpath == nullptr) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, module, "failed at creating sendpath for device %s", name);
        __qr4_destroy(dev);
        return nullptr;
    }
    // Frames follow the interface MTU as with the capture device, so that
    // no packet is longer than the interface carries.
    dev->mtu = quarn_device_mtu(b->device);
    // The frame room comes from the device itself rather than from MTU plus 18 as in the capture
    // back end.
    dev->frame_size = quarn_device_frame_room(b->device);
    quarn_device_mac(b->device, dev->local_mac);
    dev->send_prepare = __qr4_send_prepare;
    dev->send_finish = __qr4_send_finish;
    dev->send_abort = __qr4_send_abort;
    return dev;
}
