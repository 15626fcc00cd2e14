// The largest index files: 2^32 - 1 records (just over 96 GiB) load; 2^32 do not; no size or
// count is ever narrowed to 32 bits too early. The big files are sparse: nothing is written
// but the header and the first record, and no query reads further than that.
#include <gtest/gtest.h>

#include <cstdio>

#include "index_files.h"
#include "sparse_file.h"

using namespace vantrel_test;

namespace {

constexpr std::uint64_t MaxRecords = 0xFFFFFFFFull;

// A header claiming `records`, record 0 carrying tag 0, then zeros up to `size` bytes.
// Skips the test when the file system cannot hold such a file.
bool MakeFile(TempDir& dir, const char* name, std::uint64_t records, std::uint64_t size,
              std::filesystem::path* path) {
    std::vector<unsigned char> bytes =
        HeaderBytes(format::Magic, format::Version, records, format::RecordSize);
    bytes.resize(format::FileSize(1), 0);
    bytes[format::MaskAt(0)] = 0x1;
    *path = dir.File(name, bytes);
    if (size == bytes.size()) return true;
    std::string why;
    if (!SetSparseSize(*path, size, &why)) {
        std::printf("cannot make a sparse file of %llu bytes in %s: %s\n",
                    static_cast<unsigned long long>(size), dir.path().string().c_str(),
                    why.c_str());
        return false;
    }
    return std::filesystem::file_size(*path) == size;
}

}  // namespace

TEST(BigFiles, TheLargestCountLoadsAndOneMoreDoesNot) {
    struct Case {
        const char* name;
        std::uint64_t records;  // the header's recordCount
        std::uint64_t size;     // the file's size
        Vantrel_Status status;
    };
    const Case cases[] = {
        {"2^32 - 1 records", MaxRecords, format::FileSize(MaxRecords), Vantrel_Ok},
        {"2^32 records", MaxRecords + 1, format::FileSize(MaxRecords + 1),
         Vantrel_IndexUnavailable},
        {"2^32 - 1 records, one byte short", MaxRecords, format::FileSize(MaxRecords) - 1,
         Vantrel_IndexUnavailable},
        // Narrowed to 32 bits before the tests, this count would be 1 and fit the size.
        {"2^32 + 1 records in 56 bytes", MaxRecords + 2, format::FileSize(1),
         Vantrel_IndexUnavailable},
        // 32 + 24 x (2^61 + 1) wraps around 2^64 to exactly 56.
        {"2^61 + 1 records in 56 bytes", (1ull << 61) + 1, format::FileSize(1),
         Vantrel_IndexUnavailable},
    };
    const std::filesystem::space_info space =
        std::filesystem::space(std::filesystem::temp_directory_path());
    std::printf("temporary folder: %llu MiB available\n",
                static_cast<unsigned long long>(space.available >> 20));
    if (space.available < (64u << 20)) GTEST_SKIP() << "less than 64 MiB free for the test files";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::filesystem::path file;
        if (!MakeFile(dir, "big.vtrx", c.records, c.size, &file)) {
            GTEST_SKIP() << "the file system cannot hold a sparse file of " << c.size << " bytes";
        }
        const PathString path = ToPathString(file);
        Vantrel_ClearCache();
        std::uint32_t count = 99;
        ASSERT_EQ(Vantrel_Warm(path.c_str(), &count), c.status);
        if (c.status != Vantrel_Ok) {
            EXPECT_EQ(count, 0u);
            continue;
        }
        EXPECT_EQ(count, 0xFFFFFFFFu);
        // Record 0 is the one full match asked for: the scan stops after one record.
        std::uint32_t records[1] = {77}, scores[1] = {77};
        ASSERT_EQ(Vantrel_TopTags(path.c_str(), 0x1, 1, records, scores, &count), Vantrel_Ok);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(records[0], 0u);
        EXPECT_EQ(scores[0], 1u);
        EXPECT_EQ(Vantrel_RecordsScanned(), 1u);
        Vantrel_ClearCache();
    }
}
