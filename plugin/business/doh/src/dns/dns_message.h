// DNS wire-format messages as the DoH plugin sees them: a query parsed into
// one fixed-size block (no allocation besides the block itself), and the
// forged reply built from a query and the answers a rule configured.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Room for a name in text form: at most 254 characters and the zero. Bytes
// of a label that would make the text ambiguous are escaped: "\." "\\" for
// a dot and a backslash, "\DDD" for control bytes (NUL and newline among
// them); escapes count toward the 254.
#define DNS_NAME_TEXT_SIZE 255
#define DNS_MAX_RR 256
#define DNS_RR_DATA_SIZE 536
// Kept bytes of TXT/NULL data and of NSEC type bit maps (plus a zero).
#define DNS_TEXT_DATA_SIZE 255

enum dns_type {
    DNS_TYPE_A = 1,
    DNS_TYPE_NS = 2,
    DNS_TYPE_MD = 3,
    DNS_TYPE_MF = 4,
    DNS_TYPE_CNAME = 5,
    DNS_TYPE_SOA = 6,
    DNS_TYPE_MB = 7,
    DNS_TYPE_MG = 8,
    DNS_TYPE_MR = 9,
    DNS_TYPE_NULL = 10,
    DNS_TYPE_WKS = 11,
    DNS_TYPE_PTR = 12,
    DNS_TYPE_HINFO = 13,
    DNS_TYPE_MINFO = 14,
    DNS_TYPE_MX = 15,
    DNS_TYPE_TXT = 16,
    DNS_TYPE_RP = 17,
    DNS_TYPE_ISDN = 20,
    DNS_TYPE_AAAA = 28,
    DNS_TYPE_SRV = 33,
    DNS_TYPE_DNAME = 39,
    DNS_TYPE_OPT = 41,
    DNS_TYPE_DS = 43,
    DNS_TYPE_RRSIG = 46,
    DNS_TYPE_NSEC = 47,
    DNS_TYPE_DNSKEY = 48,
    DNS_TYPE_NSEC3 = 50,
    DNS_TYPE_NSEC3PARAM = 51,
    DNS_TYPE_ANY = 255,
    DNS_TYPE_DLV = 32769,
};

struct dns_flags {
    uint8_t qr : 1;
    uint8_t opcode : 4;
    uint8_t aa : 1;
    uint8_t tc : 1;
    uint8_t rd : 1;
    uint8_t ra : 1;
    uint8_t z : 3;
    uint8_t rcode : 4;
};

typedef struct dns_query_question {
    uint16_t qtype;
    uint16_t qclass;
    char qname[DNS_NAME_TEXT_SIZE]; // no trailing dot; the root is ""
} dns_query_question_t;

// Record data by type. Pointers ("reference") point into the caller's
// message bytes and live as long as those bytes do.
struct dns_soa {
    char mname[DNS_NAME_TEXT_SIZE];
    char rname[DNS_NAME_TEXT_SIZE];
    uint32_t serial, refresh, retry, expire, minimum;
};
struct dns_text { // TXT and NULL: the bytes after the first one
    uint8_t size;
    uint8_t data[DNS_TEXT_DATA_SIZE];
};
struct dns_wks {
    uint32_t addr; // host order
    uint8_t protocol;
    const uint8_t *bitmap; // reference
    size_t size;
};
struct dns_hinfo {
    char cpu[5];
    char os[5];
};
struct dns_name_pair { // MINFO (rmailbx, emailbx) and RP (mailbox, txt_rr)
    char first[DNS_NAME_TEXT_SIZE];
    char second[DNS_NAME_TEXT_SIZE];
};
struct dns_mx {
    uint16_t preference;
    char exchange[DNS_NAME_TEXT_SIZE];
};
struct dns_srv {
    uint16_t priority, weight, port;
    char target[DNS_NAME_TEXT_SIZE];
};
struct dns_key { // DS, DLV (key tag, algorithm, digest type, digest), DNSKEY (flags, protocol, algorithm, key)
    uint16_t tag_or_flags;
    uint8_t field1;
    uint8_t field2;
    const uint8_t *data; // reference
    size_t len;
};
struct dns_rrsig {
    uint16_t type_covered;
    uint8_t algo;
    uint8_t labels;
    uint32_t original_ttl, sig_expiration, sig_inception;
    uint16_t key_tag;
    char signer_name[DNS_NAME_TEXT_SIZE];
    const uint8_t *signature; // reference
    size_t signature_len;
};
struct dns_bitmaps { // NSEC/NSEC3 type bit maps, raw
    uint16_t len;
    uint8_t data[DNS_TEXT_DATA_SIZE];
};
struct dns_nsec {
    char next_domain[DNS_NAME_TEXT_SIZE];
    struct dns_bitmaps type_bit_maps;
};
struct dns_nsec3 {
    uint8_t hash_algo, flags;
    uint16_t iterations;
    uint8_t salt_len;
    const uint8_t *salt; // reference
    uint8_t hash_len;
    const uint8_t *next_hash_owner; // reference
    struct dns_bitmaps type_bit_maps;
};
struct dns_nsec3param {
    uint8_t hash_algo, flags;
    uint16_t iterations;
    uint16_t salt_len; // what the record holds after the fixed fields
    const uint8_t *salt; // reference
};

typedef struct dns_rr {
    char name[DNS_NAME_TEXT_SIZE];
    uint16_t type;
    uint16_t rr_class;
    uint32_t ttl;
    uint16_t rdlength;
    union {
        uint8_t area[DNS_RR_DATA_SIZE];
        uint8_t a[4];
        uint8_t aaaa[16];
        char name[DNS_NAME_TEXT_SIZE]; // NS, MD, MF, CNAME, MB, MG, MR, PTR, DNAME
        struct dns_soa soa;
        struct dns_text text;
        struct dns_wks wks;
        struct dns_hinfo hinfo;
        struct dns_name_pair pair;
        struct dns_mx mx;
        uint8_t isdn;
        struct dns_srv srv;
        struct dns_key key;
        struct dns_rrsig rrsig;
        struct dns_nsec nsec;
        struct dns_nsec3 nsec3;
        struct dns_nsec3param nsec3param;
        // OPT and every type without its own layout: the first
        // min(rdlength, DNS_RR_DATA_SIZE - 1) bytes and a zero.
        uint8_t raw[DNS_RR_DATA_SIZE];
    } data;
} dns_rr_t;

typedef struct dns {
    uint16_t id;
    struct dns_flags flags;
    uint16_t qdcount, ancount, nscount, arcount;
    int rr_count; // records kept in rr
    dns_rr_t rr[DNS_MAX_RR]; // answer, authority and additional records in message order
    dns_query_question_t question;
} dns_t;

// One answer a rule configured: for A the 4 address bytes, for AAAA the 16,
// otherwise the text of the value (at most 255 bytes, not zero-terminated
// when it is 255 long).
struct doh_answer {
    uint16_t type;
    int32_t ttl;
    uint32_t value_len;
    uint8_t value[256];
};

dns_t *dns_new(void);
void dns_free(dns_t *dns);

// Parses a query message. 0 on success, -1 when the header or the question
// is broken or a record cannot be delimited; records whose data does not
// decode are left out.
int dns_parser(dns_t *dns, const uint8_t *msg, size_t len);

// Builds the reply to a parsed query from the answers into out (size bytes
// usable). A and AAAA answers whose value is not exactly 4 or 16 bytes and
// answers of types other than A, AAAA, NS and CNAME are left out, and the
// answer count says how many were written. Returns the reply's length, -1
// when the question name or an NS/CNAME value cannot be encoded, -2 when
// the reply does not fit.
int dns_cheat_response(const dns_t *query, const struct doh_answer *answers, int answer_count, uint8_t *out,
                       size_t size);

// Decodes the name at *pos into out (DNS_NAME_TEXT_SIZE bytes). *pos moves
// past the name where it lies (behind its first compression pointer, or its
// zero label). Returns the bytes the name takes at *pos (at least 1), or -1.
int dns_name_decompress(const uint8_t *msg, const uint8_t **pos, char *out, const uint8_t *end);

// Encodes a dotted name (up to its first newline; "\." "\\" and "\DDD" stand
// for one byte) into wire labels with the zero label, at most out_size and
// 255 bytes. Labels are 1 to 63 bytes. Returns the encoded length or -1.
int dns_compress_rr_str(const char *text, size_t len, uint8_t *out, size_t out_size);
// As dns_compress_rr_str, but the empty text is the root name (one zero byte).
int dns_name_compress(const char *text, size_t len, uint8_t *out, size_t out_size);

// Writes the question (name, qtype, qclass) at out. Returns the bytes
// written, -1 when the name cannot be encoded, -2 when out_size is too small.
int set_cheat_pkt_question(uint8_t *out, size_t out_size, const dns_query_question_t *question);

#ifdef __cplusplus
}
#endif
