// The query's header, question and records in the DoH log record. Binary
// fields are given as text up to their first zero byte and never past the
// field, so a hostile record cannot make the record read beyond its data.
#include "doh_log.h"

#include <arpa/inet.h>

#include <algorithm>

#include <cstring>
#include <string>

namespace {

std::string __bytes_text(const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    if (p == nullptr)
        return "";
    const void *zero = memchr(p, 0, len);
    return std::string(p, zero != nullptr ? static_cast<const char *>(zero) - p : len);
}

void __num(cJSON *o, const char *key, double v)
{
    cJSON_AddNumberToObject(o, key, v);
}

void __str(cJSON *o, const char *key, const std::string &v)
{
    cJSON_AddStringToObject(o, key, v.c_str());
}

std::string __addr_text(int family, const void *bytes)
{
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(family, bytes, text, sizeof(text));
    return text;
}

void __add_bitmaps(cJSON *o, const dns_bitmaps &b)
{
    __str(o, "type_bit_maps", __bytes_text(b.data, std::min<size_t>(b.len, sizeof(b.data))));
}

// The type-specific members of one record.
void __add_rdata(cJSON *o, const dns_rr_t &rr)
{
    const auto &d = rr.data;
    switch (rr.type) {
    case DNS_TYPE_A:
        __str(o, "a", __addr_text(AF_INET, d.a));
        break;
    case DNS_TYPE_AAAA:
        __str(o, "aaaa", __addr_text(AF_INET6, d.aaaa));
        break;
    case DNS_TYPE_NS:
        __str(o, "ns", d.name);
        break;
    case DNS_TYPE_MD:
        __str(o, "md", d.name);
        break;
    case DNS_TYPE_MF:
        __str(o, "mf", d.name);
        break;
    case DNS_TYPE_CNAME:
        __str(o, "cname", d.name);
        break;
    case DNS_TYPE_MB:
        __str(o, "mb", d.name);
        break;
    case DNS_TYPE_MG:
        __str(o, "mg", d.name);
        break;
    case DNS_TYPE_MR:
        __str(o, "mr", d.name);
        break;
    case DNS_TYPE_PTR:
        __str(o, "ptr", d.name);
        break;
    case DNS_TYPE_SOA:
        __str(o, "mname", d.soa.mname);
        __str(o, "rname", d.soa.rname);
        __num(o, "serial", d.soa.serial);
        __num(o, "refresh", d.soa.refresh);
        __num(o, "retry", d.soa.retry);
        // The record's consumers read the expire value under this key.
        __num(o, "cname", d.soa.expire);
        __num(o, "minimum", d.soa.minimum);
        break;
    case DNS_TYPE_NULL:
        __num(o, "size", d.text.size);
        __str(o, "null", __bytes_text(d.text.data, std::min<size_t>(d.text.size, sizeof(d.text.data))));
        break;
    case DNS_TYPE_TXT:
        __str(o, "txt", __bytes_text(d.text.data, std::min<size_t>(d.text.size, sizeof(d.text.data))));
        __num(o, "size", d.text.size);
        break;
    case DNS_TYPE_WKS: {
        uint32_t addr = htonl(d.wks.addr);
        __str(o, "addr", __addr_text(AF_INET, &addr));
        __num(o, "protocol", d.wks.protocol);
        __str(o, "bitmap", __bytes_text(d.wks.bitmap, d.wks.size));
        __num(o, "size", static_cast<double>(d.wks.size));
        break;
    }
    case DNS_TYPE_HINFO:
        __str(o, "cpu", __bytes_text(d.hinfo.cpu, sizeof(d.hinfo.cpu)));
        __str(o, "os", __bytes_text(d.hinfo.os, sizeof(d.hinfo.os)));
        break;
    case DNS_TYPE_MINFO:
        __str(o, "rmailbx", d.pair.first);
        __str(o, "emailbx", d.pair.second);
        break;
    case DNS_TYPE_RP:
        __str(o, "mailbox", d.pair.first);
        __str(o, "txt_rr", d.pair.second);
        break;
    case DNS_TYPE_MX:
        __str(o, "exchange", d.mx.exchange);
        __num(o, "preference", d.mx.preference);
        break;
    case DNS_TYPE_DS:
        __num(o, "key_tag", d.key.tag_or_flags);
        __num(o, "algo", d.key.field1);
        __num(o, "digest_type", d.key.field2);
        __str(o, "digest", __bytes_text(d.key.data, d.key.len));
        break;
    case DNS_TYPE_DNSKEY:
        __num(o, "flags", d.key.tag_or_flags);
        __num(o, "protocol", d.key.field1);
        __num(o, "algo", d.key.field2);
        __str(o, "public_key", __bytes_text(d.key.data, d.key.len));
        break;
    case DNS_TYPE_RRSIG:
        __num(o, "type_covered", d.rrsig.type_covered);
        __num(o, "algo", d.rrsig.algo);
        __num(o, "labels", d.rrsig.labels);
        __num(o, "original_ttl", d.rrsig.original_ttl);
        __num(o, "sig_expiration", d.rrsig.sig_expiration);
        __num(o, "sig_inception", d.rrsig.sig_inception);
        __num(o, "key_tag", d.rrsig.key_tag);
        __str(o, "signer_name", d.rrsig.signer_name);
        __str(o, "signature", __bytes_text(d.rrsig.signature, d.rrsig.signature_len));
        break;
    case DNS_TYPE_NSEC:
        __str(o, "next_domain", d.nsec.next_domain);
        __add_bitmaps(o, d.nsec.type_bit_maps);
        break;
    case DNS_TYPE_NSEC3:
        __num(o, "hash_algo", d.nsec3.hash_algo);
        __num(o, "flags", d.nsec3.flags);
        __num(o, "iteration", d.nsec3.iterations);
        __num(o, "salt_len", d.nsec3.salt_len);
        __num(o, "hash_len", d.nsec3.hash_len);
        __str(o, "salt_value", __bytes_text(d.nsec3.salt, d.nsec3.salt_len));
        __str(o, "next_hash_owner", __bytes_text(d.nsec3.next_hash_owner, d.nsec3.hash_len));
        __add_bitmaps(o, d.nsec3.type_bit_maps);
        break;
    case DNS_TYPE_NSEC3PARAM:
        __num(o, "hash_algo", d.nsec3param.hash_algo);
        __num(o, "flags", d.nsec3param.flags);
        __num(o, "iteration", d.nsec3param.iterations);
        __num(o, "salt_len", d.nsec3param.salt_len);
        __str(o, "salt_value", __bytes_text(d.nsec3param.salt, d.nsec3param.salt_len));
        break;
    default:
        break;
    }
}

cJSON *__rr_object(const dns_rr_t &rr)
{
    cJSON *o = cJSON_CreateObject();
    __str(o, "name", rr.name);
    __num(o, "type", rr.type);
    if (rr.type == DNS_TYPE_OPT) {
        // OPT reuses class and TTL: payload size, extended rcode, version, flags.
        __num(o, "udp_payload", rr.rr_class);
        __num(o, "rcode", (rr.ttl >> 24) & 0xFF);
        __num(o, "version", (rr.ttl >> 16) & 0xFF);
        __num(o, "Z", rr.ttl != 0 ? 1 : 0);
    } else {
        __num(o, "class", rr.rr_class);
        __num(o, "ttl", rr.ttl);
    }
    __num(o, "rdlength", rr.rdlength);
    __add_rdata(o, rr);
    return o;
}

bool __is_dnssec(uint16_t type)
{
    return type == DNS_TYPE_DS || type == DNS_TYPE_RRSIG || type == DNS_TYPE_NSEC || type == DNS_TYPE_DNSKEY ||
           type == DNS_TYPE_NSEC3;
}

void __add_text_of(cJSON *record, const char *key, cJSON *value)
{
    char *text = cJSON_PrintUnformatted(value);
    cJSON_AddStringToObject(record, key, text != nullptr ? text : "");
    cJSON_free(text);
    cJSON_Delete(value);
}

} // namespace

void doh_log_add_query(cJSON *record, const dns_t *q)
{
    __num(record, "doh_qr", q->flags.qr);
    __num(record, "doh_aa", q->flags.aa);
    __num(record, "doh_message_id", q->id);
    __num(record, "doh_opcode", q->flags.opcode);
    __num(record, "doh_ra", q->flags.ra);
    __num(record, "doh_rcode", q->flags.rcode);
    __num(record, "doh_rd", q->flags.rd);
    __num(record, "doh_tc", q->flags.tc);
    __num(record, "doh_qdcount", q->qdcount);
    __num(record, "doh_ancount", q->ancount);
    __num(record, "doh_nscount", q->nscount);
    __num(record, "doh_arcount", q->arcount);
    if (q->question.qname[0] != '\0') {
        __str(record, "doh_qname", q->question.qname);
        __num(record, "doh_qtype", q->question.qtype);
        __num(record, "doh_qclass", q->question.qclass);
    }
    cJSON *cnames = cJSON_CreateArray();
    cJSON *rrs = cJSON_CreateArray();
    bool dnssec = false;
    int count = q->rr_count < DNS_MAX_RR ? q->rr_count : DNS_MAX_RR;
    for (int i = 0; i < count; i++) {
        const dns_rr_t &rr = q->rr[i];
        dnssec = dnssec || __is_dnssec(rr.type);
        if (rr.type == DNS_TYPE_CNAME)
            cJSON_AddItemToArray(cnames, cJSON_CreateString(rr.data.name));
        if (rr.type != 253)
            cJSON_AddItemToArray(rrs, __rr_object(rr));
    }
    __add_text_of(record, "doh_cname", cnames);
    cJSON *rr_wrap = cJSON_CreateObject();
    cJSON_AddItemToObject(rr_wrap, "rr", rrs);
    __add_text_of(record, "doh_rr", rr_wrap);
    __num(record, "doh_sub", dnssec ? 2 : 1);
}
