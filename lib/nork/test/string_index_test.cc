// String indexes as workers meet them. A worker's scratch serves every
// string table it scans; refitting it is costly (Hyperscan checks the whole
// database), so it is refitted only for databases it has not met, or replaced
// by a copy of the prototype the update thread keeps, and must then still be
// valid for every database it may meet. An index a worker lets go of last is
// freed by an update thread, not by the worker.
#include <gtest/gtest.h>
#include <hs/hs.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "string_index.h"

namespace {

struct DbFree {
    void operator()(hs_database_t *db) const { hs_free_database(db); }
};
using Db = std::unique_ptr<hs_database_t, DbFree>;

Db compile(const std::vector<std::string> &exprs, unsigned mode = HS_MODE_BLOCK) {
    std::vector<const char *> ptrs;
    std::vector<unsigned> flags, ids;
    for (const std::string &e : exprs) {
        ptrs.push_back(e.c_str());
        flags.push_back(HS_FLAG_SINGLEMATCH);
        ids.push_back(static_cast<unsigned>(ids.size()));
    }
    hs_database_t *db = nullptr;
    hs_compile_error_t *err = nullptr;
    EXPECT_EQ(hs_compile_multi(ptrs.data(), flags.data(), ids.data(), static_cast<unsigned>(ptrs.size()), mode,
                               nullptr, &db, &err),
              HS_SUCCESS);
    hs_free_compile_error(err);
    return Db(db);
}

int count(unsigned, unsigned long long, unsigned long long, unsigned, void *ctx) {
    ++*static_cast<int *>(ctx);
    return 0;
}

// Number of patterns hit, or -1 when Hyperscan refuses the scratch.
int scan(const hs_database_t *db, hs_scratch_t *scratch, const std::string &text) {
    int n = 0;
    if (hs_scan(db, text.data(), static_cast<unsigned>(text.size()), 0, scratch, count, &n) != HS_SUCCESS) return -1;
    return n;
}

TEST(Scratch, StaysValidForEveryDatabaseItWasFittedTo) {
    Db small = compile({"needle"});
    // Many bounded repeats need far more scratch than one literal.
    std::vector<std::string> heavy;
    for (int i = 0; i < 200; ++i) heavy.push_back("k" + std::to_string(i) + "_[^x]{10,40}y\\d{3,9}z");
    Db large = compile(heavy);
    ASSERT_TRUE(small && large);

    nork::Scratch s;
    hs_scratch_t *first = s.fit(small.get(), 1);
    ASSERT_NE(first, nullptr);
    size_t small_size = 0, grown_size = 0;
    hs_scratch_size(first, &small_size);
    EXPECT_EQ(scan(small.get(), first, "a needle here"), 1);

    hs_scratch_t *grown = s.fit(large.get(), 2);
    ASSERT_NE(grown, nullptr);
    hs_scratch_size(grown, &grown_size);
    ASSERT_GT(grown_size, small_size) << "the second database must make the scratch grow";
    EXPECT_EQ(scan(large.get(), grown, "k7_abcdefghijklmnop y1234z"), 1);

    // Back to the first table: no new scratch, and the grown one serves it.
    hs_scratch_t *again = s.fit(small.get(), 1);
    EXPECT_EQ(again, grown);
    EXPECT_EQ(scan(small.get(), again, "needle"), 1);
    EXPECT_EQ(scan(large.get(), s.fit(large.get(), 2), "k199_0123456789ab y123z"), 1);
}

TEST(Scratch, ServesStreamAndBlockDatabasesAfterManyReplacedOnes) {
    Db block = compile({"alpha", "beta[0-9]+"});
    Db stream = compile({"alpha", "beta[0-9]+"}, HS_MODE_STREAM);
    nork::Scratch s;
    ASSERT_NE(s.fit(block.get(), 10), nullptr);
    ASSERT_NE(s.fit(stream.get(), 11), nullptr);
    // More databases than are remembered come and go (reloads); the ones
    // still in use keep working, fitted again when forgotten.
    for (uint64_t serial = 100; serial < 300; ++serial) {
        Db gone = compile({"gen" + std::to_string(serial) + "[a-z]{2,12}q"});
        ASSERT_NE(s.fit(gone.get(), serial), nullptr);
        EXPECT_EQ(scan(gone.get(), s.fit(gone.get(), serial), "gen" + std::to_string(serial) + "abcq"), 1);
    }
    EXPECT_EQ(scan(block.get(), s.fit(block.get(), 10), "alpha beta42"), 2);
    hs_stream_t *st = nullptr;
    hs_scratch_t *scratch = s.fit(stream.get(), 11);
    ASSERT_EQ(hs_open_stream(stream.get(), 0, &st), HS_SUCCESS);
    int n = 0;
    EXPECT_EQ(hs_scan_stream(st, "alp", 3, 0, scratch, count, &n), HS_SUCCESS);
    EXPECT_EQ(hs_scan_stream(st, "ha be", 5, 0, scratch, count, &n), HS_SUCCESS);
    EXPECT_EQ(hs_close_stream(st, s.fit(stream.get(), 11), count, &n), HS_SUCCESS);
    EXPECT_EQ(n, 1);
}

// Indexes as the update thread builds them, one after the other.
std::shared_ptr<const nork::StringIndex> build_index(const std::vector<std::string> &regexes) {
    std::vector<nork::StringItem> items(regexes.size());
    std::vector<std::string> lines(regexes.size());
    std::vector<nork::StringPattern> pats;
    for (size_t i = 0; i < regexes.size(); ++i) {
        items[i].rule = static_cast<int32_t>(i + 1);
        items[i].group = 1;
        items[i].match = nork::Match::Regex;
        items[i].pattern = regexes[i];
        lines[i] = regexes[i];
        pats.push_back({nork::CondRef{0, 1, items[i].rule}, &items[i], &lines[i]});
    }
    return nork::StringIndex::build(pats, [](const std::string &, const std::string &why) { ADD_FAILURE() << why; });
}

TEST(Scratch, CopyOfThePrototypeFitsTheNewDatabaseAndEveryOlderOne) {
    auto small = build_index({"needle"});
    std::vector<std::string> heavy;
    for (int i = 0; i < 200; ++i) heavy.push_back("k" + std::to_string(i) + "_[^x]{10,40}y\\d{3,9}z");
    auto large = build_index(heavy);
    auto later = build_index({"later[0-9]{2}"});
    ASSERT_TRUE(small && large && later);

    auto p1 = nork::grow_proto(nullptr, *small);
    auto p2 = nork::grow_proto(p1.get(), *large);
    ASSERT_TRUE(p1 && p2);
    EXPECT_EQ(p2->covers, large->stream_serial());

    nork::Scratch s;
    // The worker starts on the first database while the prototype already
    // covers the second: the copy serves both, streams included.
    hs_scratch_t *a = s.fit(small->block_db(), small->block_serial(), p2.get());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(s.fit(large->block_db(), large->block_serial(), p2.get()), a);
    EXPECT_EQ(scan(small->block_db(), a, "a needle"), 1);
    EXPECT_EQ(scan(large->block_db(), a, "k42_abcdefghijk y1234z"), 1);

    // A reload builds a third database; a stream opened on the second one
    // goes on with the worker's new copy.
    auto p3 = nork::grow_proto(p2.get(), *later);
    ASSERT_TRUE(p3);
    hs_stream_t *st = nullptr;
    ASSERT_EQ(hs_open_stream(large->stream_db(), 0, &st), HS_SUCCESS);
    int n = 0;
    EXPECT_EQ(hs_scan_stream(st, "k9_abcdef", 9, 0, s.fit(large->stream_db(), large->stream_serial(), p2.get()), count, &n),
              HS_SUCCESS);
    hs_scratch_t *b = s.fit(later->block_db(), later->block_serial(), p3.get());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(scan(later->block_db(), b, "later42"), 1);
    hs_scratch_t *c = s.fit(large->stream_db(), large->stream_serial(), p3.get());
    EXPECT_EQ(c, b);
    EXPECT_EQ(hs_scan_stream(st, "ghijk y123z", 11, 0, c, count, &n), HS_SUCCESS);
    EXPECT_EQ(hs_close_stream(st, c, count, &n), HS_SUCCESS);
    EXPECT_EQ(n, 1);

    // A database the prototype does not cover is fitted the slow way.
    auto outside = build_index({"outside"});
    ASSERT_TRUE(outside);
    hs_scratch_t *d = s.fit(outside->block_db(), outside->block_serial(), p3.get());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(scan(outside->block_db(), d, "outside"), 1);
    EXPECT_EQ(scan(large->block_db(), s.fit(large->block_db(), large->block_serial(), p3.get()), "k1_0123456789 y999z"), 1);
    small.reset();
    large.reset();
    later.reset();
    outside.reset();
    nork::StringIndex::free_released();
}

TEST(StringIndexRelease, FreedByTheThreadThatFreesReleasedIndexes) {
    size_t base = nork::StringIndex::alive();
    auto idx = build_index({"needle"});
    ASSERT_TRUE(idx);
    EXPECT_EQ(nork::StringIndex::alive(), base + 1);
    idx.reset();  // a worker drops the last reference: nothing is freed yet
    EXPECT_EQ(nork::StringIndex::alive(), base + 1);
    nork::StringIndex::free_released();
    EXPECT_EQ(nork::StringIndex::alive(), base);

    // An update thread frees its own at once.
    std::thread([&] {
        nork::StringIndex::frees_at_once();
        auto own = build_index({"needle"});
        ASSERT_TRUE(own);
        own.reset();
        EXPECT_EQ(nork::StringIndex::alive(), base);
    }).join();
}

}  // namespace
