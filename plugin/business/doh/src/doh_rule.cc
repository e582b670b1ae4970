// Rule data of the DoH plugin: parsed and checked once when a rule loads, so
// that a query never divides by an empty TTL range or writes a value that
// does not fit its record.
#include "doh_rule.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <limits>
#include <random>

#include "vexo_log.h"

namespace {

// Module name that every load-time log line of this file carries.
constexpr const char *kModule = "doh_rule_load";

struct qtype_name {
    const char *name;
    int type;
};
// Matched without case by doh_qtype_from_name; each name appears once, so the order of the entries
// does not change any result.
constexpr qtype_name kQtypes[] = {
    {"CNAME", DNS_TYPE_CNAME}, {"MX", DNS_TYPE_MX}, {"A", DNS_TYPE_A},     {"NS", DNS_TYPE_NS},
    {"AAAA", DNS_TYPE_AAAA},   {"TXT", DNS_TYPE_TXT}, {"PTR", DNS_TYPE_PTR},
};

// A TTL member: a JSON number that is a whole number; absent counts as 0.
bool __ttl_member(const cJSON *ttl, const char *key, int64_t *out)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(ttl, key);
    if (v == nullptr) {
        *out = 0;
        return true;
    }
    // The ±1e18 bounds keep the cast to int64_t defined; a fractional value such as 60.5 casts to
    // 60, which no longer equals 60.5, so the member is rejected.
    if (!cJSON_IsNumber(v) || v->valuedouble < -1e18 || v->valuedouble > 1e18)
        return false;
    *out = static_cast<int64_t>(v->valuedouble);
    return static_cast<double>(*out) == v->valuedouble;
}

void __ttl_range(const cJSON *entry, doh_rule_answer *a, int rule_id, void *logger)
{
    const cJSON *ttl = cJSON_GetObjectItemCaseSensitive(entry, "ttl");
    int64_t min = 0, max = 0;
    // Both members are read before the checks; min 120 with max 60, a negative min or a max beyond
    // int32_t all turn the whole range into 0..0, which keeps doh_ttl_draw's cast to int32_t from
    // truncating.
    bool ok = __ttl_member(ttl, "min", &min) && __ttl_member(ttl, "max", &max) && min >= 0 && min <= max &&
              max <= std::numeric_limits<int32_t>::max();
    if (!ok) {
        char *text = cJSON_PrintUnformatted(ttl);
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, kModule,
                         "rule %d: ttl range %s ignored, it must hold 0 <= min <= max <= 2147483647", rule_id,
                         text != nullptr ? text : "");
        cJSON_free(text);
        min = max = 0;
    }
    a->ttl_min = min;
    a->ttl_max = max;
}

void __value(const cJSON *entry, doh_rule_answer *a, int rule_id, void *logger)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(entry, "value");
    doh_answer &out = a->answer;
    out.value_len = 0;
    if (!cJSON_IsString(v)) // an absent value leaves the value empty
        return;
    const char *text = v->valuestring;
    if (a->type == DNS_TYPE_A || a->type == DNS_TYPE_AAAA) {
        int family = a->type == DNS_TYPE_A ? AF_INET : AF_INET6;
        if (inet_pton(family, text, out.value) == 1) {
            out.value_len = a->type == DNS_TYPE_A ? 4 : 16;
        } else {
            // Left empty: the reply leaves such an answer out.
            Vexo_runtime_log(logger, VEXO_LOG_FATAL, kModule, "rule %d: value \"%s\" is not an %s address, answer skipped",
                             rule_id, text, a->type == DNS_TYPE_A ? "IPv4" : "IPv6");
        }
        return;
    }
    size_t len = strlen(text);
    // Types other than A and AAAA keep the text as raw bytes, at most one byte fewer than the
    // buffer holds; a longer value is cut, not dropped.
    if (len > sizeof(out.value) - 1) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, kModule, "rule %d: value of %zu bytes cut to %zu", rule_id, len,
                         sizeof(out.value) - 1);
        len = sizeof(out.value) - 1;
    }
    memcpy(out.value, text, len);
    out.value_len = static_cast<uint32_t>(len);
}

int __type_of(const cJSON *item)
{
    // A non-string or absent member, or an unknown name, gives -1.
    return cJSON_IsString(item) ? doh_qtype_from_name(item->valuestring) : -1;
}

doh_resolution __resolution(const cJSON *element, int rule_id, void *logger)
{
    doh_resolution r;
    r.qtype = __type_of(cJSON_GetObjectItemCaseSensitive(element, "qtype"));
    const cJSON *answers = cJSON_GetObjectItemCaseSensitive(element, "answer");
    const cJSON *entry = nullptr;
    cJSON_ArrayForEach(entry, answers)
    {
        // The cap is checked before each entry, so the 65th entry ends the loop with a single log
        // line.
        if (r.answers.size() == kDohMaxAnswers) {
            Vexo_runtime_log(logger, VEXO_LOG_FATAL, kModule, "rule %d: answers beyond the first %zu ignored", rule_id,
                             kDohMaxAnswers);
            break;
        }
        doh_rule_answer a{};
        const cJSON *atype = cJSON_GetObjectItemCaseSensitive(entry, "atype");
        a.type = __type_of(atype);
        // An unknown type is logged, but the answer is still kept with type -1, which the cast
        // below turns into wire type 0xFFFF.
        if (a.type < 0) {
            Vexo_runtime_log(logger, VEXO_LOG_FATAL, kModule, "rule %d: answer type %s unknown, answer skipped",
                             rule_id, cJSON_IsString(atype) ? atype->valuestring : "(none)");
        }
        a.answer.type = static_cast<uint16_t>(a.type);
        __ttl_range(entry, &a, rule_id, logger);
        __value(entry, &a, rule_id, logger);
        r.answers.push_back(a);
    }
    return r;
}

} // namespace

int doh_qtype_from_name(const char *name)
{
    if (name == nullptr)
        return -1;
    for (const auto &q : kQtypes)
        if (strcasecmp(name, q.name) == 0)
            return q.type;
    return -1;
}

doh_rule_data *doh_rule_data_parse(const char *region, int rule_id, void *logger)
{
    if (region == nullptr)
        return nullptr;
    // The result holds one reference (refs starts at 1) that the caller owns and releases with
    // doh_rule_data_unref; a region that is not JSON leaves root null and yields no resolutions.
    auto *data = new doh_rule_data;
    data->region = region;
    cJSON *root = cJSON_Parse(region);
    const cJSON *resolution = cJSON_GetObjectItemCaseSensitive(root, "resolution");
    const cJSON *element = nullptr;
    cJSON_ArrayForEach(element, resolution)
    {
        data->resolutions.push_back(__resolution(element, rule_id, logger));
    }
    cJSON_Delete(root);
    return data;
}

// Relaxed order is enough here because the caller already holds a reference, so the count cannot
// reach zero meanwhile.
void doh_rule_data_ref(doh_rule_data *data)
{
    if (data != nullptr)
        data->refs.fetch_add(1, std::memory_order_relaxed);
}

void doh_rule_data_unref(doh_rule_data *data)
{
    // acq_rel makes the thread that sees 1 before subtracting, and so drops the last reference,
    // see every other holder's writes before it deletes.
    if (data != nullptr && data->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete data;
}

int32_t doh_ttl_draw(int64_t min, int64_t max)
{
    // One generator per worker, seeded once: no shared state between workers
    // and no reseeding that would make draws of the same second agree.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    // An empty range, such as the 0..0 fallback, returns min without touching the generator.
    if (max <= min)
        return static_cast<int32_t>(min);
    std::uniform_int_distribution<int64_t> draw(min, max);
    return static_cast<int32_t>(draw(generator));
}

int doh_rule_answers_for(const doh_rule_data *data, int qtype, std::vector<doh_answer> *out, uint32_t *max_age)
{
    out->clear();
    *max_age = 0;
    if (data == nullptr)
        return 0;
    for (const doh_resolution &r : data->resolutions) {
        // Elements with qtype -1 are skipped explicitly, so a query type of -1 never matches them.
        if (r.qtype < 0 || r.qtype != qtype)
            continue;
        // A matching element with no answers still reaches the break, giving 0 answers even when a
        // later element matches.
        for (const doh_rule_answer &a : r.answers) {
            doh_answer answer = a.answer;
            answer.ttl = doh_ttl_draw(a.ttl_min, a.ttl_max);
            uint32_t ttl = static_cast<uint32_t>(answer.ttl);
            // The first answer sets max_age and later ones can only lower it; drawn TTLs 90, 60
            // and 75 give 60.
            if (out->empty() || ttl < *max_age)
                *max_age = ttl;
            out->push_back(answer);
        }
        break; // only the first matching element counts
    }
    return static_cast<int>(out->size());
}
