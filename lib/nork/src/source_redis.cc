// Mode 1: rules in redis. NORK:VERSION counts changes; NORK:TABLE:<name> is a
// hash holding the current rows of a table; NORK:LOG is a sorted set of the
// changed rows scored by the version that made them, which lets an instance
// catch up incrementally; NORK:FILES holds attached files. Only the update
// thread talks to redis, so the synchronous client with time-outs is enough.
#include <hiredis/hiredis.h>

#include <algorithm>

#include "source.h"
#include "text_util.h"
#include "vexo_log.h"

namespace nork {

namespace {

const char kVersionKey[] = "NORK:VERSION";
const char kLogKey[] = "NORK:LOG";
const char kFilesKey[] = "NORK:FILES";
const char kTablePrefix[] = "NORK:TABLE:";
// How many times read_full redoes its table reads when the version moves underneath it before it
// gives up for this poll.
constexpr int kFullReadAttempts = 3;

// The deleter lets a Reply free its hiredis reply on every return path.
struct ReplyFree {
    void operator()(redisReply *r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// Uses len, so embedded zero bytes survive. Any other reply type, or null, gives an empty string.
std::string reply_text(const redisReply *r) {
    return r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS) ? std::string(r->str, r->len)
                                                                                   : std::string();
}

// Natural order of row keys, so rows come in id order when keys are numbers.
bool key_less(const std::string &a, const std::string &b) {
    // Numeric keys sort before non-numeric ones, so "9" < "10" < "abc". Two non-numeric keys
    // compare as plain strings.
    uint64_t x = 0, y = 0;
    bool nx = parse_uint64(a, x), ny = parse_uint64(b, y);
    if (nx && ny) return x < y;
    if (nx != ny) return nx;
    return a < b;
}

class RedisSource : public Source {
public:
    RedisSource(std::string host, int port, int db, std::vector<std::string> tables, LogFn log)
        : host_(std::move(host)), port_(port), db_(db), tables_(std::move(tables)), log_(std::move(log)) {}
    ~RedisSource() override { drop(); }

    const char *name() const override { return "redis"; }

    // Returns 0 and adds nothing when the loaded version is current. Otherwise it appends exactly
    // one batch, taken from the log when possible and read in full otherwise, with the attached
    // files always added. A negative return means no batch was added.
    int poll(uint64_t loaded, bool have_rules, std::vector<Batch> &out) override {
        if (!connect()) return -111;
        uint64_t version = 0;
        if (!read_version(version)) return -5;
        if (have_rules && version == loaded) return 0;
        Batch b;
        // A version below loaded means the counter went backwards, so the log cannot supply the
        // changes after loaded. Example: loaded 10, version 14, log reaching back to 11 gives an
        // incremental batch.
        bool full = !have_rules || version < loaded;
        if (!full) {
            int rc = read_log(loaded, version, b);
            if (rc < 0) return rc;
            full = rc == 0;  // the log no longer reaches back to what we have
        }
        // read_log returning 0 leaves b untouched, and read_full overwrites it anyway.
        if (full && !read_full(b)) return -5;
        // The files hash is reread for every change, whether the batch is full or incremental.
        if (!read_files(b)) return -5;
        out.push_back(std::move(b));
        return 0;
    }

private:
    void drop() {
        if (ctx_) redisFree(ctx_);
        ctx_ = nullptr;
    }

    // An existing context is reused. A new one gets a 2 s connect time-out, then a 5 s time-out
    // for each command.
    bool connect() {
        if (ctx_) return true;
        struct timeval tv{2, 0};
        ctx_ = redisConnectWithTimeout(host_.c_str(), port_, tv);
        if (!ctx_ || ctx_->err) {
            log_(VEXO_LOG_FATAL, "cannot connect to redis " + host_ + ":" + std::to_string(port_) + ": " +
                                     (ctx_ ? ctx_->errstr : "out of memory"));
            drop();
            return false;
        }
        struct timeval cmd_tv{5, 0};
        redisSetTimeout(ctx_, cmd_tv);
        // SELECT is sent only for a db other than 0. If it is refused, the connection is dropped
        // so the next poll starts over.
        if (db_ != 0) {
            Reply r = command({"SELECT", std::to_string(db_)});
            if (!r || r->type == REDIS_REPLY_ERROR) {
                log_(VEXO_LOG_FATAL, "redis SELECT " + std::to_string(db_) + " failed");
                drop();
                return false;
            }
        }
        return true;
    }

    // A failed exchange drops the connection; the next poll reconnects.
    Reply command(const std::vector<std::string> &args) {
        // With no connection this returns null without logging, and callers treat that like a
        // failed exchange.
        if (!ctx_) return nullptr;
        std::vector<const char *> argv;
        std::vector<size_t> lens;
        for (const std::string &a : args) {
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        // The argv and length form passes each argument as binary-safe bytes, with nothing parsed
        // as a format string.
        auto *r = static_cast<redisReply *>(
            redisCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), lens.data()));
        if (!r) {
            log_(VEXO_LOG_FATAL, std::string("redis ") + args[0] + " failed: " + ctx_->errstr);
            drop();
            return nullptr;
        }
        // An error reply is logged but still returned with the connection kept open. Callers check
        // the type.
        if (r->type == REDIS_REPLY_ERROR) {
            log_(VEXO_LOG_FATAL, std::string("redis ") + args[0] + " refused: " + std::string(r->str, r->len));
        }
        return Reply(r);
    }

    // A missing version key reads as 0. A value that is not a number fails the poll.
    bool read_version(uint64_t &v) {
        Reply r = command({"GET", kVersionKey});
        if (!r || r->type == REDIS_REPLY_ERROR) return false;
        if (r->type == REDIS_REPLY_NIL) {
            v = 0;
            return true;
        }
        if (!parse_uint64(reply_text(r.get()), v)) {
            log_(VEXO_LOG_FATAL, std::string(kVersionKey) + " is not a version number");
            return false;
        }
        return true;
    }

    // 1: b holds the changes after `loaded`; 0: the log has been trimmed past
    // that point; negative: redis failed.
    int read_log(uint64_t loaded, uint64_t version, Batch &b) {
        // The lowest-scored entry gives the oldest version the log still holds. An empty log
        // (fewer than two elements) or an unparsable score forces a full read.
        Reply first = command({"ZRANGE", kLogKey, "0", "0", "WITHSCORES"});
        if (!first || first->type != REDIS_REPLY_ARRAY) return -5;
        if (first->elements < 2) return 0;
        uint64_t oldest = 0;
        if (!parse_uint64(reply_text(first->element[1]), oldest)) return 0;
        // The log must reach version loaded+1 or older. With loaded 10, an oldest entry at 11 is
        // accepted and one at 12 is not.
        if (oldest > loaded + 1) return 0;
        // The "(" makes the lower bound exclusive, so the entries scored loaded+1 through version
        // come back in score order.
        Reply r = command({"ZRANGEBYSCORE", kLogKey, "(" + std::to_string(loaded), std::to_string(version)});
        if (!r || r->type != REDIS_REPLY_ARRAY) return -5;
        // b is reset only here, after both checks have passed.
        b = Batch{};
        b.full = false;
        b.version = version;
        for (size_t i = 0; i < r->elements; ++i) {
            std::string entry = reply_text(r->element[i]);
            // "<version>\t<table>\t<row>"
            size_t t1 = entry.find('\t');
            // The version field is skipped. For "12\tusers\t5\tfoo" the table is "users" and the
            // row is "5\tfoo", since tabs after the second stay in the row.
            size_t t2 = t1 == std::string::npos ? t1 : entry.find('\t', t1 + 1);
            if (t2 == std::string::npos) {
                // A malformed entry is reported in the batch and skipped, cut to 200 characters;
                // it does not fail the poll.
                b.problems.push_back("redis log entry skipped, expected version, table and row: " + entry.substr(0, 200));
                continue;
            }
            b.tables[entry.substr(t1 + 1, t2 - t1 - 1)].push_back(entry.substr(t2 + 1));
        }
        return 1;
    }

    bool read_hash(const std::string &key, std::vector<std::pair<std::string, std::string>> &out) {
        Reply r = command({"HGETALL", key});
        if (!r || r->type != REDIS_REPLY_ARRAY) return false;
        // HGETALL returns fields and values alternately. An unpaired trailing element is ignored.
        for (size_t i = 0; i + 1 < r->elements; i += 2) {
            out.emplace_back(reply_text(r->element[i]), reply_text(r->element[i + 1]));
        }
        return true;
    }

    // The tables are read one by one; the version read before and after tells
    // whether a writer changed them in between, and then the read is redone.
    bool read_full(Batch &b) {
        for (int attempt = 0; attempt < kFullReadAttempts; ++attempt) {
            uint64_t before = 0, after = 0;
            if (!read_version(before)) return false;
            b = Batch{};
            b.full = true;
            // The batch carries the version read before the tables, and it is kept only if the
            // version read afterwards matches.
            b.version = before;
            for (const std::string &t : tables_) {
                std::vector<std::pair<std::string, std::string>> rows;
                if (!read_hash(kTablePrefix + t, rows)) return false;
                // An empty or missing table gets no entry in b.tables.
                if (rows.empty()) continue;
                // A hash has no order of its own, so rows are sorted by key with key_less and only
                // their values go into the batch.
                std::sort(rows.begin(), rows.end(), [](const auto &x, const auto &y) { return key_less(x.first, y.first); });
                auto &dst = b.tables[t];
                for (auto &kv : rows) dst.push_back(std::move(kv.second));
            }
            if (!read_version(after)) return false;
            // Equal versions mean no writer bumped the counter while the tables were read.
            if (before == after) return true;
        }
        log_(VEXO_LOG_FATAL, "redis rules kept changing during a full read; trying again later");
        return false;
    }

    bool read_files(Batch &b) {
        std::vector<std::pair<std::string, std::string>> files;
        if (!read_hash(kFilesKey, files)) return false;
        // Each field of the files hash becomes a key of b.files, mapped to its value.
        for (auto &kv : files) b.files[kv.first] = std::move(kv.second);
        return true;
    }

    std::string host_;
    int port_, db_;
    std::vector<std::string> tables_;
    LogFn log_;
    redisContext *ctx_ = nullptr;
};

}  // namespace

std::unique_ptr<Source> make_redis_source(const std::string &host, int port, int db, std::vector<std::string> table_names,
                                          LogFn log) {
    return std::make_unique<RedisSource>(host, port, db, std::move(table_names), std::move(log));
}

}  // namespace nork
