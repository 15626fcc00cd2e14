// Linux: the stand-in for the Windows share mode is a shared advisory lock on each loaded
// file. It keeps out writers that take an exclusive flock, and nobody else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>

#include "index_files.h"
#include "names.h"

using namespace vantrel_test;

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

Vantrel_Status Warm(const std::filesystem::path& path, Vantrel_U32* count = nullptr) {
    Vantrel_U32 ignored = 0;
    return Vantrel_Warm(ToPathString(path).c_str(), count != nullptr ? count : &ignored);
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

TEST(ShareMode, LoadedFileCannotBeLockedExclusivelyUntilCleared) {
    TempDir dir;
    const std::filesystem::path file = dir.Index("loaded.vtrx", {1, 2, 3});
    ASSERT_TRUE(CanLock(file, LOCK_EX));
    ASSERT_EQ(Warm(file), Vantrel_Ok);
    EXPECT_FALSE(CanLock(file, LOCK_EX));
    EXPECT_TRUE(CanLock(file, LOCK_SH));  // readers share
    Vantrel_ClearCache();
    EXPECT_TRUE(CanLock(file, LOCK_EX));
}

TEST(ShareMode, FileHeldUnderAnExclusiveLockCannotBeLoaded) {
    TempDir dir;
    const std::filesystem::path file = dir.Index("held.vtrx", {1, 2});
    const int writer = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);
    Vantrel_U32 count = 77;
    EXPECT_EQ(Warm(file, &count), Vantrel_IndexUnavailable);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(Vantrel_CacheMisses(), 0u);
    EXPECT_TRUE(DescriptorsOn(file) == std::vector<int>{writer});  // the failed load closed its own
    ::close(writer);
    ASSERT_EQ(Warm(file, &count), Vantrel_Ok);
    EXPECT_EQ(count, 2u);
}

TEST(ShareMode, FailedLoadKeepsNoLockAndNoDescriptor) {
    TempDir dir;
    const std::filesystem::path bad =
        dir.File("bad.vtrx", HeaderBytes(format::Magic, 2, 1, format::RecordSize));
    const std::filesystem::path shortFile =
        dir.File("short.vtrx", std::vector<unsigned char>(31, 0));
    EXPECT_EQ(Warm(bad), Vantrel_IndexUnavailable);
    EXPECT_EQ(Warm(shortFile), Vantrel_IndexUnavailable);
    EXPECT_TRUE(CanLock(bad, LOCK_EX));
    EXPECT_TRUE(CanLock(shortFile, LOCK_EX));
    EXPECT_TRUE(DescriptorsOn(bad).empty());
    EXPECT_TRUE(DescriptorsOn(shortFile).empty());
}

TEST(ShareMode, LoadedFileDescriptorIsCloseOnExec) {
    TempDir dir;
    const std::filesystem::path file = dir.Index("exec.vtrx", {1});
    ASSERT_EQ(Warm(file), Vantrel_Ok);
    const std::vector<int> fds = DescriptorsOn(file);
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_NE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
    Vantrel_ClearCache();
    EXPECT_TRUE(DescriptorsOn(file).empty());
}

TEST(ShareMode, EvictedFileIsReleased) {
    TempDir dir;
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < 9; ++i) files.push_back(dir.Index(NumberedName("e", i, ".vtrx"), {1}));
    for (int i = 0; i < 8; ++i) ASSERT_EQ(Warm(files[i]), Vantrel_Ok);
    EXPECT_FALSE(CanLock(files[0], LOCK_EX));
    ASSERT_EQ(Warm(files[8]), Vantrel_Ok);  // evicts the first
    EXPECT_TRUE(CanLock(files[0], LOCK_EX));
    EXPECT_TRUE(DescriptorsOn(files[0]).empty());
    EXPECT_FALSE(CanLock(files[1], LOCK_EX));
    EXPECT_FALSE(CanLock(files[8], LOCK_EX));
}

TEST(ShareMode, FileReplacedByRenameStaysLoadedAsItWas) {
    // What the README advises for replacing an index: write a new file, rename it into
    // place. The loaded one stays intact until the cache lets it go.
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
