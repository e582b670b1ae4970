// Rule-engine benchmark.
//
//   nork_bench throughput --dir D [--literals 1000,10000,100000] ...
//     Scan throughput of one core over a corpus of HTTP transactions (URLs,
//     header values, bodies), for each rule-set size, next to the direct
//     paths over the same bytes: a memchr and a memmem pass, and Hyperscan
//     alone with the same expressions (what the engine adds is the ratio).
//
//   nork_bench reload --dir D [--literals 100000] [--pin split|shared|none] ...
//     Scan latency of every call on scanning threads while the update thread
//     replaces all rules, against the same threads with no reload running.
//
// Everything is generated from --seed; --dir receives the table info and
// the rule files.
#include <arpa/inet.h>
#include <hs/hs.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gen.h"
#include "latency.h"
#include "nork.h"

using namespace norkbench;
using Clock = std::chrono::steady_clock;

namespace {

// Capacity of every result array; each scan call is told it may store at most this many rules.
constexpr int kRoom = 64;  // result array of one scan
constexpr size_t kVocabulary = 50000;

// Defaults for both modes; literals and corpus_mib are left empty or 0 here and filled per mode by
// parse_args.
struct Args {
    std::string mode, dir;
    std::vector<size_t> literals;
    size_t regexes = 100, hosts = 500;
    double phrases = 0.1;
    size_t corpus_mib = 0;
    uint64_t seed = 1;
    int rounds = 5;
    double round_s = 0.3;
    size_t piece = 4096;
    // -1 lets pin_self choose the highest-numbered usable CPU.
    int cpu = -1;
    // reload
    int scanners = 2;
    int reloads = 3;
    // quiet_s is the no-reload phase before the first reload and, divided among reloads, the gap
    // after each one; tail_s keeps the reload phase open after the new rules are in force.
    double quiet_s = 10, tail_s = 1.0;
    int interval_ms = 100;
    std::string pin = "split";
    bool diag = false;
    bool rt = false;
    // Calls at or above this many ms are kept as SlowCall records.
    double slow_ms = 1.0;
};

// Exits with status 2 after printing the reason and the option summary.
[[noreturn]] void usage(const char *why) {
    std::fprintf(stderr,
                 "%s\nusage: nork_bench throughput|reload --dir DIR [--literals N[,N...]] [--regexes N] [--hosts N] [--phrases SHARE]\n"
                 "  [--corpus-mib N] [--seed N] [--rounds N] [--round-s S] [--piece BYTES] [--cpu N]\n"
                 "  reload only: [--scanners N] [--reloads N] [--quiet-s S] [--tail-s S] [--interval-ms N]\n"
                 "  [--pin split|shared|none] [--rt] [--diag] [--slow-ms MS]\n",
                 why);
    std::exit(2);
}

// Options taking a value read the next argument; --diag and --rt take none. Numbers go through
// std::stoul and its relatives, which throw on text that is not a number.
Args parse_args(int argc, char **argv) {
    Args a;
    if (argc < 2) usage("no mode given");
    a.mode = argv[1];
    if (a.mode != "throughput" && a.mode != "reload") usage("unknown mode");
    for (int i = 2; i < argc; ++i) {
        std::string k = argv[i];
        // Takes i by reference, so the value it returns is also skipped by the outer loop.
        auto val = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value of " + k).c_str());
            return argv[++i];
        };
        if (k == "--dir") a.dir = val();
        else if (k == "--literals") {
            std::string v = val();
            // Splits on commas: "1000,10000" yields 1000 (p 0, q 4) then 10000 (p 5, q npos),
            // after which p jumps to the end.
            for (size_t p = 0; p < v.size();) {
                size_t q = v.find(',', p);
                a.literals.push_back(std::stoul(v.substr(p, q - p)));
                p = q == std::string::npos ? v.size() : q + 1;
            }
        } else if (k == "--regexes") a.regexes = std::stoul(val());
        else if (k == "--hosts") a.hosts = std::stoul(val());
        else if (k == "--phrases") a.phrases = std::stod(val());
        else if (k == "--corpus-mib") a.corpus_mib = std::stoul(val());
        else if (k == "--seed") a.seed = std::stoull(val());
        else if (k == "--rounds") a.rounds = std::stoi(val());
        else if (k == "--round-s") a.round_s = std::stod(val());
        else if (k == "--piece") a.piece = std::stoul(val());
        else if (k == "--cpu") a.cpu = std::stoi(val());
        else if (k == "--scanners") a.scanners = std::stoi(val());
        else if (k == "--reloads") a.reloads = std::stoi(val());
        else if (k == "--quiet-s") a.quiet_s = std::stod(val());
        else if (k == "--tail-s") a.tail_s = std::stod(val());
        else if (k == "--interval-ms") a.interval_ms = std::stoi(val());
        else if (k == "--pin") a.pin = val();
        else if (k == "--diag") a.diag = true;
        else if (k == "--rt") a.rt = true;
        else if (k == "--slow-ms") a.slow_ms = std::stod(val());
        else usage(("unknown option " + k).c_str());
    }
    if (a.dir.empty()) usage("--dir is needed");
    // Reload measures one rule-set size, throughput three, unless --literals names others.
    if (a.literals.empty()) a.literals = a.mode == "reload" ? std::vector<size_t>{100000} : std::vector<size_t>{1000, 10000, 100000};
    if (!a.corpus_mib) a.corpus_mib = a.mode == "reload" ? 16 : 48;
    // interval_ms below 10 and a phrase share outside 0..1 are refused along with non-positive
    // counts and durations.
    if (a.rounds < 1 || a.round_s <= 0 || a.piece < 1 || a.scanners < 1 || a.reloads < 1 || a.interval_ms < 10 || a.phrases < 0 || a.phrases > 1)
        usage("bad value");
    if (a.pin != "split" && a.pin != "shared" && a.pin != "none") usage("--pin takes split, shared or none");
    return a;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// rename replaces the target in one step on the same file system, so a reader sees either the old
// file or the whole new one; the inner scope closes the stream before the rename.
void write_file(const std::string &path, const std::string &text) {
    // Written beside and renamed, as a rule producer does.
    std::string tmp = path + ".part";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", tmp.c_str());
            std::exit(1);
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "cannot rename %s\n", tmp.c_str());
        std::exit(1);
    }
}

// ---- the engine ----------------------------------------------------------

struct Engine {
    // Owns the feather and the four registered table ids; load_s is how long initiation took.
    Nork_feather_t f = nullptr;
    int content = -1, host = -1, app = -1, addr = -1;
    double load_s = 0;
    Engine() = default;
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;
    ~Engine() {
        if (f) Nork_burn_feather(f);
    }
};

// Creates, configures, initiates (timed into load_s) and registers the four tables, in that order;
// any failure returns nullptr and the destroyed Engine burns the feather. threads sets how many
// worker ids callers may pass: throughput uses 1 with id 0, reload scanners + 1 with the last id
// for the probe.
std::unique_ptr<Engine> open_engine(const std::string &table_info, const std::string &json, int threads, int interval_ms) {
    auto e = std::make_unique<Engine>();
    e->f = Nork_feather(threads, table_info.c_str(), nullptr);
    if (!e->f) return nullptr;
    // Both string options pass a length that counts the terminating NUL.
    Nork_set_feather_opt(e->f, NORK_OPT_JSON_FILE_PATH, json.c_str(), static_cast<int>(json.size() + 1));
    Nork_set_feather_opt(e->f, NORK_OPT_EFFECT_INTERVAL_MS, &interval_ms, sizeof interval_ms);
    const char name[] = "bench";
    Nork_set_feather_opt(e->f, NORK_OPT_INSTANCE_NAME, name, sizeof name);
    auto t0 = Clock::now();
    if (Nork_initiate_feather(e->f) != 0) return nullptr;
    e->load_s = seconds_since(t0);
    e->content = Nork_table_register(e->f, kContentTable);
    e->host = Nork_table_register(e->f, kHostTable);
    e->app = Nork_table_register(e->f, kAppTable);
    e->addr = Nork_table_register(e->f, kAddrTable);
    if (e->content < 0 || e->host < 0 || e->app < 0 || e->addr < 0) return nullptr;
    return e;
}

// Which fields a pass scans: everything, host/URL/headers, or bodies.
enum Class { ALL, SMALL, BODY };

// Running totals of one pass: bytes scanned, rules or matches reported, and calls made.
struct Pass {
    uint64_t bytes = 0, hits = 0, calls = 0;
};

// Scans transactions through the engine under one worker id; res_ is reused by every call and its
// contents are never read.
class NorkScanner {
public:
    NorkScanner(Engine &e, const Corpus &c, int thread_id) : e_(e), c_(c), tid_(thread_id) {}

    // One transaction as the HTTP policy scans it: addresses and application
    // id, host, URL, each header value under its name, bodies whole or in
    // pieces; one status for all of it.
    void txn(const Txn &t, Class cls, bool stream, size_t piece, Pass &p) {
        // One status, starting null, is passed by address to every call of the transaction and
        // released at the end.
        Nork_scan_status_t st = nullptr;
        // -2 is neither -1 nor a header index, so the first field always sets the district.
        int district = -2;  // what the status holds: -1 none, else header index
        // Address, integer and host scans count as three calls, but only the host bytes count as
        // scanned.
        if (cls != BODY) {
            Nork_ipaddr a{};
            a.addr_type = NORK_ADDR_IPV4;
            a.v4.saddr = htonl(t.saddr);
            a.v4.daddr = htonl(t.daddr);
            a.sport = htons(t.sport);
            a.dport = htons(t.dport);
            add(p, Nork_scan_proto_addr(e_.f, e_.addr, &a, 6, res_, kRoom, &st, tid_));
            add(p, Nork_scan_intval(e_.f, e_.app, t.app_id, res_, kRoom, &st, tid_));
            add(p, Nork_full_scan_string(e_.f, e_.host, 0, c_.at(t.host_off), static_cast<int>(t.host_len), res_, kRoom, &st, tid_));
            p.bytes += t.host_len;
            p.calls += 3;
        }
        for (uint32_t i = t.first; i < t.first + t.count; ++i) {
            const Field &fd = c_.fields[i];
            // ALL keeps every field, SMALL drops bodies and BODY keeps only bodies; the same test
            // is used by Direct and each_text so all paths see the same bytes.
            if (fd.body() ? cls == SMALL : cls == BODY) continue;
            int want = fd.kind == F_REQ_HDR || fd.kind == F_RESP_HDR ? fd.header : -1;
            // The district is changed only when it differs, so runs of fields under one header
            // name, or of non-header fields, cost no extra call.
            if (want != district) {
                if (want < 0) {
                    Nork_set_scan_status(e_.f, &st, NORK_SCAN_OPT_DISTRICT, nullptr, 0);
                } else {
                    const char *name = kHeaderNames[want];
                    Nork_set_scan_status(e_.f, &st, NORK_SCAN_OPT_DISTRICT, name, static_cast<int>(std::strlen(name)));
                }
                district = want;
            }
            const char *data = c_.at(fd.off);
            // A 10,000-byte body in 4096-byte pieces takes pieces of 4096, 4096 and 1808: three
            // piece calls plus start and end, five calls in all; an empty body still opens and
            // ends a stream.
            if (stream && fd.body()) {
                Nork_stream_t s = Nork_stream_scan_string_start(e_.f, e_.content, 0, tid_);
                for (uint32_t off = 0; off < fd.len; off += static_cast<uint32_t>(piece)) {
                    int n = static_cast<int>(std::min<size_t>(piece, fd.len - off));
                    add(p, Nork_stream_scan_string(s, data + off, n, res_, kRoom, &st));
                    ++p.calls;
                }
                add(p, Nork_stream_scan_string_end(&s, res_, kRoom, &st));
                p.calls += 2;
            } else {
                add(p, Nork_full_scan_string(e_.f, e_.content, 0, data, static_cast<int>(fd.len), res_, kRoom, &st, tid_));
                ++p.calls;
            }
            p.bytes += fd.len;
        }
        Nork_clean_status(&st);
    }

private:
    // Only positive returns count as hits; zero and negative results add nothing.
    static void add(Pass &p, int n) {
        if (n > 0) p.hits += static_cast<uint64_t>(n);
    }
    Engine &e_;
    const Corpus &c_;
    int tid_;
    Nork_rule_t res_[kRoom];
};

// ---- Hyperscan alone ---------------------------------------------------

struct HsDb {
    hs_database_t *db = nullptr;
    HsDb() = default;
    HsDb(const HsDb &) = delete;
    HsDb &operator=(const HsDb &) = delete;
    ~HsDb() { hs_free_database(db); }
};

// Each pattern's id is its row index, so a match id leads back to its row. The pointers are taken
// only after every expression is stored, since growing exprs could move the strings' characters.
bool compile_rows(const std::vector<StringRow> &rows, unsigned mode, HsDb &out) {
    std::vector<std::string> exprs;
    std::vector<const char *> ptrs;
    std::vector<unsigned> flags, ids;
    for (size_t i = 0; i < rows.size(); ++i) {
        exprs.push_back(hs_expression(rows[i]));
        flags.push_back(hs_flags(rows[i]));
        ids.push_back(static_cast<unsigned>(i));
    }
    for (const std::string &e : exprs) ptrs.push_back(e.c_str());
    hs_compile_error_t *err = nullptr;
    if (hs_compile_multi(ptrs.data(), flags.data(), ids.data(), static_cast<unsigned>(ptrs.size()), mode, nullptr, &out.db,
                         &err) != HS_SUCCESS) {
        std::fprintf(stderr, "hyperscan refuses expression %d: %s\n", err ? err->expression : -1,
                     err && err->message ? err->message : "?");
        // A negative expression index means the error concerns no single expression, so no text is
        // printed for it.
        if (err && err->expression >= 0) std::fprintf(stderr, "  %s\n", exprs[static_cast<size_t>(err->expression)].c_str());
        hs_free_compile_error(err);
        return false;
    }
    return true;
}

// The same databases the engine builds, scanned with nothing around them but
// a callback that collects ids, as the engine's does.
struct Direct {
    HsDb block, stream, host;
    hs_scratch_t *scratch = nullptr;
    double compile_s = 0;
    std::vector<unsigned> ids;
    Direct() = default;
    Direct(const Direct &) = delete;
    Direct &operator=(const Direct &) = delete;
    ~Direct() { hs_free_scratch(scratch); }

    // compile_s covers the three compiles but not the scratch. Passing the same scratch to each
    // hs_alloc_scratch grows it until it fits all three databases, which lets one scratch serve
    // block, stream and host scans.
    bool build(const RuleSet &rs) {
        auto t0 = Clock::now();
        if (!compile_rows(rs.content, HS_MODE_BLOCK, block) || !compile_rows(rs.content, HS_MODE_STREAM, stream) ||
            !compile_rows(rs.host, HS_MODE_BLOCK, host))
            return false;
        compile_s = seconds_since(t0);
        return hs_alloc_scratch(block.db, &scratch) == HS_SUCCESS && hs_alloc_scratch(stream.db, &scratch) == HS_SUCCESS &&
               hs_alloc_scratch(host.db, &scratch) == HS_SUCCESS;
    }

    // Returning 0 lets the scan go on, so every match is collected, repeats of one id included.
    static int on_match(unsigned id, unsigned long long, unsigned long long, unsigned, void *ctx) {
        static_cast<std::vector<unsigned> *>(ctx)->push_back(id);
        return 0;
    }

    // Hits are match callbacks, not distinct ids.
    void scan(const hs_database_t *db, const char *data, uint32_t len, Pass &p) {
        ids.clear();
        hs_scan(db, data, len, 0, scratch, on_match, &ids);
        p.hits += ids.size();
        p.bytes += len;
        ++p.calls;
    }

    // Counts calls as NorkScanner does for bodies (pieces plus open and close), but the host is
    // one call here where the engine makes three, address and integer included.
    void txn(const Corpus &c, const Txn &t, Class cls, bool streaming, size_t piece, Pass &p) {
        if (cls != BODY) scan(host.db, c.at(t.host_off), t.host_len, p);
        for (uint32_t i = t.first; i < t.first + t.count; ++i) {
            const Field &fd = c.fields[i];
            if (fd.body() ? cls == SMALL : cls == BODY) continue;
            if (!(streaming && fd.body())) {
                scan(block.db, c.at(fd.off), fd.len, p);
                continue;
            }
            ids.clear();
            hs_stream_t *s = nullptr;
            hs_open_stream(stream.db, 0, &s);
            for (uint32_t off = 0; off < fd.len; off += static_cast<uint32_t>(piece)) {
                unsigned n = static_cast<unsigned>(std::min<size_t>(piece, fd.len - off));
                hs_scan_stream(s, c.at(fd.off) + off, n, 0, scratch, on_match, &ids);
                ++p.calls;
            }
            // Closing with the callback also reports matches that complete only at end of data.
            hs_close_stream(s, scratch, on_match, &ids);
            p.hits += ids.size();
            p.bytes += fd.len;
            p.calls += 2;
        }
    }
};

// ---- plain passes over the same bytes ----------------------------------

template <class Fn>
void each_text(const Corpus &c, const Txn &t, Class cls, Fn &&fn) {
    // Host first unless only bodies are wanted, then each field the class keeps.
    if (cls != BODY) fn(c.at(t.host_off), t.host_len);
    for (uint32_t i = t.first; i < t.first + t.count; ++i) {
        const Field &fd = c.fields[i];
        if (fd.body() ? cls == SMALL : cls == BODY) continue;
        fn(c.at(fd.off), fd.len);
    }
}

// Counts every occurrence of one byte value, restarting one byte past each find until the end of
// the text.
void memchr_txn(const Corpus &c, const Txn &t, Class cls, Pass &p) {
    each_text(c, t, cls, [&](const char *d, uint32_t n) {
        const char *end = d + n;
        for (const void *q = d; (q = std::memchr(q, 0x7f, static_cast<size_t>(end - static_cast<const char *>(q))));) {
            ++p.hits;
            q = static_cast<const char *>(q) + 1;
        }
        p.bytes += n;
        ++p.calls;
    });
}

// Adds at most one hit per text: whether the needle occurs, not how often.
void memmem_txn(const Corpus &c, const Txn &t, Class cls, Pass &p) {
    static const char kNeedle[] = "absent-needle-of-the-bench";
    each_text(c, t, cls, [&](const char *d, uint32_t n) {
        p.hits += memmem(d, n, kNeedle, sizeof kNeedle - 1) != nullptr;
        p.bytes += n;
        ++p.calls;
    });
}

// ---- throughput --------------------------------------------------------

struct Case {
    std::string name;
    std::function<void(const Txn &, Pass &)> txn;
    std::vector<double> gbps;
    Pass last;  // one whole pass, for hit counts
};

// Whole passes over the corpus until the round lasted long enough.
double run_round(const Corpus &c, Case &k, double min_s) {
    Pass total;
    auto t0 = Clock::now();
    double el = 0;
    do {
        Pass p;
        for (const Txn &t : c.txns) k.txn(t, p);
        total.bytes += p.bytes;
        k.last = p;
        el = seconds_since(t0);
    } while (el < min_s);
    return static_cast<double>(total.bytes) / el / 1e9;
}

// Takes a copy to sort; an even count averages the middle two, so {1, 3, 2, 4} gives 2.5.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Lookups are by case name and give 0 when the name is absent, which the ratio cells treat as no
// figure. per_ktxn also holds the ".calls" and ".ns_per_call" entries, read through hits.
struct SizeResult {
    size_t literals = 0, regexes = 0, rules = 0, hosts = 0;
    double load_s = 0, compile_s = 0;
    size_t block_bytes = 0, stream_bytes = 0;
    std::vector<std::pair<std::string, double>> gbps;
    std::vector<std::pair<std::string, double>> per_ktxn;  // hits per 1000 transactions
    double get(const std::string &n) const {
        for (const auto &kv : gbps)
            if (kv.first == n) return kv.second;
        return 0;
    }
    double hits(const std::string &n) const {
        for (const auto &kv : per_ktxn)
            if (kv.first == n) return kv.second;
        return 0;
    }
};

// usable_cpus is ascending, so back() is the highest CPU; if pinning fails nothing is printed and
// the thread runs unpinned.
void pin_self(const Args &a) {
    std::vector<int> cpus = usable_cpus();
    int cpu = a.cpu >= 0 ? a.cpu : (cpus.empty() ? -1 : cpus.back());
    if (cpu >= 0 && pin_thread(0, cpu) == 0) std::printf("scanning thread pinned to CPU %d\n", cpu);
}

// Generates the rule set for one size, writes its JSON, compiles Hyperscan directly from the same
// rows, loads the engine from the file, then measures every case.
SizeResult throughput_for(const Args &a, const Vocabulary &v, const Corpus &c, size_t literals) {
    SizeResult r;
    RuleSpec spec;
    spec.literals = literals;
    spec.regexes = a.regexes;
    spec.hosts = a.hosts;
    spec.phrases = a.phrases;
    spec.seed = a.seed;
    RuleSet rs = make_rules(v, spec);
    r.literals = rs.literals();
    r.regexes = rs.regexes();
    r.rules = rs.rules.size();
    r.hosts = rs.host.size();
    // One file per size, so each engine load reads only its own rules.
    std::string json = a.dir + "/rules-" + std::to_string(literals) + ".json";
    write_file(json, rs.to_json(1));

    Direct d;
    if (!d.build(rs)) std::exit(1);
    r.compile_s = d.compile_s;
    hs_database_size(d.block.db, &r.block_bytes);
    hs_database_size(d.stream.db, &r.stream_bytes);

    // One worker is enough: only ns scans, with id 0.
    std::unique_ptr<Engine> e = open_engine(a.dir + "/table_info.conf", json, 1, 60000);
    if (!e) {
        std::fprintf(stderr, "the rule engine did not load %s\n", json.c_str());
        std::exit(1);
    }
    r.load_s = e->load_s;
    NorkScanner ns(*e, c, 0);
    size_t piece = a.piece;

    std::vector<Case> cases;
    // The case functions hold references to d, ns, c and piece, all locals that outlive the
    // rounds.
    auto add_case = [&](const std::string &name, std::function<void(const Txn &, Pass &)> fn) {
        cases.push_back({name, std::move(fn), {}, {}});
    };
    // cls_name is indexed by the enum value (ALL 0, SMALL 1, BODY 2), not by position in classes.
    const Class classes[] = {ALL, BODY, SMALL};
    const char *cls_name[] = {"all", "small", "body"};
    for (Class cls : classes) {
        std::string sfx = std::string(".") + cls_name[cls];
        // The memchr and memmem baselines run only over all fields; stream cases are left out for
        // SMALL since it holds no bodies to stream.
        if (cls == ALL) {
            add_case("memchr" + sfx, [&c, cls](const Txn &t, Pass &p) { memchr_txn(c, t, cls, p); });
            add_case("memmem" + sfx, [&c, cls](const Txn &t, Pass &p) { memmem_txn(c, t, cls, p); });
        }
        add_case("hs_full" + sfx, [&, cls](const Txn &t, Pass &p) { d.txn(c, t, cls, false, piece, p); });
        add_case("nork_full" + sfx, [&, cls](const Txn &t, Pass &p) { ns.txn(t, cls, false, piece, p); });
        if (cls != SMALL) {
            add_case("hs_stream" + sfx, [&, cls](const Txn &t, Pass &p) { d.txn(c, t, cls, true, piece, p); });
            add_case("nork_stream" + sfx, [&, cls](const Txn &t, Pass &p) { ns.txn(t, cls, true, piece, p); });
        }
    }
    // Rounds interleave the cases, so a noisy neighbour costs them all alike.
    for (int round = 0; round < a.rounds; ++round) {
        // Each round runs every case once, in the same order.
        for (Case &k : cases) k.gbps.push_back(run_round(c, k, a.round_s));
    }
    double ktxn = static_cast<double>(c.txns.size()) / 1000.0;
    for (Case &k : cases) {
        r.gbps.emplace_back(k.name, median(k.gbps));
        r.per_ktxn.emplace_back(k.name, static_cast<double>(k.last.hits) / ktxn);
        r.per_ktxn.emplace_back(k.name + ".calls", static_cast<double>(k.last.calls) / ktxn);
        // One pass's time is rebuilt from the median rate: 50,331,648 bytes at 0.5 GB/s is 0.1007
        // s, and over 200,000 calls that is about 503 ns per call.
        double pass_s = static_cast<double>(k.last.bytes) / (r.get(k.name) * 1e9);
        r.per_ktxn.emplace_back(k.name + ".ns_per_call", k.last.calls ? pass_s * 1e9 / static_cast<double>(k.last.calls) : 0);
    }
    return r;
}

// Groups integer digits by threes and keeps sign and fraction: 1234567.8 with no decimals prints
// as 1,234,568, and 12345.678 with two as 12,345.68.
std::string thousands(double v, int decimals = 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    std::string s = buf, out;
    size_t dot = s.find('.');
    size_t end = dot == std::string::npos ? s.size() : dot;
    size_t start = s[0] == '-' ? 1 : 0;
    out = s.substr(0, start);
    for (size_t i = start; i < end; ++i) {
        out.push_back(s[i]);
        size_t left = end - i - 1;
        if (left && left % 3 == 0) out.push_back(',');
    }
    return out + s.substr(end);
}

// The label column is 58 wide and each size gets a 10-wide cell, which the separator widths of 60
// and 12 match.
void print_row(const std::string &label, const std::vector<SizeResult> &rs, const std::function<std::string(const SizeResult &)> &cell) {
    std::printf("| %-58s |", label.c_str());
    for (const SizeResult &r : rs) std::printf(" %10s |", cell(r).c_str());
    std::printf("\n");
}

// Pins the scanning thread, builds one corpus for all sizes, measures each size in turn and prints
// one table column per size.
int throughput(const Args &a) {
    pin_self(a);
    Vocabulary v(a.seed, kVocabulary);
    RuleSpec plant_spec;
    plant_spec.literals = *std::min_element(a.literals.begin(), a.literals.end());
    plant_spec.regexes = a.regexes;
    plant_spec.hosts = a.hosts;
    plant_spec.phrases = a.phrases;
    plant_spec.seed = a.seed;
    // The literals of the smallest set are also in the larger ones (same
    // seed, same order), so one corpus carries hits for every size.
    RuleSet plant_rules = make_rules(v, plant_spec);
    CorpusSpec cs;
    // corpus_mib << 20 converts MiB to bytes.
    cs.bytes = a.corpus_mib << 20;
    cs.seed = a.seed;
    Corpus c = make_corpus(v, cs, &plant_rules);
    write_file(a.dir + "/table_info.conf", kTableInfo);
    size_t hdrs = 0;
    for (const Field &f : c.fields) hdrs += f.kind == F_REQ_HDR || f.kind == F_RESP_HDR;
    std::printf("corpus: %s transactions, %.1f MiB (bodies %.1f MiB, host/URL/headers %.1f MiB), %.1f header values and "
                "%.1f KiB per transaction, %.1f %% carry a literal of the rules\n",
                thousands(static_cast<double>(c.txns.size())).c_str(), static_cast<double>(c.data.size()) / 1048576.0,
                static_cast<double>(c.bytes_body) / 1048576.0, static_cast<double>(c.bytes_small) / 1048576.0,
                static_cast<double>(hdrs) / static_cast<double>(c.txns.size()),
                static_cast<double>(c.data.size()) / 1024.0 / static_cast<double>(c.txns.size()),
                100.0 * static_cast<double>(c.planted) / static_cast<double>(c.txns.size()));
    std::printf("rounds: %d per figure of at least %.2f s each, interleaved; median shown; stream pieces %zu bytes\n\n",
                a.rounds, a.round_s, a.piece);
    std::fflush(stdout);

    std::vector<SizeResult> rs;
    for (size_t n : a.literals) {
        std::fprintf(stderr, "measuring %zu literals...\n", n);
        rs.push_back(throughput_for(a, v, c, n));
    }

    auto num = [](double v, int dec) { return thousands(v, dec); };
    // g and ratio return cell functions for print_row; a ratio prints 0.00 when the denominator is
    // 0 or missing.
    auto g = [&](const char *n) { return [n, &num](const SizeResult &r) { return num(r.get(n), 2); }; };
    auto ratio = [](const char *x, const char *y) {
        return [x, y](const SizeResult &r) {
            char b[32];
            std::snprintf(b, sizeof b, "%.2f", r.get(y) > 0 ? r.get(x) / r.get(y) : 0);
            return std::string(b);
        };
    };
    std::printf("| %-58s |", "literal patterns (+ regular expressions)");
    for (const SizeResult &r : rs) std::printf(" %10s |", (thousands(static_cast<double>(r.literals)) + " +" + std::to_string(r.regexes)).c_str());
    std::printf("\n|%s|", std::string(60, '-').c_str());
    for (size_t i = 0; i < rs.size(); ++i) std::printf("%s|", std::string(12, '-').c_str());
    std::printf("\n");
    print_row("rules (compile rows); host patterns", rs, [](const SizeResult &r) {
        return thousands(static_cast<double>(r.rules)) + "; " + std::to_string(r.hosts);
    });
    print_row("nork load (read, parse, compile), s", rs, [&](const SizeResult &r) { return num(r.load_s, 2); });
    print_row("hyperscan compile alone (block + stream), s", rs, [&](const SizeResult &r) { return num(r.compile_s, 2); });
    print_row("database size block / stream, MiB", rs, [](const SizeResult &r) {
        char b[48];
        std::snprintf(b, sizeof b, "%.1f / %.1f", static_cast<double>(r.block_bytes) / 1048576.0, static_cast<double>(r.stream_bytes) / 1048576.0);
        return std::string(b);
    });
    // Section headings are rows with empty cells.
    print_row("**full scans, all fields, GB/s**", rs, [](const SizeResult &) { return std::string(); });
    print_row("memchr pass (direct)", rs, g("memchr.all"));
    print_row("memmem pass (direct)", rs, g("memmem.all"));
    print_row("hyperscan alone", rs, g("hs_full.all"));
    print_row("nork", rs, g("nork_full.all"));
    print_row("nork / hyperscan", rs, ratio("nork_full.all", "hs_full.all"));
    print_row("nork / memmem", rs, ratio("nork_full.all", "memmem.all"));
    char hdr[128];
    std::snprintf(hdr, sizeof hdr, "**bodies streamed in %zu-byte pieces, rest whole, GB/s**", a.piece);
    print_row(hdr, rs, [](const SizeResult &) { return std::string(); });
    print_row("hyperscan alone", rs, g("hs_stream.all"));
    print_row("nork", rs, g("nork_stream.all"));
    print_row("nork / hyperscan", rs, ratio("nork_stream.all", "hs_stream.all"));
    print_row("nork streaming / nork full", rs, ratio("nork_stream.all", "nork_full.all"));
    print_row("**bodies only, GB/s**", rs, [](const SizeResult &) { return std::string(); });
    print_row("hyperscan alone, whole", rs, g("hs_full.body"));
    print_row("nork, whole", rs, g("nork_full.body"));
    print_row("hyperscan alone, streamed", rs, g("hs_stream.body"));
    print_row("nork, streamed", rs, g("nork_stream.body"));
    print_row("**host, URL and header values only**", rs, [](const SizeResult &) { return std::string(); });
    print_row("hyperscan alone, GB/s", rs, g("hs_full.small"));
    print_row("nork, GB/s", rs, g("nork_full.small"));
    print_row("nork / hyperscan", rs, ratio("nork_full.small", "hs_full.small"));
    print_row("hyperscan alone, ns per scan", rs, [&](const SizeResult &r) { return num(r.hits("hs_full.small.ns_per_call"), 0); });
    print_row("nork, ns per scan (address and integer scans included)", rs,
              [&](const SizeResult &r) { return num(r.hits("nork_full.small.ns_per_call"), 0); });
    // Throughput over mean transaction size: 0.5 GB/s with 3072 bytes per transaction is about
    // 162,760 per second.
    print_row("nork transactions per second (full scans)", rs, [&](const SizeResult &r) {
        double per_txn = static_cast<double>(c.data.size()) / static_cast<double>(c.txns.size());
        return thousands(r.get("nork_full.all") * 1e9 / per_txn);
    });
    print_row("**hits per 1,000 transactions**", rs, [](const SizeResult &) { return std::string(); });
    print_row("nork rules, full scans", rs, [&](const SizeResult &r) { return num(r.hits("nork_full.all"), 1); });
    print_row("nork rules, streamed bodies", rs, [&](const SizeResult &r) { return num(r.hits("nork_stream.all"), 1); });
    print_row("hyperscan pattern matches (before the engine's rule logic)", rs,
              [&](const SizeResult &r) { return num(r.hits("hs_full.all"), 1); });
    print_row("scan calls (nork full / streamed)", rs, [&](const SizeResult &r) {
        return thousands(r.hits("nork_full.all.calls")) + " / " + thousands(r.hits("nork_stream.all.calls"));
    });
    return 0;
}

// ---- reload latency ----------------------------------------------------

enum Phase { P_WARM, P_QUIET, P_RELOAD, P_COUNT };
const char *const kPhaseName[] = {"warm-up", "no reload", "during reload"};

// kCallName and kCallKinds must list these seven kinds in this order.
enum CallKind { C_ADDR, C_INT, C_HOST, C_FIELD, C_OPEN, C_PIECE, C_END };
const char *const kCallName[] = {"address", "integer", "host", "field", "stream open", "stream piece", "stream end"};
constexpr int kCallKinds = 7;

// Without --diag the stat samples stay zero, so d holds zeros.
struct SlowCall {
    int phase = 0, thread = 0, kind = 0;
    uint32_t bytes = 0;
    int64_t at_ns = 0;  // since the bench epoch
    uint64_t ns = 0;
    ThreadStat d;  // deltas over the call (diag only)
};

// phase and stop are read relaxed by the scanners, with no ordering needed beyond eventually
// seeing the change; epoch is set before any thread starts and only read after.
struct Shared {
    std::atomic<int> phase{P_WARM};
    std::atomic<bool> stop{false};
    Clock::time_point epoch;
};

// One per scanning thread; the public results are written only by that thread and read by the main
// thread after join.
class LatencyScanner {
public:
    LatencyScanner(Engine &e, const Corpus &c, const Args &a, Shared &sh, int idx)
        : e_(e), c_(c), a_(a), sh_(sh), idx_(idx) {}

    // The ThreadStatReader is made here so it opens the schedstat file of the scanning thread
    // itself, not of the main thread.
    void run(int cpu) {
        if (cpu >= 0) pin_thread(0, cpu);
        tid = static_cast<int>(gettid());
        slow_ns_ = static_cast<uint64_t>(a_.slow_ms * 1e6);
        reader_ = std::make_unique<ThreadStatReader>();
        if (a_.rt) {
            // Real-time priority keeps other processes of the machine from
            // preempting the scans; what is left is the rule engine, the
            // hypervisor and the kernel. A pause of 1 ms in every 5 stays
            // clear of the kernel's real-time throttling (95 %).
            sched_param sp{};
            sp.sched_priority = 1;
            rt_ok = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
        }
        size_t n = c_.txns.size();
        auto last_pause = Clock::now();
        // Threads start at different points: with 7,000 transactions the stride is 1,001, so
        // thread 1 starts at 1,001, and i % n wraps. stop is checked once per transaction, so a
        // thread ends only after finishing its current one.
        for (size_t i = static_cast<size_t>(idx_) * (n / 7 + 1); !sh_.stop.load(std::memory_order_relaxed); ++i) {
            txn(c_.txns[i % n]);
            // Only when real-time priority was granted: after at least 4 ms of scanning the thread
            // sleeps 1 ms.
            if (rt_ok && Clock::now() - last_pause >= std::chrono::milliseconds(4)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                last_pause = Clock::now();
            }
        }
    }

    bool rt_ok = false;

    // Indexed by the phase read at the end of each call.
    Histogram hist[P_COUNT];
    uint64_t bytes[P_COUNT] = {};
    uint64_t kind_max[P_COUNT][kCallKinds] = {};
    // At most 100,000 slow calls are kept per thread; later ones are only counted in hist and
    // kind_max.
    std::vector<SlowCall> slow;
    int tid = 0;

private:
    // Stat samples are taken outside t0..t1, so their cost is not in the timing. The phase is read
    // after the call, so a call that straddles a phase change counts in the new phase.
    template <class Fn>
    int timed(int kind, uint32_t len, Fn &&fn) {
        ThreadStat s0, s1;
        if (a_.diag) reader_->read(s0);
        auto t0 = Clock::now();
        int rc = fn();
        auto t1 = Clock::now();
        if (a_.diag) reader_->read(s1);
        uint64_t ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
        int ph = sh_.phase.load(std::memory_order_relaxed);
        hist[ph].add(ns);
        bytes[ph] += len;
        if (ns > kind_max[ph][kind]) kind_max[ph][kind] = ns;
        if (ns >= slow_ns_ && slow.size() < 100000) {
            SlowCall s;
            s.phase = ph;
            s.thread = idx_;
            s.kind = kind;
            s.bytes = len;
            // Start of the call relative to epoch, so it can be placed against reload times.
            s.at_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t0 - sh_.epoch).count();
            s.ns = ns;
            s.d.nvcsw = s1.nvcsw - s0.nvcsw;
            s.d.nivcsw = s1.nivcsw - s0.nivcsw;
            s.d.minflt = s1.minflt - s0.minflt;
            s.d.majflt = s1.majflt - s0.majflt;
            s.d.run_ns = s1.run_ns - s0.run_ns;
            s.d.wait_ns = s1.wait_ns - s0.wait_ns;
            s.d.cpu_ns = s1.cpu_ns - s0.cpu_ns;
            slow.push_back(s);
        }
        return rc;
    }

    // Unlike NorkScanner, every field is scanned and bodies are always streamed, and the district
    // is set before each field (null and 0 for non-headers). tid_ is the worker id, matching the
    // ids open_engine allowed.
    void txn(const Txn &t) {
        Nork_scan_status_t st = nullptr;
        Nork_ipaddr ad{};
        ad.addr_type = NORK_ADDR_IPV4;
        ad.v4.saddr = htonl(t.saddr);
        ad.v4.daddr = htonl(t.daddr);
        ad.sport = htons(t.sport);
        ad.dport = htons(t.dport);
        int tid_ = idx_;
        timed(C_ADDR, 0, [&] { return Nork_scan_proto_addr(e_.f, e_.addr, &ad, 6, res_, kRoom, &st, tid_); });
        timed(C_INT, 0, [&] { return Nork_scan_intval(e_.f, e_.app, t.app_id, res_, kRoom, &st, tid_); });
        timed(C_HOST, t.host_len, [&] {
            return Nork_full_scan_string(e_.f, e_.host, 0, c_.at(t.host_off), static_cast<int>(t.host_len), res_, kRoom, &st, tid_);
        });
        for (uint32_t i = t.first; i < t.first + t.count; ++i) {
            const Field &fd = c_.fields[i];
            bool hdr = fd.kind == F_REQ_HDR || fd.kind == F_RESP_HDR;
            const char *name = hdr ? kHeaderNames[fd.header] : nullptr;
            Nork_set_scan_status(e_.f, &st, NORK_SCAN_OPT_DISTRICT, name, name ? static_cast<int>(std::strlen(name)) : 0);
            const char *data = c_.at(fd.off);
            if (!fd.body()) {
                timed(C_FIELD, fd.len, [&] {
                    return Nork_full_scan_string(e_.f, e_.content, 0, data, static_cast<int>(fd.len), res_, kRoom, &st, tid_);
                });
                continue;
            }
            Nork_stream_t s = nullptr;
            timed(C_OPEN, 0, [&] {
                s = Nork_stream_scan_string_start(e_.f, e_.content, 0, tid_);
                return s ? 0 : -1;
            });
            for (uint32_t off = 0; off < fd.len; off += static_cast<uint32_t>(a_.piece)) {
                int n = static_cast<int>(std::min<size_t>(a_.piece, fd.len - off));
                timed(C_PIECE, static_cast<uint32_t>(n), [&] { return Nork_stream_scan_string(s, data + off, n, res_, kRoom, &st); });
            }
            timed(C_END, 0, [&] { return Nork_stream_scan_string_end(&s, res_, kRoom, &st); });
        }
        Nork_clean_status(&st);
    }

    Engine &e_;
    const Corpus &c_;
    const Args &a_;
    Shared &sh_;
    int idx_;
    uint64_t slow_ns_ = 0;
    std::unique_ptr<ThreadStatReader> reader_;
    Nork_rule_t res_[kRoom];
};

// Generation of the rules in force, read through the marker rule.
int generation_in_force(Engine &e, int thread_id) {
    Nork_scan_status_t st = nullptr;
    Nork_rule_t r[8];
    int n = Nork_full_scan_string(e.f, e.content, 0, kMarkerText, static_cast<int>(std::strlen(kMarkerText)), r, 8, &st, thread_id);
    Nork_clean_status(&st);
    for (int i = 0; i < n; ++i)
        if (r[i].config_id >= kMarkerBase) return r[i].config_id - kMarkerBase;
    return -1;
}

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Nanoseconds to microseconds with one decimal: 1534 gives "1.5".
std::string us(uint64_t ns) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", static_cast<double>(ns) / 1000.0);
    return b;
}

// Two rule sets from seeds differing by one serve as generations 1 and 2; json_text is indexed by
// generation, so slot 0 is never used. The corpus carries literals of generation 1 only.
int reload(const Args &a) {
    size_t literals = a.literals.front();
    Vocabulary v(a.seed, kVocabulary);
    RuleSpec sa;
    sa.literals = literals;
    sa.regexes = a.regexes;
    sa.hosts = a.hosts;
    sa.phrases = a.phrases;
    sa.seed = a.seed;
    sa.generation = 1;
    RuleSpec sb = sa;
    sb.seed = a.seed + 1;  // every pattern differs: the whole table is rebuilt
    sb.generation = 2;
    RuleSet ra = make_rules(v, sa), rb = make_rules(v, sb);
    std::string json_text[3] = {"", ra.to_json(1), rb.to_json(2)};
    CorpusSpec cs;
    cs.bytes = a.corpus_mib << 20;
    cs.seed = a.seed;
    Corpus c = make_corpus(v, cs, &ra);
    write_file(a.dir + "/table_info.conf", kTableInfo);
    std::string json = a.dir + "/rules.json";
    write_file(json, json_text[1]);

    std::vector<int> cpus = usable_cpus();
    int scanners = a.scanners;
    // CPUs: [0] the main thread, [1] the update thread, then one per scanner.
    bool can_split = cpus.size() >= 2;
    // split keeps two CPUs free for the main and update threads: 4 CPUs and 3 scanners leave 2
    // scanners, never fewer than 1.
    if (a.pin == "split" && static_cast<int>(cpus.size()) < scanners + 2) scanners = std::max(1, static_cast<int>(cpus.size()) - 2);
    // The worker id just past the scanners', which is why the engine gets scanners + 1 workers.
    int probe_id = scanners;  // worker id of the generation probe
    std::unique_ptr<Engine> e = open_engine(a.dir + "/table_info.conf", json, scanners + 1, a.interval_ms);
    if (!e) {
        std::fprintf(stderr, "the rule engine did not load %s\n", json.c_str());
        return 1;
    }
    // The update thread names itself once it runs.
    int updater = -1;
    // Polls for up to about a second at 1 ms; if the name never shows up, updater stays -1 and the
    // update thread is not pinned.
    for (int i = 0; i < 1000 && updater < 0; ++i) {
        updater = find_thread("nork:update");
        if (updater < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<int> scan_cpu(static_cast<size_t>(scanners), -1);
    int update_cpu = -1, main_cpu = -1;
    if (a.pin != "none" && can_split) {
        main_cpu = cpus[0];
        for (int i = 0; i < scanners; ++i)
            scan_cpu[static_cast<size_t>(i)] = cpus[std::min(cpus.size() - 1, static_cast<size_t>(i) + (a.pin == "split" ? 2 : 1))];
        update_cpu = a.pin == "split" ? cpus[1] : scan_cpu[0];
        pin_thread(0, main_cpu);
        if (updater > 0) pin_thread(updater, update_cpu);
    }
    std::printf("rules: %s literal patterns + %zu regular expressions in %s, %zu rules, loaded in %.2f s\n",
                thousands(static_cast<double>(ra.literals())).c_str(), ra.regexes(), kContentTable, ra.rules.size(), e->load_s);
    std::printf("corpus: %s transactions, %.1f MiB; bodies streamed in %zu-byte pieces; %d scanning threads\n",
                thousands(static_cast<double>(c.txns.size())).c_str(), static_cast<double>(c.data.size()) / 1048576.0, a.piece,
                scanners);
    std::string where;
    for (int i = 0; i < scanners; ++i) where += (i ? "," : "") + std::to_string(scan_cpu[static_cast<size_t>(i)]);
    if (a.pin == "none" || !can_split) {
        std::printf("pinning: none\n");
    } else {
        std::printf("pinning: %s: scanners on CPU %s, update thread (tid %d) on CPU %d, main thread on CPU %d\n",
                    a.pin.c_str(), where.c_str(), updater, update_cpu, main_cpu);
    }
    std::fflush(stdout);

    Shared sh;
    sh.epoch = Clock::now();
    std::vector<std::unique_ptr<LatencyScanner>> ss;
    std::vector<std::thread> threads;
    for (int i = 0; i < scanners; ++i) ss.push_back(std::make_unique<LatencyScanner>(*e, c, a, sh, i));
    // The threads use ss and scan_cpu by reference; each return path below joins them before these
    // locals go away.
    for (int i = 0; i < scanners; ++i) threads.emplace_back([&, i] { ss[static_cast<size_t>(i)]->run(scan_cpu[static_cast<size_t>(i)]); });

    double phase_s[P_COUNT] = {};
    uint64_t phase_steal[P_COUNT] = {};
    Phase cur = P_WARM;
    auto phase_start = Clock::now();
    uint64_t steal0 = steal_ns();
    // Closes the current phase by adding its time and its share of machine-wide steal, then
    // switches the phase the scanners record under.
    auto set_phase = [&](Phase p) {
        uint64_t s = steal_ns();
        phase_s[cur] += seconds_since(phase_start);
        phase_steal[cur] += s - steal0;
        steal0 = s;
        phase_start = Clock::now();
        cur = p;
        sh.phase.store(p, std::memory_order_relaxed);
    };
    struct ReloadTimes {
        int64_t renamed_ns, published_ns;
    };
    std::vector<ReloadTimes> reloads;
    std::vector<double> held_end_us;
    // One second of warm-up before quiet timing starts.
    sleep_s(1.0);
    set_phase(P_QUIET);
    sleep_s(a.quiet_s);
    int in_force = 1;
    for (int r = 0; r < a.reloads; ++r) {
        // Generations alternate 1, 2, 1, ... so every reload replaces every pattern.
        int next = in_force == 1 ? 2 : 1;
        std::string part = json + ".next";
        {
            std::ofstream out(part, std::ios::binary | std::ios::trunc);
            out << json_text[next];
        }
        sleep_s(0.5);  // the write is not part of the reload
        // A body whose stream outlives the rules it started on: its end is
        // timed below, after the replaced rules were let go.
        Nork_stream_t held = Nork_stream_scan_string_start(e->f, e->content, 0, probe_id);
        Nork_scan_status_t held_status = nullptr;
        Nork_rule_t held_res[kRoom];
        if (held) Nork_stream_scan_string(held, c.at(c.fields[0].off), static_cast<int>(c.fields[0].len), held_res, kRoom, &held_status);
        // The reload phase begins just before the rename.
        set_phase(P_RELOAD);
        auto renamed = Clock::now();
        std::rename(part.c_str(), json.c_str());
        bool seen = false;
        // Polls the marker every millisecond until the new generation answers, giving up after 600
        // s.
        while (seconds_since(renamed) < 600) {
            if (generation_in_force(*e, probe_id) == next) {
                seen = true;
                break;
            }
            sleep_s(0.001);
        }
        auto published = Clock::now();
        // Scanners are stopped and joined before returning, since they reference locals of this
        // function.
        if (!seen) {
            std::fprintf(stderr, "the new rules were not in force after 600 s\n");
            sh.stop = true;
            for (auto &t : threads) t.join();
            return 1;
        }
        // Long enough for the replaced rules to be freed and for streams
        // opened on them to end.
        sleep_s(a.tail_s);
        if (held) {
            auto t0 = Clock::now();
            Nork_stream_scan_string_end(&held, held_res, kRoom, &held_status);
            held_end_us.push_back(seconds_since(t0) * 1e6);
        }
        Nork_clean_status(&held_status);
        set_phase(P_QUIET);
        reloads.push_back({std::chrono::duration_cast<std::chrono::nanoseconds>(renamed - sh.epoch).count(),
                           std::chrono::duration_cast<std::chrono::nanoseconds>(published - sh.epoch).count()});
        in_force = next;
        // Quiet gap after each reload: quiet_s 10 over 3 reloads gives 3.33 s, never below 2 s.
        sleep_s(std::max(2.0, a.quiet_s / a.reloads));
    }
    // Closes the last quiet phase so its time counts; calls from here to the stop are filed under
    // warm-up.
    set_phase(P_WARM);
    sh.stop = true;
    for (auto &t : threads) t.join();
    if (a.rt) {
        bool all_rt = true;
        for (auto &s : ss) all_rt = all_rt && s->rt_ok;
        std::printf("scanning threads at real-time priority (SCHED_FIFO 1, paused 1 ms every 4 ms): %s\n",
                    all_rt ? "yes" : "NOT GRANTED");
    }

    std::printf("\nreloads (rename of the rule file -> new rules in force):");
    for (const ReloadTimes &r : reloads) std::printf(" %.2f s", static_cast<double>(r.published_ns - r.renamed_ns) / 1e9);
    std::printf("\nend of a stream opened before the reload and ended %.1f s after it (last user of the replaced "
                "database):",
                a.tail_s);
    for (double v : held_end_us) std::printf(" %.1f us", v);
    std::printf("\n\n| %-14s | %12s | %9s | %9s | %9s | %9s | %11s | %10s |\n", "scan calls", "calls", "p50 us", "p99 us",
                "p99.9 us", "max us", "MB/s/thread", "steal ms");
    std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(16, '-').c_str(), std::string(14, '-').c_str(),
                std::string(11, '-').c_str(), std::string(11, '-').c_str(), std::string(11, '-').c_str(),
                std::string(11, '-').c_str(), std::string(13, '-').c_str(), std::string(12, '-').c_str());
    // Merges every thread's histogram per phase; throughput per thread is bytes over phase seconds
    // over scanners, so 4e9 bytes in 10 s with 2 scanners prints 200.
    for (int p = P_QUIET; p < P_COUNT; ++p) {
        Histogram h;
        uint64_t b = 0;
        for (auto &s : ss) {
            h.merge(s->hist[p]);
            b += s->bytes[p];
        }
        double mbs = phase_s[p] > 0 ? static_cast<double>(b) / phase_s[p] / 1e6 / scanners : 0;
        std::printf("| %-14s | %12s | %9s | %9s | %9s | %9s | %11.0f | %10.1f |\n", kPhaseName[p],
                    thousands(static_cast<double>(h.count())).c_str(), us(h.quantile(0.5)).c_str(), us(h.quantile(0.99)).c_str(),
                    us(h.quantile(0.999)).c_str(), us(h.max()).c_str(), mbs, static_cast<double>(phase_steal[p]) / 1e6);
    }
    std::printf("(phase time: no reload %.1f s, during reload %.1f s; the reload phase runs from the rename until %.1f s "
                "after the new rules are in force)\n",
                phase_s[P_QUIET], phase_s[P_RELOAD], a.tail_s);
    std::printf("\nmax us by call     ");
    for (int k = 0; k < kCallKinds; ++k) std::printf(" %12s", kCallName[k]);
    std::printf("\n");
    for (int p = P_QUIET; p < P_COUNT; ++p) {
        std::printf("  %-16s", kPhaseName[p]);
        for (int k = 0; k < kCallKinds; ++k) {
            uint64_t m = 0;
            for (auto &s : ss) m = std::max(m, s->kind_max[p][k]);
            std::printf(" %12s", us(m).c_str());
        }
        std::printf("\n");
    }

    // Slow calls of the reported phases, slowest first.
    std::vector<SlowCall> all;
    for (auto &s : ss)
        for (const SlowCall &c : s->slow)
            if (c.phase != P_WARM) all.push_back(c);
    std::sort(all.begin(), all.end(), [](const SlowCall &x, const SlowCall &y) { return x.ns > y.ns; });
    size_t counts[P_COUNT] = {};
    for (const SlowCall &s : all) ++counts[s.phase];
    std::printf("\ncalls slower than %.1f ms: %zu with no reload, %zu during reloads\n", a.slow_ms, counts[P_QUIET], counts[P_RELOAD]);
    // Classification follows this order: any voluntary switch counts as blocked even if the thread
    // was also preempted, then an involuntary switch, then CPU time under half of the call. A 2 ms
    // call with 0.8 ms of CPU and no switches is stalled.
    if (a.diag) {
        // Why a call was slow, from the kernel's accounting of the thread over
        // the call: preempted (another task took the CPU), blocked (the thread
        // slept: a lock, a fault waiting on I/O or on the address space),
        // stalled (on its CPU but given less than half of the time: the
        // hypervisor or interrupts took it), or its own work (cache and TLB
        // misses included).
        for (int p = P_QUIET; p < P_COUNT; ++p) {
            size_t pre = 0, blk = 0, stall = 0, work = 0;
            for (const SlowCall &c : all) {
                if (c.phase != p) continue;
                if (c.d.nvcsw > 0) ++blk;
                else if (c.d.nivcsw > 0) ++pre;
                else if (c.d.cpu_ns * 2 < c.ns) ++stall;
                else ++work;
            }
            std::printf("  %-14s preempted %zu, blocked %zu, stalled %zu, own work %zu\n", kPhaseName[p], pre, blk, stall, work);
        }
    }
    // Prints its title on the first kept call and at most ten rows; the eleventh kept call ends
    // the listing.
    auto show = [&](const char *title, const std::function<bool(const SlowCall &)> &keep) {
        size_t shown = 0;
        for (const SlowCall &c : all) {
            if (!keep(c)) continue;
            if (!shown++) {
                std::printf("%s (times relative to the rename of the last reload and to its new rules being in force):\n", title);
                std::printf("  %-13s %6s %-12s %8s %10s %12s %12s", "phase", "thread", "call", "bytes", "us", "after rename",
                            "vs in force");
                if (a.diag) std::printf(" %5s %5s %6s %12s %10s", "vcsw", "ivcsw", "minflt", "runq-wait us", "cpu us");
                std::printf("\n");
            }
            if (shown > 10) break;
            // The reload under way, or the last one before the call.
            const ReloadTimes *near = nullptr;
            // reloads is in time order, so the last match is the latest rename at or before the
            // call; a call before every reload shows "-".
            for (const ReloadTimes &r : reloads)
                if (r.renamed_ns <= c.at_ns) near = &r;
            char rel1[32] = "-", rel2[32] = "-";
            if (near) {
                std::snprintf(rel1, sizeof rel1, "%+.3f s", static_cast<double>(c.at_ns - near->renamed_ns) / 1e9);
                std::snprintf(rel2, sizeof rel2, "%+.3f s", static_cast<double>(c.at_ns - near->published_ns) / 1e9);
            }
            std::printf("  %-13s %6d %-12s %8u %10s %12s %12s", kPhaseName[c.phase], c.thread, kCallName[c.kind], c.bytes,
                        us(c.ns).c_str(), rel1, rel2);
            if (a.diag)
                std::printf(" %5ld %5ld %6ld %12s %10s", c.d.nvcsw, c.d.nivcsw, c.d.minflt, us(c.d.wait_ns).c_str(),
                            us(c.d.cpu_ns).c_str());
            std::printf("\n");
        }
    };
    show("\nslowest calls", [](const SlowCall &) { return true; });
    if (a.diag) {
        show("\nslowest calls spent on their own work (neither switched out nor stalled)",
             [](const SlowCall &c) { return c.d.nvcsw == 0 && c.d.nivcsw == 0 && c.d.cpu_ns * 2 >= c.ns; });
    }
    // Keeps calls from 5 ms before new rules were in force until 2 s after, for any reload.
    show("\nslowest calls in the first 2 s of new rules", [&](const SlowCall &c) {
        for (const ReloadTimes &r : reloads)
            if (c.at_ns >= r.published_ns - 5000000 && c.at_ns < r.published_ns + 2000000000) return true;
        return false;
    });
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Args a = parse_args(argc, argv);
    // Line-buffered, so each result row appears as soon as it is printed, even when output goes to
    // a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return a.mode == "throughput" ? throughput(a) : reload(a);
}
