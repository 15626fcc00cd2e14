// Windows: a loaded file is open for shared reading only, so nobody can write, delete or
// replace it until the cache lets it go, and a file someone holds open for writing
// cannot be loaded.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "index_files.h"
#include "names.h"

using namespace vantrel_test;

namespace {

std::wstring Wide(const std::filesystem::path& path) {
    return path.wstring();
}

// Opens for writing, sharing everything, so that only the library's own share mode can
// refuse it. INVALID_HANDLE_VALUE when refused.
HANDLE OpenForWriting(const std::filesystem::path& path) {
    return CreateFileW(Wide(path).c_str(), GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

HANDLE OpenForSharedReading(const std::filesystem::path& path) {
    return CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// True when the file can be opened for writing right now (the handle is closed again).
bool Writable(const std::filesystem::path& path) {
    HANDLE handle = OpenForWriting(path);
    if (handle == INVALID_HANDLE_VALUE) return false;
    CloseHandle(handle);
    return true;
}

Vantrel_Status Warm(const std::filesystem::path& path, Vantrel_U32* count = nullptr) {
    Vantrel_U32 ignored = 0;
    return Vantrel_Warm(ToPathString(path).c_str(), count != nullptr ? count : &ignored);
}

}  // namespace

TEST(ShareMode, LoadedFileCannotBeWrittenOrDeletedUntilCleared) {
    TempDir dir;
    const std::filesystem::path file = dir.Index("loaded.vtrx", {1, 2, 3});
    ASSERT_TRUE(Writable(file));
    ASSERT_EQ(Warm(file), Vantrel_Ok);

    HANDLE writer = OpenForWriting(file);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    EXPECT_FALSE(DeleteFileW(Wide(file).c_str()));
    const std::filesystem::path other = dir.Index("other.vtrx", {1});
    EXPECT_FALSE(MoveFileExW(Wide(other).c_str(), Wide(file).c_str(), MOVEFILE_REPLACE_EXISTING));

    // A reader that itself shares reading gets in.
    HANDLE reader = OpenForSharedReading(file);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
    // The file is still the loaded index.
    Vantrel_U32 count = 0;
    ASSERT_EQ(Warm(file, &count), Vantrel_Ok);
    EXPECT_EQ(count, 3u);

    Vantrel_ClearCache();
    EXPECT_TRUE(Writable(file));
    EXPECT_TRUE(DeleteFileW(Wide(file).c_str()));
}

TEST(ShareMode, FileHeldOpenForWritingCannotBeLoaded) {
    TempDir dir;
    const std::filesystem::path file = dir.Index("written.vtrx", {1, 2});
    HANDLE writer = OpenForWriting(file);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    Vantrel_U32 count = 77;
    EXPECT_EQ(Warm(file, &count), Vantrel_IndexUnavailable);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(Vantrel_CacheMisses(), 0u);
    CloseHandle(writer);
    ASSERT_EQ(Warm(file, &count), Vantrel_Ok);
    EXPECT_EQ(count, 2u);
}

TEST(ShareMode, FailedLoadKeepsNoHandle) {
    TempDir dir;
    const std::filesystem::path bad =
        dir.File("bad.vtrx", HeaderBytes(format::Magic, 2, 1, format::RecordSize));
    const std::filesystem::path shortFile =
        dir.File("short.vtrx", std::vector<unsigned char>(31, 0));
    EXPECT_EQ(Warm(bad), Vantrel_IndexUnavailable);
    EXPECT_EQ(Warm(shortFile), Vantrel_IndexUnavailable);
    EXPECT_TRUE(Writable(bad));
    EXPECT_TRUE(Writable(shortFile));
    EXPECT_TRUE(DeleteFileW(Wide(bad).c_str()));
}

TEST(ShareMode, EvictedFileIsReleased) {
    TempDir dir;
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < 9; ++i) files.push_back(dir.Index(NumberedName("e", i, ".vtrx"), {1}));
    for (int i = 0; i < 8; ++i) ASSERT_EQ(Warm(files[i]), Vantrel_Ok);
    EXPECT_FALSE(Writable(files[0]));
    ASSERT_EQ(Warm(files[8]), Vantrel_Ok);  // evicts the first
    EXPECT_TRUE(Writable(files[0]));
    EXPECT_FALSE(Writable(files[1]));
    EXPECT_FALSE(Writable(files[8]));
}
