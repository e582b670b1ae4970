// One mirrored flow presented as an ordinary TCP connection between the
// flow's own addresses and ports: handshake, data segments with consistent
// sequence and acknowledgement numbers in both directions, and a FIN close.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "traffic_mirror_ethdev.h"
#include "vrx_utils.h"

struct traffic_mirror_rebuild_target {
    unsigned char mac[6];
    uint32_t vlan; // 0: untagged
};

struct traffic_mirror_rebuild {
    struct vrx_stream_addr c2s; // client to server
    struct vrx_stream_addr s2c; // server to client
    unsigned char client_mac[6];
    unsigned char server_mac[6];
    struct traffic_mirror_rebuild_target target;
    struct traffic_mirror_ethdev *dev;
    uint32_t c_seq; // the client's next sequence number
    uint32_t s_seq; // the server's next sequence number
};

// TCP flags of the segments.
enum {
    TRAFFIC_MIRROR_TCP_FIN = 0x01,
    TRAFFIC_MIRROR_TCP_SYN = 0x02,
    TRAFFIC_MIRROR_TCP_ACK = 0x10,
};

// Null for an address that is neither an IPv4 nor an IPv6 tuple.
struct traffic_mirror_rebuild *traffic_mirror_rebuild_create(const struct vrx_stream_addr *addr,
                                                             const unsigned char client_mac[6],
                                                             const unsigned char server_mac[6],
                                                             const struct traffic_mirror_rebuild_target *target,
                                                             struct traffic_mirror_ethdev *dev);
void traffic_mirror_rebuild_destroy(struct traffic_mirror_rebuild *rebuild);
// Each returns 0, or -1 when a frame could not be sent (counted by the device).
int traffic_mirror_rebuild_handshake(struct traffic_mirror_rebuild *rebuild, unsigned slot);
int traffic_mirror_rebuild_data(struct traffic_mirror_rebuild *rebuild, unsigned slot, const unsigned char *data,
                                size_t length, enum vrx_conn_dir dir);
int traffic_mirror_rebuild_farewell(struct traffic_mirror_rebuild *rebuild, unsigned slot);

// Largest payload of one data segment on the device: 60 bytes below the MTU
// (room for an IPv6 or an IPv4 header and the TCP header), never more than
// the frame buffer holds behind its headers. 0 when nothing fits.
size_t traffic_mirror_rebuild_max_payload(const struct traffic_mirror_rebuild *rebuild);

// Builds one frame into buf (room bytes) from the side's view (dir 0 the
// client's segment, 1 the server's). Returns its length, or 0 when it does
// not fit.
size_t traffic_mirror_frame_build(const struct traffic_mirror_rebuild *rebuild, enum vrx_conn_dir dir, uint32_t seq,
                                  uint32_t ack, uint8_t flags, const unsigned char *payload, size_t length,
                                  unsigned char *buf, size_t room);
