// Linux: the stand-in for the Windows share mode is a shared advisory lock on each loaded
// file. It keeps out writers that take an exclusive flock, and nobody else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "index_files.h"
#include "share_mode.h"

using namespace vantrel_test;
using namespace vantrel_test::share_mode;

namespace {

// Tries `operation` (LOCK_EX or LOCK_SH) without waiting on an open of our own; true when
// granted (the lock is dropped again).
bool CanLock(const std::filesystem::path& path, int operation) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool granted = ::flock(fd, operation | LOCK_NB) == 0;
    EXPECT_TRUE(granted || errno == EWOULDBLOCK);
    ::close(fd);
    return granted;
}

// The descriptors of this process that are open on `path`.
std::vector<int> DescriptorsOn(const std::filesystem::path& path) {
    std::vector<int> fds;
    const std::filesystem::path target = std::filesystem::canonical(path);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::filesystem::path link = std::filesystem::read_symlink(entry.path(), error);
        if (!error && link == target) fds.push_back(std::stoi(entry.path().filename().string()));
    }
    return fds;
}

}  // namespace

namespace vantrel_test::share_mode {

Writer::Writer(const std::filesystem::path& path)
    : handle_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    EXPECT_GE(handle_, 0);
    EXPECT_EQ(::flock(static_cast<int>(handle_), LOCK_EX | LOCK_NB), 0);
}

void Writer::Release() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

bool WriterCanTake(const std::filesystem::path& path) {
    return CanLock(path, LOCK_EX);
}

bool ReaderCanShare(const std::filesystem::path& path) {
    return CanLock(path, LOCK_SH);
}

bool LibraryHoldsNothingOn(const std::filesystem::path& path, const Writer* writer) {
    std::vector<int> expected;
    if (writer != nullptr) expected.push_back(static_cast<int>(writer->handle()));
    return DescriptorsOn(path) == expected;
}

}  // namespace vantrel_test::share_mode

TEST(ShareModeLinux, LoadedFileDescriptorIsCloseOnExec) {
    Vantrel_ClearCache();
    TempDir dir;
    const std::filesystem::path file = dir.Index("exec.vtrx", {1});
    ASSERT_EQ(Warm(file), Vantrel_Ok);
    const std::vector<int> fds = DescriptorsOn(file);
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_NE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
    Vantrel_ClearCache();
    EXPECT_TRUE(DescriptorsOn(file).empty());
}

TEST(ShareModeLinux, FileReplacedByRenameStaysLoadedAsItWas) {
    // What the README advises for replacing an index: write a new file, rename it into
    // place. The loaded one stays intact until the cache lets it go.
    Vantrel_ClearCache();
    TempDir dir;
    const std::filesystem::path file = dir.Index("swap.vtrx", {1, 2, 3});
    Vantrel_U32 count = 0;
    ASSERT_EQ(Warm(file, &count), Vantrel_Ok);
    std::filesystem::rename(dir.Index("fresh.vtrx", {1, 2, 3, 4, 5}), file);
    ASSERT_EQ(Warm(file, &count), Vantrel_Ok);
    EXPECT_EQ(count, 3u);
    Vantrel_U32 records[5], scores[5];
    ASSERT_EQ(Vantrel_TopTags(ToPathString(file).c_str(), 0x3, 5, records, scores, &count),
              Vantrel_Ok);
    EXPECT_EQ(count, 3u);
    Vantrel_ClearCache();
    ASSERT_EQ(Warm(file, &count), Vantrel_Ok);
    EXPECT_EQ(count, 5u);
}
