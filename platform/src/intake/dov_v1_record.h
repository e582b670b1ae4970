// The record DOV v1 sends for each flow on its stream connection, beside the
// flow's two sockets: magic 0x4D5A, a TLV count, then TLVs of type, value
// length (header not counted) and value, every field in host byte order.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Largest record the intake accepts; DOV's records are a few dozen bytes.
constexpr size_t DOV_V1_RECORD_MAX = 512;
constexpr uint16_t DOV_V1_MAGIC = 0x4D5A;
constexpr size_t DOV_V1_HEADER_SIZE = 4;

enum dov_v1_tlv_type : uint16_t {
    DOV_V1_TLV_PROTOCOL = 1,
    DOV_V1_TLV_POLICY_ID = 2,
};

// Protocol values of the record (DOV's numbering, not the control message's).
enum : uint32_t {
    DOV_V1_PROTOCOL_TCP = 1,
    DOV_V1_PROTOCOL_TLS = 2,
};

enum dov_v1_parse_error {
    DOV_V1_ERR_MAGIC = -1,     // not a record
    DOV_V1_ERR_TOO_LONG = -2,  // declares more than DOV_V1_RECORD_MAX bytes
    DOV_V1_ERR_VALUE_LEN = -3, // protocol or policy id not 4 bytes long
};

struct dov_v1_record {
    uint16_t nr_tlvs;
    size_t length;        // bytes of the whole record
    uint8_t protocol;     // as the control message carries it: 0 plain TCP, 1 TLS
    uint32_t policy_id;   // 0 when absent
};

// Parses the record at the start of `buf`. Returns 0 with `rec` filled when
// the record is complete, a positive count when at least that many more
// bytes are needed (never more than the record still lacks, so a reader can
// ask for exactly that and not run into the next record), or a
// dov_v1_parse_error. Bytes after the record are not looked at.
int dov_v1_record_parse(const unsigned char *buf, size_t len, struct dov_v1_record *rec);

// Writes a record carrying a protocol and a policy id as DOV does; returns
// its size (at most `size`) or 0 when it does not fit.
size_t dov_v1_record_write(unsigned char *buf, size_t size, uint32_t protocol, uint32_t policy_id);
