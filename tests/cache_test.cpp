// The cache through the exports and the real file services: warm's count, counting, slot
// choice and eviction as the hit and miss counters show them, clearing, and what names one
// file on each build. Its internal state, failures with every slot full, case folding and
// two threads missing one path are tested over the fake file services (seam_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "index_files.h"
#include "library_calls.h"
#include "names.h"
#include "paths.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

using namespace vantrel_test;

namespace {

// Ten index files P0..P9, Pi holding i + 1 records.
class Files {
  public:
    Files() {
        for (int i = 0; i < 10; ++i) {
            paths_.push_back(ToPathString(
                dir_.Index(NumberedName("P", i, ".vtrx"), std::vector<std::uint64_t>(i + 1, 1))));
        }
    }
    const PathString& operator[](int i) const { return paths_[i]; }
    TempDir& dir() { return dir_; }

  private:
    TempDir dir_;
    std::vector<PathString> paths_;
};

// Warms P[i]; expects a hit (true) or a miss (false), told apart by the counters.
void ExpectHit(const Files& p, int i, bool hit) {
    const Counters before = ReadCounters();
    Vantrel_U32 count = 0;
    ASSERT_EQ(Warm(p[i], &count), Vantrel_Ok) << "P" << i;
    EXPECT_EQ(count, static_cast<Vantrel_U32>(i + 1)) << "P" << i;
    const Counters after = ReadCounters();
    EXPECT_EQ(after.hits, before.hits + (hit ? 1 : 0))
        << "P" << i << (hit ? " should hit" : " should miss");
    EXPECT_EQ(after.misses, before.misses + (hit ? 0 : 1))
        << "P" << i << (hit ? " should hit" : " should miss");
}

// Every test starts from an empty cache, whatever ran before it in this process.
class Cache : public ::testing::Test {
  protected:
    void SetUp() override { Vantrel_ClearCache(); }
};

// Read during static initialisation, before any test calls the library: the library as it
// is right after loading, however many tests share the process.
const Counters countersAtLoad = ReadCounters();

}  // namespace

TEST_F(Cache, StatisticsStartAtZero) {
    EXPECT_EQ(countersAtLoad, (Counters{0, 0, 0}));
}

// ---- Counting ---------------------------------------------------------------------------

TEST_F(Cache, WarmReportsTheCountAsAMissThenHitsAndStatisticsReadTwiceAgree) {
    TempDir dir;
    const PathString path = ToPathString(dir.Index("a.vtrx", {1, 2, 3}));
    Vantrel_U32 count = 99;
    ASSERT_EQ(Warm(path, &count), Vantrel_Ok);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(ReadCounters(), (Counters{0, 1, 0}));
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(Warm(path, &count), Vantrel_Ok);
        EXPECT_EQ(count, 3u);
        EXPECT_EQ(ReadCounters(), (Counters{static_cast<std::uint64_t>(i), 1, 0}));
    }
    // A query on the cached path is a hit as well.
    Vantrel_U32 records[3], scores[3];
    ASSERT_EQ(Vantrel_TopTags(path.c_str(), 1, 3, records, scores, &count), Vantrel_Ok);
    const Counters first = ReadCounters();
    EXPECT_EQ(first, (Counters{4, 1, 3}));
    EXPECT_EQ(ReadCounters(), first);
    EXPECT_EQ(ReadCounters(), first);
}

TEST_F(Cache, FailedLoadCountsNeitherHitNorMiss) {
    TempDir dir;
    const PathString good = ToPathString(dir.Index("good.vtrx", {1}));
    ASSERT_EQ(Warm(good), Vantrel_Ok);
    ASSERT_EQ(Warm(good), Vantrel_Ok);
    const Counters before = ReadCounters();
    const PathString bad = ToPathString(
        dir.File("bad.vtrx", HeaderBytes(format::Magic, format::Version, 5, format::RecordSize)));
    const PathString missing = ToPathString(dir.path() / "missing.vtrx");
    Vantrel_U32 records[1], scores[1], count = 0;
    for (const PathString& path : {bad, missing}) {
        EXPECT_EQ(Warm(path), Vantrel_IndexUnavailable);
        EXPECT_EQ(Vantrel_TopTags(path.c_str(), 1, 1, records, scores, &count),
                  Vantrel_IndexUnavailable);
    }
    EXPECT_EQ(ReadCounters(), before);
}

TEST_F(Cache, WarmNeverChangesRecordsScanned) {
    TempDir dir;
    const PathString a = ToPathString(dir.Index("a.vtrx", {1, 1, 1, 1}));
    const PathString b = ToPathString(dir.Index("b.vtrx", {1, 1}));
    Vantrel_U32 records[4], scores[4], count = 0;
    ASSERT_EQ(Vantrel_TopTags(a.c_str(), 2, 4, records, scores, &count), Vantrel_Ok);
    const std::uint64_t scanned = Vantrel_RecordsScanned();
    EXPECT_EQ(scanned, 4u);
    ASSERT_EQ(Warm(a), Vantrel_Ok);  // hit
    ASSERT_EQ(Warm(b), Vantrel_Ok);  // miss
    EXPECT_EQ(Warm(ToPathString(dir.path() / "missing.vtrx")), Vantrel_IndexUnavailable);
    EXPECT_EQ(Vantrel_RecordsScanned(), scanned);
}

// ---- Slot choice and eviction ---------------------------------------------------------------

TEST_F(Cache, NinthPathEvictsTheFirstInStrictRotation) {
    Files p;
    for (int i = 0; i < 8; ++i) ExpectHit(p, i, false);
    EXPECT_EQ(ReadCounters(), (Counters{0, 8, 0}));
    ExpectHit(p, 0, true);   // a hit a moment ago does not save P0
    ExpectHit(p, 8, false);  // replaces P0
    ExpectHit(p, 9, false);  // replaces P1
    ExpectHit(p, 0, false);  // P0 again, a miss: replaces P2
    for (int i : {3, 4, 5, 6, 7, 8, 9, 0}) ExpectHit(p, i, true);
    ExpectHit(p, 2, false);  // replaces P3
    ExpectHit(p, 1, false);  // replaces P4
    for (int i : {5, 6, 7, 8, 9, 0, 2, 1}) ExpectHit(p, i, true);
    ExpectHit(p, 3, false);  // replaces P5
    ExpectHit(p, 6, true);
    ExpectHit(p, 5, false);  // replaces P6
    ExpectHit(p, 7, true);
}

TEST_F(Cache, FailedLoadWithAFreeSlotLeavesEverythingInPlace) {
    Files p;
    for (int i = 0; i < 7; ++i) ExpectHit(p, i, false);
    EXPECT_EQ(Warm(ToPathString(p.dir().path() / "missing.vtrx")), Vantrel_IndexUnavailable);
    EXPECT_EQ(Warm(Repeat(u'x', 300)), Vantrel_InvalidArgument);
    for (int i = 0; i < 7; ++i) ExpectHit(p, i, true);
    ExpectHit(p, 7, false);  // the free slot
    ExpectHit(p, 8, false);  // the rotation starts at slot 0
    for (int i = 1; i < 8; ++i) ExpectHit(p, i, true);
    ExpectHit(p, 0, false);
}

// ---- Clearing ----------------------------------------------------------------------------

TEST_F(Cache, ClearUnloadsEverythingAndResetsTheRotation) {
    Files p;
    for (int i = 0; i < 10; ++i) ExpectHit(p, i, false);  // P8, P9 in slots 0, 1
    Vantrel_U32 records[4], scores[4], count = 0;
    ASSERT_EQ(Vantrel_TopTags(p[3].c_str(), 1, 4, records, scores, &count), Vantrel_Ok);
    ASSERT_NE(ReadCounters(), (Counters{0, 0, 0}));
    Vantrel_ClearCache();
    EXPECT_EQ(ReadCounters(), (Counters{0, 0, 0}));
    Vantrel_ClearCache();
    EXPECT_EQ(ReadCounters(), (Counters{0, 0, 0}));
    // Reloading a path cached before the clear is a miss.
    ExpectHit(p, 9, false);
    EXPECT_EQ(ReadCounters(), (Counters{0, 1, 0}));
    // The first eight fill the slots again, and the ninth evicts the first.
    for (int i = 0; i < 7; ++i) ExpectHit(p, i, false);
    ExpectHit(p, 7, false);  // replaces P9
    ExpectHit(p, 9, false);  // replaces P0
    for (int i = 1; i < 8; ++i) ExpectHit(p, i, true);
    ExpectHit(p, 0, false);
}

// ---- Path matching ------------------------------------------------------------------------

#ifndef _WIN32

TEST_F(Cache, UnpairedSurrogateNamesNoFileOnLinux) {
    // A file whose name holds the bytes a lax converter would make of the surrogate
    // U+D800 (ED A0 80), so that only a strict conversion fails to find it.
    TempDir dir;
    const std::string lax = (dir.path() / "\xED\xA0\x80.vtrx").string();
    const std::vector<unsigned char> bytes = IndexBytes({1});
    const int fd = ::open(lax.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    const PathString base = ToPathString(dir.path());
    const Vantrel_PathUnit sep[1] = {u'/'};
    for (char16_t lone : {u'\xD800', u'\xDC00', u'\xDBFF', u'\xDFFF'}) {
        PathString path = base + PathString(sep, 1);
        path.push_back(static_cast<Vantrel_PathUnit>(lone));
        path += Units(u".vtrx");
        Vantrel_U32 count = 77;
        EXPECT_EQ(Vantrel_Warm(path.c_str(), &count), Vantrel_IndexUnavailable);
        EXPECT_EQ(count, 0u);
    }
    // A high surrogate at the very end, and a low one before a high one.
    PathString high = base + PathString(sep, 1) + Units(u"x");
    high.push_back(static_cast<Vantrel_PathUnit>(0xD83D));
    EXPECT_EQ(Warm(high), Vantrel_IndexUnavailable);
    PathString swapped = base + PathString(sep, 1);
    swapped.push_back(static_cast<Vantrel_PathUnit>(0xDE00));
    swapped.push_back(static_cast<Vantrel_PathUnit>(0xD83D));
    EXPECT_EQ(Warm(swapped), Vantrel_IndexUnavailable);
    EXPECT_EQ(ReadCounters(), (Counters{0, 0, 0}));
}

#endif

TEST_F(Cache, DifferentSpellingsOfOneFileTakeSlotsOfTheirOwn) {
    TempDir dir;
    const std::filesystem::path file = dir.Index("s.vtrx", {1, 1, 1, 1});
    const PathString plain = ToPathString(file);
    const PathString base = ToPathString(dir.path());
    PathString doubled = plain;  // one separator written twice
    doubled.insert(base.size(), 1, plain[base.size()]);
    PathString dotted = base + Units(u"/./s.vtrx");
    std::vector<PathString> spellings = {plain, doubled, dotted};
#ifdef _WIN32
    spellings.push_back(base + Units(u"/s.vtrx"));  // the other separator
#endif
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    spellings.push_back(Units(u"s.vtrx"));  // relative
    for (std::size_t i = 0; i < spellings.size(); ++i) {
        Vantrel_U32 count = 0;
        ASSERT_EQ(Warm(spellings[i], &count), Vantrel_Ok) << i;
        EXPECT_EQ(count, 4u);
        EXPECT_EQ(Vantrel_CacheMisses(), i + 1);
    }
    for (const PathString& spelling : spellings) ASSERT_EQ(Warm(spelling), Vantrel_Ok);
    EXPECT_EQ(Vantrel_CacheHits(), spellings.size());
    Vantrel_ClearCache();
    std::filesystem::current_path(previous);
}
