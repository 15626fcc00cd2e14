// A loaded file truncated by another process, through the real libvantrel.so.
//
// Linux has no share modes, so nothing stops a writer from cutting a loaded file short;
// touching the lost pages raises SIGBUS. The library must survive it: the call fails with
// IndexUnavailable, no lock stays held, nothing of the host's own SIGBUS handling changes.
#include <gtest/gtest.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "index_files.h"
#include "truncation_cases.h"
#include "watchdog.h"

using namespace vantrel_test;
using namespace vantrel_test::truncation;
using namespace std::chrono_literals;

namespace {

// Truncation by another process, as a writer that takes no lock would do it.
void TruncateElsewhere(const std::filesystem::path& path, off_t size) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) _exit(truncate(path.c_str(), size) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(std::filesystem::file_size(path), static_cast<std::uintmax_t>(size));
}

}  // namespace

TEST(Truncation, QueryOfAShrunkFileFailsAndTheCacheRecovers) {
    QueryOfAShrunkFileFailsAndTheCacheRecovers(
        [](const std::filesystem::path& file, std::uintmax_t size) {
            TruncateElsewhere(file, static_cast<off_t>(size));
        },
        [](const std::filesystem::path& file, const std::vector<unsigned char>& bytes) {
            WriteFile(file, bytes);
        });
}

TEST(Truncation, FaultsOnManyThreadsAtOnce) {
    FaultsOnManyThreadsAtOnce([](const std::filesystem::path& file, std::uintmax_t size) {
        TruncateElsewhere(file, static_cast<off_t>(size));
    });
}

// A file cut short and restored over and over while it is loaded, queried and unloaded:
// the truncation may land between the size test and the header test of a load, or during
// a scan. Every call either succeeds exactly or fails with IndexUnavailable.
TEST(Truncation, LoadsAndQueriesRacingTruncations) {
    TempDir dir;
    const std::vector<unsigned char> bytes = IndexBytes(Masks());
    const std::filesystem::path file = dir.File("x.vtrx", bytes);
    const PathString path = ToPathString(file);
    Vantrel_ClearCache();

    const pid_t parent = getpid();
    const pid_t toggler = fork();
    ASSERT_NE(toggler, -1);
    if (toggler == 0) {
        // Dies with this process, should a fault kill it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        FILE* out = std::fopen(file.c_str(), "r+b");
        if (out == nullptr) _exit(1);
        const int fd = fileno(out);
        for (;;) {
            if (ftruncate(fd, 0) != 0) _exit(1);
            if (pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
                _exit(1);
            }
        }
    }
    int ok = 0, unavailable = 0, wrong = 0;
    {
        Watchdog watchdog(60s, "loads racing truncations");
        const auto start = std::chrono::steady_clock::now();
        while (!RaceIsOver(start, ok, unavailable, 20s)) {
            WarmAndAskOnce(path, ok, unavailable, wrong);
            Vantrel_ClearCache();
        }
    }
    kill(toggler, SIGKILL);
    int status = 0;
    waitpid(toggler, &status, 0);
    EXPECT_FALSE(WIFEXITED(status)) << "the truncating process failed";
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(ok, 0);
    EXPECT_GT(unavailable, 0) << "no truncation was ever seen";
    std::printf("%d calls succeeded, %d found the file cut short\n", ok, unavailable);
}
