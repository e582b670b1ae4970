// The mirror device: where rebuilt frames go. Two back ends share one table
// of operations: the packet-capture library (type 0) and Quarn (type 1).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#define TRAFFIC_MIRROR_ETHDEV_NAME_SIZE 64
// Worker slots: one frame buffer each, so workers never share one.
#define TRAFFIC_MIRROR_ETHDEV_SLOTS 128
// Ethernet header with one VLAN tag, in front of an IP packet of the MTU.
#define TRAFFIC_MIRROR_L2_ROOM 18

enum traffic_mirror_ethdev_type {
    TRAFFIC_MIRROR_ETHDEV_PCAP = 0,
    TRAFFIC_MIRROR_ETHDEV_QUARN = 1,
};

struct traffic_mirror_ethdev {
    char name[TRAFFIC_MIRROR_ETHDEV_NAME_SIZE];
    unsigned mtu;                // the interface MTU: no IP packet is longer
    unsigned char local_mac[6];  // the interface's hardware address
    size_t frame_size;           // room of every frame buffer: mtu + 18
    void *logger;
    void *backend;

    // The frame buffer of a worker slot (frame_size bytes), or null.
    unsigned char *(*send_prepare)(struct traffic_mirror_ethdev *dev, unsigned slot);
    // Sends length bytes of the slot's buffer: 0, or -1 when the device
    // refused the frame.
    int (*send_finish)(struct traffic_mirror_ethdev *dev, unsigned slot, size_t length);
    void (*send_abort)(struct traffic_mirror_ethdev *dev, unsigned slot);
    void (*destroy)(struct traffic_mirror_ethdev *dev);

    // Frames sent and frames lost (no buffer, refused by the device).
    std::atomic<uint64_t> frames_sent;
    std::atomic<uint64_t> frames_failed;
};

struct traffic_mirror_ethdev *traffic_mirror_ethdev_pcap_create(const char *name, void *logger);
struct traffic_mirror_ethdev *traffic_mirror_ethdev_qr4_create(const char *name, unsigned nr_workers, void *logger);
// By type (0 or 1); null on failure or for another type.
struct traffic_mirror_ethdev *traffic_mirror_ethdev_create(int type, const char *name, unsigned nr_workers,
                                                           void *logger);
void traffic_mirror_ethdev_destroy(struct traffic_mirror_ethdev *dev);

// Shared by the back ends: a zeroed device with the name (null when the name
// is empty or does not fit), and the interface queries of a datagram socket
// (hardware address, MTU; 0 or -1, logged under module).
struct traffic_mirror_ethdev *traffic_mirror_ethdev_alloc(const char *name, void *logger);
int traffic_mirror_ethdev_read_interface(struct traffic_mirror_ethdev *dev, const char *module);
