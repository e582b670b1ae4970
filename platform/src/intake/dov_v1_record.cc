/*
 * Parses and writes the record DOV v1 sends per flow: a 4-byte header of magic and TLV count, then
 * that many TLVs, each field read and written in host byte order. The parser works on however many
 * bytes a reader has so far and either fills the record, names the fewest further bytes it must
 * have, or returns an error. The writer emits the two-TLV form DOV itself sends, so tests and
 * tools can build records the parser accepts.
 */
#include "dov_v1_record.h"

#include <string.h>

namespace {

// memcpy instead of a pointer cast, because TLV fields sit at any offset in the buffer and need
// not be aligned.
uint16_t __load16(const unsigned char *p)
{
    uint16_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

uint32_t __load32(const unsigned char *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// The smallest size the record can still have given what is known: the
// bytes read so far must hold it, so that is what a reader may ask for.
int __need(size_t have, size_t at_least)
{
    // Any record needing more than DOV_V1_RECORD_MAX bytes is refused outright, so a count can
    // never exceed 512 and always fits the int return.
    if (at_least > DOV_V1_RECORD_MAX) {
        return DOV_V1_ERR_TOO_LONG;
    }
    return (int)(at_least - have);
}

} // namespace

int dov_v1_record_parse(const unsigned char *buf, size_t len, struct dov_v1_record *rec)
{
    if (len < DOV_V1_HEADER_SIZE) {
        return (int)(DOV_V1_HEADER_SIZE - len);
    }
    if (__load16(buf) != DOV_V1_MAGIC) {
        return DOV_V1_ERR_MAGIC;
    }
    struct dov_v1_record r = {};
    // The count is only a promise here: each TLV it names is checked against len before its bytes
    // are read.
    r.nr_tlvs = __load16(buf + 2);
    size_t off = DOV_V1_HEADER_SIZE;
    for (uint16_t i = 0; i < r.nr_tlvs; i++) {
        // Every TLV not yet read needs at least its 4-byte header, which is what lets the parser
        // ask for more than the next few bytes. Example: 2 TLVs, 4 bytes held, off 4: need 4 + 8 =
        // 12, so 8 more.
        size_t remaining_headers = (size_t)(r.nr_tlvs - i) * 4;
        if (off + 4 > len) {
            return __need(len, off + remaining_headers);
        }
        uint16_t type = __load16(buf + off);
        uint16_t vlen = __load16(buf + off + 2);
        size_t end = off + 4 + vlen;
        // A wrong length for a known type is an error even before its value has arrived.
        if ((type == DOV_V1_TLV_PROTOCOL || type == DOV_V1_TLV_POLICY_ID) && vlen != 4) {
            return DOV_V1_ERR_VALUE_LEN;
        }
        if (end > len) {
            // The current header is in both end and remaining_headers, hence the minus 4. Example:
            // first of 2 TLVs with vlen 4 at off 4: end 12, need 12 + 8 - 4 = 16 bytes.
            return __need(len, end + remaining_headers - 4);
        }
        // Unknown types are skipped by their length; a repeated type overwrites the earlier value.
        if (type == DOV_V1_TLV_PROTOCOL) {
            r.protocol = __load32(buf + off + 4) == DOV_V1_PROTOCOL_TLS ? 1 : 0;
        } else if (type == DOV_V1_TLV_POLICY_ID) {
            r.policy_id = __load32(buf + off + 4);
        }
        off = end;
    }
    if (off > DOV_V1_RECORD_MAX) {
        return DOV_V1_ERR_TOO_LONG;
    }
    r.length = off;
    *rec = r;
    return 0;
}

size_t dov_v1_record_write(unsigned char *buf, size_t size, uint32_t protocol, uint32_t policy_id)
{
    const uint16_t header[2] = {DOV_V1_MAGIC, 2};
    const uint16_t tlv_protocol[2] = {DOV_V1_TLV_PROTOCOL, 4};
    const uint16_t tlv_policy[2] = {DOV_V1_TLV_POLICY_ID, 4};
    // 4 header bytes plus two TLVs of 4 header and 4 value bytes each: 20.
    const size_t total = sizeof(header) + 2 * (sizeof(tlv_protocol) + 4);
    if (size < total) {
        return 0;
    }
    unsigned char *p = buf;
    memcpy(p, header, sizeof(header));
    p += sizeof(header);
    memcpy(p, tlv_protocol, sizeof(tlv_protocol));
    // The protocol goes out in DOV's numbering, unlike rec->protocol, which the parser maps to 0
    // or 1.
    memcpy(p + 4, &protocol, 4);
    p += 8;
    memcpy(p, tlv_policy, sizeof(tlv_policy));
    memcpy(p + 4, &policy_id, 4);
    return total;
}
