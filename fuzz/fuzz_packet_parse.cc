// Packets from the netfilter queue: whatever parses must describe bytes
// inside the capture, its options must scan without reading past them, the
// control block an option points at must parse within the payload, and
// cutting the payload must leave a packet that parses again with valid
// checksums. The raw input is also read as a control block on its own, and
// goes whole through the intake's packet inspection: a block it accepts lies
// inside the payload, and cutting it off leaves a valid packet.
#include <cstdint>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <vector>

#include "dov_v3_packet.h"
#include "packet_parse.h"
#include "tcp_repair.h"

namespace {

void __check(bool ok)
{
    if (!ok)
        abort();
}

// The one's-complement sum over data that includes its own checksum is 0.
void __check_tcp_checksum(const pkt_info &info)
{
    size_t segment = info.ip_totlen - info.ip_hdr_len;
    if (info.ip_version == VRX_PKT_IPV4) {
        __check(vrx_pkt_checksum_ip(info.ip_hdr, info.ip_hdr_len) == 0);
        in_addr src, dst;
        memcpy(&src, info.ip_hdr + 12, 4);
        memcpy(&dst, info.ip_hdr + 16, 4);
        __check(vrx_pkt_checksum_tcp_v4(info.tcp_hdr, segment, &src, &dst) == 0);
    } else {
        in6_addr src, dst;
        memcpy(&src, info.ip_hdr + 8, 16);
        memcpy(&dst, info.ip_hdr + 24, 16);
        __check(vrx_pkt_checksum_tcp_v6(info.tcp_hdr, segment, &src, &dst) == 0);
    }
}

void __check_inspection(const uint8_t *data, size_t size)
{
    std::vector<unsigned char> packet(data, data + size);
    dov_v3_packet p;
    if (dov_v3_packet_inspect(packet.data(), packet.size(), &p, nullptr) != DOV_V3_PKT_OK)
        return;
    const pkt_info &info = p.info;
    __check(p.block >= info.payload && p.block + p.block_len == info.payload + info.payload_len);
    int len = dov_v3_packet_strip_block(&p);
    __check(len > 0 && static_cast<size_t>(len) <= packet.size());
    pkt_info again;
    __check(vrx_pkt_parse(packet.data(), static_cast<size_t>(len), &again) == 0);
    __check_tcp_checksum(again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0xffff)
        return 0;
    // An exact-size copy, so that any read past the capture is caught.
    __check_inspection(data, size);
    std::vector<unsigned char> packet(data, data + size);
    tcp_restore_info restore;
    vrx_tcp_restore_info_parse_from_cmsg(packet.data(), packet.size(), &restore, nullptr);
    pkt_info info;
    if (vrx_pkt_parse(packet.data(), packet.size(), &info) != 0) {
        __check(info.parse_error != 0);
        return 0;
    }
    unsigned char *end = packet.data() + packet.size();
    __check(info.ip_totlen <= packet.size());
    __check(info.tcp_hdr == info.ip_hdr + info.ip_hdr_len && info.tcp_hdr_len >= 20);
    __check(info.payload == info.tcp_hdr + info.tcp_hdr_len && info.payload + info.payload_len <= end);
    __check(info.ip_hdr_len + info.tcp_hdr_len + info.payload_len == info.ip_totlen);

    const unsigned char *options = info.tcp_hdr + 20;
    size_t options_len = info.tcp_hdr_len - 20u;
    unsigned char value[2];
    uint8_t value_len = 0;
    if (vrx_pkt_find_tcp_option(88, options, options_len, &value_len, value, sizeof(value), nullptr) == 1) {
        __check(value_len <= sizeof(value));
        size_t offset = value_len == 2 ? static_cast<size_t>(value[0] << 8 | value[1]) : SIZE_MAX;
        if (offset <= info.payload_len) {
            // Exact-size copy of the block, as the payload may go on past it.
            std::vector<unsigned char> block(info.payload + offset, info.payload + info.payload_len);
            if (vrx_tcp_restore_info_parse_from_cmsg(block.data(), block.size(), &restore, nullptr) == 0)
                vrx_tcp_restore_info_set_addresses(&restore, &info);
        }
    }
    vrx_pkt_tcp_options parsed;
    vrx_pkt_parse_tcp_options(options, options_len, &parsed);

    uint16_t cut = info.payload_len / 2;
    int len = vrx_pkt_trim_payload(&info, cut);
    __check(len == info.ip_totlen);
    pkt_info again;
    __check(vrx_pkt_parse(packet.data(), static_cast<size_t>(len), &again) == 0);
    __check(again.payload_len == info.payload_len);
    __check_tcp_checksum(again);
    return 0;
}
