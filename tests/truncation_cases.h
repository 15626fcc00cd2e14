// A loaded file cut short under its mapping, as both builds see it: the index every
// truncation test loads, the answers it must give, and the cases that hold on both, each
// run over the platform's own way of cutting a file short and restoring it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <vector>

#include "index_files.h"
#include "watchdog.h"

namespace vantrel_test::truncation {

using namespace std::chrono_literals;

constexpr std::uint32_t Records = 3000;  // 72 032 bytes: 18 pages
constexpr std::uint64_t Query = 0x3;
constexpr std::uint32_t Capacity = 4;

// Record 5 carries one asked-for tag, the last record both; the rest none. The full match
// sits in the last page, so any truncation past the first page takes it away, and every
// query reads the whole file.
inline std::vector<std::uint64_t> Masks() {
    std::vector<std::uint64_t> masks(Records, 0x10);
    masks[5] = 0x2;
    masks[Records - 1] = 0x7;
    return masks;
}
inline const std::vector<std::uint32_t> ExpectedRecords = {Records - 1, 5};
inline const std::vector<std::uint32_t> ExpectedScores = {2, 1};

struct Answer {
    Vantrel_Status status;
    std::uint32_t count;
    std::vector<std::uint32_t> records;
    std::vector<std::uint32_t> scores;
};

inline Answer Ask(const PathString& path) {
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

inline void ExpectExact(const Answer& a) {
    ASSERT_EQ(a.status, Vantrel_Ok);
    EXPECT_EQ(a.count, ExpectedRecords.size());
    EXPECT_EQ(a.records, ExpectedRecords);
    EXPECT_EQ(a.scores, ExpectedScores);
}

// Whether the answer is the expected one with some entries left out.
inline bool IsPartOfExpected(const Answer& a) {
    std::size_t k = 0;
    for (std::size_t e = 0; e < ExpectedRecords.size() && k < a.records.size(); ++e) {
        if (a.records[k] == ExpectedRecords[e] && a.scores[k] == ExpectedScores[e]) ++k;
    }
    return k == a.records.size() && a.count == a.records.size();
}

// The index file a test cuts short, beside a sound file of the same bytes that nothing cuts.
struct FileAndSoundCopy {
    TempDir dir;
    std::vector<unsigned char> bytes = IndexBytes(Masks());
    std::filesystem::path file = dir.File("x.vtrx", bytes);
    PathString path = ToPathString(file);
    PathString sound = ToPathString(dir.File("sound.vtrx", bytes));
};

// A clear needs the lock exclusively: it returns only if no call left it held.
inline void ClearWithinBound() {
    WithinBound(10s, "Vantrel_ClearCache after a fault", [] { Vantrel_ClearCache(); });
}

// One load and one query of a file that another process keeps cutting short and
// restoring: each call is tallied as exact, cut short, or wrong.
template <typename Tally>
void WarmAndAskOnce(const PathString& path, Tally& ok, Tally& unavailable, Tally& wrong) {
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
        // A page read while it is being rewritten may still hold zeros: such a record drops
        // out, which leaves a part of the answer in its order.
        if (!IsPartOfExpected(a)) ++wrong;
        ++ok;
    } else if (a.status == Vantrel_IndexUnavailable) {
        ++unavailable;
    } else {
        ++wrong;
    }
}

// At least half a second, and on until both outcomes were seen: on a loaded machine the
// truncating process can win every race for a while.
inline bool RaceIsOver(std::chrono::steady_clock::time_point start, int ok, int unavailable,
                       std::chrono::seconds limit) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return elapsed >= 500ms && ((ok > 0 && unavailable > 0) || elapsed >= limit);
}

// cut(file, size) cuts the loaded file short from where the platform allows it;
// restore(file, bytes) writes its bytes back in place, through the same route.
template <typename Cut, typename Restore>
void QueryOfAShrunkFileFailsAndTheCacheRecovers(Cut cut, Restore restore) {
    struct Case {
        const char* name;
        std::uintmax_t size;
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

        cut(file, c.size);
        const std::uint64_t scanned = Vantrel_RecordsScanned();
        const std::uint64_t hits = Vantrel_CacheHits();
        // Twice: the first fault must leave the guard ready for the next one.
        for (int round = 0; round < 2; ++round) {
            const Answer a = Ask(path);
            EXPECT_EQ(a.status, Vantrel_IndexUnavailable);
            EXPECT_EQ(a.count, 0u);
        }
        EXPECT_EQ(Vantrel_RecordsScanned(), scanned) << "a failed scan counted its records";
        EXPECT_EQ(Vantrel_CacheHits(), hits + 2) << "each failed query found the file cached";

        // Restored in place, the cached mapping serves the file again: a hit, no reload.
        restore(file, bytes);
        const std::uint64_t misses = Vantrel_CacheMisses();
        ExpectExact(Ask(path));
        EXPECT_EQ(Vantrel_CacheMisses(), misses);

        // The lock is free, and a reload works as usual.
        cut(file, c.size);
        EXPECT_EQ(Ask(path).status, Vantrel_IndexUnavailable);
        ClearWithinBound();
        WriteFile(file, bytes);
        ExpectExact(Ask(path));
        EXPECT_EQ(Vantrel_CacheMisses(), 1u);
    }
}

// Faults are taken by the thread that faulted; queries of a sound file on other threads
// at the same time keep their exact results. cut(file, size) as above.
template <typename Cut>
void FaultsOnManyThreadsAtOnce(Cut cut) {
    const FileAndSoundCopy files;
    const PathString& shrunkPath = files.path;
    const PathString& soundPath = files.sound;
    Vantrel_ClearCache();
    ExpectExact(Ask(shrunkPath));
    ExpectExact(Ask(soundPath));
    cut(files.file, 0);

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

}  // namespace vantrel_test::truncation
