// The queued packet is outside input: each step below only follows a length
// the previous step has checked against the capture.
#include "dov_v3_packet.h"

#include <string.h>

#include "vexo_log.h"

namespace {

constexpr const char *MODULE = "payload_handler_cb";
// 20 bytes of IPv4 header plus 20 of TCP header; a packet of exactly 40 bytes has no payload to
// hold a block.
constexpr size_t MIN_PACKET = 40;
constexpr size_t TCP_MIN_HDR = 20;

enum dov_v3_packet_result __fail(void *logger, enum dov_v3_packet_result r, const char *text)
{
    Vexo_runtime_log(logger, VEXO_LOG_FATAL, MODULE, "%s", text);
    return r;
}

enum dov_v3_packet_result __parse_headers(unsigned char *packet, size_t length, struct pkt_info *info, void *logger)
{
    // The shared parser fills info and sets info->error on failure; the switch only turns that
    // into this file's result.
    if (vrx_pkt_parse(packet, length, info) == 0)
        return DOV_V3_PKT_OK;
    switch (info->error) {
    case VRX_PKT_ERR_NOT_TCP:
        return __fail(logger, DOV_V3_PKT_NOT_TCP,
                      info->ip_version == VRX_PKT_IPV4 ? "failed at parse IPv4 header, sub protocol not tcp"
                                                       : "failed at parse IPv6 header, sub protocol not tcp");
    case VRX_PKT_ERR_TOTLEN:
        return __fail(logger, DOV_V3_PKT_TOTLEN, "failed at parser IP header, invalid ip header totlen");
    case VRX_PKT_ERR_TCP_HEADER:
        return __fail(logger, DOV_V3_PKT_TCP_HEADER, "failed at parser TCP header, invalid tcp header length");
    default:
        return __fail(logger, DOV_V3_PKT_IP_HEADER, "failed at parser IP header, invalid ip header");
    }
}

} // namespace

enum dov_v3_packet_result dov_v3_packet_inspect(unsigned char *packet, size_t length, struct dov_v3_packet *out,
                                                void *logger)
{
    // Zeroing first means a failed inspection leaves block null and block_len 0.
    memset(out, 0, sizeof(*out));
    if (length <= MIN_PACKET) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, MODULE, "failed at nfq_get_payload(), paylod len is %d",
                         static_cast<int>(length));
        return DOV_V3_PKT_TOO_SHORT;
    }
    struct pkt_info *info = &out->info;
    enum dov_v3_packet_result r = __parse_headers(packet, length, info, logger);
    if (r != DOV_V3_PKT_OK)
        return r;
    Vexo_runtime_log(logger, VEXO_LOG_DEBUG, MODULE, "nfqueue protocol=%s ip_totlen=%d iphdr_len=%d tcphdr_len=%d data_len=%d",
                     info->ip_version == VRX_PKT_IPV4 ? "IPv4" : "IPv6", info->ip_totlen, info->ip_hdr_len,
                     info->tcp_hdr_len, info->payload_len);
    // A 20-byte TCP header has no options, so option 88 cannot be there.
    if (info->tcp_hdr_len <= TCP_MIN_HDR)
        return __fail(logger, DOV_V3_PKT_TCP_HEADER, "failed at parser TCP header, tcp options no found");

    unsigned char value[2];
    uint8_t value_len = 0;
    // Searches only the option bytes after the fixed header, and only an option with exactly a
    // 2-byte value counts as found.
    if (vrx_pkt_find_tcp_option(DOV_V3_BLOCK_OPTION, info->tcp_hdr + TCP_MIN_HDR, info->tcp_hdr_len - TCP_MIN_HDR,
                                &value_len, value, sizeof(value), logger) != 1 ||
        value_len != sizeof(value))
        return __fail(logger, DOV_V3_PKT_NO_OPTION, "failed at parser TCP options, tcp option no found");

    // The offset is big-endian: value bytes 0x01 0x2C give 300.
    uint16_t offset = static_cast<uint16_t>(value[0] << 8 | value[1]);
    // Keeps the block inside the payload and at least one byte long: with a 400-byte payload and
    // offset 300 the block is 100 bytes.
    if (offset >= info->payload_len) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, MODULE,
                         "failed at parser TCP options, control block offset %u is past the tcp payload of %u bytes",
                         offset, info->payload_len);
        return DOV_V3_PKT_BLOCK_OFFSET;
    }
    out->block = info->payload + offset;
    // The block runs to the end of the payload, which is why stripping it also removes everything
    // after it.
    out->block_len = static_cast<uint16_t>(info->payload_len - offset);
    if (vrx_tcp_restore_info_parse_from_cmsg(out->block, out->block_len, &out->restore, logger) != 0)
        return __fail(logger, DOV_V3_PKT_BLOCK, "failed at parser TCP options from cmsg");
    // The addresses come from the packet's own headers, not from the block.
    vrx_tcp_restore_info_set_addresses(&out->restore, info);
    return DOV_V3_PKT_OK;
}

int dov_v3_packet_strip_block(struct dov_v3_packet *p)
{
    // Trims block_len bytes off the end of the payload, as recorded in info by inspect.
    return vrx_pkt_trim_payload(&p->info, p->block_len);
}

const char *dov_v3_packet_result_text(enum dov_v3_packet_result result)
{
    switch (result) {
    case DOV_V3_PKT_OK: return "ok";
    case DOV_V3_PKT_TOO_SHORT: return "too short";
    case DOV_V3_PKT_IP_HEADER: return "bad ip header";
    case DOV_V3_PKT_NOT_TCP: return "not tcp";
    case DOV_V3_PKT_TOTLEN: return "bad ip total length";
    case DOV_V3_PKT_TCP_HEADER: return "bad tcp header";
    case DOV_V3_PKT_NO_OPTION: return "no control block option";
    case DOV_V3_PKT_BLOCK_OFFSET: return "control block offset past the payload";
    case DOV_V3_PKT_BLOCK: return "bad control block";
    }
    // Reached only for a value outside the enum.
    return "?";
}
