// dovplay_v3: plays DOV's part for the netfilter-queue intake benchmark, in
// the gateway namespace. The handshake of every flow is queued to it (queue
// 2): it remembers the client's SYN, and turns the server's SYN-ACK into the
// packet DOV would divert: the option pointing at a control block, the block
// (both ends' TCP state, protocol, policy id) as payload and DOV's mark. The
// packet goes back into the same hook (NF_REPEAT), where the mark sends it to
// the engine's queue 1; the engine cuts the block off and lets the SYN-ACK on
// to the client, whose connection then reaches the engine's sockets.
//
//   dovplay_v3 [--queue 2] [--mark 100] [--protocol plain|tls] [--policy-id N]
//
// Prints "dovplay: ready" once bound and, on SIGTERM, one JSON line with its
// counts.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/netfilter.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libnetfilter_queue/libnetfilter_queue.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Set only by the signal handler. The receive loop checks it between reads, and a recv interrupted
// by the signal fails with EINTR, so the loop reaches the check.
volatile sig_atomic_t g_stop = 0;

// Defaults match the usage line. protocol is 0 for plain and 1 for tls, and is written unchanged
// into block element 10.
struct Args {
    int queue = 2;
    uint32_t mark = 100;
    uint8_t protocol = 0;
    uint32_t policy_id = 1;
};

// What the client's SYN said.
struct Syn {
    uint32_t isn;
    // Stays 536 when the SYN carries no MSS option.
    uint16_t mss;
    // The raw 16-bit window field of the header, without any window scale applied.
    uint16_t window;
    int wscale; // -1 when absent
    bool sack, ts;
};

// syns counts remembered client SYNs and handed counts rebuilt SYN-ACKs. passed counts every other
// packet that got an accept verdict, including unparseable ones and SYN-ACKs with no stored SYN.
struct Counts {
    unsigned long syns = 0, handed = 0, passed = 0;
};

// State shared with the queue callback through its user pointer. out is overwritten by each build
// and read by the verdict call that follows it.
struct Player {
    Args args;
    // Keyed by flow. A repeated SYN overwrites the entry, and the entry is erased once its SYN-ACK
    // has been rebuilt.
    std::unordered_map<std::string, Syn> syns;
    Counts counts;
    std::vector<unsigned char> out;
};

uint16_t load16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t load32(const unsigned char *p)
{
    return static_cast<uint32_t>(load16(p)) << 16 | load16(p + 2);
}

void store16(unsigned char *p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

// Adds 16-bit big-endian words into a 32-bit sum, keeping carries in the upper bits for fold. An
// odd trailing byte is added as the high byte of a word, as the Internet checksum requires.
uint32_t sum(const unsigned char *p, size_t n, uint32_t s)
{
    for (; n > 1; p += 2, n -= 2)
        s += load16(p);
    if (n)
        s += static_cast<uint32_t>(p[0]) << 8;
    return s;
}

// Folds the carries back into 16 bits, then inverts. For example, 0x1fffe folds to 0xffff, which
// inverts to 0.
uint16_t fold(uint32_t s)
{
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

// The packet's layout; false for anything but a plain IPv4/IPv6 TCP packet.
struct Pkt {
    bool v6;
    size_t ip_len, tcp_len, total;
    const unsigned char *ip, *tcp;
};

// Accepts only packets whose IP header names TCP directly, so an IPv6 packet with extension
// headers is rejected. For IPv4, total is the header's total length; for IPv6 it is the payload
// length plus the 40-byte fixed header.
bool parse(const unsigned char *p, size_t n, Pkt *out)
{
    if (n < 20)
        return false;
    out->ip = p;
    if (p[0] >> 4 == 4) {
        out->v6 = false;
        out->ip_len = (p[0] & 0xf) * 4u;
        out->total = load16(p + 2);
        if (p[9] != IPPROTO_TCP)
            return false;
    } else if (p[0] >> 4 == 6 && n >= 40) {
        out->v6 = true;
        out->ip_len = 40;
        out->total = load16(p + 4) + 40u;
        if (p[6] != IPPROTO_TCP)
            return false;
    } else {
        return false;
    }
    // The declared total must fit in the n bytes received and leave room for a 20-byte TCP header
    // before the data offset is read.
    if (out->total > n || out->ip_len + 20 > out->total)
        return false;
    out->tcp = p + out->ip_len;
    out->tcp_len = (out->tcp[12] >> 4) * 4u;
    // The data offset must be at least 5 words, and the TCP header must end within total.
    return out->tcp_len >= 20 && out->ip_len + out->tcp_len <= out->total;
}

// Flow key, always client first.
std::string key(const Pkt &k, bool from_client)
{
    // Builds the key as client address, client port, server address, server port, in raw bytes.
    // For a packet from the server the source and destination are swapped, so a SYN and its
    // SYN-ACK give the same key.
    size_t alen = k.v6 ? 16 : 4;
    const unsigned char *src = k.ip + (k.v6 ? 8 : 12), *dst = src + alen;
    const unsigned char *client = from_client ? src : dst, *server = from_client ? dst : src;
    const unsigned char *cport = k.tcp + (from_client ? 0 : 2), *sport = k.tcp + (from_client ? 2 : 0);
    std::string s(reinterpret_cast<const char *>(client), alen);
    s.append(reinterpret_cast<const char *>(cport), 2);
    s.append(reinterpret_cast<const char *>(server), alen);
    s.append(reinterpret_cast<const char *>(sport), 2);
    return s;
}

Syn options(const Pkt &k)
{
    // Starts from the fixed header: sequence number, MSS 536 and window. wscale stays -1 and sack
    // and ts stay false unless an option sets them.
    Syn s{load32(k.tcp + 4), 536, load16(k.tcp + 14), -1, false, false};
    const unsigned char *o = k.tcp + 20, *end = k.tcp + k.tcp_len;
    // Walks the options. Kind 0 ends the list and kind 1 is a one-byte pad. Every other kind needs
    // a length byte; a length under 2, or one that runs past the header, stops the walk, so it can
    // neither loop forever nor read beyond the header.
    while (o < end) {
        if (*o == 0)
            break;
        if (*o == 1) {
            o++;
            continue;
        }
        if (o + 1 >= end || o[1] < 2 || o + o[1] > end)
            break;
        // MSS is taken only with length 4 and window scale only with length 3. SACK-permitted and
        // timestamps are recognised by kind alone.
        if (o[0] == 2 && o[1] == 4)
            s.mss = load16(o + 2);
        else if (o[0] == 3 && o[1] == 3)
            s.wscale = o[2];
        else if (o[0] == 4)
            s.sack = true;
        else if (o[0] == 8)
            s.ts = true;
        o += o[1];
    }
    return s;
}

// Appends one type-length-value element: a 2-byte big-endian type, then a 2-byte length that
// includes these 4 header bytes, then the n value bytes. For example, be16 adds 6 bytes with
// length field 6.
void element(std::vector<unsigned char> &b, uint16_t type, const void *v, size_t n)
{
    size_t at = b.size();
    b.resize(at + 4 + n);
    store16(&b[at], type);
    store16(&b[at + 2], static_cast<uint16_t>(4 + n));
    memcpy(&b[at + 4], v, n);
}

void be16(std::vector<unsigned char> &b, uint16_t type, uint16_t v)
{
    unsigned char x[2];
    store16(x, v);
    element(b, type, x, 2);
}

void be32(std::vector<unsigned char> &b, uint16_t type, uint32_t v)
{
    unsigned char x[4];
    store16(x, static_cast<uint16_t>(v >> 16));
    store16(x + 2, static_cast<uint16_t>(v));
    element(b, type, x, 4);
}

void byte(std::vector<unsigned char> &b, uint16_t type, uint8_t v)
{
    element(b, type, &v, 1);
}

// The SYN-ACK with option 88 and the control block (cur_dir 2: the packet
// goes from the server to the client).
void build(Player *pl, const Pkt &k, const Syn &c)
{
    Syn s = options(k);
    // Block header: two fixed bytes, then a 16-bit element count. The count is patched at the end,
    // once it is known which optional elements were written.
    std::vector<unsigned char> blk = {'M', 'Z', 0, 0};
    // Each side's ISN plus one, the sequence number that follows its SYN.
    be32(blk, 0, c.isn + 1);
    be32(blk, 1, s.isn + 1);
    be16(blk, 2, c.mss);
    be16(blk, 3, s.mss);
    if (c.wscale >= 0)
        byte(blk, 4, static_cast<uint8_t>(c.wscale));
    if (s.wscale >= 0)
        byte(blk, 5, static_cast<uint8_t>(s.wscale));
    if (c.sack)
        byte(blk, 6, 1);
    if (s.sack)
        byte(blk, 7, 1);
    // Timestamps are always written, as 0 or 1, for both ends. Window scale and SACK elements
    // appear only when the SYN carried them.
    byte(blk, 8, c.ts);
    byte(blk, 9, s.ts);
    byte(blk, 10, pl->args.protocol);
    be16(blk, 11, c.window);
    be16(blk, 12, load16(k.tcp + 14));
    byte(blk, 13, 2);
    uint32_t policy = pl->args.policy_id; // host order, as DOV writes it
    element(blk, 16, &policy, 4);
    // The count of elements: 11 are always written (types 0 to 3, 8 to 13 and 16), plus one for
    // each optional element present. For example, both window scales plus client SACK give 14.
    store16(&blk[2], static_cast<uint16_t>(11 + (c.wscale >= 0) + (s.wscale >= 0) + c.sack + s.sack));

    std::vector<unsigned char> &o = pl->out;
    size_t hdr = k.ip_len + k.tcp_len;
    // Copies only the IP and TCP headers of the SYN-ACK. Any payload it had is dropped and
    // replaced by the block.
    o.assign(k.ip, k.ip + hdr);
    // Two NOPs, then option 88 with length 4 and two zero bytes, 6 bytes in all. With the two NOPs
    // after it the header grows by exactly 8 bytes.
    const unsigned char opt[] = {1, 1, 88, 4, 0, 0};
    o.insert(o.end(), opt, opt + sizeof(opt));
    o.insert(o.end(), {1, 1}); // keep the header a multiple of 4
    o.insert(o.end(), blk.begin(), blk.end());
    unsigned char *tcp = o.data() + k.ip_len;
    // Raises the data offset by 8 bytes, which is 2 words, and keeps the low four bits. For
    // example, a 20-byte header becomes 28 bytes, offset 7.
    tcp[12] = static_cast<unsigned char>(((k.tcp_len + 8) / 4) << 4 | (tcp[12] & 0x0f));
    // IPv6 payload length excludes the 40-byte fixed header. For IPv4, the total length is
    // rewritten and the header checksum is zeroed, then recomputed over ip_len bytes.
    if (k.v6) {
        store16(o.data() + 4, static_cast<uint16_t>(o.size() - 40));
    } else {
        store16(o.data() + 2, static_cast<uint16_t>(o.size()));
        store16(o.data() + 10, 0);
        store16(o.data() + 10, fold(sum(o.data(), k.ip_len, 0)));
    }
    // The TCP checksum covers a pseudo-header (both addresses, protocol, segment length) plus the
    // whole segment, with the checksum field zeroed first. Both addresses sit side by side at
    // offset 12 for IPv4 and 8 for IPv6, so one sum covers them.
    size_t seg = o.size() - k.ip_len;
    store16(tcp + 16, 0);
    size_t alen = k.v6 ? 16 : 4;
    uint32_t ps = sum(o.data() + (k.v6 ? 8 : 12), 2 * alen, 0) + IPPROTO_TCP + static_cast<uint32_t>(seg);
    store16(tcp + 16, fold(sum(tcp, seg, ps)));
}

// A packet without a packet header returns without a verdict. Any other packet gets one verdict:
// client SYNs are recorded and accepted, a SYN-ACK with a stored SYN is replaced and repeated with
// the mark, and everything else is accepted.
int on_packet(struct nfq_q_handle *qh, struct nfgenmsg *, struct nfq_data *nfa, void *arg)
{
    auto *pl = static_cast<Player *>(arg);
    struct nfqnl_msg_packet_hdr *ph = nfq_get_msg_packet_hdr(nfa);
    if (ph == nullptr)
        return 0;
    uint32_t id = ntohl(ph->packet_id);
    unsigned char *data = nullptr;
    int n = nfq_get_payload(nfa, &data);
    Pkt k;
    if (n <= 0 || !parse(data, static_cast<size_t>(n), &k)) {
        pl->counts.passed++;
        return nfq_set_verdict(qh, id, NF_ACCEPT, 0, nullptr);
    }
    uint8_t flags = k.tcp[13];
    // A SYN without ACK comes from the client; a SYN with ACK is the server's reply.
    bool syn = flags & 0x02, ack = flags & 0x10;
    if (syn && !ack) {
        pl->syns[key(k, true)] = options(k);
        pl->counts.syns++;
        return nfq_set_verdict(qh, id, NF_ACCEPT, 0, nullptr);
    }
    if (syn && ack) {
        // Looks the flow up with from_client false, so the SYN-ACK's source counts as the server
        // and the key matches the one stored from the SYN.
        auto it = pl->syns.find(key(k, false));
        if (it != pl->syns.end()) {
            build(pl, k, it->second);
            pl->syns.erase(it);
            pl->counts.handed++;
            // Hands the rebuilt bytes back in place of the packet, with the mark set and NF_REPEAT
            // as the verdict.
            return nfq_set_verdict2(qh, id, NF_REPEAT, pl->args.mark, static_cast<uint32_t>(pl->out.size()),
                                    pl->out.data());
        }
    }
    pl->counts.passed++;
    return nfq_set_verdict(qh, id, NF_ACCEPT, 0, nullptr);
}

void on_signal(int)
{
    g_stop = 1;
}

} // namespace

int main(int argc, char **argv)
{
    Player pl;
    // Options come in pairs. An unknown flag ends the program with code 2, and a trailing flag
    // with no value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--queue")
            pl.args.queue = atoi(v.c_str());
        else if (k == "--mark")
            pl.args.mark = static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 0));
        else if (k == "--protocol")
            pl.args.protocol = v == "tls" ? 1 : 0;
        else if (k == "--policy-id")
            pl.args.policy_id = static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 0));
        else {
            fprintf(stderr, "dovplay: unknown option %s\n", k.c_str());
            return 2;
        }
    }
    struct nfq_handle *h = nfq_open();
    // Binds both address families, since the queue may carry IPv4 and IPv6 flows.
    if (h == nullptr || nfq_bind_pf(h, AF_INET) < 0 || nfq_bind_pf(h, AF_INET6) < 0) {
        perror("dovplay: nfq_open");
        return 1;
    }
    struct nfq_q_handle *qh = nfq_create_queue(h, static_cast<uint16_t>(pl.args.queue), on_packet, &pl);
    // Copy mode with up to 0xffff bytes, so whole packets reach parse; the queue length is raised
    // to 65535.
    if (qh == nullptr || nfq_set_mode(qh, NFQNL_COPY_PACKET, 0xffff) < 0 || nfq_set_queue_maxlen(qh, 65535) < 0) {
        perror("dovplay: queue");
        return 1;
    }
    // Enlarges the netlink receive buffer to 64 MiB. ENOBUFS, which recv reports when the kernel
    // could not deliver messages, is skipped below rather than ending the loop.
    nfnl_rcvbufsiz(nfq_nfnlh(h), 64 << 20);
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    fprintf(stderr, "dovplay: ready\n");
    int fd = nfq_fd(h);
    // Room for a 0xffff-byte packet plus its netlink headers.
    std::vector<char> buf(0xffff + 4096);
    while (!g_stop) {
        ssize_t r = recv(fd, buf.data(), buf.size(), 0);
        if (r < 0) {
            if (errno == EINTR || errno == ENOBUFS)
                continue;
            perror("dovplay: recv");
            break;
        }
        nfq_handle_packet(h, buf.data(), static_cast<int>(r));
    }
    // One JSON line on stdout once stopped, flushed before the queue is torn down.
    printf("{\"syns\":%lu,\"handed\":%lu,\"passed\":%lu}\n", pl.counts.syns, pl.counts.handed, pl.counts.passed);
    fflush(stdout);
    nfq_destroy_queue(qh);
    nfq_close(h);
    return 0;
}
