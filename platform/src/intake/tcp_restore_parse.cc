// The TCP state DOV sends in the control block of a diverted packet: the
// block is a control message in wire form whose elements 0 to 13 carry both
// ends' restore values, big-endian. It is outside input: every element is
// checked against the block before its value is read.
#include <string.h>

#include "tcp_repair.h"
#include "vexo_log.h"

namespace {

constexpr const char *MODULE = "tcp_restore_info_parse_from_cmsg";
// The block header (magic and count) and each element's header (type and length) are both 4 bytes,
// so one constant serves both checks.
constexpr size_t HEADER = 4; // magic and count; also one element's type and length
constexpr unsigned MAX_ELEMENTS = 255;
constexpr uint16_t NR_RESTORE_TYPES = 14;
constexpr uint16_t TYPE_PROTOCOL = 10; // the flow's protocol, not a restore value

// Value size of each restore element type (0 for type 10).
constexpr uint8_t VALUE_SIZE[NR_RESTORE_TYPES] = {4, 4, 2, 2, 1, 1, 1, 1, 1, 1, 0, 2, 2, 1};

// Reads size bytes big-endian: 0x01 0x02 gives 0x0102. The sizes used here are 1, 2 and 4.
uint32_t __load_be(const unsigned char *p, size_t size)
{
    uint32_t v = 0;
    for (size_t i = 0; i < size; i++)
        v = v << 8 | p[i];
    return v;
}

void __assign(struct tcp_restore_info *info, uint16_t type, uint32_t v)
{
    tcp_restore_endpoint &c = info->client, &s = info->server;
    switch (type) {
    // One number fills both ends, because the client's next sequence number is what the server
    // expects next. Type 1 is the same in the other direction.
    case 0: c.seq = s.ack = v; break;
    case 1: s.seq = c.ack = v; break;
    case 2: c.mss = static_cast<uint16_t>(v); break;
    case 3: s.mss = static_cast<uint16_t>(v); break;
    // A window-scale element's presence marks scaling as negotiated. SACK types 6 and 7 are
    // likewise set by presence alone, whatever their one-byte value.
    case 4: c.wscale = static_cast<uint8_t>(v), c.wscale_perm = 1; break;
    case 5: s.wscale = static_cast<uint8_t>(v), s.wscale_perm = 1; break;
    case 6: c.sack = 1; break;
    case 7: s.sack = 1; break;
    case 8: c.ts = v != 0; break;
    case 9: s.ts = v != 0; break;
    case 11: c.window = static_cast<uint16_t>(v); break;
    case 12: s.window = static_cast<uint16_t>(v); break;
    case 13: info->cur_dir = static_cast<uint8_t>(v); break;
    default: break;
    }
}

} // namespace

int vrx_tcp_restore_info_parse_from_cmsg(const unsigned char *block, size_t length, struct tcp_restore_info *info,
                                         void *logger)
{
    // Zeroing first means any element missing from the block leaves its field 0, such as no SACK
    // or an MSS of 0.
    memset(info, 0, sizeof(*info));
    if (length < HEADER) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, MODULE,
                         "failed at parser TCP options from cmsg, length is shorter than tlv header");
        return -1;
    }
    if (block[0] != 'M' || block[1] != 'Z') {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, MODULE, "failed at parser TCP options from cmsg, wrong magic");
        return -1;
    }
    // count bounds the loop; any bytes after the last counted element are ignored.
    unsigned count = __load_be(block + 2, 2);
    if (count > MAX_ELEMENTS) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, MODULE,
                         "failed at parser TCP options from cmsg, numbers of tlvs is larger than 256");
        return -1;
    }
    size_t at = HEADER;
    for (unsigned i = 0; i < count; i++) {
        // at never passes length, because each element is checked to fit before at moves past it,
        // so left cannot wrap.
        size_t left = length - at;
        if (left < HEADER) {
            Vexo_runtime_log(logger, VEXO_LOG_FATAL, MODULE,
                             "failed at parser TCP options from cmsg, length is shorter than tlv header");
            return -1;
        }
        uint16_t type = static_cast<uint16_t>(__load_be(block + at, 2));
        size_t tlv_len = __load_be(block + at + 2, 2);
        // tlv_len includes the 4-byte type and length: a 2-byte MSS element has a tlv_len of 6.
        if (tlv_len > left) {
            Vexo_runtime_log(logger, VEXO_LOG_FATAL, MODULE,
                             "failed at parser TCP options from cmsg, left space is smaller than tlv's length, "
                             "datalen is %u, tlv's length is %u",
                             static_cast<unsigned>(left), static_cast<unsigned>(tlv_len));
            return -1;
        }
        if (tlv_len < HEADER) {
            Vexo_runtime_log(logger, VEXO_LOG_FATAL, MODULE,
                             "failed at parser TCP options from cmsg, invalid tlv length, should larger than "
                             "sizeof(type) + sizeof(length)");
            return -1;
        }
        size_t value_len = tlv_len - HEADER;
        // Type 10 and types 14 and up are still bounds-checked, then skipped whole. A repeated
        // type overwrites the earlier value.
        if (type < NR_RESTORE_TYPES && type != TYPE_PROTOCOL) {
            if (value_len != VALUE_SIZE[type]) {
                Vexo_runtime_log(logger, VEXO_LOG_FATAL, MODULE,
                                 "failed at parser TCP options from cmsg, invalid tlv length, should be %u, actually "
                                 "is %u",
                                 VALUE_SIZE[type], static_cast<unsigned>(value_len));
                return -1;
            }
            __assign(info, type, __load_be(block + at + HEADER, value_len));
        }
        at += tlv_len;
    }
    return 0;
}
