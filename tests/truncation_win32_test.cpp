// On Windows the share mode keeps writers out of a loaded file, so it cannot be cut short
// under its mapping; once unloaded it can.
#include <gtest/gtest.h>
#include <windows.h>

#include "index_files.h"

using namespace vantrel_test;

namespace {

// Tries to cut the file to nothing, as a writer would; true if it was cut.
bool TruncateAsAWriter(const std::filesystem::path& path) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool cut = SetEndOfFile(file) != 0;
    CloseHandle(file);
    return cut;
}

}  // namespace

TEST(Truncation, ALoadedFileCannotBeCutShort) {
    TempDir dir;
    const std::filesystem::path file = dir.Index("x.vtrx", std::vector<std::uint64_t>(3000, 1));
    const PathString path = ToPathString(file);
    Vantrel_ClearCache();
    std::uint32_t records[2], scores[2], count = 0;
    ASSERT_EQ(Vantrel_TopTags(path.c_str(), 0x1, 2, records, scores, &count), Vantrel_Ok);

    EXPECT_FALSE(TruncateAsAWriter(file));
    std::error_code error;
    std::filesystem::resize_file(file, 0, error);
    EXPECT_TRUE(error) << "resized while loaded";
    EXPECT_EQ(std::filesystem::file_size(file), format::FileSize(3000));
    ASSERT_EQ(Vantrel_TopTags(path.c_str(), 0x1, 2, records, scores, &count), Vantrel_Ok);
    EXPECT_EQ(count, 2u);

    Vantrel_ClearCache();
    EXPECT_TRUE(TruncateAsAWriter(file));
    EXPECT_EQ(Vantrel_TopTags(path.c_str(), 0x1, 2, records, scores, &count),
              Vantrel_IndexUnavailable);
}
