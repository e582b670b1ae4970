// The answers a DoH rule configures, from its user region:
//   {"resolution":[{"qtype":"A","answer":[{"atype":"A","ttl":{"min":60,"max":120},"value":"192.0.2.1"}]}]}
// Rule data is checked once, when the rule is loaded: TTL ranges outside
// 0 <= min <= max <= 2^31-1 are logged and ignored (the answer then has TTL
// 0), values that do not convert for their type are logged, and answers are
// drawn from the checked form at query time.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "dns_message.h"

// DNS type of a query-type name ("A", "aaaa", "CNAME", ...), -1 for any other.
int doh_qtype_from_name(const char *name);

struct doh_rule_answer {
    int type;          // -1 for an unknown or missing "atype"
    int64_t ttl_min;   // the range drawn from; 0..0 when the rule's was bad
    int64_t ttl_max;
    doh_answer answer; // type and value filled, ttl drawn per query
};

struct doh_resolution {
    int qtype; // -1: the element never matches
    std::vector<doh_rule_answer> answers;
};

struct doh_rule_data {
    std::string region; // the user region as loaded, for the hit log line
    std::vector<doh_resolution> resolutions;
    std::atomic<int> refs{1};
};

// At most this many answers per query type are kept (the reply's answer
// count is a 16-bit field, and a forged reply has no use for more).
constexpr size_t kDohMaxAnswers = 64;

// Parses a rule's user region. Never null for a non-null region (a region
// that is not JSON or has no "resolution" gives no resolutions); problems are
// logged with rule_id under the module "doh_rule_load".
doh_rule_data *doh_rule_data_parse(const char *region, int rule_id, void *logger);
void doh_rule_data_ref(doh_rule_data *data);
void doh_rule_data_unref(doh_rule_data *data);

// The answers of the first resolution whose qtype is the query's, each with
// a TTL drawn from its range by this thread's generator. *max_age is the
// smallest TTL drawn (0 when no answer). Returns the number of answers.
int doh_rule_answers_for(const doh_rule_data *data, int qtype, std::vector<doh_answer> *out, uint32_t *max_age);

// A TTL drawn uniformly from [min, max] (a checked range) by a generator
// of the calling thread, seeded once.
int32_t doh_ttl_draw(int64_t min, int64_t max);
