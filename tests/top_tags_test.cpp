/*
 * Checks Vantrel_TopTags against hand-worked answers, then its refusals and its scan counter. The
 * first two tests pass tables of Case to RunCases, which writes each case's masks to an index
 * file, queries it through RunTopTags and holds both the outcome and Oracle to the table. The
 * other tests compare the library's global counters, so they clear the cache first and depend on
 * the exact sequence of calls that follows.
 */
#include <gtest/gtest.h>

#include <vector>

#include "index_files.h"
#include "top_tags_check.h"

using namespace vantrel_test;

namespace {

// One query with its answer. The records and scores run in parallel, best score first and file
// order among equals. The scanned value is the ordinal of the maxResults-th full match plus one,
// or the number of masks when there are fewer full matches.
struct Case {
    const char* name;
    std::vector<std::uint64_t> masks;
    std::uint64_t query;
    std::uint32_t maxResults;
    std::vector<std::uint32_t> records;
    std::vector<std::uint32_t> scores;
    std::uint64_t scanned;
};

// Each case on a fresh file: the result, the untouched entries past it, the records read;
// and the reference used by the randomised tests must agree with every hand-worked case.
void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const PathString path = ToPathString(dir.Index("x.vtrx", c.masks));
        const Ranked expected{c.records, c.scores};
        const Outcome out = RunTopTags(path, c.query, c.maxResults);
        // A failure here returns from RunCases, so the remaining cases of the table do not run.
        ASSERT_EQ(out.status, Vantrel_Ok);
        EXPECT_EQ(out.count, c.records.size());
        EXPECT_EQ(out.ranked, expected) << Describe(out.ranked);
        EXPECT_TRUE(out.restUntouched);
        EXPECT_EQ(out.scannedDelta, c.scanned);
        const Expected reference = Oracle(c.masks, c.query, c.maxResults);
        EXPECT_EQ(reference.ranked, expected) << Describe(reference.ranked);
        EXPECT_EQ(reference.examined, c.scanned);
    }
}

constexpr std::uint64_t All = ~std::uint64_t{0};

}  // namespace

TEST(TopTags, WorkedExamples) {
    // In "mixed", the masks ANDed with 0xB score 1, 2, 0, 3, 2, 3, 1. Records 3 and 5 lead with 3,
    // and record 1 beats record 4 to the last place by coming first. Only two records match fully,
    // so all 7 are read. In "early stop", record 2 is the second full match for two places, so
    // record 3 is not read.
    RunCases({
        {"mixed", {0x1, 0xA, 0x4, 0xB, 0x3, 0xF, 0x8}, 0xB, 3, {3, 5, 1}, {3, 3, 2}, 7},
        {"early stop", {0x2, 0x6, 0xF, 0x6}, 0x6, 2, {1, 2}, {2, 2}, 3},
        {"fewer than room", {0x1, 0x0, 0x2, 0x3}, 0x3, 5, {3, 0, 2}, {2, 1, 1}, 4},
        {"single entry", {0x1, 0x3, 0x2, 0x7, 0x7}, 0x7, 1, {3}, {3}, 4},
    });
}

TEST(TopTags, EdgeCases) {
    const std::vector<std::uint64_t> forty(40, 0x1);
    const std::vector<std::uint64_t> fortyFull(40, 0x3);
    std::vector<std::uint32_t> first17(17), twos17(17, 2);
    // With 17 places and every record a full match, the answer is ordinals 0 to 16, each scoring
    // 2, and the scan ends at ordinal 16, the first after a block of 16.
    for (std::uint32_t i = 0; i < 17; ++i) first17[i] = i;
    // In the tie case the scores are 2, 1, 1, 1, 2, 1 for three places. Records 0, 1 and 2 fill
    // them, record 3 only equals the last and stays out, record 4 goes in behind record 0 and
    // pushes out record 2, and record 5 again only ties. The two 64-tag cases share their masks:
    // two full matches end the scan after 4 records when two are wanted, but not when three are.
    RunCases({
        {"all 64 tags, full scan",
         {All ^ 1, All, 0x1, All, 0xFFFF},
         All,
         3,
         {1, 3, 0},
         {64, 64, 63},
         5},
        {"all 64 tags, early stop", {All ^ 1, All, 0x1, All, 0xFFFF}, All, 2, {1, 3}, {64, 64}, 4},
        {"one entry keeps the best so far, earliest among equals",
         {0x1, 0x2, 0x3, 0x5, 0x0, 0x4},
         0x7,
         1,
         {2},
         {2},
         6},
        {"one entry, the first full match ends the scan", {0x1, 0x3, 0x3}, 0x3, 1, {1}, {2}, 2},
        {"tie at the capacity edge stays out, a higher score drops the last",
         {0x3, 0x1, 0x2, 0x4, 0x5, 0x8},
         0xF,
         3,
         {0, 4, 1},
         {2, 2, 1},
         6},
        {"rising scores move the threshold", {0x1, 0x3, 0x7, 0x1, 0x3}, 0xF, 2, {2, 1}, {3, 2}, 5},
        {"a full match displaces partials and goes first",
         {0x1, 0x2, 0x1, 0x3},
         0x3,
         2,
         {3, 0},
         {2, 1},
         4},
        {"full matches replace every partial and stop the scan",
         {0x1, 0x2, 0x3, 0x1, 0x3, 0x3},
         0x3,
         2,
         {2, 4},
         {2, 2},
         5},
        {"no record matches", {0x1, 0x2, 0x4, 0x8}, 0x30, 4, {}, {}, 4},
        {"records without an asked-for tag stay out despite room",
         {0x4, 0x1, 0x0, 0x2},
         0x3,
         10,
         {1, 3},
         {1, 1},
         4},
        {"forty records with tag 0, tags 0 and 1 asked for", forty, 0x3, 2, {0, 1}, {1, 1}, 40},
        {"every record a full match, more room than records",
         {0x3, 0x7, 0xB},
         0x3,
         5,
         {0, 1, 2},
         {2, 2, 2},
         3},
        {"every record a full match, room for exactly all",
         {0x3, 0x7, 0xB},
         0x3,
         3,
         {0, 1, 2},
         {2, 2, 2},
         3},
        {"every record a full match, stop on a block's first record", fortyFull, 0x3, 17, first17,
         twos17, 17},
    });
}

// Every combination of faulty arguments, with paths that the cache would treat in three
// different ways: the export's own checks come first, so each call returns InvalidArgument
// with nothing written, not even the count, and the cache is not asked (no hit counted).
TEST(TopTags, ArgumentFaultsWriteNothingAndLeaveTheCacheAlone) {
    TempDir dir;
    const PathString cached = ToPathString(dir.Index("a.vtrx", {0x1, 0x3, 0x2}));
    const PathString missing = ToPathString(dir.path() / "missing.vtrx");
    const PathString empty;
    Vantrel_ClearCache();
    Vantrel_U32 records = 0;
    ASSERT_EQ(Vantrel_Warm(cached.c_str(), &records), Vantrel_Ok);
    // The warm loads the file and this query finds it cached, reading all 3 records because only
    // one is a full match. The counters saved below are therefore not zero, and an unexpected
    // clear would show as well as an unexpected increase.
    ASSERT_EQ(RunTopTags(cached, 0x3, 2).status, Vantrel_Ok);
    const std::uint64_t hits = Vantrel_CacheHits(), misses = Vantrel_CacheMisses();
    const std::uint64_t scanned = Vantrel_RecordsScanned();

    const PathString* const paths[] = {nullptr, &cached, &empty, &missing};
    // Each fault is one bit, so the numbers 0 to 31 run through all the combinations.
    enum Fault { NullRecords = 1, NullScores = 2, NullCount = 4, ZeroMask = 8, ZeroMax = 16 };
    for (int p = 0; p < 4; ++p) {
        const PathString* path = paths[p];
        for (int faults = 0; faults < 32; ++faults) {
            // A null path is a fault by itself, so it is also tried with no other. The other paths
            // need at least one fault bit to be stopped by these checks, which makes 32 + 3 * 31 =
            // 125 calls.
            if (path != nullptr && faults == 0) continue;
            SCOPED_TRACE(testing::Message() << "path " << p << " faults " << faults);
            std::vector<std::uint32_t> out(4), scores(4);
            for (std::size_t k = 0; k < 4; ++k) {
                out[k] = RecordSentinel(k);
                scores[k] = ScoreSentinel(k);
            }
            Vantrel_U32 count = 0xC0C0C0C0u;
            const Vantrel_Status status = Vantrel_TopTags(
                path ? path->c_str() : nullptr, (faults & ZeroMask) ? 0 : 0x3,
                (faults & ZeroMax) ? 0 : 4, (faults & NullRecords) ? nullptr : out.data(),
                (faults & NullScores) ? nullptr : scores.data(),
                (faults & NullCount) ? nullptr : &count);
            EXPECT_EQ(status, Vantrel_InvalidArgument);
            EXPECT_EQ(count, 0xC0C0C0C0u);
            for (std::size_t k = 0; k < 4; ++k) {
                EXPECT_EQ(out[k], RecordSentinel(k));
                EXPECT_EQ(scores[k], ScoreSentinel(k));
            }
        }
    }
    EXPECT_EQ(Vantrel_CacheHits(), hits);
    EXPECT_EQ(Vantrel_CacheMisses(), misses);
    EXPECT_EQ(Vantrel_RecordsScanned(), scanned);
}

// Past the argument checks the count is 0 before the cache is asked, so it stays 0 when
// the cache fails; the arrays stay untouched and nothing counts as scanned.
TEST(TopTags, FailedAcquireLeavesCountZeroAndArraysUntouched) {
    TempDir dir;
    // Appending an empty name leaves a separator at the end, so the padding added by withLength
    // becomes a file name inside the existing folder.
    const PathString base = ToPathString(dir.path() / "");
    auto withLength = [&](std::size_t units) {
        PathString p = base;
        p.resize(units, u'n');
        return p;
    };
    // Only the first byte is changed; the size and the other fields stay valid, leaving the magic
    // as the one reason to refuse the file.
    std::vector<unsigned char> badMagic = IndexBytes({0x1, 0x3});
    badMagic[0] = 'X';
    struct Failure {
        const char* name;
        PathString path;
        Vantrel_Status status;
    };
    // The lengths 259 and 260 sit on either side of the limit: the longer path is refused as an
    // argument, while the shorter one passes that check and fails because no such file exists.
    const Failure failures[] = {
        {"empty path", PathString(), Vantrel_InvalidArgument},
        {"260 units", withLength(260), Vantrel_InvalidArgument},
        {"259 units, no such file", withLength(259), Vantrel_IndexUnavailable},
        {"no such file", ToPathString(dir.path() / "missing.vtrx"), Vantrel_IndexUnavailable},
        {"not an index file", ToPathString(dir.File("bad.vtrx", badMagic)),
         Vantrel_IndexUnavailable},
        {"a folder", ToPathString(dir.path()), Vantrel_IndexUnavailable},
    };
    // A longer base could make resize cut the folder's path instead of padding it.
    ASSERT_LT(base.size(), 200u);
    Vantrel_ClearCache();
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        const Outcome out = RunTopTags(f.path, 0x3, 4);
        EXPECT_EQ(out.status, f.status);
        EXPECT_EQ(out.count, 0u);
        EXPECT_TRUE(out.restUntouched);
        EXPECT_EQ(out.scannedDelta, 0u);
    }
    // A failed load counts as neither a hit nor a miss.
    EXPECT_EQ(Vantrel_CacheHits(), 0u);
    EXPECT_EQ(Vantrel_CacheMisses(), 0u);
}

// The counter grows by exactly the records each call read, early stop or not, and
// accumulates across calls on a cached file until the cache is cleared.
TEST(TopTags, RecordsScannedCountsTheRecordsRead) {
    TempDir dir;
    std::vector<std::uint64_t> masks(40, 0x1);
    // The only full matches for 0x3 are records 5 and 20. One place is filled after 6 records and
    // two after 21; three or forty places are never filled with full matches, so all 40 records
    // are read.
    masks[5] = masks[20] = 0x3;
    const PathString path = ToPathString(dir.Index("a.vtrx", masks));
    Vantrel_ClearCache();
    struct Step {
        std::uint32_t maxResults;
        std::uint64_t scanned;
    };
    std::uint64_t total = 0;
    for (const Step step : {Step{1, 6}, Step{2, 21}, Step{3, 40}, Step{40, 40}}) {
        SCOPED_TRACE(step.maxResults);
        const Outcome out = RunTopTags(path, 0x3, step.maxResults);
        ASSERT_EQ(out.status, Vantrel_Ok);
        EXPECT_EQ(out.scannedDelta, step.scanned);
        total += step.scanned;
        EXPECT_EQ(Vantrel_RecordsScanned(), total);
    }
    // The first call loads the file and the other three find it cached.
    EXPECT_EQ(Vantrel_CacheMisses(), 1u);
    EXPECT_EQ(Vantrel_CacheHits(), 3u);
    Vantrel_ClearCache();
    EXPECT_EQ(Vantrel_RecordsScanned(), 0u);
}
