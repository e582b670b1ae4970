// Deterministic rule sets and traffic for the rule-engine benchmark. Every
// byte comes from a seeded generator, so two runs with the same seed scan the
// same corpus against the same rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace norkbench {

// splitmix64: small, fast and identical on every platform, unlike the
// standard distributions.
class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint64_t next() {
        uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    uint64_t below(uint64_t n) { return n ? next() % n : 0; }
    uint64_t range(uint64_t lo, uint64_t hi) { return lo + below(hi - lo + 1); }
    double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    bool chance(double p) { return unit() < p; }

private:
    uint64_t s_;
};

// Pseudo-words made of syllables; the corpus picks them with a Zipf-like
// skew (a few very common, a long tail), the rules pick them evenly, so rule
// words appear in traffic about as often as real keywords do.
class Vocabulary {
public:
    Vocabulary(uint64_t seed, size_t words);
    const std::string &common(Rng &r) const;  // skewed toward the first words
    const std::string &any(Rng &r) const;     // even
    size_t size() const { return words_.size(); }

private:
    std::vector<std::string> words_;
};

enum class Match { Sub, Prefix, Suffix, Exact, Regex };

struct StringRow {
    int item = 0, rule = 0, group = 1;
    Match match = Match::Sub;
    bool nocase = true;
    std::string district;  // header name or empty
    std::string pattern;
};
struct RuleRow {
    int id = 0, service = 0, action = 0x10, do_log = 1, groups = 1;
};
struct IntRow {
    int item = 0, rule = 0, group = 1;
    long long lo = 0, hi = 0;
};
struct AddrRow {
    int item = 0, rule = 0, group = 1;
    std::string dst;  // prefix
    int dport = 0;    // 0: any
};

// Tables of the benchmark, as the HTTP policy lays them out: every text field
// of a transaction (URL, header values with the header name as district,
// bodies) is scanned against CONTENT, the host also against HOST; compound
// rules join CONTENT with HOST, the application id and the server address.
extern const char kTableInfo[];
constexpr const char *kCompileTable = "BENCH_COMPILE";
constexpr const char *kContentTable = "HTTP_CONTENT";
constexpr const char *kHostTable = "HTTP_HOST";
constexpr const char *kAppTable = "HTTP_APP_ID";
constexpr const char *kAddrTable = "SECURITY_ADDR";

// Text scanned by the reload probe; the rule it hits tells which rule set is
// in force (rule id kMarkerBase + generation).
constexpr const char *kMarkerText = "nork-bench-reload-marker";
constexpr int kMarkerBase = 2000000000;

struct RuleSet {
    std::vector<RuleRow> rules;
    std::vector<StringRow> content, host;
    std::vector<IntRow> app;
    std::vector<AddrRow> addr;
    size_t literals() const;
    size_t regexes() const;
    std::string to_json(uint64_t version) const;
};

struct RuleSpec {
    size_t literals = 10000;  // literal patterns of CONTENT
    size_t regexes = 100;     // regular expressions of CONTENT
    size_t hosts = 500;       // host suffixes and names of HOST
    double phrases = 0.1;     // share of the literals that are keyword phrases
    uint64_t seed = 1;
    int generation = 1;       // marker rule id
};
RuleSet make_rules(const Vocabulary &v, const RuleSpec &spec);

// Hyperscan expression and flags of a row, as the rule engine builds them.
std::string hs_expression(const StringRow &row);
unsigned hs_flags(const StringRow &row);

enum FieldKind : uint8_t { F_URL, F_REQ_HDR, F_RESP_HDR, F_REQ_BODY, F_RESP_BODY };
extern const char *const kHeaderNames[];
extern const size_t kHeaderCount;

struct Field {
    uint64_t off = 0;
    uint32_t len = 0;
    FieldKind kind = F_URL;
    uint8_t header = 0;  // index into kHeaderNames for header fields
    bool body() const { return kind == F_REQ_BODY || kind == F_RESP_BODY; }
};

struct Txn {
    uint64_t host_off = 0;
    uint32_t host_len = 0;
    uint32_t first = 0, count = 0;  // fields
    int app_id = 0;
    uint32_t saddr = 0, daddr = 0;  // host byte order
    uint16_t sport = 0, dport = 0;
};

struct Corpus {
    std::string data;
    std::vector<Field> fields;
    std::vector<Txn> txns;
    const char *at(uint64_t off) const { return data.data() + off; }
    uint64_t bytes_small = 0, bytes_body = 0;  // host+URL+headers, bodies
    size_t planted = 0;                        // transactions carrying a rule's literal
};

struct CorpusSpec {
    size_t bytes = 48u << 20;  // stop once this much text was made
    uint64_t seed = 7;
    double plant = 0.03;  // share of transactions given a literal of the rules
};
// rules: the set whose literals are planted (may be null).
Corpus make_corpus(const Vocabulary &v, const CorpusSpec &spec, const RuleSet *rules);

}  // namespace norkbench
