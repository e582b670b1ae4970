// Packet helpers: every offset taken from a header is checked against the
// bytes the queue captured before it is followed.
#include "packet_parse.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <string.h>

#include "vexo_log.h"

namespace {

// Fixed sizes of the IPv4, IPv6 and TCP headers. 6 is TCP's number in both the IPv4 protocol field
// and the IPv6 next-header chain, and it is also added into the checksum pseudo-header.
constexpr size_t IPV4_MIN_HDR = 20;
constexpr size_t IPV6_HDR = 40;
constexpr size_t TCP_MIN_HDR = 20;
constexpr uint8_t PROTO_TCP = 6;

// Reads a big-endian 16-bit field one byte at a time, so the result depends neither on host byte
// order nor on alignment: bytes 0x12 0x34 give 0x1234.
uint16_t __load16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Writes v back in network order. It is the counterpart of __load16, used for the length and
// checksum fields that vrx_pkt_trim_payload rewrites.
void __store16(unsigned char *p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

// Records why the parse stopped and returns -1, so each check can end in one return. Fields filled
// before the failure stay set.
int __fail(struct pkt_info *info, vrx_pkt_error error)
{
    info->parse_error = 1;
    info->error = static_cast<uint8_t>(error);
    return -1;
}

// The TCP header starts ip_hdr_len bytes in; the IP fields are already
// checked against the captured length.
int __parse_tcp(struct pkt_info *info)
{
    // ip_totlen is already known to be at least ip_hdr_len and no more than the captured bytes, so
    // this subtraction cannot wrap, and avail bounds everything the TCP header may claim.
    size_t avail = info->ip_totlen - info->ip_hdr_len;
    if (avail < TCP_MIN_HDR)
        return __fail(info, VRX_PKT_ERR_TCP_HEADER);
    unsigned char *tcp = info->ip_hdr + info->ip_hdr_len;
    // The data offset is the high nibble of byte 12, counted in 32-bit words: 5 gives the 20-byte
    // minimum, 15 gives 60 bytes with options.
    size_t tcp_len = static_cast<size_t>(tcp[12] >> 4) * 4;
    if (tcp_len < TCP_MIN_HDR || tcp_len > avail)
        return __fail(info, VRX_PKT_ERR_TCP_HEADER);
    info->tcp_hdr = tcp;
    info->tcp_hdr_len = static_cast<uint16_t>(tcp_len);
    info->payload = tcp + tcp_len;
    // The payload runs to the IP total length, not to the captured length, so bytes captured past
    // the datagram are left out.
    info->payload_len = static_cast<uint16_t>(avail - tcp_len);
    return 0;
}

// One's-complement sum of 16-bit big-endian words; an odd tail byte is
// padded with zero.
uint32_t __sum(const void *data, size_t length, uint32_t sum)
{
    const auto *p = static_cast<const unsigned char *>(data);
    // Each word adds at most 0xffff; carries collect in the upper bits of the 32-bit sum and are
    // folded later by __fold.
    for (; length > 1; p += 2, length -= 2)
        sum += __load16(p);
    // An odd last byte counts as the high half of a word: a trailing 0xab adds 0xab00.
    if (length == 1)
        sum += static_cast<uint32_t>(p[0]) << 8;
    return sum;
}

uint16_t __fold(uint32_t sum)
{
    // Carries are folded back in until the sum fits 16 bits, then the sum is complemented. For
    // example, 0x2fffe becomes 0xfffe + 2 = 0x10000, then 0x0000 + 1 = 1, and the result is ~1 =
    // 0xfffe.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

uint16_t __tcp_checksum(const void *segment, size_t length, const void *src, const void *dst, size_t addr_len)
{
    // The pseudo-header (both addresses, the protocol number and the segment length) is summed
    // before the segment itself.
    uint32_t sum = __sum(src, addr_len, 0);
    sum = __sum(dst, addr_len, sum);
    sum += PROTO_TCP;
    // The length is added as two 16-bit halves, so a length above 0xffff still counts: 70000
    // (0x11170) adds 0x1170 and 1.
    sum += static_cast<uint32_t>(length & 0xffff) + static_cast<uint32_t>(length >> 16);
    return __fold(__sum(segment, length, sum));
}

// Steps over one option at options[*at]. Returns 0 with its kind, its length
// byte and value, or -1 when it runs past the end. Kinds 0 and 1 are one
// byte; a length byte of 0 or 1 advances by one so the walk always moves.
int __next_option(const unsigned char *options, size_t length, size_t *at, uint8_t *kind, uint8_t *len_byte,
                  const unsigned char **value)
{
    size_t i = *at;
    *kind = options[i];
    *value = nullptr;
    *len_byte = 0;
    // EOL (0) and NOP (1) have no length byte.
    if (*kind <= 1) {
        *at = i + 1;
        return 0;
    }
    if (i + 1 >= length)
        return -1;
    *len_byte = options[i + 1];
    // A length byte of 0 or 1 would leave the position unchanged and loop forever, so the walk
    // steps one byte and value stays null.
    if (*len_byte < 2) {
        *at = i + 1;
        return 0;
    }
    // len_byte counts the kind and length bytes too: an option of length 10 at offset 2 needs 12
    // bytes of options.
    if (*len_byte > length - i)
        return -1;
    *value = options + i + 2;
    *at = i + *len_byte;
    return 0;
}

} // namespace

int vrx_pkt_parse_ipv4_header(unsigned char *ip, size_t length, struct pkt_info *info)
{
    // info is cleared first, so any field not reached before a failure reads as zero or null.
    memset(info, 0, sizeof(*info));
    info->ip_version = VRX_PKT_IPV4;
    info->ip_hdr = ip;
    // The version nibble must be 4, and the 20 fixed bytes must be present before any field past
    // byte 0 is read.
    if (length < IPV4_MIN_HDR || (ip[0] >> 4) != 4)
        return __fail(info, VRX_PKT_ERR_IP_HEADER);
    // The IHL nibble is in 32-bit words: 5 gives 20 bytes, 15 gives 60 with options.
    size_t hdr_len = static_cast<size_t>(ip[0] & 0x0f) * 4;
    if (hdr_len < IPV4_MIN_HDR || hdr_len > length)
        return __fail(info, VRX_PKT_ERR_IP_HEADER);
    info->ip_hdr_len = static_cast<uint16_t>(hdr_len);
    info->ip_totlen = __load16(ip + 2);
    // The header length and total length are stored before the protocol check, so a packet that is
    // not TCP still reports its IP fields.
    if (ip[9] != PROTO_TCP)
        return __fail(info, VRX_PKT_ERR_NOT_TCP);
    // This keeps ip_totlen between the header length and the captured bytes, which __parse_tcp
    // relies on.
    if (info->ip_totlen < hdr_len || info->ip_totlen > length)
        return __fail(info, VRX_PKT_ERR_TOTLEN);
    return __parse_tcp(info);
}

int vrx_pkt_parse_ipv6_header(unsigned char *ip, size_t length, struct pkt_info *info)
{
    memset(info, 0, sizeof(*info));
    info->ip_version = VRX_PKT_IPV6;
    info->ip_hdr = ip;
    if (length < IPV6_HDR || (ip[0] >> 4) != 6)
        return __fail(info, VRX_PKT_ERR_IP_HEADER);
    // The IPv6 payload length leaves out the fixed 40-byte header. Adding the 40 back gives
    // ip_totlen the IPv4 meaning of the whole datagram's length.
    size_t totlen = __load16(ip + 4) + IPV6_HDR;
    // A jumbogram (payload length 0 with a hop-by-hop jumbo option) cannot
    // come through the queue, whose copies stop at 64 KiB.
    if (totlen > length || totlen > 0xffff)
        return __fail(info, VRX_PKT_ERR_TOTLEN);
    info->ip_totlen = static_cast<uint16_t>(totlen);

    uint8_t next = ip[6];
    size_t at = IPV6_HDR;
    // Each extension header starts with its own next-header byte and a length byte, so the chain
    // is followed one header at a time.
    while (next == 0 || next == 43 || next == 51 || next == 60) {
        // The two bytes read next must lie inside the datagram.
        if (totlen - at < 2)
            return __fail(info, VRX_PKT_ERR_IP_HEADER);
        // An authentication header counts 4-byte units minus 2; the others count 8-byte units
        // beyond the first. A length byte of 4 gives a 24-byte AH; a length byte of 1 gives a
        // 16-byte header of another kind.
        size_t ext_len = next == 51 ? (static_cast<size_t>(ip[at + 1]) + 2) * 4
                                    : (static_cast<size_t>(ip[at + 1]) + 1) * 8;
        // Keeps at within totlen, so the next check and __parse_tcp stay in bounds.
        if (ext_len > totlen - at)
            return __fail(info, VRX_PKT_ERR_IP_HEADER);
        next = ip[at];
        at += ext_len;
    }
    // For IPv6, ip_hdr_len includes every extension header, so __parse_tcp finds TCP at ip +
    // ip_hdr_len just as it does for IPv4.
    info->ip_hdr_len = static_cast<uint16_t>(at);
    if (next != PROTO_TCP)
        return __fail(info, VRX_PKT_ERR_NOT_TCP);
    return __parse_tcp(info);
}

int vrx_pkt_parse(unsigned char *ip, size_t length, struct pkt_info *info)
{
    // An empty buffer, or any version other than 6, goes to the IPv4 parser, which rejects
    // everything but version 4.
    if (length > 0 && (ip[0] >> 4) == 6)
        return vrx_pkt_parse_ipv6_header(ip, length, info);
    return vrx_pkt_parse_ipv4_header(ip, length, info);
}

int vrx_pkt_checksum_ip(const void *header, size_t length)
{
    // The folded 16-bit checksum is widened to int, so -1 cannot be confused with a checksum
    // value.
    if (header == nullptr || length < 2)
        return -1;
    return __fold(__sum(header, length, 0));
}

uint16_t vrx_pkt_checksum_tcp_v4(const void *segment, size_t length, const struct in_addr *source,
                                 const struct in_addr *destination)
{
    return __tcp_checksum(segment, length, source, destination, sizeof(struct in_addr));
}

uint16_t vrx_pkt_checksum_tcp_v6(const void *segment, size_t length, const struct in6_addr *source,
                                 const struct in6_addr *destination)
{
    return __tcp_checksum(segment, length, source, destination, sizeof(struct in6_addr));
}

int vrx_pkt_find_tcp_option(uint8_t kind, const unsigned char *options, size_t length, uint8_t *value_length,
                            unsigned char *value, size_t value_size, void *logger)
{
    size_t at = 0;
    // Unlike vrx_pkt_parse_tcp_options, an EOL here does not end the scan: it is stepped over like
    // a NOP, unless EOL itself is the kind sought.
    while (at < length) {
        uint8_t k, len_byte;
        const unsigned char *v;
        if (__next_option(options, length, &at, &k, &len_byte, &v) != 0)
            return 0;
        if (k != kind)
            continue;
        // A search for EOL or NOP reports presence only, with a value length of 0.
        if (k <= 1) {
            *value_length = 0;
            return 1;
        }
        // A length byte below 2 was stepped over by __next_option with no value, and 2 would mean
        // an empty value, so both are refused.
        if (len_byte < 3) {
            Vexo_runtime_log(logger, VEXO_LOG_FATAL, "vrx_pkt_find_tcp_option",
                             "failed at parse tcp options, tcp option length must be larger than 2, but the value is %u",
                             len_byte);
            return 0;
        }
        if (static_cast<size_t>(len_byte - 2) > value_size) {
            Vexo_runtime_log(logger, VEXO_LOG_FATAL, "vrx_pkt_find_tcp_option",
                             "failed at parse tcp options, tcp option length is larger than input buffer");
            return 0;
        }
        *value_length = static_cast<uint8_t>(len_byte - 2);
        memcpy(value, v, *value_length);
        return 1;
    }
    return 0;
}

int vrx_pkt_parse_tcp_options(const unsigned char *options, size_t length, struct vrx_pkt_tcp_options *out)
{
    // Absent options stay zero, so mss 0 means there was no MSS option and every flag stays clear.
    memset(out, 0, sizeof(*out));
    size_t at = 0;
    while (at < length) {
        uint8_t kind, len_byte;
        const unsigned char *v;
        if (__next_option(options, length, &at, &kind, &len_byte, &v) != 0)
            return -1;
        if (kind == TCPOPT_EOL)
            break; // end of the option list; the rest is padding
        // Unknown kinds fall to default and are ignored, though __next_option has already checked
        // that their length fits.
        switch (kind) {
        case TCPOPT_MAXSEG:
            // Each known option must carry exactly its standard length. That guarantees v points
            // at enough bytes; v is null only when len_byte is below 2, which fails this check.
            if (len_byte != TCPOLEN_MAXSEG)
                return -1;
            out->mss = __load16(v);
            break;
        case TCPOPT_WINDOW:
            if (len_byte != TCPOLEN_WINDOW)
                return -1;
            out->wscale_perm = 1;
            out->wscale = v[0];
            break;
        case TCPOPT_SACK_PERMITTED:
            if (len_byte != TCPOLEN_SACK_PERMITTED)
                return -1;
            out->sack_perm = 1;
            break;
        case TCPOPT_TIMESTAMP:
            if (len_byte != TCPOLEN_TIMESTAMP)
                return -1;
            out->ts = 1;
            // The timestamp value and echo reply are each a 32-bit big-endian number built from
            // two 16-bit loads.
            out->ts_val = static_cast<uint32_t>(__load16(v)) << 16 | __load16(v + 2);
            out->ts_ecr = static_cast<uint32_t>(__load16(v + 4)) << 16 | __load16(v + 6);
            break;
        default:
            break;
        }
    }
    return 0;
}

int vrx_pkt_trim_payload(struct pkt_info *info, uint16_t cut)
{
    // Only a packet parsed through its TCP header can be trimmed. cut may equal the payload
    // length, which leaves an empty segment.
    if (info->parse_error || info->tcp_hdr == nullptr || cut > info->payload_len)
        return -1;
    info->payload_len = static_cast<uint16_t>(info->payload_len - cut);
    // For example, a total length of 140 with a 100-byte payload and cut 30 gives a payload of 70
    // and a total of 110.
    info->ip_totlen = static_cast<uint16_t>(info->ip_totlen - cut);
    unsigned char *ip = info->ip_hdr;
    // This is the TCP header plus the remaining payload, the span the TCP checksum covers: 110 -
    // 20 = 90 in the example.
    size_t segment = info->ip_totlen - info->ip_hdr_len;
    unsigned char *tcp = info->tcp_hdr;
    // The TCP checksum field must read zero while the new checksum is being summed.
    __store16(tcp + 16, 0);
    if (info->ip_version == VRX_PKT_IPV4) {
        __store16(ip + 2, info->ip_totlen);
        // The IPv4 header checksum at bytes 10 and 11 is likewise zeroed before it is recomputed.
        // ip_hdr_len is at least 20, so vrx_pkt_checksum_ip cannot return -1 here.
        __store16(ip + 10, 0);
        __store16(ip + 10, static_cast<uint16_t>(vrx_pkt_checksum_ip(ip, info->ip_hdr_len)));
        struct in_addr src, dst;
        memcpy(&src, ip + 12, sizeof(src));
        memcpy(&dst, ip + 16, sizeof(dst));
        __store16(tcp + 16, vrx_pkt_checksum_tcp_v4(tcp, segment, &src, &dst));
    } else {
        // IPv6 has no header checksum; only the payload length at bytes 4 and 5 changes, and it
        // excludes the fixed 40 bytes.
        __store16(ip + 4, static_cast<uint16_t>(info->ip_totlen - IPV6_HDR));
        struct in6_addr src, dst;
        memcpy(&src, ip + 8, sizeof(src));
        memcpy(&dst, ip + 24, sizeof(dst));
        __store16(tcp + 16, vrx_pkt_checksum_tcp_v6(tcp, segment, &src, &dst));
    }
    // The new datagram length is returned; bytes past it in the buffer are no longer part of the
    // packet.
    return info->ip_totlen;
}
