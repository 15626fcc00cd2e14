// Windows: a loaded file is open for shared reading only, so nobody can write, delete or
// replace it until the cache lets it go, and a file someone holds open for writing
// cannot be loaded.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "index_files.h"
#include "share_mode.h"

using namespace vantrel_test;
using namespace vantrel_test::share_mode;

namespace {

std::wstring Wide(const std::filesystem::path& path) {
    return path.wstring();
}

// Opens with `access`, sharing everything, so that only the library's own share mode can
// refuse it. INVALID_HANDLE_VALUE when refused.
HANDLE OpenSharingAll(const std::filesystem::path& path, DWORD access) {
    return CreateFileW(Wide(path).c_str(), access,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// True when the file can be opened with `access` right now (the handle is closed again).
bool CanOpen(const std::filesystem::path& path, DWORD access) {
    HANDLE handle = OpenSharingAll(path, access);
    if (handle == INVALID_HANDLE_VALUE) return false;
    CloseHandle(handle);
    return true;
}

}  // namespace

namespace vantrel_test::share_mode {

Writer::Writer(const std::filesystem::path& path)
    : handle_(reinterpret_cast<std::intptr_t>(OpenSharingAll(path, GENERIC_WRITE))) {
    EXPECT_NE(reinterpret_cast<HANDLE>(handle_), INVALID_HANDLE_VALUE);
}

void Writer::Release() {
    HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    handle_ = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
}

bool WriterCanTake(const std::filesystem::path& path) {
    return CanOpen(path, GENERIC_WRITE);
}

bool ReaderCanShare(const std::filesystem::path& path) {
    HANDLE reader = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (reader == INVALID_HANDLE_VALUE) return false;
    CloseHandle(reader);
    return true;
}

bool LibraryHoldsNothingOn(const std::filesystem::path& path, const Writer* writer) {
    // With a writer holding the file, the library's open (sharing reading only) was refused:
    // there is nothing it could hold.
    return writer != nullptr || CanOpen(path, GENERIC_WRITE | DELETE);
}

}  // namespace vantrel_test::share_mode

TEST(ShareModeWindows, LoadedFileCannotBeWrittenDeletedOrReplacedUntilCleared) {
    Vantrel_ClearCache();
    TempDir dir;
    const std::filesystem::path file = dir.Index("loaded.vtrx", {1, 2, 3});
    ASSERT_EQ(Warm(file), Vantrel_Ok);

    HANDLE writer = OpenSharingAll(file, GENERIC_WRITE);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    EXPECT_FALSE(DeleteFileW(Wide(file).c_str()));
    const std::filesystem::path other = dir.Index("other.vtrx", {1});
    EXPECT_FALSE(MoveFileExW(Wide(other).c_str(), Wide(file).c_str(), MOVEFILE_REPLACE_EXISTING));

    Vantrel_ClearCache();
    EXPECT_TRUE(DeleteFileW(Wide(file).c_str()));
}
