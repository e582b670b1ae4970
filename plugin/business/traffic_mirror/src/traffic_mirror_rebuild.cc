// Frames of a rebuilt TCP conversation. Checksums are complete (IPv4 header,
// TCP over its pseudo-header for both families): neither device back end
// hands frames to a NIC offload, so an analyser sees exactly what is built.
#include "traffic_mirror_rebuild.h"

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {

constexpr size_t kEthHeader = 14;
constexpr size_t kVlanTag = 4;
constexpr size_t kIpv4Header = 20;
constexpr size_t kIpv6Header = 40;
constexpr size_t kTcpHeader = 20;
// Headers a segment of the MTU may need at most (IPv6 and TCP).
constexpr size_t kMtuReserve = 60;

void __put16(unsigned char *p, uint16_t v)
{
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}

void __put32(unsigned char *p, uint32_t v)
{
    __put16(p, (uint16_t)(v >> 16));
    __put16(p + 2, (uint16_t)v);
}

// One's complement sum of big-endian 16-bit words (an odd last byte is the
// high byte of a word padded with zero), not yet folded.
uint32_t __sum(uint32_t sum, const unsigned char *p, size_t n)
{
    for (; n > 1; p += 2, n -= 2) {
        sum += (uint32_t)(p[0] << 8 | p[1]);
    }
    if (n == 1) {
        sum += (uint32_t)(p[0] << 8);
    }
    return sum;
}

uint16_t __fold(uint32_t sum)
{
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return (uint16_t)sum;
}

// The checksum field value: the complement of the folded sum, 0 included.
// Writing 0xFFFF for 0 (the other zero of one's complement) is what
// analysers flag as a bad TCP checksum (RFC 1624); only UDP needs it.
uint16_t __checksum(uint32_t sum)
{
    return (uint16_t)~__fold(sum);
}

bool __is_v6(const struct traffic_mirror_rebuild *r)
{
    return r->c2s.addrtype == VRX_ADDR_TUPLE4_V6;
}

size_t __l2_length(const struct traffic_mirror_rebuild *r)
{
    return kEthHeader + (r->target.vlan != 0 ? kVlanTag : 0);
}

size_t __l3_length(const struct traffic_mirror_rebuild *r)
{
    return __is_v6(r) ? kIpv6Header : kIpv4Header;
}

unsigned char *__put_ethernet(const struct traffic_mirror_rebuild *r, enum vrx_conn_dir dir, unsigned char *p)
{
    const unsigned char *own = dir == CONN_DIR_DOWNSTREAM ? r->client_mac : r->server_mac;
    const unsigned char *other = dir == CONN_DIR_DOWNSTREAM ? r->server_mac : r->client_mac;
    // A tagged frame is meant for the VLAN, and keeps the flow's own
    // addressing; an untagged one goes to the target's MAC.
    memcpy(p, r->target.vlan != 0 ? other : r->target.mac, 6);
    memcpy(p + 6, own, 6);
    p += 12;
    if (r->target.vlan != 0) {
        __put16(p, 0x8100);
        __put16(p + 2, (uint16_t)(r->target.vlan & 0x0fff));
        p += 4;
    }
    __put16(p, __is_v6(r) ? 0x86dd : 0x0800);
    return p + 2;
}

// Writes the IP header and returns the pseudo-header sum of the TCP checksum.
uint32_t __put_ip(const struct vrx_stream_addr *a, size_t tcp_length, unsigned char *p)
{
    if (a->addrtype == VRX_ADDR_TUPLE4_V6) {
        __put32(p, 0x60000000);
        __put16(p + 4, (uint16_t)tcp_length);
        p[6] = 6;   // next header: TCP
        p[7] = 128; // hop limit
        memcpy(p + 8, a->tuple.v6.saddr, 16);
        memcpy(p + 24, a->tuple.v6.daddr, 16);
        uint32_t sum = __sum(0, p + 8, 32);
        return sum + (uint32_t)tcp_length + 6;
    }
    memset(p, 0, kIpv4Header);
    p[0] = 0x45;
    __put16(p + 2, (uint16_t)(kIpv4Header + tcp_length));
    p[4] = 0x10; // identification 0x1000
    p[8] = 128;  // TTL
    p[9] = 6;    // TCP
    memcpy(p + 12, &a->tuple.v4.saddr, 4);
    memcpy(p + 16, &a->tuple.v4.daddr, 4);
    __put16(p + 10, __checksum(__sum(0, p, kIpv4Header)));
    return __sum(0, p + 12, 8) + (uint32_t)tcp_length + 6;
}

void __put_tcp(const struct vrx_stream_addr *a, uint32_t seq, uint32_t ack, uint8_t flags,
               const unsigned char *payload, size_t length, uint32_t pseudo, unsigned char *p)
{
    bool v6 = a->addrtype == VRX_ADDR_TUPLE4_V6;
    memcpy(p, v6 ? &a->tuple.v6.source : &a->tuple.v4.source, 2);
    memcpy(p + 2, v6 ? &a->tuple.v6.dest : &a->tuple.v4.dest, 2);
    __put32(p + 4, seq);
    __put32(p + 8, ack);
    p[12] = 0x50; // five words, no options
    p[13] = flags;
    __put16(p + 14, 0xffff); // window
    __put16(p + 16, 0);      // checksum, below
    __put16(p + 18, 0);      // urgent pointer
    if (length > 0) {
        memcpy(p + kTcpHeader, payload, length);
    }
    __put16(p + 16, __checksum(__sum(pseudo, p, kTcpHeader + length)));
}

// Builds and sends one segment. 0, or -1 (counted) when it was not sent.
int __send_segment(struct traffic_mirror_rebuild *r, unsigned slot, enum vrx_conn_dir dir, uint32_t seq, uint32_t ack,
                   uint8_t flags, const unsigned char *payload, size_t length)
{
    struct traffic_mirror_ethdev *dev = r->dev;
    unsigned char *buf = dev->send_prepare(dev, slot);
    if (buf == nullptr) {
        dev->frames_failed.fetch_add(1, std::memory_order_relaxed);
        return -1;
    }
    size_t n = traffic_mirror_frame_build(r, dir, seq, ack, flags, payload, length, buf, dev->frame_size);
    if (n == 0) {
        dev->send_abort(dev, slot);
        dev->frames_failed.fetch_add(1, std::memory_order_relaxed);
        return -1;
    }
    if (dev->send_finish(dev, slot, n) < 0) {
        dev->frames_failed.fetch_add(1, std::memory_order_relaxed);
        return -1;
    }
    dev->frames_sent.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

} // namespace

size_t traffic_mirror_frame_build(const struct traffic_mirror_rebuild *r, enum vrx_conn_dir dir, uint32_t seq,
                                  uint32_t ack, uint8_t flags, const unsigned char *payload, size_t length,
                                  unsigned char *buf, size_t room)
{
    size_t headers = __l2_length(r) + __l3_length(r) + kTcpHeader;
    if (room < headers || length > room - headers || length > 0xffff - kIpv4Header - kTcpHeader) {
        return 0;
    }
    const struct vrx_stream_addr *a = dir == CONN_DIR_DOWNSTREAM ? &r->c2s : &r->s2c;
    unsigned char *p = __put_ethernet(r, dir, buf);
    uint32_t pseudo = __put_ip(a, kTcpHeader + length, p);
    __put_tcp(a, seq, ack, flags, payload, length, pseudo, p + __l3_length(r));
    return headers + length;
}

size_t traffic_mirror_rebuild_max_payload(const struct traffic_mirror_rebuild *r)
{
    size_t headers = __l2_length(r) + __l3_length(r) + kTcpHeader;
    size_t by_mtu = r->dev->mtu > kMtuReserve ? r->dev->mtu - kMtuReserve : 0;
    size_t by_buffer = r->dev->frame_size > headers ? r->dev->frame_size - headers : 0;
    return std::min(by_mtu, by_buffer);
}

struct traffic_mirror_rebuild *traffic_mirror_rebuild_create(const struct vrx_stream_addr *addr,
                                                             const unsigned char client_mac[6],
                                                             const unsigned char server_mac[6],
                                                             const struct traffic_mirror_rebuild_target *target,
                                                             struct traffic_mirror_ethdev *dev)
{
    if (addr == nullptr || dev == nullptr ||
        (addr->addrtype != VRX_ADDR_TUPLE4_V4 && addr->addrtype != VRX_ADDR_TUPLE4_V6)) {
        return nullptr;
    }
    auto *r = new (std::nothrow) traffic_mirror_rebuild();
    if (r == nullptr) {
        return nullptr;
    }
    r->c2s = *addr;
    r->s2c = *addr;
    if (addr->addrtype == VRX_ADDR_TUPLE4_V6) {
        memcpy(r->s2c.tuple.v6.saddr, addr->tuple.v6.daddr, 16);
        memcpy(r->s2c.tuple.v6.daddr, addr->tuple.v6.saddr, 16);
        r->s2c.tuple.v6.source = addr->tuple.v6.dest;
        r->s2c.tuple.v6.dest = addr->tuple.v6.source;
    } else {
        r->s2c.tuple.v4.saddr = addr->tuple.v4.daddr;
        r->s2c.tuple.v4.daddr = addr->tuple.v4.saddr;
        r->s2c.tuple.v4.source = addr->tuple.v4.dest;
        r->s2c.tuple.v4.dest = addr->tuple.v4.source;
    }
    memcpy(r->client_mac, client_mac, 6);
    memcpy(r->server_mac, server_mac, 6);
    r->target = *target;
    r->dev = dev;
    r->c_seq = (uint32_t)random();
    r->s_seq = (uint32_t)random();
    return r;
}

void traffic_mirror_rebuild_destroy(struct traffic_mirror_rebuild *rebuild)
{
    delete rebuild;
}

int traffic_mirror_rebuild_handshake(struct traffic_mirror_rebuild *r, unsigned slot)
{
    int ret = 0;
    ret |= __send_segment(r, slot, CONN_DIR_DOWNSTREAM, r->c_seq, 0, TRAFFIC_MIRROR_TCP_SYN, nullptr, 0);
    ret |= __send_segment(r, slot, CONN_DIR_UPSTREAM, r->s_seq, r->c_seq + 1,
                          TRAFFIC_MIRROR_TCP_SYN | TRAFFIC_MIRROR_TCP_ACK, nullptr, 0);
    ret |= __send_segment(r, slot, CONN_DIR_DOWNSTREAM, r->c_seq + 1, r->s_seq + 1, TRAFFIC_MIRROR_TCP_ACK, nullptr,
                          0);
    r->c_seq++;
    r->s_seq++;
    return ret;
}

int traffic_mirror_rebuild_data(struct traffic_mirror_rebuild *r, unsigned slot, const unsigned char *data,
                                size_t length, enum vrx_conn_dir dir)
{
    if (data == nullptr || length == 0) {
        return 0;
    }
    size_t max = traffic_mirror_rebuild_max_payload(r);
    if (max == 0) {
        r->dev->frames_failed.fetch_add(1, std::memory_order_relaxed);
        return -1;
    }
    bool client = dir == CONN_DIR_DOWNSTREAM;
    uint32_t &seq = client ? r->c_seq : r->s_seq;
    uint32_t ack = client ? r->s_seq : r->c_seq;
    int ret = 0;
    // The sequence numbers advance over every byte, sent or not, so that one
    // lost frame shows as a gap rather than shifting the rest of the flow.
    for (size_t off = 0; off < length;) {
        size_t n = std::min(max, length - off);
        ret |= __send_segment(r, slot, dir, seq, ack, TRAFFIC_MIRROR_TCP_ACK, data + off, n);
        seq += (uint32_t)n;
        off += n;
    }
    return ret;
}

int traffic_mirror_rebuild_farewell(struct traffic_mirror_rebuild *r, unsigned slot)
{
    int ret = 0;
    ret |= __send_segment(r, slot, CONN_DIR_DOWNSTREAM, r->c_seq, r->s_seq,
                          TRAFFIC_MIRROR_TCP_FIN | TRAFFIC_MIRROR_TCP_ACK, nullptr, 0);
    ret |= __send_segment(r, slot, CONN_DIR_UPSTREAM, r->s_seq, r->c_seq + 1, TRAFFIC_MIRROR_TCP_ACK, nullptr, 0);
    r->c_seq++;
    ret |= __send_segment(r, slot, CONN_DIR_UPSTREAM, r->s_seq, r->c_seq,
                          TRAFFIC_MIRROR_TCP_FIN | TRAFFIC_MIRROR_TCP_ACK, nullptr, 0);
    ret |= __send_segment(r, slot, CONN_DIR_DOWNSTREAM, r->c_seq, r->s_seq + 1, TRAFFIC_MIRROR_TCP_ACK, nullptr, 0);
    r->s_seq++;
    return ret;
}
