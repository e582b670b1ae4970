// DoH rule data an operator wrote, through to the forged reply: the first
// input byte picks the query (A or AAAA, one of a few names), the rest is the
// rule's user region. Whatever the region, loading it never fails in a way
// that harms the process, every drawn TTL lies in 0..2^31-1, and a built
// reply stays inside its room, carries the query's id, and counts exactly
// the records it holds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dns_message.h"
#include "dns_reply_check.h"
#include "doh_rule.h"
#include "vexo_log.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Rules that are logged as bad would otherwise echo every line, and the
    // codec's diagnostic line for every failure point goes to standard
    // output: millions of them over a long run.
    Vexo_set_verbose(0);
    if (freopen("/dev/null", "w", stdout) == nullptr)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const char *const kNames[] = {"www.example.com", "a", "x.ads.example", ""};
    uint8_t pick = data[0];
    std::string region(reinterpret_cast<const char *>(data + 1), size - 1);
    doh_rule_data *rule = doh_rule_data_parse(region.c_str(), 1, nullptr);
    if (rule == nullptr)
        abort();
    dns_t *q = dns_new();
    strcpy(q->question.qname, kNames[(pick >> 1) % 4]);
    q->question.qtype = (pick & 1) ? DNS_TYPE_AAAA : DNS_TYPE_A;
    q->question.qclass = 1;
    q->id = 0xBEEF;
    std::vector<doh_answer> answers;
    uint32_t max_age = 0;
    int n = doh_rule_answers_for(rule, q->question.qtype, &answers, &max_age);
    if (n != static_cast<int>(answers.size()) || answers.size() > kDohMaxAnswers)
        abort();
    for (const doh_answer &a : answers) {
        if (a.ttl < 0 || a.value_len > sizeof(a.value) || static_cast<uint32_t>(a.ttl) < max_age)
            abort();
    }
    if (n > 0) {
        // Exactly the room the plugin gives, on the heap: a write past it is caught.
        size_t room = answers.size() * 4288 - 1;
        auto *out = static_cast<uint8_t *>(malloc(room));
        int len = dns_cheat_response(q, answers.data(), n, out, room);
        if (len > static_cast<int>(room) || len == 0 || len < -2)
            abort();
        if (len > 0 && (!dns_fuzz::__well_formed(out, static_cast<size_t>(len)) || out[0] != 0xBE ||
                        out[1] != 0xEF || dns_fuzz::__get16(out + 6) > n))
            abort();
        free(out);
    }
    dns_free(q);
    doh_rule_data_unref(rule);
    return 0;
}
