// Rebuilt conversations are checked by parsing every frame back: Ethernet
// and VLAN header, IP header and its checksum, TCP header and a checksum
// recomputed here over the pseudo-header, sequence and acknowledgement
// numbers, and the payload bytes.
#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "traffic_mirror_ethdev.h"
#include "traffic_mirror_rebuild.h"

namespace {

// A device that keeps the frames it is given, with buffers of its frame size.
struct MemoryDev : traffic_mirror_ethdev {
    // Every frame handed to send_finish, copied as bytes in sending order.
    std::vector<std::string> frames;
    // One buffer per slot 0 to 3; send_prepare returns null for any other slot, which the refusal
    // test uses with slot 9.
    std::vector<unsigned char> buffers[4];
    // Set to make send_finish fail, so failure counting and sequence advance can be checked.
    bool refuse = false;

    // The device callbacks are captureless lambdas that cast the device back to MemoryDev; buffers
    // are sized to frame_size, which is also the room the rebuild passes to
    // traffic_mirror_frame_build.
    MemoryDev(unsigned mtu_, size_t frame_size_)
    {
        strcpy(name, "mem0");
        mtu = mtu_;
        frame_size = frame_size_;
        for (auto &b : buffers) {
            b.resize(frame_size);
        }
        send_prepare = [](traffic_mirror_ethdev *d, unsigned slot) -> unsigned char * {
            return slot < 4 ? static_cast<MemoryDev *>(d)->buffers[slot].data() : nullptr;
        };
        send_finish = [](traffic_mirror_ethdev *d, unsigned slot, size_t length) {
            auto *m = static_cast<MemoryDev *>(d);
            if (m->refuse || length > m->frame_size) {
                return -1;
            }
            m->frames.emplace_back(reinterpret_cast<char *>(m->buffers[slot].data()), length);
            return 0;
        };
        // Nothing to release: the vectors own the buffers.
        send_abort = [](traffic_mirror_ethdev *, unsigned) {};
        destroy = [](traffic_mirror_ethdev *) {};
    }
};

// Fields read back from one frame; vlan stays -1 when the frame carries no 802.1Q tag.
struct Segment {
    std::string dst_mac, src_mac;
    int vlan = -1;
    bool v6 = false;
    std::string src_ip, dst_ip;
    unsigned sport = 0, dport = 0;
    uint32_t seq = 0, ack = 0;
    unsigned flags = 0;
    size_t ip_length = 0; // IP packet: header and segment
    std::string payload;
};

unsigned get16(const std::string &f, size_t at)
{
    return (unsigned)(unsigned char)f[at] << 8 | (unsigned char)f[at + 1];
}

uint32_t get32(const std::string &f, size_t at)
{
    return (uint32_t)get16(f, at) << 16 | get16(f, at + 2);
}

// Same word sum as the builder's, an odd last byte counting as the high byte of a word, so a
// mismatch points at the frame and not at the two sums.
uint32_t sum_words(const std::string &f, size_t at, size_t n)
{
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2) {
        s += get16(f, at + i);
    }
    if (n % 2 == 1) {
        s += (unsigned)(unsigned char)f[at + n - 1] << 8;
    }
    return s;
}

// A header whose sum includes its own checksum verifies when the folded total is 0xffff; e.g. a
// rest summing to 0x1234 with checksum 0xedcb folds to 0xffff.
bool sums_to_ones(uint32_t s)
{
    while (s >> 16) {
        s = (s & 0xffff) + (s >> 16);
    }
    return s == 0xffff;
}

// Parses one frame; a checksum that does not verify fails the test.
Segment parse(const std::string &f)
{
    Segment s;
    s.dst_mac = f.substr(0, 6);
    s.src_mac = f.substr(6, 6);
    size_t at = 12;
    // Only one tag is recognised, and only its low 12 bits are kept as the VLAN.
    if (get16(f, at) == 0x8100) {
        s.vlan = (int)(get16(f, at + 2) & 0x0fff);
        at += 4;
    }
    unsigned type = get16(f, at);
    at += 2;
    char text[INET6_ADDRSTRLEN];
    size_t tcp_at, tcp_len;
    uint32_t pseudo;
    // IPv4 checks the fixed values __put_ip writes (version and length 0x45, TTL 128, protocol 6)
    // and takes the TCP length as total length minus the 20-byte header.
    if (type == 0x0800) {
        EXPECT_EQ(0x45, (unsigned char)f[at]);
        EXPECT_EQ(6, f[at + 9]);
        EXPECT_EQ(128, (unsigned char)f[at + 8]);
        EXPECT_TRUE(sums_to_ones(sum_words(f, at, 20))) << "IPv4 header checksum";
        s.ip_length = get16(f, at + 2);
        inet_ntop(AF_INET, f.data() + at + 12, text, sizeof(text));
        s.src_ip = text;
        inet_ntop(AF_INET, f.data() + at + 16, text, sizeof(text));
        s.dst_ip = text;
        tcp_at = at + 20;
        tcp_len = s.ip_length - 20;
        // Pseudo-header sum: the 8 address bytes, protocol 6 and the TCP length, as __put_ip
        // returns it.
        pseudo = sum_words(f, at + 12, 8) + 6 + (uint32_t)tcp_len;
    } else {
        EXPECT_EQ(0x86ddu, type);
        s.v6 = true;
        EXPECT_EQ(0x60, (unsigned char)f[at]);
        EXPECT_EQ(6, f[at + 6]);
        // For IPv6 the payload length field is the TCP length itself.
        tcp_len = get16(f, at + 4);
        s.ip_length = 40 + tcp_len;
        inet_ntop(AF_INET6, f.data() + at + 8, text, sizeof(text));
        s.src_ip = text;
        inet_ntop(AF_INET6, f.data() + at + 24, text, sizeof(text));
        s.dst_ip = text;
        tcp_at = at + 40;
        pseudo = sum_words(f, at + 8, 32) + 6 + (uint32_t)tcp_len;
    }
    // The frame carries no trailing padding: headers plus IP-declared length end exactly at its
    // last byte.
    EXPECT_EQ(f.size(), tcp_at + tcp_len) << "frame length matches the IP length";
    EXPECT_TRUE(sums_to_ones(pseudo + sum_words(f, tcp_at, tcp_len))) << "TCP checksum";
    s.sport = get16(f, tcp_at);
    s.dport = get16(f, tcp_at + 2);
    s.seq = get32(f, tcp_at + 4);
    s.ack = get32(f, tcp_at + 8);
    // Five-word data offset with no options, and a window of 0xffff.
    EXPECT_EQ(0x50, (unsigned char)f[tcp_at + 12]);
    s.flags = (unsigned char)f[tcp_at + 13];
    EXPECT_EQ(0xffffu, get16(f, tcp_at + 14));
    s.payload = f.substr(tcp_at + 20);
    return s;
}

// The three MACs differ only in low bytes, so a swapped source or destination shows up at once.
const std::string kClientMac("\x02\x00\x00\x00\x00\x0c", 6);
const std::string kServerMac("\x02\x00\x00\x00\x00\x05", 6);
const std::string kTargetMac("\x02\xaa\xbb\xcc\xdd\xee", 6);

struct Flow {
    bool v6;
    const char *client;
    const char *server;
};

// Ports are stored in network order because __put_tcp copies their bytes straight into the frame,
// where parse reads 40000 and 443.
vrx_stream_addr make_addr(const Flow &f, uint16_t cport, uint16_t sport)
{
    vrx_stream_addr a = {};
    if (f.v6) {
        a.addrtype = VRX_ADDR_TUPLE4_V6;
        inet_pton(AF_INET6, f.client, a.tuple.v6.saddr);
        inet_pton(AF_INET6, f.server, a.tuple.v6.daddr);
        a.tuple.v6.source = htons(cport);
        a.tuple.v6.dest = htons(sport);
    } else {
        a.addrtype = VRX_ADDR_TUPLE4_V4;
        inet_pton(AF_INET, f.client, &a.tuple.v4.saddr);
        inet_pton(AF_INET, f.server, &a.tuple.v4.daddr);
        a.tuple.v4.source = htons(cport);
        a.tuple.v4.dest = htons(sport);
    }
    return a;
}

// Client port 40000, server port 443; vlan 0 means an untagged target.
traffic_mirror_rebuild *make_rebuild(MemoryDev *dev, const Flow &flow, uint32_t vlan)
{
    vrx_stream_addr a = make_addr(flow, 40000, 443);
    traffic_mirror_rebuild_target t;
    memcpy(t.mac, kTargetMac.data(), 6);
    t.vlan = vlan;
    return traffic_mirror_rebuild_create(&a, reinterpret_cast<const unsigned char *>(kClientMac.data()),
                                         reinterpret_cast<const unsigned char *>(kServerMac.data()), &t, dev);
}

// Cycles through 23 values from base, e.g. pattern(5, 'a') is "abcde", so a dropped, repeated or
// misordered segment changes the joined bytes.
std::string pattern(size_t n, char base)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = (char)(base + i % 23);
    }
    return s;
}

// One IPv4 and one IPv6 flow from documentation ranges.
const Flow kFlows[] = {
    {false, "192.0.2.12", "198.51.100.5"},
    {true, "2001:db8::c", "2001:db8:1::5"},
};

// With MTU 1500 the largest payload is 1440 for both families: IPv4 takes min(1500 - 60, 1518 -
// 54) and IPv6 min(1440, 1518 - 74), so the 3000-byte request goes out as 1440, 1440 and 120.
TEST(TrafficMirrorRebuild, WholeConversationHasConsistentNumbersAndValidChecksums)
{
    for (const Flow &flow : kFlows) {
        SCOPED_TRACE(flow.client);
        MemoryDev dev(1500, 1518);
        traffic_mirror_rebuild *r = make_rebuild(&dev, flow, 0);
        ASSERT_NE(nullptr, r);
        // The random initial sequence numbers; every expectation below is relative to them.
        const uint32_t c = r->c_seq, s = r->s_seq;
        std::string request = pattern(3000, 'a'), reply = pattern(10, 'A');
        EXPECT_EQ(0, traffic_mirror_rebuild_handshake(r, 1));
        EXPECT_EQ(0, traffic_mirror_rebuild_data(r, 1, reinterpret_cast<const unsigned char *>(request.data()),
                                                 request.size(), CONN_DIR_DOWNSTREAM));
        EXPECT_EQ(0, traffic_mirror_rebuild_data(r, 1, reinterpret_cast<const unsigned char *>(reply.data()),
                                                 reply.size(), CONN_DIR_UPSTREAM));
        // Null data returns 0, sends nothing and leaves both sequence numbers as they were.
        EXPECT_EQ(0, traffic_mirror_rebuild_data(r, 1, nullptr, 5, CONN_DIR_UPSTREAM)); // nothing to send
        EXPECT_EQ(0, traffic_mirror_rebuild_farewell(r, 1));

        // {from client, seq, ack, flags, payload length}
        struct Expect {
            // After the handshake each side is one past its SYN; data acks the peer's next byte,
            // and the client's FIN takes one more number, so the server acks c + 3002.
            bool client;
            uint32_t seq, ack;
            unsigned flags;
            size_t length;
        } expect[] = {
            {true, c, 0, 0x02, 0},
            {false, s, c + 1, 0x12, 0},
            {true, c + 1, s + 1, 0x10, 0},
            {true, c + 1, s + 1, 0x10, 1440},
            {true, c + 1441, s + 1, 0x10, 1440},
            {true, c + 2881, s + 1, 0x10, 120},
            {false, s + 1, c + 3001, 0x10, 10},
            {true, c + 3001, s + 11, 0x11, 0},
            {false, s + 11, c + 3002, 0x10, 0},
            {false, s + 11, c + 3002, 0x11, 0},
            {true, c + 3002, s + 12, 0x10, 0},
        };
        // 11 frames: three for the handshake, three request segments, one reply and four for the
        // close.
        ASSERT_EQ(std::size(expect), dev.frames.size());
        std::string sent_by_client, sent_by_server;
        for (size_t i = 0; i < dev.frames.size(); i++) {
            SCOPED_TRACE(i);
            Segment g = parse(dev.frames[i]);
            const Expect &e = expect[i];
            EXPECT_EQ(flow.v6, g.v6);
            EXPECT_EQ(e.client ? flow.client : flow.server, g.src_ip);
            EXPECT_EQ(e.client ? flow.server : flow.client, g.dst_ip);
            EXPECT_EQ(e.client ? 40000u : 443u, g.sport);
            EXPECT_EQ(e.client ? 443u : 40000u, g.dport);
            EXPECT_EQ(e.client ? kClientMac : kServerMac, g.src_mac);
            // Untagged frames in both directions go to the target's MAC.
            EXPECT_EQ(kTargetMac, g.dst_mac);
            EXPECT_EQ(-1, g.vlan);
            EXPECT_EQ(e.seq, g.seq);
            EXPECT_EQ(e.ack, g.ack);
            EXPECT_EQ(e.flags, g.flags);
            EXPECT_EQ(e.length, g.payload.size());
            (e.client ? sent_by_client : sent_by_server) += g.payload;
        }
        EXPECT_EQ(request, sent_by_client);
        EXPECT_EQ(reply, sent_by_server);
        EXPECT_EQ(c + 3002, r->c_seq);
        EXPECT_EQ(s + 12, r->s_seq);
        // One count per frame that send_finish accepted.
        EXPECT_EQ(11u, dev.frames_sent.load());
        traffic_mirror_rebuild_destroy(r);
    }
}

// Without data the close follows the handshake directly: SYN, SYN|ACK, ACK, then FIN|ACK, ACK,
// FIN|ACK, ACK.
TEST(TrafficMirrorRebuild, EmptyFlowIsHandshakeAndFarewellOnly)
{
    MemoryDev dev(1500, 1518);
    traffic_mirror_rebuild *r = make_rebuild(&dev, kFlows[0], 0);
    traffic_mirror_rebuild_handshake(r, 0);
    traffic_mirror_rebuild_farewell(r, 0);
    ASSERT_EQ(7u, dev.frames.size());
    const unsigned flags[] = {0x02, 0x12, 0x10, 0x11, 0x10, 0x11, 0x10};
    for (size_t i = 0; i < 7; i++) {
        Segment g = parse(dev.frames[i]);
        EXPECT_EQ(flags[i], g.flags) << i;
        EXPECT_TRUE(g.payload.empty());
    }
    traffic_mirror_rebuild_destroy(r);
}

// 1500 bytes at the 1440 limit make two data segments (1440 and 60) after three handshake frames,
// hence five frames.
TEST(TrafficMirrorRebuild, VlanTargetTagsFramesAndKeepsTheFlowsAddressing)
{
    for (const Flow &flow : kFlows) {
        MemoryDev dev(1500, 1518);
        traffic_mirror_rebuild *r = make_rebuild(&dev, flow, 100);
        std::string data = pattern(1500, 'x');
        traffic_mirror_rebuild_handshake(r, 0);
        traffic_mirror_rebuild_data(r, 0, reinterpret_cast<const unsigned char *>(data.data()), data.size(),
                                    CONN_DIR_UPSTREAM);
        ASSERT_EQ(5u, dev.frames.size());
        for (const std::string &f : dev.frames) {
            Segment g = parse(f);
            // Direction is taken from the source MAC; a tagged frame goes to the other peer's MAC,
            // not to the target's.
            bool from_client = g.src_mac == kClientMac;
            EXPECT_EQ(100, g.vlan);
            EXPECT_EQ(flow.v6, g.v6);
            EXPECT_EQ(from_client ? kServerMac : kClientMac, g.dst_mac);
        }
        traffic_mirror_rebuild_destroy(r);
    }
}

// Segments never make an IP packet longer than the MTU nor a frame longer
// than the device's buffer, whatever the MTU, family and tagging.
TEST(TrafficMirrorRebuild, SegmentsFitTheMtuAndTheFrameBuffer)
{
    // For the first three cases the MTU bounds every variant; e.g. 1280 gives 1220 for IPv4 (the
    // buffer would allow 1244 or 1240) and for tagged IPv6 buffer and MTU both give exactly 1220.
    struct Case {
        unsigned mtu;
        size_t frame_size;
        size_t max_payload_v4; // with and without a tag the same: the MTU bounds it
    } cases[] = {
        {1280, 1298, 1220},
        {1500, 1518, 1440},
        {9000, 9018, 8940},
        {9000, 1518, 0}, // a buffer smaller than the MTU needs: the buffer bounds it
    };
    // 40000 bytes span many segments in every case.
    std::string data = pattern(40000, '0');
    for (const Case &c : cases) {
        for (const Flow &flow : kFlows) {
            for (uint32_t vlan : {0u, 7u}) {
                SCOPED_TRACE(std::to_string(c.mtu) + "/" + std::to_string(c.frame_size) + " " + flow.client +
                             " vlan " + std::to_string(vlan));
                MemoryDev dev(c.mtu, c.frame_size);
                traffic_mirror_rebuild *r = make_rebuild(&dev, flow, vlan);
                uint32_t start = r->c_seq;
                traffic_mirror_rebuild_data(r, 2, reinterpret_cast<const unsigned char *>(data.data()), data.size(),
                                            CONN_DIR_DOWNSTREAM);
                std::string joined;
                uint32_t next = start;
                size_t largest = 0;
                for (const std::string &f : dev.frames) {
                    EXPECT_LE(f.size(), c.frame_size);
                    Segment g = parse(f);
                    EXPECT_LE(g.ip_length, c.mtu);
                    // Segments are contiguous: each starts where the previous payload ended.
                    EXPECT_EQ(next, g.seq);
                    next += (uint32_t)g.payload.size();
                    largest = std::max(largest, g.payload.size());
                    joined += g.payload;
                }
                EXPECT_EQ(data, joined);
                EXPECT_EQ(0u, dev.frames_failed.load());
                // 0 skips the exact check: with a 1518-byte buffer under MTU 9000 the largest
                // payload depends on family and tag.
                if (c.max_payload_v4 != 0) {
                    EXPECT_EQ(c.max_payload_v4, largest);
                }
                traffic_mirror_rebuild_destroy(r);
            }
        }
    }
}

// A segment whose checksum comes out as zero carries 0x0000: 0xFFFF, the
// other zero of one's complement, reads as a bad TCP checksum.
TEST(TrafficMirrorRebuild, ZeroChecksumIsWrittenAsZero)
{
    for (const Flow &flow : kFlows) {
        MemoryDev dev(1500, 1518);
        traffic_mirror_rebuild *r = make_rebuild(&dev, flow, 0);
        unsigned char buf[1518];
        // Offset of the TCP header: 14 Ethernet bytes (untagged) plus the family's IP header.
        size_t tcp = 14 + (flow.v6 ? 40 : 20);
        unsigned char payload[2] = {0, 0};
        // The first build must succeed, or the checksum bytes read next would be stale buffer
        // contents.
        ASSERT_NE(0u, traffic_mirror_frame_build(r, CONN_DIR_DOWNSTREAM, 1, 2, 0x10, payload, 2, buf, sizeof(buf)));
        // Adding the checksum itself as a payload word makes the sum all ones.
        payload[0] = buf[tcp + 16];
        payload[1] = buf[tcp + 17];
        size_t n = traffic_mirror_frame_build(r, CONN_DIR_DOWNSTREAM, 1, 2, 0x10, payload, 2, buf, sizeof(buf));
        EXPECT_EQ(0, buf[tcp + 16]) << flow.client;
        EXPECT_EQ(0, buf[tcp + 17]) << flow.client;
        // parse must accept the 0x0000 field as a valid checksum.
        parse(std::string(reinterpret_cast<char *>(buf), n));
        traffic_mirror_rebuild_destroy(r);
    }
}

TEST(TrafficMirrorRebuild, RefusedFramesAreCountedAndTheNumbersMoveOn)
{
    MemoryDev dev(1500, 1518);
    traffic_mirror_rebuild *r = make_rebuild(&dev, kFlows[0], 0);
    traffic_mirror_rebuild_handshake(r, 0);
    uint32_t c = r->c_seq;
    dev.refuse = true;
    std::string data = pattern(2000, 'q');
    // 2000 bytes make two segments (1440 and 560); both are refused, yet c_seq moves on by all
    // 2000 bytes.
    EXPECT_EQ(-1, traffic_mirror_rebuild_data(r, 0, reinterpret_cast<const unsigned char *>(data.data()), data.size(),
                                              CONN_DIR_DOWNSTREAM));
    EXPECT_EQ(2u, dev.frames_failed.load());
    EXPECT_EQ(c + 2000, r->c_seq);
    dev.refuse = false;
    // Slot 9 has no buffer, so send_prepare returns null and the frame is counted as failed
    // without being built.
    EXPECT_EQ(-1, traffic_mirror_rebuild_data(r, 9, reinterpret_cast<const unsigned char *>(data.data()), 10,
                                              CONN_DIR_DOWNSTREAM)); // a slot without a buffer
    EXPECT_EQ(3u, dev.frames_failed.load());
    // Only the three handshake frames were ever sent.
    EXPECT_EQ(3u, dev.frames_sent.load());
    traffic_mirror_rebuild_destroy(r);

    // create is expected to return null here, as it checks the address type before copying the
    // MACs or the target.
    vrx_stream_addr unknown = {};
    traffic_mirror_rebuild_target t = {};
    EXPECT_EQ(nullptr, traffic_mirror_rebuild_create(&unknown, t.mac, t.mac, &t, &dev));
}

} // namespace
