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

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "index_files.h"
#include "watchdog.h"

using namespace vantrel_test;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t Records = 3000;  // 72 032 bytes: 18 pages
constexpr std::uint64_t Query = 0x3;
constexpr std::uint32_t Capacity = 4;

// Record 5 carries one asked-for tag, the last record both; the rest none. The full match
// sits in the last page, so any truncation past the first page takes it away.
std::vector<std::uint64_t> Masks() {
    std::vector<std::uint64_t> masks(Records, 0x10);
    masks[5] = 0x2;
    masks[Records - 1] = 0x7;
    return masks;
}
const std::vector<std::uint32_t> ExpectedRecords = {Records - 1, 5};
const std::vector<std::uint32_t> ExpectedScores = {2, 1};

struct Answer {
    Vantrel_Status status;
    std::uint32_t count;
    std::vector<std::uint32_t> records;
    std::vector<std::uint32_t> scores;
};

Answer Ask(const PathString& path) {
    Answer a{};
    std::uint32_t records[Capacity], scores[Capacity];
    a.count = 99;
    a.status = Vantrel_TopTags(path.c_str(), Query, Capacity, records, scores, &a.count);
    if (a.status == Vantrel_Ok) {
        a.records.assign(records, records + std::min(a.count, Capacity));
        a.scores.assign(scores, scores + std::min(a.count, Capacity));
    }
    return a;
}

void ExpectExact(const Answer& a) {
    ASSERT_EQ(a.status, Vantrel_Ok);
    EXPECT_EQ(a.count, ExpectedRecords.size());
    EXPECT_EQ(a.records, ExpectedRecords);
    EXPECT_EQ(a.scores, ExpectedScores);
}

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

// Whether the answer is the expected one with some entries left out.
bool IsPartOfExpected(const Answer& a) {
    std::size_t k = 0;
    for (std::size_t e = 0; e < ExpectedRecords.size() && k < a.records.size(); ++e) {
        if (a.records[k] == ExpectedRecords[e] && a.scores[k] == ExpectedScores[e]) ++k;
    }
    return k == a.records.size() && a.count == a.records.size();
}

// A clear needs the lock exclusively: it returns only if no call left it held.
void ClearWithinBound() {
    WithinBound(10s, "Vantrel_ClearCache after a fault", [] { Vantrel_ClearCache(); });
}

}  // namespace

TEST(Truncation, QueryOfAShrunkFileFailsAndTheCacheRecovers) {
    struct Case {
        const char* name;
        off_t size;
    };
    // Every size leaves the full match in a lost page; the first page survives in all but
    // the first, so the scan reads valid-looking zeros before it faults.
    const Case cases[] = {{"emptied", 0}, {"header only", 32}, {"two pages left", 8192}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::vector<unsigned char> bytes = IndexBytes(Masks());
        const std::filesystem::path file = dir.File("x.vtrx", bytes);
        const PathString path = ToPathString(file);
        Vantrel_ClearCache();
        ExpectExact(Ask(path));

        TruncateElsewhere(file, c.size);
        const std::uint64_t scanned = Vantrel_RecordsScanned();
        // Twice: the first fault must leave SIGBUS deliverable for the next one.
        for (int round = 0; round < 2; ++round) {
            const Answer a = Ask(path);
            EXPECT_EQ(a.status, Vantrel_IndexUnavailable);
            EXPECT_EQ(a.count, 0u);
        }
        EXPECT_EQ(Vantrel_RecordsScanned(), scanned) << "a failed scan counted its records";

        // Restored in place, the cached mapping serves the file again: a hit, no reload.
        WriteFile(file, bytes);
        const std::uint64_t misses = Vantrel_CacheMisses();
        ExpectExact(Ask(path));
        EXPECT_EQ(Vantrel_CacheMisses(), misses);

        // The lock is free, and a reload works as usual.
        TruncateElsewhere(file, c.size);
        EXPECT_EQ(Ask(path).status, Vantrel_IndexUnavailable);
        ClearWithinBound();
        WriteFile(file, bytes);
        ExpectExact(Ask(path));
        EXPECT_EQ(Vantrel_CacheMisses(), 1u);
    }
}

// Faults are taken by the thread that faulted; queries of a sound file on other threads
// at the same time keep their exact results.
TEST(Truncation, FaultsOnManyThreadsAtOnce) {
    TempDir dir;
    const std::vector<unsigned char> bytes = IndexBytes(Masks());
    const std::filesystem::path shrunk = dir.File("shrunk.vtrx", bytes);
    const PathString shrunkPath = ToPathString(shrunk);
    const PathString soundPath = ToPathString(dir.File("sound.vtrx", bytes));
    Vantrel_ClearCache();
    ExpectExact(Ask(shrunkPath));
    ExpectExact(Ask(soundPath));
    TruncateElsewhere(shrunk, 0);

    constexpr int Threads = 8;
    constexpr int Rounds = 200;
    std::atomic<int> wrong{0};
    {
        Watchdog watchdog(60s, "queries of a truncated file");
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t) {
            threads.emplace_back([&, t] {
                for (int r = 0; r < Rounds; ++r) {
                    if (t % 2 == 0) {
                        const Answer a = Ask(shrunkPath);
                        if (a.status != Vantrel_IndexUnavailable || a.count != 0) ++wrong;
                    } else {
                        const Answer a = Ask(soundPath);
                        if (a.status != Vantrel_Ok || a.records != ExpectedRecords ||
                            a.scores != ExpectedScores) {
                            ++wrong;
                        }
                    }
                }
            });
        }
        for (std::thread& t : threads) t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    ClearWithinBound();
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
        // At least half a second, and on until both outcomes were seen: on a loaded machine
        // the truncating process can win every race for a while.
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            const auto elapsed = std::chrono::steady_clock::now() - start;
            if (elapsed >= 500ms && ((ok > 0 && unavailable > 0) || elapsed >= 20s)) break;
            std::uint32_t count = 0;
            const Vantrel_Status warm = Vantrel_Warm(path.c_str(), &count);
            if (warm == Vantrel_Ok && count == Records) {
                ++ok;
            } else if (warm == Vantrel_IndexUnavailable) {
                ++unavailable;
            } else {
                ++wrong;
            }
            const Answer a = Ask(path);
            if (a.status == Vantrel_Ok) {
                // A page read while it is being rewritten may still hold zeros: such a
                // record drops out, which leaves a part of the answer in its order.
                if (!IsPartOfExpected(a)) ++wrong;
                ++ok;
            } else if (a.status == Vantrel_IndexUnavailable) {
                ++unavailable;
            } else {
                ++wrong;
            }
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
