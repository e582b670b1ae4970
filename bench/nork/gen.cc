/*
 * Generates a repeatable benchmark workload for a pattern matcher. A Vocabulary of made-up
 * syllable words feeds two builders. RuleBuilder produces a RuleSet of literal and regex content
 * rows, grouped into rules that can also need a host, app-id or address row. TxnBuilder produces a
 * Corpus of synthetic HTTP transactions packed into one byte string. When TxnBuilder is given the
 * RuleSet, it steers some hosts to the rules' host patterns and plants rule literals into fields.
 * Every choice comes from seeded Rng streams, so the same seeds and specs give the same output.
 * RuleSet::to_json writes the tables as tab-separated rows, and hs_expression with hs_flags turn
 * one row into a pattern and flags for the hs library.
 */
#include "gen.h"

#include <hs/hs.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_set>

namespace norkbench {

// One line per table after the header comment: the table's name, then its kind.
const char kTableInfo[] =
    "# name            kind      options\n"
    "BENCH_COMPILE     compile\n"
    "HTTP_CONTENT      string\n"
    "HTTP_HOST         string\n"
    "HTTP_APP_ID       integer\n"
    "SECURITY_ADDR     address\n";

// Indexed by the Header enum below, so the two orders must match: H_HOST is 0 and "Host",
// H_LASTMOD is 17 and "Last-Modified". plant compares a literal's district with these names to
// find that index.
const char *const kHeaderNames[] = {
    "Host",   "User-Agent",  "Accept", "Accept-Language", "Accept-Encoding", "Cookie",
    "Referer", "Authorization", "Content-Type", "Content-Length", "X-Requested-With", "Date",
    "Server", "Cache-Control", "ETag", "Set-Cookie", "Vary", "Last-Modified",
};
const size_t kHeaderCount = sizeof kHeaderNames / sizeof kHeaderNames[0];

namespace {

enum Header {
    H_HOST, H_UA, H_ACCEPT, H_LANG, H_ENC, H_COOKIE, H_REFERER, H_AUTH, H_CTYPE, H_CLEN, H_XRW, H_DATE,
    H_SERVER, H_CACHE, H_ETAG, H_SETCOOKIE, H_VARY, H_LASTMOD,
};

// Uniform pick from a fixed array; N comes from the array's type.
template <size_t N>
const char *pick(Rng &r, const char *const (&list)[N]) {
    return list[r.below(N)];
}

const char *const kTlds[] = {"com", "net", "org", "io", "info", "biz", "xyz", "example", "co", "app"};
const char *const kExts[] = {".php", ".html", ".aspx", ".jsp", ".js", ".css", ".png", ".json"};

// Upper-cases only an ASCII lowercase first letter. An empty string is returned unchanged.
std::string capitalized(std::string w) {
    if (!w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
    return w;
}

std::string digits(Rng &r, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + r.below(10)));
    return s;
}

std::string hex(Rng &r, int n) {
    static const char k[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(k[r.below(16)]);
    return s;
}

// The alphabet has exactly 64 symbols, so below(64) reaches every one and never the terminating
// NUL.
std::string base64ish(Rng &r, int n) {
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(k[r.below(64)]);
    return s;
}

void json_escape(const std::string &in, std::string &out) {
    for (unsigned char c : in) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
}

// Any value outside the five cases falls through to "sub".
const char *match_name(Match m) {
    switch (m) {
        case Match::Sub: return "sub";
        case Match::Prefix: return "prefix";
        case Match::Suffix: return "suffix";
        case Match::Exact: return "exact";
        case Match::Regex: return "regex";
    }
    return "sub";
}

// ---- rules -------------------------------------------------------------

// The literals of a web gateway's lists: mostly host names and URL paths
// (block lists), some indicator ids, parameters and client tokens, and a
// share of keyword phrases. Phrases end in plain words, which running text
// is full of, so they are the costly kind for a literal matcher.
std::string literal_text(const Vocabulary &v, Rng &r, double phrases) {
    // Both words are drawn before k. Below phrases the result is a two-word phrase. Otherwise k is
    // rescaled to [0,1) and split: 50% host names, 25% paths, 8% hex ids, 6% word plus number, 6%
    // parameters, 5% bot tokens. For example, phrases 0.2 and k 0.6 rescale to 0.5, which gives a
    // path.
    const std::string &a = v.any(r), &b = v.any(r);
    double k = r.unit();
    if (k < phrases) return a + " " + b;
    k = (k - phrases) / (1.0 - phrases);
    if (k < 0.50) return a + (r.chance(0.5) ? "-" : ".") + b + "." + pick(r, kTlds);
    if (k < 0.75) return "/" + a + "/" + b + (r.chance(0.7) ? pick(r, kExts) : "/");
    if (k < 0.83) return hex(r, r.chance(0.5) ? 16 : 32);
    if (k < 0.89) return a + std::to_string(r.range(10, 9999));
    if (k < 0.95) return a + "=" + b;
    return capitalized(a) + "Bot/";
}

// One hundred expressions of the kinds HTTP policies carry: API paths,
// identifiers, file types, tokens, injection and data-leak shapes.
std::string regex_text(const Vocabulary &v, Rng &r, size_t i) {
    const std::string &a = v.any(r), &b = v.any(r);
    // i modulo 12 picks one of twelve templates, so rows i and i+12 share a shape with different
    // words. substr(0, 3) takes up to three characters, so a two-letter word is used whole.
    switch (i % 12) {
        case 0: return "/api/v[0-9]+/" + a;
        case 1: return a + "[_-]?id=[0-9]{4,}";
        case 2: return "\\.(" + a.substr(0, 3) + "|" + b.substr(0, 3) + ")(\\?|$)";
        case 3: return "[a-z0-9]{16}\\." + a + "\\.(com|net)";
        case 4: return a + "\\s*:\\s*[a-f0-9]{32}";
        case 5: return capitalized(a) + "/[0-9]+\\.[0-9]+ \\(";
        case 6: return "\\b" + a + "(ing|ed|s)?\\b";
        case 7: return "select\\s+[a-z_,* ]{1,64}\\s+from\\s+" + a;
        case 8: return a + ".{0,20}" + b;
        case 9: return a + "\\s+[0-9]{3}-[0-9]{2}-[0-9]{4}\\b";
        case 10: return a + "_token=[A-Za-z0-9%_-]{20,}";
        default: return "<script[^>]{0,40}src=\"[^\"]{0,80}" + a;
    }
}

// Header names a literal may be bound to. Each one is also in kHeaderNames, which plant uses to
// find the header.
const char *const kDistricts[] = {"User-Agent", "Cookie", "Referer", "Content-Type", "Server", "Set-Cookie"};

class RuleBuilder {
public:
    // Regular expressions come from a generator of their own, so that every
    // size of rule set carries the same hundred.
    RuleBuilder(const Vocabulary &v, const RuleSpec &spec)
        : v_(v), spec_(spec), r_(spec.seed * 0x2545f4914f6cdd1dull + 11), rx_(spec.seed * 0x2545f4914f6cdd1dull + 29) {}

    // Order matters. Hosts are made first so literal rules can bind them, and literals come in
    // rules of r_.range(1, 3) rows until exactly spec_.literals exist. Then the regex rules
    // follow. Hosts still unbound get single-group rules, and the marker row goes last.
    RuleSet build() {
        make_hosts();
        size_t made = 0;
        while (made < spec_.literals) {
            // The last rule is clamped to what is left; for example, with 10 wanted and 9 made, it
            // gets a single row.
            size_t n = std::min<size_t>(r_.range(1, 3), spec_.literals - made);
            literal_rule(n);
            made += n;
        }
        // The regex text comes from rx_, but new_rule still draws each regex rule's action from
        // r_.
        for (size_t i = 0; i < spec_.regexes; ++i) regex_rule(i);
        // Host patterns no compound rule took form a plain block list.
        for (; next_host_ < out_.host.size(); ++next_host_) out_.host[next_host_].rule = new_rule(1);
        // The marker row's item is one past the last content row. Rows whose rule is at or above
        // kMarkerBase are left out of literals() and out of TxnBuilder's list of literals to
        // plant.
        StringRow marker;
        marker.item = static_cast<int>(out_.content.size()) + 1;
        marker.rule = new_rule(1, kMarkerBase + spec_.generation);
        marker.nocase = false;
        marker.pattern = kMarkerText;
        out_.content.push_back(marker);
        return std::move(out_);
    }

private:
    // An id of 0 means the next sequential id, starting at 1; an explicit id, as for the marker,
    // leaves last_rule_ unchanged. The action is drawn from six entries, so 0x10 is three times as
    // likely as each of the others. Logging is off only for 0x80.
    int new_rule(int groups, int id = 0) {
        RuleRow rule;
        rule.id = id ? id : ++last_rule_;
        static const int kActions[] = {0x10, 0x10, 0x10, 0x01, 0x30, 0x80};
        rule.action = kActions[r_.below(6)];
        rule.do_log = rule.action != 0x80;
        rule.groups = groups;
        out_.rules.push_back(rule);
        return rule.id;
    }

    void make_hosts() {
        std::unordered_set<std::string> seen;
        while (out_.host.size() < spec_.hosts) {
            StringRow h;
            h.item = static_cast<int>(out_.host.size()) + 1;
            bool suffix = r_.chance(0.8);
            h.match = suffix ? Match::Suffix : Match::Exact;
            std::string name = v_.any(r_) + "." + pick(r_, kTlds);
            h.pattern = suffix ? "." + name : "www." + name;
            if (!seen.insert(h.pattern).second) continue;
            out_.host.push_back(h);
        }
    }

    // Redraws the text until its lower-cased form is new for this builder, so no two literals
    // differ only in case. Match kinds are 85% sub and 5% each prefix, suffix and exact; 90% of
    // rows are caseless, and 10% are bound to a header district.
    StringRow literal_row() {
        StringRow row;
        for (;;) {
            row.pattern = literal_text(v_, r_, spec_.phrases);
            std::string key = row.pattern;
            std::transform(key.begin(), key.end(), key.begin(), ::tolower);
            if (seen_.insert(key).second) break;
        }
        double k = r_.unit();
        row.match = k < 0.85 ? Match::Sub : k < 0.90 ? Match::Prefix : k < 0.95 ? Match::Suffix : Match::Exact;
        row.nocase = r_.chance(0.9);
        if (r_.chance(0.1)) row.district = pick(r_, kDistricts);
        row.item = static_cast<int>(out_.content.size()) + 1;
        return row;
    }

    // A rule whose content group holds n alternative literals, alone or
    // joined with a condition of another table.
    void literal_rule(size_t n) {
        // 70% of rules have content only, in group 1. 15% also need an app-id range in group 2.
        // 10% take the next unbound host pattern, with content moving to group 2. The rest get an
        // address in group 1 with content in group 2; so do rules that wanted a host after all
        // hosts were used up.
        double k = r_.unit();
        int content_group = 1;
        int rule;
        if (k < 0.70) {
            rule = new_rule(1);
        } else if (k < 0.85) {
            rule = new_rule(2);
            add_app(rule, 2, r_);
        } else if (k < 0.95 && next_host_ < out_.host.size()) {
            rule = new_rule(2);
            out_.host[next_host_++].rule = rule;
            content_group = 2;
        } else {
            rule = new_rule(2);
            add_addr(rule, 1, r_);
            content_group = 2;
        }
        for (size_t i = 0; i < n; ++i) {
            StringRow row = literal_row();
            row.rule = rule;
            row.group = content_group;
            out_.content.push_back(row);
        }
    }

    // Half the regex rules stand alone, a quarter also need an app range and a quarter an address,
    // either in group 2. Rows with odd i are caseless.
    void regex_rule(size_t i) {
        double k = rx_.unit();
        int rule = new_rule(k < 0.5 ? 1 : 2);
        if (k >= 0.5 && k < 0.75) add_app(rule, 2, rx_);
        if (k >= 0.75) add_addr(rule, 2, rx_);
        StringRow row;
        row.item = static_cast<int>(out_.content.size()) + 1;
        row.rule = rule;
        row.match = Match::Regex;
        row.nocase = i % 2 == 1;
        row.pattern = regex_text(v_, rx_, i);
        out_.content.push_back(row);
    }

    void add_app(int rule, int group, Rng &r) {
        IntRow a;
        a.item = static_cast<int>(out_.app.size()) + 1;
        a.rule = rule;
        a.group = group;
        a.lo = static_cast<long long>(r.range(1, 2000));
        // The range spans lo to lo plus r.below(20).
        a.hi = a.lo + static_cast<long long>(r.below(20));
        out_.app.push_back(a);
    }

    void add_addr(int rule, int group, Rng &r) {
        AddrRow a;
        a.item = static_cast<int>(out_.addr.size()) + 1;
        a.rule = rule;
        a.group = group;
        char buf[64];
        // Servers of the corpus live in 198.18.0.0/15.
        std::snprintf(buf, sizeof buf, "198.%d.%d.0/24", 18 + static_cast<int>(r.below(2)), static_cast<int>(r.below(256)));
        a.dst = buf;
        // Half the addresses carry port 443. The other half carry 0, which to_json writes as any.
        a.dport = r.chance(0.5) ? 443 : 0;
        out_.addr.push_back(a);
    }

    // Only a reference is kept, so the Vocabulary must outlive the builder.
    const Vocabulary &v_;
    RuleSpec spec_;
    Rng r_, rx_;
    RuleSet out_;
    int last_rule_ = 0;
    // Index of the first host pattern not yet bound to a rule. literal_rule advances it, and build
    // binds everything from it onward.
    size_t next_host_ = 0;
    // Lower-cased literal texts made so far, used by literal_row to reject case-only duplicates.
    std::unordered_set<std::string> seen_;
};

// ---- traffic -----------------------------------------------------------

class TxnBuilder {
public:
    // Draws 2000 site names up front. literals_ points into rules_->content, so that RuleSet must
    // stay alive and unchanged while the builder runs. Regex rows and the marker are not eligible
    // for planting.
    TxnBuilder(const Vocabulary &v, const CorpusSpec &spec, const RuleSet *rules, Corpus &out)
        : v_(v), spec_(spec), rules_(rules), out_(out), r_(spec.seed * 0x9e3779b97f4a7c15ull + 3) {
        for (int i = 0; i < 2000; ++i) sites_.push_back(site_name());
        if (rules_) {
            for (const StringRow &s : rules_->content)
                if (s.match != Match::Regex && s.rule < kMarkerBase) literals_.push_back(&s);
        }
    }

    void add() {
        struct Pending {
            FieldKind kind;
            uint8_t header;
            std::string text;
        };
        std::vector<Pending> fields;
        Txn t;
        // Log-uniform index: exp(u * ln 2001) lies in [1, 2001), and minus 1 gives 0 to 1999,
        // favouring low indices. For example, u = 0.5 gives about 44.7, which becomes index 43.
        std::string host = sites_[static_cast<size_t>(std::exp(r_.unit() * std::log(2001.0))) - 1];
        // When rules are given, 5% of transactions use a rule host. Suffix patterns start with
        // ".", so prepending "www" makes a matching name; exact patterns are used as they are.
        if (rules_ && !rules_->host.empty() && r_.chance(0.05)) {
            const StringRow &h = rules_->host[r_.below(rules_->host.size())];
            host = h.match == Match::Suffix ? "www" + h.pattern : h.pattern;
        }
        std::string url = host + path();
        fields.push_back({F_URL, 0, url});
        std::string req_body, resp_body;
        const char *resp_type = "text/html; charset=utf-8";
        // 15% of requests get a body, half form-encoded and half JSON of r_.range(64, 8192) target
        // bytes.
        if (r_.chance(0.15)) req_body = r_.chance(0.5) ? form_body() : json_body(r_.range(64, 8192));
        // response_body sets resp_type through its reference, so the Content-Type header added
        // later names the body actually generated.
        if (r_.chance(0.9)) resp_body = response_body(resp_type);
        auto hdr = [&](FieldKind k, Header h, std::string value) { fields.push_back({k, static_cast<uint8_t>(h), std::move(value)}); };
        hdr(F_REQ_HDR, H_HOST, host);
        hdr(F_REQ_HDR, H_UA, user_agent());
        hdr(F_REQ_HDR, H_ACCEPT, r_.chance(0.5) ? "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8" : "*/*");
        hdr(F_REQ_HDR, H_LANG, r_.chance(0.7) ? "en-US,en;q=0.9" : "de-DE,de;q=0.8,en;q=0.5");
        hdr(F_REQ_HDR, H_ENC, "gzip, deflate, br");
        if (r_.chance(0.5)) hdr(F_REQ_HDR, H_COOKIE, cookie());
        if (r_.chance(0.6)) hdr(F_REQ_HDR, H_REFERER, "https://" + host + path());
        if (r_.chance(0.05)) hdr(F_REQ_HDR, H_AUTH, "Bearer " + base64ish(r_, static_cast<int>(r_.range(40, 200))));
        if (!req_body.empty()) {
            // The request's content type follows the body's first character, since only JSON
            // bodies start with "{".
            hdr(F_REQ_HDR, H_CTYPE, req_body[0] == '{' ? "application/json" : "application/x-www-form-urlencoded");
            hdr(F_REQ_HDR, H_CLEN, std::to_string(req_body.size()));
        }
        if (r_.chance(0.1)) hdr(F_REQ_HDR, H_XRW, "XMLHttpRequest");
        hdr(F_RESP_HDR, H_CTYPE, resp_type);
        // Always sent, with value 0 when there is no response body.
        hdr(F_RESP_HDR, H_CLEN, std::to_string(resp_body.size()));
        hdr(F_RESP_HDR, H_DATE, date());
        static const char *const kServers[] = {"nginx/1.22.1", "Apache/2.4.57 (Debian)", "cloudflare", "gws", "Microsoft-IIS/10.0", "envoy"};
        hdr(F_RESP_HDR, H_SERVER, pick(r_, kServers));
        static const char *const kCache[] = {"no-cache", "max-age=3600", "private, max-age=0", "public, max-age=31536000, immutable", "no-store"};
        hdr(F_RESP_HDR, H_CACHE, pick(r_, kCache));
        if (r_.chance(0.5)) hdr(F_RESP_HDR, H_ETAG, "\"" + hex(r_, 16) + "\"");
        if (r_.chance(0.3)) hdr(F_RESP_HDR, H_SETCOOKIE, v_.common(r_) + "=" + hex(r_, 24) + "; Path=/; HttpOnly; Secure; SameSite=Lax");
        if (r_.chance(0.5)) hdr(F_RESP_HDR, H_VARY, "Accept-Encoding");
        if (r_.chance(0.4)) hdr(F_RESP_HDR, H_LASTMOD, date());
        if (!req_body.empty()) fields.push_back({F_REQ_BODY, 0, std::move(req_body)});
        if (!resp_body.empty()) fields.push_back({F_RESP_BODY, 0, std::move(resp_body)});

        // Planting happens before packing, so the recorded lengths and byte counts include the
        // planted text.
        if (!literals_.empty() && r_.chance(spec_.plant)) {
            plant(fields);
            ++out_.planted;
        }

        // Packs the host, then each field's text, into out_.data. Each field records its offset
        // and length, and t.first with t.count address a contiguous run of out_.fields. Body text
        // adds to bytes_body; everything else, including the host, adds to bytes_small.
        t.host_off = out_.data.size();
        t.host_len = static_cast<uint32_t>(host.size());
        out_.data += host;
        out_.bytes_small += host.size();
        t.first = static_cast<uint32_t>(out_.fields.size());
        for (Pending &p : fields) {
            Field f;
            f.off = out_.data.size();
            f.len = static_cast<uint32_t>(p.text.size());
            f.kind = p.kind;
            f.header = p.header;
            out_.data += p.text;
            (f.body() ? out_.bytes_body : out_.bytes_small) += p.text.size();
            out_.fields.push_back(f);
        }
        t.count = static_cast<uint32_t>(fields.size());
        // The same log-uniform draw as the host pick, but without the minus 1, so ids run from 1
        // to 2000.
        t.app_id = static_cast<int>(std::exp(r_.unit() * std::log(2001.0)));
        t.saddr = (10u << 24) | static_cast<uint32_t>(r_.below(1u << 24));
        t.daddr = (198u << 24) | ((18u + static_cast<uint32_t>(r_.below(2))) << 16) | static_cast<uint32_t>(r_.below(65536));
        t.sport = static_cast<uint16_t>(r_.range(1024, 65535));
        t.dport = r_.chance(0.9) ? 443 : 80;
        out_.txns.push_back(t);
    }

private:
    // Puts one literal of the rules where a request could carry it: in its
    // header when it is bound to one, else in the URL or a body.
    template <class P>
    void plant(std::vector<P> &fields) {
        // A literal bound to a district goes into that header: after a space on the first such
        // header present, or else into a new request header. Any other literal goes into the URL
        // as a q parameter, or into a body at a random spot padded with spaces. Every transaction
        // has a URL field, so targets is never empty.
        const StringRow &lit = *literals_[r_.below(literals_.size())];
        if (!lit.district.empty()) {
            for (size_t h = 0; h < kHeaderCount; ++h) {
                if (lit.district != kHeaderNames[h]) continue;
                for (P &p : fields) {
                    if ((p.kind == F_REQ_HDR || p.kind == F_RESP_HDR) && p.header == h) {
                        p.text += " " + lit.pattern;
                        return;
                    }
                }
                fields.push_back({F_REQ_HDR, static_cast<uint8_t>(h), lit.pattern});
                return;
            }
        }
        std::vector<P *> targets;
        for (P &p : fields)
            if (p.kind == F_URL || p.kind == F_REQ_BODY || p.kind == F_RESP_BODY) targets.push_back(&p);
        P &p = *targets[r_.below(targets.size())];
        if (p.kind == F_URL) {
            p.text += (p.text.find('?') == std::string::npos ? "?q=" : "&q=") + lit.pattern;
        } else {
            p.text.insert(r_.below(p.text.size() + 1), " " + lit.pattern + " ");
        }
    }

    // Site names are 50% www names, 20% cdn names under a second word's .net domain, 15% api names
    // and 15% bare names.
    std::string site_name() {
        double k = r_.unit();
        std::string name = v_.any(r_);
        if (k < 0.5) return "www." + name + "." + pick(r_, kTlds);
        if (k < 0.7) return "cdn-" + name + "." + v_.any(r_) + ".net";
        if (k < 0.85) return "api." + name + "." + pick(r_, kTlds);
        return name + "." + pick(r_, kTlds);
    }

    std::string path() {
        std::string p;
        // Paths have r_.range(1, 5) segments, 15% of them digit runs. Half get a file extension,
        // and half get r_.range(1, 4) query parameters.
        int segs = static_cast<int>(r_.range(1, 5));
        for (int i = 0; i < segs; ++i) {
            p += "/";
            p += r_.chance(0.15) ? digits(r_, static_cast<int>(r_.range(3, 9))) : v_.common(r_);
        }
        if (r_.chance(0.5)) p += pick(r_, kExts);
        int params = r_.chance(0.5) ? static_cast<int>(r_.range(1, 4)) : 0;
        for (int i = 0; i < params; ++i) {
            p += i ? "&" : "?";
            double k = r_.unit();
            if (k < 0.3) p += "id=" + digits(r_, static_cast<int>(r_.range(3, 10)));
            else if (k < 0.5) p += "utm_source=" + v_.common(r_) + "&utm_medium=" + v_.common(r_);
            else p += v_.common(r_) + "=" + v_.common(r_);
        }
        return p;
    }

    std::string user_agent() {
        char buf[256];
        // Cases 0 and 1 share the first template, so it is twice as likely as each of the others.
        switch (r_.below(6)) {
            case 0:
            case 1:
                std::snprintf(buf, sizeof buf,
                              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                              "Chrome/%d.0.%d.%d Safari/537.36",
                              static_cast<int>(r_.range(100, 131)), static_cast<int>(r_.range(4000, 6999)),
                              static_cast<int>(r_.range(10, 200)));
                break;
            case 2:
                std::snprintf(buf, sizeof buf,
                              "Mozilla/5.0 (X11; Linux x86_64; rv:%d.0) Gecko/20100101 Firefox/%d.0",
                              static_cast<int>(r_.range(100, 133)), static_cast<int>(r_.range(100, 133)));
                break;
            case 3:
                std::snprintf(buf, sizeof buf,
                              "Mozilla/5.0 (iPhone; CPU iPhone OS 17_%d like Mac OS X) AppleWebKit/605.1.15 "
                              "(KHTML, like Gecko) Version/17.%d Mobile/15E148 Safari/604.1",
                              static_cast<int>(r_.below(6)), static_cast<int>(r_.below(6)));
                break;
            case 4:
                std::snprintf(buf, sizeof buf, "%s/%d.%d.%d (Android 14; Pixel 7)", capitalized(v_.common(r_)).c_str(),
                              static_cast<int>(r_.range(1, 9)), static_cast<int>(r_.below(30)), static_cast<int>(r_.below(300)));
                break;
            default:
                std::snprintf(buf, sizeof buf, "%s/%d.%d.%d", r_.chance(0.5) ? "curl" : "okhttp",
                              static_cast<int>(r_.range(3, 8)), static_cast<int>(r_.below(20)), static_cast<int>(r_.below(10)));
        }
        return buf;
    }

    std::string cookie() {
        std::string c = "_ga=GA1.2." + digits(r_, 10) + "." + digits(r_, 10);
        if (r_.chance(0.7)) c += "; session=" + hex(r_, 32);
        int more = static_cast<int>(r_.below(4));
        for (int i = 0; i < more; ++i) c += "; " + v_.common(r_) + "=" + base64ish(r_, static_cast<int>(r_.range(4, 40)));
        return c;
    }

    std::string date() {
        static const char *const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
        static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        char buf[64];
        // Days run only from 1 to 28, so every month name gives a valid date.
        std::snprintf(buf, sizeof buf, "%s, %02d %s 2025 %02d:%02d:%02d GMT", pick(r_, kDays),
                      static_cast<int>(r_.range(1, 28)), pick(r_, kMonths), static_cast<int>(r_.below(24)),
                      static_cast<int>(r_.below(60)), static_cast<int>(r_.below(60)));
        return buf;
    }

    std::string sentence() {
        std::string s;
        int n = static_cast<int>(r_.range(5, 15));
        for (int i = 0; i < n; ++i) {
            if (i) s.push_back(' ');
            s += i == 0 ? capitalized(v_.common(r_)) : v_.common(r_);
        }
        s += r_.chance(0.1) ? "? " : ". ";
        return s;
    }

    std::string response_body(const char *&type) {
        // Log-uniform size from 200 to 262144 bytes: 200 * exp(u * ln 1310.72). For example, u =
        // 0.5 gives about 7240. By type, 35% of bodies are HTML, 25% JSON, 15% script, 5% text and
        // 20% binary.
        size_t size = static_cast<size_t>(200.0 * std::exp(r_.unit() * std::log(262144.0 / 200.0)));
        double k = r_.unit();
        // The comma operator sets the caller's type first, then returns the body.
        if (k < 0.35) return type = "text/html; charset=utf-8", html_body(size);
        if (k < 0.60) return type = "application/json", json_body(size);
        if (k < 0.75) return type = "application/javascript", code_body(size);
        if (k < 0.80) return type = "text/plain; charset=utf-8", text_body(size);
        type = r_.chance(0.5) ? "image/jpeg" : "application/octet-stream";
        std::string b(size, '\0');
        // Each next() word fills 8 bytes, low byte first; the last word is cut at size.
        for (size_t i = 0; i < size; i += 8) {
            uint64_t x = r_.next();
            for (size_t j = 0; j < 8 && i + j < size; ++j) b[i + j] = static_cast<char>(x >> (8 * j));
        }
        return b;
    }

    std::string html_body(size_t size) {
        std::string b = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + sentence() +
                        "</title><script src=\"/static/" + v_.common(r_) + ".js\"></script></head><body>\n";
        // Whole elements are appended until size is reached, so a body can exceed size by its last
        // element plus the closing tags.
        while (b.size() < size) {
            switch (r_.below(4)) {
                case 0: b += "<div class=\"" + v_.common(r_) + " " + v_.common(r_) + "\"><p>" + sentence() + sentence() + "</p></div>\n"; break;
                case 1: b += "<a href=\"" + path() + "\">" + v_.common(r_) + " " + v_.common(r_) + "</a>\n"; break;
                case 2: b += "<img src=\"/img/" + v_.common(r_) + ".png\" alt=\"" + v_.common(r_) + "\" width=\"" + digits(r_, 3) + "\">\n"; break;
                default: b += "<li>" + sentence() + "</li>\n";
            }
        }
        return b + "</body></html>\n";
    }

    std::string json_body(size_t size) {
        std::string b = "{\"" + v_.common(r_) + "\":\"" + sentence() + "\",\"id\":" + digits(r_, 8) + ",\"items\":[";
        bool first = true;
        while (b.size() < size) {
            if (!first) b += ",";
            first = false;
            b += "{\"" + v_.common(r_) + "\":\"" + v_.common(r_) + "\",\"n\":" + digits(r_, 4) + ",\"ok\":" +
                 (r_.chance(0.5) ? "true" : "false") + ",\"url\":\"https://" + sites_[r_.below(sites_.size())] + path() +
                 "\",\"text\":\"" + sentence() + "\"}";
        }
        return b + "]}";
    }

    std::string code_body(size_t size) {
        std::string b;
        while (b.size() < size) {
            const std::string &f = v_.common(r_), &a = v_.common(r_), &c = v_.common(r_);
            if (r_.chance(0.3)) {
                b += "." + f + "-" + a + "{margin:0 " + digits(r_, 1) + "px;color:#" + hex(r_, 6) + "}\n";
            } else {
                b += "function " + f + "(" + a + "," + c + "){var x=" + a + "." + v_.common(r_) + "(\"" + v_.common(r_) +
                     "\");if(x>" + digits(r_, 3) + "){return x+" + c + ";}return null;}\n";
            }
        }
        return b;
    }

    std::string text_body(size_t size) {
        std::string b;
        while (b.size() < size) b += sentence() + (r_.chance(0.2) ? "\n\n" : "");
        return b;
    }

    std::string form_body() {
        std::string b;
        int n = static_cast<int>(r_.range(2, 12));
        for (int i = 0; i < n; ++i) b += (i ? "&" : "") + v_.common(r_) + "=" + (r_.chance(0.5) ? v_.common(r_) : digits(r_, 6));
        return b;
    }

    const Vocabulary &v_;
    CorpusSpec spec_;
    const RuleSet *rules_;
    Corpus &out_;
    Rng r_;
    std::vector<std::string> sites_;
    std::vector<const StringRow *> literals_;
};

}  // namespace

// Words have r.range(1, 3) syllables. The empty onset and coda entries allow a bare vowel, and
// repeated single vowels weight them. Words shorter than 2 characters and duplicates are dropped,
// so the loop runs until exactly words distinct words exist.
Vocabulary::Vocabulary(uint64_t seed, size_t words) {
    // English-like syllables (onset, vowel, coda): enough variety that the
    // words' letter sequences are about as diverse as those of real text,
    // which is what decides how often a literal matcher must confirm.
    static const char *const kOnsets[] = {"",   "b",  "bl", "br", "c",  "ch", "cl", "cr", "d",  "dr", "f",  "fl",
                                          "fr", "g",  "gl", "gr", "h",  "j",  "k",  "l",  "m",  "n",  "p",  "pl",
                                          "pr", "qu", "r",  "s",  "sc", "sh", "sk", "sl", "sm", "sn", "sp", "st",
                                          "str", "t", "th", "tr", "v",  "w",  "wh", "y",  "z"};
    static const char *const kVowels[] = {"a", "e", "i", "o", "u", "a", "e", "i", "o", "ai", "ea", "ee", "oo", "ou", "ie", "y"};
    static const char *const kCodas[] = {"",  "",   "",   "",  "n",  "r",  "s",  "t",  "l",  "m",  "nd", "st", "ng",
                                         "ck", "x", "p",  "d", "g",  "ll", "ss", "rt", "nt", "ght", "sh", "ch", "ve"};
    Rng r(seed);
    std::unordered_set<std::string> seen;
    while (words_.size() < words) {
        std::string w;
        int syll = static_cast<int>(r.range(1, 3));
        for (int i = 0; i < syll; ++i) {
            w += pick(r, kOnsets);
            w += pick(r, kVowels);
            w += pick(r, kCodas);
        }
        if (w.size() >= 2 && seen.insert(w).second) words_.push_back(w);
    }
}

const std::string &Vocabulary::common(Rng &r) const {
    // Log-uniform rank: word k is picked about 1/k as often as the first.
    size_t k = static_cast<size_t>(std::exp(r.unit() * std::log(static_cast<double>(words_.size()) + 1.0))) - 1;
    return words_[std::min(k, words_.size() - 1)];
}

const std::string &Vocabulary::any(Rng &r) const { return words_[r.below(words_.size())]; }

// Counts non-regex rows outside the marker's rule range, so the marker row is not counted.
size_t RuleSet::literals() const {
    size_t n = 0;
    for (const StringRow &s : content) n += s.match != Match::Regex && s.rule < kMarkerBase;
    return n;
}

size_t RuleSet::regexes() const {
    size_t n = 0;
    for (const StringRow &s : content) n += s.match == Match::Regex;
    return n;
}

std::string RuleSet::to_json(uint64_t version) const {
    std::string out = "{\"version\":" + std::to_string(version) + ",\"tables\":{";
    // Each table becomes a JSON array of strings; each string is one tab-separated row escaped by
    // json_escape.
    auto table = [&](const char *name, auto &&rows, auto &&line) {
        out += "\"";
        out += name;
        out += "\":[";
        bool first = true;
        for (const auto &r : rows) {
            if (!first) out += ",";
            first = false;
            out += "\"";
            json_escape(line(r), out);
            out += "\"";
        }
        out += "]";
    };
    // Content and host rows share this format: item, rule, group, match name, nocase as 0 or 1,
    // district (empty when unbound), pattern and a trailing 1.
    auto str_row = [](const StringRow &s) {
        return std::to_string(s.item) + "\t" + std::to_string(s.rule) + "\t" + std::to_string(s.group) + "\t" +
               match_name(s.match) + "\t" + (s.nocase ? "1" : "0") + "\t" + s.district + "\t" + s.pattern + "\t1";
    };
    table(kCompileTable, rules, [](const RuleRow &r) {
        char act[8];
        std::snprintf(act, sizeof act, "0x%02x", r.action);
        // Two tabs leave an empty column between the group count and the fixed block-response
        // JSON.
        return std::to_string(r.id) + "\t" + std::to_string(r.service) + "\t" + act + "\t" + std::to_string(r.do_log) +
               "\t" + std::to_string(r.groups) + "\t\t{\"protocol\":\"http\",\"method\":\"block\",\"code\":403}\t1";
    });
    out += ",";
    table(kContentTable, content, str_row);
    out += ",";
    table(kHostTable, host, str_row);
    out += ",";
    table(kAppTable, app, [](const IntRow &a) {
        return std::to_string(a.item) + "\t" + std::to_string(a.rule) + "\t" + std::to_string(a.group) + "\t" +
               std::to_string(a.lo) + "\t" + std::to_string(a.hi) + "\t1";
    });
    out += ",";
    table(kAddrTable, addr, [](const AddrRow &a) {
        // Source address and ports are written as any, a zero dport as any, and the protocol as 6.
        return std::to_string(a.item) + "\t" + std::to_string(a.rule) + "\t" + std::to_string(a.group) + "\tany\tany\t" +
               a.dst + "\t" + (a.dport ? std::to_string(a.dport) : std::string("any")) + "\t6\t1";
    });
    out += "}}\n";
    return out;
}

RuleSet make_rules(const Vocabulary &v, const RuleSpec &spec) { return RuleBuilder(v, spec).build(); }

// Regex rows pass through unchanged. In literal rows, every byte outside [A-Za-z0-9] becomes \xHH,
// so no character acts as regex syntax. Prefix and exact rows are anchored with \A, suffix and
// exact rows with \z. For example, exact "a.b" gives \Aa\x2eb\z.
std::string hs_expression(const StringRow &row) {
    if (row.match == Match::Regex) return row.pattern;
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    if (row.match == Match::Prefix || row.match == Match::Exact) out += "\\A";
    for (unsigned char c : row.pattern) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    if (row.match == Match::Suffix || row.match == Match::Exact) out += "\\z";
    return out;
}

// Asks for one report per expression, and caseless matching when the row is nocase.
unsigned hs_flags(const StringRow &row) { return HS_FLAG_SINGLEMATCH | (row.nocase ? HS_FLAG_CASELESS : 0u); }

// Reserves spec.bytes plus 1 MiB, then adds whole transactions until data reaches spec.bytes, so
// the final size goes past it by up to one transaction.
Corpus make_corpus(const Vocabulary &v, const CorpusSpec &spec, const RuleSet *rules) {
    Corpus c;
    c.data.reserve(spec.bytes + (1u << 20));
    TxnBuilder b(v, spec, rules, c);
    while (c.data.size() < spec.bytes) b.add();
    return c;
}

}  // namespace norkbench
