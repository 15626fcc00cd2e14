// Loading index files through the exports: the file rules, paths, and outputs on failure.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "index_files.h"
#include "library_calls.h"
#include "names.h"
#include "paths.h"

using namespace vantrel_test;

namespace {

constexpr std::uint32_t Magic = format::Magic;
constexpr std::uint32_t Version = format::Version;
constexpr std::uint32_t RecordSize = format::RecordSize;
constexpr std::size_t HeaderSize = format::HeaderSize;
constexpr std::size_t OneRecord = format::FileSize(1);

// A header with the given fields followed by `size - 32` bytes of records (or cut to
// `size` bytes when that is shorter than a header).
std::vector<unsigned char> File(std::uint32_t magic, std::uint32_t version, std::uint64_t count,
                                std::uint32_t recordSize, std::size_t size) {
    std::vector<unsigned char> bytes = HeaderBytes(magic, version, count, recordSize);
    bytes.resize(size, 0x11);
    return bytes;
}

std::vector<unsigned char> Valid(std::size_t records) {
    return IndexBytes(std::vector<std::uint64_t>(records, 0x5));
}

struct BadFile {
    const char* name;
    std::vector<unsigned char> bytes;
};

std::vector<BadFile> BadFiles() {
    std::vector<unsigned char> longer = Valid(3);
    longer.push_back(0);
    std::vector<unsigned char> shorter = Valid(3);
    shorter.pop_back();
    return {
        {"0 bytes", {}},
        {"31 bytes of a valid header", File(Magic, Version, 1, RecordSize, HeaderSize - 1)},
        {"32 bytes, count 0", File(Magic, Version, 0, RecordSize, HeaderSize)},
        {"32 bytes, count 1", File(Magic, Version, 1, RecordSize, HeaderSize)},
        {"magic reversed", File(0x56545258, Version, 1, RecordSize, OneRecord)},
        {"magic lower case", File(0x78727476, Version, 1, RecordSize, OneRecord)},
        {"version 0", File(Magic, 0, 1, RecordSize, OneRecord)},
        {"version 2", File(Magic, 2, 1, RecordSize, OneRecord)},
        {"version 0x100 (big-endian 1)", File(Magic, 0x01000000, 1, RecordSize, OneRecord)},
        {"record size 0", File(Magic, Version, 1, 0, OneRecord)},
        {"record size 16, file sized for 24", File(Magic, Version, 1, 16, OneRecord)},
        {"record size 16, file sized for 16", File(Magic, Version, 3, 16, HeaderSize + 16 * 3)},
        {"record size 32, file sized for 32", File(Magic, Version, 2, 32, HeaderSize + 32 * 2)},
        {"record size 12, file sized for 24 with half the count",
         File(Magic, Version, 4, 12, HeaderSize + RecordSize * 2)},
        {"one byte too long", longer},
        {"one byte too short", shorter},
        {"one record missing", File(Magic, Version, 4, RecordSize, format::FileSize(3))},
        {"count 2^32, small file", File(Magic, Version, 0x100000000ull, RecordSize, OneRecord)},
        {"count 2^32 + 1, small file", File(Magic, Version, 0x100000001ull, RecordSize, OneRecord)},
        {"count 0xFFFFFFFF, small file",
         File(Magic, Version, 0xFFFFFFFFull, RecordSize, OneRecord)},
        {"count 2^64 - 1", File(Magic, Version, ~0ull, RecordSize, OneRecord)},
        // 32 + 24 * (2^61 + 1) wraps to 56 in 64 bits: only the count's range rule stops it.
        {"count whose size wraps to the file's",
         File(Magic, Version, (1ull << 61) + 1, RecordSize, OneRecord)},
        {"all zero", std::vector<unsigned char>(OneRecord, 0)},
        {"text file", std::vector<unsigned char>(64, 'x')},
    };
}

// Warms `path` expecting `status`; the count output must be 0 afterwards, and no counter
// may change when the call fails.
void ExpectWarm(const PathString& path, Vantrel_Status status, Vantrel_U32 expectedCount = 0) {
    const Counters before = ReadCounters();
    Vantrel_U32 count = 0xCCCCCCCC;
    EXPECT_EQ(Vantrel_Warm(path.c_str(), &count), status);
    EXPECT_EQ(count, expectedCount);
    if (status != Vantrel_Ok) {
        EXPECT_EQ(ReadCounters(), before);
    }
}

#ifdef _WIN32
constexpr char16_t Separator = u'\\';
#else
constexpr char16_t Separator = u'/';
#endif

// A real file whose absolute path is exactly `units` long, made of nested folders under
// `dir` (each name at most 100 units, so every folder stays well inside the platform's
// limits). Returns the path.
std::filesystem::path PathOfLength(const TempDir& dir, std::size_t units) {
    std::filesystem::path path = dir.path();
    std::size_t length = ToPathString(path).size();
    while (units - length > 1 + 100 + 1 + 20) {
        path /= std::string(100, 'd');
        std::filesystem::create_directory(path);
        length += 101;
    }
    const std::size_t nameLength = units - length - 1;
    path /= std::string(nameLength - 5, 'f') + ".vtrx";
    EXPECT_EQ(ToPathString(path).size(), units);
    WriteFile(path, Valid(2));
    return path;
}

}  // namespace

// ---- The file rules -------------------------------------------------------------------------

TEST(IndexFile, SmallestExampleLoadsWithOneRecord) {
    const unsigned char example[56] = {
        0x56, 0x54, 0x52, 0x58, 0x01, 0x00, 0x00, 0x00,  // "VTRX", version 1
        0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78,  // opaque
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // recordCount 1
        0x18, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0xDD,  // recordSize 24, opaque
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // record 0, opaque
        0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10,
        0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // tagMask 5: tags 0 and 2
    };
    TempDir dir;
    const PathString path = ToPathString(dir.File("example.vtrx", {example, example + 56}));
    ExpectWarm(path, Vantrel_Ok, 1);
    EXPECT_EQ(Vantrel_CacheMisses(), 1u);
    Vantrel_U32 records[2] = {9, 9}, scores[2] = {9, 9}, count = 0;
    ASSERT_EQ(Vantrel_TopTags(path.c_str(), 0x5, 2, records, scores, &count), Vantrel_Ok);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(records[0], 0u);
    EXPECT_EQ(scores[0], 2u);
}

TEST(IndexFile, BadFilesAreUnavailable) {
    TempDir dir;
    int n = 0;
    for (const BadFile& bad : BadFiles()) {
        SCOPED_TRACE(bad.name);
        const PathString path =
            ToPathString(dir.File("bad" + std::to_string(n++) + ".vtrx", bad.bytes));
        ExpectWarm(path, Vantrel_IndexUnavailable);
        // A second try fails the same way: nothing of the failed load was kept.
        ExpectWarm(path, Vantrel_IndexUnavailable);
        Vantrel_U32 records[1] = {7}, scores[1] = {7}, count = 9;
        EXPECT_EQ(Vantrel_TopTags(path.c_str(), 1, 1, records, scores, &count),
                  Vantrel_IndexUnavailable);
        EXPECT_EQ(count, 0u);
        EXPECT_TRUE(records[0] == 7 && scores[0] == 7);
    }
    EXPECT_EQ(ReadCounters(), (Counters{0, 0, 0}));
}

TEST(IndexFile, SizesAroundTheRuleLoadOnlyWhenExact) {
    TempDir dir;
    for (std::size_t records : {1, 2, 3, 100, 4097}) {
        SCOPED_TRACE(records);
        const std::string name = NumberedName("n", static_cast<long>(records));
        ExpectWarm(ToPathString(dir.File(name + ".vtrx", Valid(records))), Vantrel_Ok,
                   static_cast<Vantrel_U32>(records));
        std::vector<unsigned char> extra = Valid(records);
        extra.resize(extra.size() + RecordSize,
                     0);  // a whole extra record the header does not count
        ExpectWarm(ToPathString(dir.File(name + "-extra.vtrx", extra)), Vantrel_IndexUnavailable);
    }
}

TEST(IndexFile, OpaqueBytesHaveNoEffect) {
    TempDir dir;
    const std::vector<std::uint64_t> masks = {0x1, 0x3, 0x7, 0xF0};
    for (int fill : {0x00, 0xFF, 0x56}) {
        SCOPED_TRACE(fill);
        std::vector<unsigned char> bytes = IndexBytes(masks);
        for (std::size_t i = 8; i < 16; ++i) bytes[i] = static_cast<unsigned char>(fill);
        for (std::size_t i = 28; i < 32; ++i) bytes[i] = static_cast<unsigned char>(fill);
        for (std::size_t r = 0; r < masks.size(); ++r) {
            for (std::size_t i = 0; i < 16; ++i)
                bytes[format::FileSize(r) + i] = static_cast<unsigned char>(fill);
        }
        // Opaque bytes that look like a header of their own change nothing either.
        if (fill == 0x56) std::memcpy(&bytes[8], "VTRX\x02\0\0\0", 8);
        const PathString path =
            ToPathString(dir.File("opaque" + std::to_string(fill) + ".vtrx", bytes));
        ExpectWarm(path, Vantrel_Ok, 4);
        Vantrel_U32 records[4], scores[4], count = 0;
        ASSERT_EQ(Vantrel_TopTags(path.c_str(), 0x3, 4, records, scores, &count), Vantrel_Ok);
        ASSERT_EQ(count, 3u);
        EXPECT_EQ(records[0], 1u);
        EXPECT_EQ(records[1], 2u);
        EXPECT_EQ(records[2], 0u);
    }
}

// ---- Paths ----------------------------------------------------------------------------------

TEST(IndexFile, NullPointersWriteNothingAndCountNothing) {
    TempDir dir;
    const PathString path = ToPathString(dir.Index("a.vtrx", {1, 2}));
    Vantrel_U32 count = 0;
    ASSERT_EQ(Vantrel_Warm(path.c_str(), &count), Vantrel_Ok);
    ASSERT_EQ(Vantrel_Warm(path.c_str(), &count), Vantrel_Ok);
    Vantrel_U32 records[2], scores[2];
    ASSERT_EQ(Vantrel_TopTags(path.c_str(), 1, 2, records, scores, &count), Vantrel_Ok);
    const Counters before = ReadCounters();
    ASSERT_EQ(before, (Counters{2, 1, 2}));

    count = 77;
    EXPECT_EQ(Vantrel_Warm(nullptr, &count), Vantrel_InvalidArgument);
    EXPECT_EQ(count, 77u);
    EXPECT_EQ(Vantrel_Warm(path.c_str(), nullptr), Vantrel_InvalidArgument);
    EXPECT_EQ(Vantrel_Warm(nullptr, nullptr), Vantrel_InvalidArgument);
    EXPECT_EQ(ReadCounters(), before);
}

TEST(IndexFile, EmptyPathIsInvalidAndSetsTheCountToZero) {
    const Vantrel_PathUnit empty[1] = {0};
    Vantrel_U32 count = 77;
    EXPECT_EQ(Vantrel_Warm(empty, &count), Vantrel_InvalidArgument);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ReadCounters(), (Counters{0, 0, 0}));
}

TEST(IndexFile, MissingFileIsUnavailable) {
    TempDir dir;
    ExpectWarm(ToPathString(dir.path() / "missing.vtrx"), Vantrel_IndexUnavailable);
    ExpectWarm(ToPathString(dir.path() / "no-folder" / "missing.vtrx"), Vantrel_IndexUnavailable);
    ExpectWarm(Units(u"relative-missing.vtrx"), Vantrel_IndexUnavailable);
    EXPECT_EQ(ReadCounters(), (Counters{0, 0, 0}));
}

TEST(IndexFile, FolderIsUnavailable) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "folder.vtrx");
    ExpectWarm(ToPathString(dir.path() / "folder.vtrx"), Vantrel_IndexUnavailable);
    ExpectWarm(ToPathString(dir.path()), Vantrel_IndexUnavailable);
}

TEST(IndexFile, PathOf259UnitsLoadsAnd260IsInvalid) {
    TempDir dir;
    const std::filesystem::path file = PathOfLength(dir, 259);
    const PathString path = ToPathString(file);
    ASSERT_EQ(path.size(), 259u);
    ExpectWarm(path, Vantrel_Ok, 2);
    Vantrel_ClearCache();

    // The same file, named with one separator doubled: 260 units. Rejected before any
    // file access, although the file exists.
    const PathString base = ToPathString(dir.path());
    PathString doubled = path;
    doubled.insert(base.size(), 1, static_cast<Vantrel_PathUnit>(Separator));
    ASSERT_EQ(doubled.size(), 260u);
    ExpectWarm(doubled, Vantrel_InvalidArgument);

    // A real file whose name makes the path 260 units long.
    PathString longer = path;
    longer.insert(longer.size() - 5, 1, static_cast<Vantrel_PathUnit>(u'f'));
    ASSERT_EQ(longer.size(), 260u);
    std::filesystem::path longerFile = file;
    longerFile.replace_filename(std::string(file.filename().string().size() - 4, 'f') + ".vtrx");
    ASSERT_EQ(ToPathString(longerFile), longer);
    try {
        WriteFile(longerFile, Valid(2));
    } catch (const std::exception&) {
        // Windows without long-path support cannot make such a file (Wine can); the path
        // is refused all the same.
    }
    ExpectWarm(longer, Vantrel_InvalidArgument);
    ExpectWarm(Repeat(u'a', 260), Vantrel_InvalidArgument);
    ExpectWarm(Repeat(u'a', 4000), Vantrel_InvalidArgument);
    EXPECT_EQ(ReadCounters(), (Counters{0, 0, 0}));

    // A 259-unit path also loads through the cache's copy of it: a second warm is a hit.
    ExpectWarm(path, Vantrel_Ok, 2);
    ExpectWarm(path, Vantrel_Ok, 2);
    EXPECT_EQ(ReadCounters(), (Counters{1, 1, 0}));
}

TEST(IndexFile, PathIsReadOnlyAndNotKept) {
    TempDir dir;
    PathString path = ToPathString(dir.Index("kept.vtrx", {1, 2, 3}));
    const PathString original = path;
    ExpectWarm(path, Vantrel_Ok, 3);
    EXPECT_EQ(path, original);
    // Overwrite the caller's buffer: the cache matches against its own copy.
    PathString copy = path;
    std::fill(path.begin(), path.end(), static_cast<Vantrel_PathUnit>(u'z'));
    ExpectWarm(copy, Vantrel_Ok, 3);
    EXPECT_EQ(Vantrel_CacheHits(), 1u);
}
