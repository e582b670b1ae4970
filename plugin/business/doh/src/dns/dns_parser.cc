// Query messages from DoH clients: header, the one question, and every
// record after it. Outside input: a record that cannot be delimited stops
// the parse, one whose data does not decode is left out and the parse goes
// on at the next record.
#include <stdlib.h>
#include <string.h>

#include "dns_internal.h"

static_assert(sizeof(((dns_rr_t *)nullptr)->data) == DNS_RR_DATA_SIZE, "record data area is fixed");

dns_t *dns_new(void)
{
    return static_cast<dns_t *>(calloc(1, sizeof(dns_t)));
}

void dns_free(dns_t *dns)
{
    free(dns);
}

namespace {

enum rr_result { RR_KEPT, RR_DROPPED, RR_BROKEN };

bool __read_header(dns_t *dns, dns_cursor *c)
{
    uint8_t f1, f2;
    if (!c->u16(&dns->id) || !c->u8(&f1) || !c->u8(&f2) || !c->u16(&dns->qdcount) || !c->u16(&dns->ancount) ||
        !c->u16(&dns->nscount) || !c->u16(&dns->arcount))
        return false;
    dns->flags.qr = f1 >> 7;
    dns->flags.opcode = (f1 >> 3) & 0xF;
    dns->flags.aa = (f1 >> 2) & 1;
    dns->flags.tc = (f1 >> 1) & 1;
    dns->flags.rd = f1 & 1;
    dns->flags.ra = f2 >> 7;
    dns->flags.z = (f2 >> 4) & 7;
    dns->flags.rcode = f2 & 0xF;
    return true;
}

bool __read_question(dns_query_question_t *q, dns_cursor *c)
{
    if (!c->name(q->qname))
        return false;
    // A name whose text ends in a dot (a label ending in an escaped dot)
    // could be taken for a fully qualified name by whoever reads it.
    size_t n = strlen(q->qname);
    if (n > 0 && q->qname[n - 1] == '.')
        return false;
    return c->u16(&q->qtype) && c->u16(&q->qclass);
}

// Name, type, class, TTL and rdlength, then the data. The cursor ends at the
// record's end, or at the message end when the record runs past it.
rr_result __read_record(dns_rr_t *rr, dns_cursor *c)
{
    bool common = c->name(rr->name) && c->u16(&rr->type) && c->u16(&rr->rr_class);
    // Class 0 does not exist: the bytes are no record, and nothing after
    // them can be delimited.
    if (!common || rr->rr_class == 0) {
        DNS_DIAG("get_rr_common_field()");
        return RR_BROKEN;
    }
    if (!c->u32(&rr->ttl) || !c->u16(&rr->rdlength) || c->left() < rr->rdlength) {
        // Cut off by the end of the message: what is left is this record.
        DNS_DIAG("get_rr_common_field()");
        c->pos = c->end;
        return RR_DROPPED;
    }
    const uint8_t *rdata_end = c->pos + rr->rdlength;
    if (rr->rdlength == 0)
        return RR_KEPT;
    dns_cursor rd = {c->msg, c->pos, rdata_end};
    c->pos = rdata_end;
    if (!dns_rdata_decode(rr, &rd)) {
        DNS_DIAG("get_one_resource_record()");
        return RR_DROPPED;
    }
    return RR_KEPT;
}

} // namespace

int dns_parser(dns_t *dns, const uint8_t *msg, size_t len)
{
    if (dns == nullptr || msg == nullptr)
        return -1;
    dns_cursor c = {msg, msg, msg + len};
    if (!__read_header(dns, &c) || dns->qdcount != 1)
        return -1;
    if (!__read_question(&dns->question, &c)) {
        DNS_DIAG("get_dns_query_question()");
        return -1;
    }
    int total = dns->ancount + dns->nscount + dns->arcount;
    dns->rr_count = total < DNS_MAX_RR ? total : DNS_MAX_RR;
    int i = 0;
    while (i < dns->rr_count) {
        if (c.left() == 0) {
            DNS_DIAG("parse_resource_record()");
            DNS_DIAG("parse_resource_record()");
            return -1;
        }
        memset(&dns->rr[i], 0, sizeof(dns->rr[i]));
        switch (__read_record(&dns->rr[i], &c)) {
        case RR_KEPT:
            i++;
            break;
        case RR_DROPPED:
            dns->rr_count--;
            break;
        case RR_BROKEN:
            DNS_DIAG("parse_resource_record()");
            return -1;
        }
    }
    return 0;
}
