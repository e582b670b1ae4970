// DNS queries come from DoH clients: whatever the bytes, the parser stays
// inside them, what it decoded builds a reply that parses back to the same
// question and answers, and the query's part of the log record reads no
// field past its data and is valid JSON.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <cjson/cJSON.h>

#include "dns_message.h"
#include "doh_log.h"

namespace {

// The parsed records a reply can carry, as a rule would give them.
std::vector<doh_answer> __answers_from(const dns_t *d)
{
    std::vector<doh_answer> out;
    for (int i = 0; i < d->rr_count; i++) {
        const dns_rr_t &rr = d->rr[i];
        doh_answer a{};
        a.type = rr.type;
        a.ttl = static_cast<int32_t>(rr.ttl);
        if (rr.type == DNS_TYPE_A || rr.type == DNS_TYPE_AAAA) {
            a.value_len = rr.type == DNS_TYPE_A ? 4 : 16;
            memcpy(a.value, rr.data.area, a.value_len);
        } else if (rr.type == DNS_TYPE_NS || rr.type == DNS_TYPE_CNAME) {
            a.value_len = static_cast<uint32_t>(strlen(rr.data.name));
            memcpy(a.value, rr.data.name, a.value_len);
        } else {
            a.value_len = static_cast<uint32_t>(rr.rdlength < sizeof(a.value) ? rr.rdlength : sizeof(a.value));
            memcpy(a.value, rr.data.area, a.value_len);
        }
        out.push_back(a);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The codec prints a diagnostic line on standard output at every failure
    // point: millions of them over a long run.
    if (freopen("/dev/null", "w", stdout) == nullptr)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    dns_t *d = dns_new();
    if (dns_parser(d, data, size) != 0) {
        dns_free(d);
        return 0;
    }
    if (d->rr_count < 0 || d->rr_count > DNS_MAX_RR || strlen(d->question.qname) >= DNS_NAME_TEXT_SIZE)
        abort();

    cJSON *record = cJSON_CreateObject();
    doh_log_add_query(record, d);
    char *text = cJSON_PrintUnformatted(record);
    cJSON *back_record = text != nullptr ? cJSON_Parse(text) : nullptr;
    if (back_record == nullptr)
        abort();
    cJSON_Delete(back_record);
    cJSON_free(text);
    cJSON_Delete(record);

    std::vector<doh_answer> answers = __answers_from(d);
    std::vector<uint8_t> out(65535);
    int n = dns_cheat_response(d, answers.data(), static_cast<int>(answers.size()), out.data(), out.size());
    if (n >= 0) {
        dns_t *back = dns_new();
        if (dns_parser(back, out.data(), static_cast<size_t>(n)) != 0 || back->id != d->id ||
            strcmp(back->question.qname, d->question.qname) != 0 || back->question.qtype != d->question.qtype ||
            back->rr_count != back->ancount)
            abort();
        // Every record written is one the reply could carry, in order.
        int j = 0;
        for (const doh_answer &a : answers) {
            bool written = a.type == DNS_TYPE_A || a.type == DNS_TYPE_AAAA || a.type == DNS_TYPE_NS ||
                           a.type == DNS_TYPE_CNAME;
            if (!written)
                continue;
            if (j >= back->rr_count || back->rr[j].type != a.type)
                abort();
            if ((a.type == DNS_TYPE_NS || a.type == DNS_TYPE_CNAME) &&
                strncmp(back->rr[j].data.name, reinterpret_cast<const char *>(a.value), a.value_len) != 0)
                abort();
            j++;
        }
        if (j != back->rr_count)
            abort();
        dns_free(back);
    } else if (n != -1) {
        abort(); // the room is always enough here; only an unencodable name fails
    }
    dns_free(d);
    return 0;
}
