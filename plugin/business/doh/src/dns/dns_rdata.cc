// Record data by type. The cursor ends at the record's end, so no field
// of one record can reach into the next; names may still point back into
// the rest of the message.
#include <string.h>

#include "dns_internal.h"

namespace {

// Keeps up to room - 1 of the next n bytes, zero-terminated, and moves
// past all n. Returns the count kept.
size_t __keep_bytes(dns_cursor *c, size_t n, uint8_t *out, size_t room)
{
    size_t keep = n < room - 1 ? n : room - 1;
    memcpy(out, c->pos, keep);
    out[keep] = 0;
    c->pos += n;
    return keep;
}

// A reference to the next n bytes of the record.
bool __ref(dns_cursor *c, size_t n, const uint8_t **out)
{
    if (c->left() < n)
        return false;
    *out = c->pos;
    c->pos += n;
    return true;
}

bool __bitmaps(dns_cursor *c, dns_bitmaps *bm)
{
    bm->len = static_cast<uint16_t>(c->left() < sizeof(bm->data) ? c->left() : sizeof(bm->data));
    memcpy(bm->data, c->pos, bm->len);
    c->pos = c->end;
    return true;
}

// HINFO's character strings: only the first four bytes are kept.
bool __short_string(dns_cursor *c, char out[5])
{
    uint8_t n;
    if (!c->u8(&n) || c->left() < n)
        return false;
    __keep_bytes(c, n, reinterpret_cast<uint8_t *>(out), 5);
    return true;
}

bool __soa(dns_cursor *c, dns_soa *s)
{
    return c->name(s->mname) && c->name(s->rname) && c->u32(&s->serial) && c->u32(&s->refresh) &&
           c->u32(&s->retry) && c->u32(&s->expire) && c->u32(&s->minimum);
}

bool __text(dns_cursor *c, dns_text *t)
{
    c->pos++; // the first character-string's length
    t->size = static_cast<uint8_t>(__keep_bytes(c, c->left(), t->data, sizeof(t->data)));
    return true;
}

bool __wks(dns_cursor *c, dns_wks *w)
{
    if (!c->u32(&w->addr) || !c->u8(&w->protocol))
        return false;
    w->size = c->left();
    return __ref(c, w->size, &w->bitmap);
}

bool __mx(dns_cursor *c, dns_mx *mx, uint16_t rdlength)
{
    if (!c->u16(&mx->preference) || c->left() == 0)
        return false;
    // An exchange whose first label cannot fit the record is kept as the
    // raw text some servers put there; a compression pointer is a name.
    uint8_t first = *c->pos;
    if (first < 0xC0 && first >= rdlength - 1) {
        __keep_bytes(c, c->left(), reinterpret_cast<uint8_t *>(mx->exchange), sizeof(mx->exchange));
        return true;
    }
    return c->name(mx->exchange);
}

bool __srv(dns_cursor *c, dns_srv *s)
{
    return c->u16(&s->priority) && c->u16(&s->weight) && c->u16(&s->port) && c->name(s->target);
}

bool __key(dns_cursor *c, dns_key *k)
{
    if (!c->u16(&k->tag_or_flags) || !c->u8(&k->field1) || !c->u8(&k->field2))
        return false;
    k->len = c->left();
    return __ref(c, k->len, &k->data);
}

bool __rrsig(dns_cursor *c, dns_rrsig *s)
{
    if (!c->u16(&s->type_covered) || !c->u8(&s->algo) || !c->u8(&s->labels) || !c->u32(&s->original_ttl) ||
        !c->u32(&s->sig_expiration) || !c->u32(&s->sig_inception) || !c->u16(&s->key_tag) ||
        !c->name(s->signer_name))
        return false;
    // The signature is the rest of the record, wherever the signer name's
    // bytes ended.
    s->signature_len = c->left();
    return __ref(c, s->signature_len, &s->signature);
}

bool __nsec3(dns_cursor *c, dns_nsec3 *n)
{
    return c->u8(&n->hash_algo) && c->u8(&n->flags) && c->u16(&n->iterations) && c->u8(&n->salt_len) &&
           __ref(c, n->salt_len, &n->salt) && c->u8(&n->hash_len) && __ref(c, n->hash_len, &n->next_hash_owner) &&
           __bitmaps(c, &n->type_bit_maps);
}

bool __nsec3param(dns_cursor *c, dns_nsec3param *n)
{
    uint8_t announced;
    if (!c->u8(&n->hash_algo) || !c->u8(&n->flags) || !c->u16(&n->iterations) || !c->u8(&announced))
        return false;
    // What the record holds, not what its length byte claims.
    n->salt_len = static_cast<uint16_t>(c->left());
    return __ref(c, n->salt_len, &n->salt);
}

} // namespace

bool dns_rdata_decode(dns_rr_t *rr, dns_cursor *c)
{
    auto *d = &rr->data;
    switch (rr->type) {
    case DNS_TYPE_A:
        return c->bytes(d->a, sizeof(d->a));
    case DNS_TYPE_AAAA:
        return c->bytes(d->aaaa, sizeof(d->aaaa));
    case DNS_TYPE_NS:
    case DNS_TYPE_MD:
    case DNS_TYPE_MF:
    case DNS_TYPE_CNAME:
    case DNS_TYPE_MB:
    case DNS_TYPE_MG:
    case DNS_TYPE_MR:
    case DNS_TYPE_PTR:
    case DNS_TYPE_DNAME:
        return c->name(d->name);
    case DNS_TYPE_SOA:
        return __soa(c, &d->soa);
    case DNS_TYPE_NULL:
    case DNS_TYPE_TXT:
        return __text(c, &d->text);
    case DNS_TYPE_WKS:
        return __wks(c, &d->wks);
    case DNS_TYPE_HINFO:
        return __short_string(c, d->hinfo.cpu) && __short_string(c, d->hinfo.os);
    case DNS_TYPE_MINFO:
    case DNS_TYPE_RP:
        return c->name(d->pair.first) && c->name(d->pair.second);
    case DNS_TYPE_MX:
        return __mx(c, &d->mx, rr->rdlength);
    case DNS_TYPE_ISDN:
        return c->u8(&d->isdn);
    case DNS_TYPE_SRV:
        return __srv(c, &d->srv);
    case DNS_TYPE_DS:
    case DNS_TYPE_DNSKEY:
    case DNS_TYPE_DLV:
        return __key(c, &d->key);
    case DNS_TYPE_RRSIG:
        return __rrsig(c, &d->rrsig);
    case DNS_TYPE_NSEC:
        return c->name(d->nsec.next_domain) && __bitmaps(c, &d->nsec.type_bit_maps);
    case DNS_TYPE_NSEC3:
        return __nsec3(c, &d->nsec3);
    case DNS_TYPE_NSEC3PARAM:
        return __nsec3param(c, &d->nsec3param);
    default:
        __keep_bytes(c, c->left(), d->raw, sizeof(d->raw));
        return true;
    }
}
