// What the netfilter-queue intake reads from one queued packet before it
// touches a socket: the IP and TCP headers, the option of kind 88 that points
// at DOV's control block inside the TCP payload, and the TCP state of both
// ends carried by that block. Everything is checked against the captured
// bytes, so a packet from the queue can only pass or fail, never be read
// past its end.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "packet_parse.h"
#include "tcp_repair.h"

// Option kind whose 2-byte value is the control block's offset in the payload.
constexpr uint8_t DOV_V3_BLOCK_OPTION = 88;

enum dov_v3_packet_result {
    DOV_V3_PKT_OK = 0,
    DOV_V3_PKT_TOO_SHORT,     // 40 bytes or less: no room for IP and TCP headers
    DOV_V3_PKT_IP_HEADER,     // IP header cut short or malformed
    DOV_V3_PKT_NOT_TCP,       // the header chain does not end in TCP
    DOV_V3_PKT_TOTLEN,        // IP total length outside the captured bytes
    DOV_V3_PKT_TCP_HEADER,    // TCP header cut short, bad data offset, or no options
    DOV_V3_PKT_NO_OPTION,     // no option 88 with a 2-byte value
    DOV_V3_PKT_BLOCK_OFFSET,  // the block's offset is past the TCP payload
    DOV_V3_PKT_BLOCK,         // the block is not a control block DOV sends
};

struct dov_v3_packet {
    struct pkt_info info;
    struct tcp_restore_info restore; // addresses filled from the packet
    unsigned char *block;            // the control block, inside the packet
    uint16_t block_len;
};

// Checks the packet of `length` captured bytes and fills `out`; the packet
// itself is not changed. Returns DOV_V3_PKT_OK or the check it failed, after
// logging it. logger may be null.
enum dov_v3_packet_result dov_v3_packet_inspect(unsigned char *packet, size_t length, struct dov_v3_packet *out,
                                                void *logger);

// Cuts the control block (and anything after it) off an inspected packet,
// fixing the IP length and the checksums. Returns the packet's new length.
int dov_v3_packet_strip_block(struct dov_v3_packet *p);

// Short text of a result, for logs and tests.
const char *dov_v3_packet_result_text(enum dov_v3_packet_result result);
