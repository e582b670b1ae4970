// Control message: at most one typed element per type, kept as one
// allocation each, with total_length always equal to the wire size of what
// is held so that a message can be sent back exactly as it is.
#include "vrx_cmsg.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned char kMagic0 = 'M';
constexpr unsigned char kMagic1 = 'Z';
constexpr size_t kMaxWire = 0xffff;

uint16_t __read_be16(const unsigned char *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void __write_be16(unsigned char *p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v & 0xff);
}

// True when the in-memory message is what serialisation can write: element
// count, per-slot types, lengths and total_length all agree.
bool __cmsg_consistent(const struct vrx_cmsg *m)
{
    size_t count = 0, sum = VRX_CMSG_HEADER_SIZE;
    for (size_t type = 0; type < VRX_CMSG_NR_TYPES; type++) {
        const struct vrx_cmsg_tlv *tlv = m->tlvs[type];
        if (tlv == nullptr)
            continue;
        if (tlv->type != type || tlv->length < VRX_CMSG_TLV_HEADER_SIZE)
            return false;
        sum += tlv->length;
        if (sum > m->total_length)
            return false;
        count++;
    }
    return count == m->nr_tlvs && sum == m->total_length;
}

} // namespace

extern "C" {

struct vrx_cmsg *vrx_cmsg_init(void)
{
    auto *m = static_cast<struct vrx_cmsg *>(calloc(1, sizeof(struct vrx_cmsg)));
    if (m != nullptr)
        m->total_length = VRX_CMSG_HEADER_SIZE;
    return m;
}

void vrx_cmsg_destroy(struct vrx_cmsg *m)
{
    if (m == nullptr)
        return;
    for (struct vrx_cmsg_tlv *&tlv : m->tlvs) {
        free(tlv);
        tlv = nullptr;
    }
    free(m);
}

int vrx_cmsg_set(struct vrx_cmsg *m, uint16_t type, const void *value, uint16_t size)
{
    if (type > VRX_CMSG_TLV_TYPE_MAX)
        return -3;
    if (m == nullptr || (value == nullptr && size > 0))
        return -22;

    // Both lengths are 16 bits on the wire: refuse what would wrap rather
    // than keep a message that can no longer be written.
    size_t elem_len = size_t{size} + VRX_CMSG_TLV_HEADER_SIZE;
    if (elem_len > kMaxWire)
        return -22;
    struct vrx_cmsg_tlv *old = m->tlvs[type];
    size_t old_len = old != nullptr ? old->length : 0;
    size_t new_total = size_t{m->total_length} - old_len + elem_len;
    if (old_len > m->total_length || new_total > kMaxWire)
        return -22;

    auto *tlv = static_cast<struct vrx_cmsg_tlv *>(malloc(elem_len));
    if (tlv == nullptr)
        return -12;
    tlv->type = type;
    tlv->length = static_cast<uint16_t>(elem_len);
    if (size > 0)
        memcpy(tlv->value, value, size);

    free(old);
    m->tlvs[type] = tlv;
    if (old == nullptr)
        m->nr_tlvs++;
    m->total_length = static_cast<uint16_t>(new_total);
    return 0;
}

int vrx_cmsg_get_value(const struct vrx_cmsg *m, uint16_t type, void *out, size_t out_size, uint16_t *value_size)
{
    if (m == nullptr || type > VRX_CMSG_TLV_TYPE_MAX)
        return -EINVAL;
    const struct vrx_cmsg_tlv *tlv = m->tlvs[type];
    if (tlv == nullptr)
        return -ENOENT;
    size_t len = tlv->length - VRX_CMSG_TLV_HEADER_SIZE;
    if (len > out_size)
        return -ENOBUFS;
    if (len > 0) {
        if (out == nullptr)
            return -EINVAL;
        memcpy(out, tlv->value, len);
    }
    if (value_size != nullptr)
        *value_size = static_cast<uint16_t>(len);
    return 0;
}

uint16_t vrx_cmsg_serialize_size_get(const struct vrx_cmsg *m)
{
    return m != nullptr ? m->total_length : 0;
}

int vrx_cmsg_serialize(const struct vrx_cmsg *m, unsigned char *buf, uint16_t buf_size, uint16_t *out_size)
{
    if (m == nullptr || buf == nullptr)
        return -EINVAL;
    if (m->total_length > buf_size)
        return -2;
    // Checked in full before writing, so a refused message leaves buf as it was.
    if (m->total_length <= 3 || !__cmsg_consistent(m))
        return -1;

    buf[0] = kMagic0;
    buf[1] = kMagic1;
    __write_be16(buf + 2, m->nr_tlvs);
    size_t off = VRX_CMSG_HEADER_SIZE;
    for (const struct vrx_cmsg_tlv *tlv : m->tlvs) {
        if (tlv == nullptr)
            continue;
        __write_be16(buf + off, tlv->type);
        __write_be16(buf + off + 2, tlv->length);
        memcpy(buf + off + VRX_CMSG_TLV_HEADER_SIZE, tlv->value, tlv->length - VRX_CMSG_TLV_HEADER_SIZE);
        off += tlv->length;
    }
    if (out_size != nullptr)
        *out_size = static_cast<uint16_t>(off);
    return 0;
}

int vrx_cmsg_deserialize(const unsigned char *buf, uint16_t size, struct vrx_cmsg **out)
{
    if (buf == nullptr || out == nullptr || size < VRX_CMSG_HEADER_SIZE || buf[0] != kMagic0 || buf[1] != kMagic1)
        return -1;
    uint16_t n = __read_be16(buf + 2);
    struct vrx_cmsg *m = vrx_cmsg_init();
    if (m == nullptr)
        return -1;

    size_t off = VRX_CMSG_HEADER_SIZE;
    for (uint16_t i = 0; i < n; i++) {
        if (size - off < VRX_CMSG_TLV_HEADER_SIZE) {
            vrx_cmsg_destroy(m);
            return -1;
        }
        uint16_t type = __read_be16(buf + off);
        uint16_t len = __read_be16(buf + off + 2);
        if (len < VRX_CMSG_TLV_HEADER_SIZE || len > size - off) {
            vrx_cmsg_destroy(m);
            return -1;
        }
        // A type seen twice keeps the later value; set keeps total_length
        // equal to what is held, so the message serialises again.
        if (vrx_cmsg_set(m, type, buf + off + VRX_CMSG_TLV_HEADER_SIZE,
                         static_cast<uint16_t>(len - VRX_CMSG_TLV_HEADER_SIZE)) != 0) {
            vrx_cmsg_destroy(m);
            return -1;
        }
        off += len;
    }
    *out = m;
    return 0;
}

} // extern "C"
