// Packet helpers of the netfilter-queue intake: IPv4/IPv6 and TCP header
// parsing, TCP option lookup and the Internet checksums needed after a queued
// packet is shortened. Every length read from a packet is checked against the
// captured bytes first: a queued packet is outside input.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

enum vrx_pkt_ip_version {
    VRX_PKT_IPV4 = 1,
    VRX_PKT_IPV6 = 2,
};

// Why a parse failed, so that the caller can say which check the packet broke.
enum vrx_pkt_error {
    VRX_PKT_OK = 0,
    VRX_PKT_ERR_IP_HEADER,  // IP header cut short or with a bad version/length
    VRX_PKT_ERR_NOT_TCP,    // the header chain does not end in TCP
    VRX_PKT_ERR_TOTLEN,     // IP total length outside the captured bytes
    VRX_PKT_ERR_TCP_HEADER, // TCP header cut short or with a bad data offset
};

struct pkt_info {
    uint8_t ip_version; // vrx_pkt_ip_version
    unsigned char *ip_hdr;
    uint16_t ip_hdr_len; // IPv6: offset of the TCP header, extension headers included
    uint16_t ip_totlen;  // IPv6: payload length + 40
    unsigned char *tcp_hdr;
    uint16_t tcp_hdr_len;
    unsigned char *payload;
    uint16_t payload_len;
    uint8_t parse_error; // non-zero when the packet failed a check
    uint8_t error;       // vrx_pkt_error
};

// The TCP options a handshake negotiates.
struct vrx_pkt_tcp_options {
    uint16_t mss; // 0 when absent
    uint8_t wscale_perm;
    uint8_t wscale;
    uint8_t sack_perm;
    uint8_t ts;
    uint32_t ts_val;
    uint32_t ts_ecr;
};

// Parse the IPv4 header at ip and the TCP header behind it; length is the
// number of captured bytes. Returns 0, or -1 with parse_error and error set.
// The IP header fields are filled even when the protocol is not TCP.
int vrx_pkt_parse_ipv4_header(unsigned char *ip, size_t length, struct pkt_info *info);

// The same for IPv6: walks hop-by-hop (0), routing (43), authentication (51)
// and destination options (60) headers up to the TCP header.
int vrx_pkt_parse_ipv6_header(unsigned char *ip, size_t length, struct pkt_info *info);

// Dispatches on the version nibble.
int vrx_pkt_parse(unsigned char *ip, size_t length, struct pkt_info *info);

// RFC 1071 checksum of an IPv4 header (its checksum field set to 0), as the
// number to store in network order. -1 for a length below 2.
int vrx_pkt_checksum_ip(const void *header, size_t length);

// TCP checksum with the pseudo-header, over a segment whose checksum field is 0.
uint16_t vrx_pkt_checksum_tcp_v4(const void *segment, size_t length, const struct in_addr *source,
                                 const struct in_addr *destination);
uint16_t vrx_pkt_checksum_tcp_v6(const void *segment, size_t length, const struct in6_addr *source,
                                 const struct in6_addr *destination);

// Looks for an option of `kind` in the TCP options. Returns 1 when found and
// copies its value (value_length bytes) into value, 0 when absent, when its
// length byte is below 3 or when its value does not fit value_size. An option
// running past the end of the options ends the scan. logger may be null.
int vrx_pkt_find_tcp_option(uint8_t kind, const unsigned char *options, size_t length, uint8_t *value_length,
                            unsigned char *value, size_t value_size, void *logger);

// Reads MSS, window scale, SACK-permitted and timestamps. Returns 0, or -1 when
// an option is malformed (length past the end, or the wrong size for its kind).
int vrx_pkt_parse_tcp_options(const unsigned char *options, size_t length, struct vrx_pkt_tcp_options *out);

// Cuts `cut` bytes off the end of the TCP payload: lowers the IPv4 total
// length (and recomputes the header checksum) or the IPv6 payload length,
// then recomputes the TCP checksum. Returns the new packet length or -1 when
// cut is more than the payload.
int vrx_pkt_trim_payload(struct pkt_info *info, uint16_t cut);
