// Control message: the typed values that travel with a flow from DOV, are
// enriched by the engine, and go back to DOV when the flow ends.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Type codes of the elements; 14 and 15 are reserved, and the codes run without gaps from 0 to 58.
enum vrx_cmsg_tlv_type {
    VRX_CMSG_TCP_RESTORE_SEQ = 0,
    VRX_CMSG_TCP_RESTORE_ACK = 1,
    VRX_CMSG_TCP_RESTORE_MSS_CLIENT = 2,
    VRX_CMSG_TCP_RESTORE_MSS_SERVER = 3,
    VRX_CMSG_TCP_RESTORE_WSCALE_CLIENT = 4,
    VRX_CMSG_TCP_RESTORE_WSCALE_SERVER = 5,
    VRX_CMSG_TCP_RESTORE_SACK_CLIENT = 6,
    VRX_CMSG_TCP_RESTORE_SACK_SERVER = 7,
    VRX_CMSG_TCP_RESTORE_TS_CLIENT = 8,
    VRX_CMSG_TCP_RESTORE_TS_SERVER = 9,
    VRX_CMSG_PROTOCOL = 10,
    VRX_CMSG_TCP_RESTORE_WINDOW_CLIENT = 11,
    VRX_CMSG_TCP_RESTORE_WINDOW_SERVER = 12,
    VRX_CMSG_TCP_RESTORE_INFO_DIR = 13,
    VRX_CMSG_RESERVED_14 = 14,
    VRX_CMSG_RESERVED_15 = 15,
    VRX_CMSG_POLICY_ID = 16,
    VRX_CMSG_STREAM_TRACE_ID = 17,
    VRX_CMSG_SSL_INTERCEPT_STATE = 18,
    VRX_CMSG_SSL_SERVER_SIDE_LATENCY = 19,
    VRX_CMSG_SSL_CLIENT_SIDE_LATENCY = 20,
    VRX_CMSG_SSL_SERVER_SIDE_VERSION = 21,
    VRX_CMSG_SSL_CLIENT_SIDE_VERSION = 22,
    VRX_CMSG_SSL_PINNING_STATE = 23,
    VRX_CMSG_SSL_CERT_VERIFY = 24,
    VRX_CMSG_SSL_ERROR = 25,
    VRX_CMSG_SRC_MAC = 26,
    VRX_CMSG_DST_MAC = 27,
    VRX_CMSG_DOWNSTREAM_TCP_NODELAY = 28,
    VRX_CMSG_DOWNSTREAM_TCP_TTL = 29,
    VRX_CMSG_DOWNSTREAM_TCP_KEEPALIVE = 30,
    VRX_CMSG_DOWNSTREAM_TCP_KEEPCNT = 31,
    VRX_CMSG_DOWNSTREAM_TCP_KEEPIDLE = 32,
    VRX_CMSG_DOWNSTREAM_TCP_KEEPINTVL = 33,
    VRX_CMSG_DOWNSTREAM_TCP_USER_TIMEOUT = 34,
    VRX_CMSG_UPSTREAM_TCP_NODELAY = 35,
    VRX_CMSG_UPSTREAM_TCP_TTL = 36,
    VRX_CMSG_UPSTREAM_TCP_KEEPALIVE = 37,
    VRX_CMSG_UPSTREAM_TCP_KEEPCNT = 38,
    VRX_CMSG_UPSTREAM_TCP_KEEPIDLE = 39,
    VRX_CMSG_UPSTREAM_TCP_KEEPINTVL = 40,
    VRX_CMSG_UPSTREAM_TCP_USER_TIMEOUT = 41,
    VRX_CMSG_TCP_PASSTHROUGH = 42,
    VRX_CMSG_SRC_SUB_ID = 43,
    VRX_CMSG_DST_SUB_ID = 44,
    VRX_CMSG_SRC_ASN = 45,
    VRX_CMSG_DST_ASN = 46,
    VRX_CMSG_SRC_ORG = 47,
    VRX_CMSG_DST_ORG = 48,
    VRX_CMSG_SRC_COUNTRY = 49,
    VRX_CMSG_DST_COUNTRY = 50,
    VRX_CMSG_SRC_PROVINCE = 51,
    VRX_CMSG_DST_PROVINCE = 52,
    VRX_CMSG_SRC_CITY = 53,
    VRX_CMSG_DST_CITY = 54,
    VRX_CMSG_SSL_CLIENT_JA3 = 55,
    VRX_CMSG_FQDN_CAT_ID_NUM = 56,
    VRX_CMSG_FQDN_CAT_ID_VAL = 57,
    VRX_CMSG_COMMON_DIRECTION = 58,
    // The maximum equals the last real code (58, shared with VRX_CMSG_COMMON_DIRECTION), not one
    // past it, so anything that counts types must add one, as VRX_CMSG_NR_TYPES does.
    VRX_CMSG_TLV_TYPE_MAX = 58,
};

// 58 + 1 = 59, one for each type code 0 through 58.
#define VRX_CMSG_NR_TYPES (VRX_CMSG_TLV_TYPE_MAX + 1)
#define VRX_CMSG_HEADER_SIZE 4
// An element header is the two 16-bit fields of struct vrx_cmsg_tlv: type, then length.
#define VRX_CMSG_TLV_HEADER_SIZE 4

struct vrx_cmsg_tlv {
    uint16_t type;
    // Because length counts its own four-byte header in 16 bits, one value holds at most 65535 - 4
    // = 65531 bytes; an element with a 10-byte value has length 14.
    uint16_t length; // whole element: header plus value
    unsigned char value[];
};

struct vrx_cmsg {
    uint16_t nr_tlvs;
    // One pointer for each type code, 59 in all.
    struct vrx_cmsg_tlv *tlvs[VRX_CMSG_NR_TYPES];
    // Being 16-bit, like the buffer size of vrx_cmsg_serialize, it bounds a whole message at 65535
    // bytes, so a few large values can exhaust it.
    uint16_t total_length;
};

struct vrx_cmsg *vrx_cmsg_init(void);
void vrx_cmsg_destroy(struct vrx_cmsg *m);
int vrx_cmsg_set(struct vrx_cmsg *m, uint16_t type, const void *value, uint16_t size);
int vrx_cmsg_get_value(const struct vrx_cmsg *m, uint16_t type, void *out, size_t out_size, uint16_t *value_size);
uint16_t vrx_cmsg_serialize_size_get(const struct vrx_cmsg *m);
// buf_size and *out_size are 16-bit as well, so no serialized message can exceed 65535 bytes.
int vrx_cmsg_serialize(const struct vrx_cmsg *m, unsigned char *buf, uint16_t buf_size, uint16_t *out_size);
int vrx_cmsg_deserialize(const unsigned char *buf, uint16_t size, struct vrx_cmsg **m);

#ifdef __cplusplus
}
#endif
