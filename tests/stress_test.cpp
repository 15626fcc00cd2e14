// Concurrency stress through the real library: many threads querying and warming more files
// than the cache holds, while others clear it every millisecond.
//
// Each configuration runs for VANTREL_STRESS_SECONDS seconds (default 1; raise it for
// longer runs). A watchdog aborts the program if anything hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "query_corpus.h"
#include "watchdog.h"

using namespace vantrel_test;
using namespace std::chrono_literals;

namespace {

std::chrono::milliseconds StressDuration() {
    const char* text = std::getenv("VANTREL_STRESS_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : 1.0;
    return std::chrono::milliseconds(static_cast<long long>((seconds > 0 ? seconds : 1.0) * 1000));
}

// Twelve files, four more than the cache holds, each of its own length and contents, so an
// answer taken from the wrong file or a stale slot shows.
constexpr int FileCount = 12;

using Query = CorpusQuery;
using Corpus = QueryCorpus;

void Build(Corpus& corpus) {
    std::mt19937_64 rng(20240611);
    for (int f = 0; f < FileCount; ++f) {
        std::vector<std::uint64_t> masks(300 + 137 * f);
        // Few tags per record over 12 tags: scores spread out, full matches are rare for
        // wide queries and common for narrow ones, so some scans stop early and some not.
        for (std::uint64_t& m : masks) m = rng() & rng() & 0xFFF;
        corpus.Add(masks, {0x1, 0x3, 0x30, 0x707, 0xFFF, 0x800 | (1ull << f)}, {1, 3, 16, 5000});
    }
}

// What every worker found wrong, kept to a few messages.
class Faults {
  public:
    void Add(const std::string& what) {
        std::lock_guard<std::mutex> hold(mutex_);
        ++count_;
        if (messages_.size() < 10) messages_.push_back(what);
    }
    void Report() const {
        for (const std::string& m : messages_) ADD_FAILURE() << m;
        EXPECT_EQ(count_, 0u) << "wrong outcomes";
    }

  private:
    std::mutex mutex_;
    std::size_t count_ = 0;
    std::vector<std::string> messages_;
};

// One worker's tally: calls that reached the cache, and the records that its successful
// queries must have added to Vantrel_RecordsScanned.
struct Tally {
    std::uint64_t calls = 0;
    std::uint64_t examined = 0;
    std::uint64_t ok = 0;
    std::uint64_t unavailable = 0;
};

// One call, warm or query, checked against the oracle.
void CallOnce(const Corpus& corpus, std::mt19937_64& rng, Tally& tally, Faults& faults) {
    ++tally.calls;
    if (rng() % 4 == 0) {
        const int f = static_cast<int>(rng() % FileCount);
        std::uint32_t count = 12345;
        const Vantrel_Status status = Vantrel_Warm(corpus.paths[f].c_str(), &count);
        if (status == Vantrel_Ok && count == corpus.recordCounts[f]) {
            ++tally.ok;
        } else if (status == Vantrel_IndexUnavailable && count == 0) {
            ++tally.unavailable;
        } else {
            faults.Add("warm of file " + std::to_string(f) + ": status " + std::to_string(status) +
                       ", count " + std::to_string(count));
        }
        return;
    }
    const Query& q = corpus.queries[rng() % corpus.queries.size()];
    const Outcome out = RunTopTags(corpus.paths[q.file], q.mask, q.maxResults);
    if (out.status == Vantrel_Ok) {
        ++tally.ok;
        tally.examined += q.expected.examined;
        if (out.ranked != q.expected.ranked || out.count != out.ranked.records.size() ||
            !out.restUntouched) {
            faults.Add("file " + std::to_string(q.file) + " mask " + std::to_string(q.mask) +
                       " max " + std::to_string(q.maxResults) + ": got " + Describe(out.ranked) +
                       ", expected " + Describe(q.expected.ranked));
        }
    } else if (out.status == Vantrel_IndexUnavailable) {
        ++tally.unavailable;
        if (out.count != 0 || !out.restUntouched) faults.Add("a failed query wrote outputs");
    } else {
        faults.Add("query status " + std::to_string(out.status));
    }
}

void RunStress(int workerCount) {
    Corpus corpus;
    Build(corpus);
    Faults faults;
    const std::chrono::milliseconds duration = StressDuration();
    Watchdog watchdog(duration * 4 + 120s, "the stress run");

    // Chaos: workers against clearers. Only outcomes are checked; the counters are reset
    // under the workers' feet.
    Vantrel_ClearCache();
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> clears{0};
    std::vector<Tally> chaos(workerCount);
    std::vector<std::thread> threads;
    for (int w = 0; w < workerCount; ++w) {
        threads.emplace_back([&, w] {
            std::mt19937_64 rng(1000 + w);
            while (!stop.load(std::memory_order_relaxed)) CallOnce(corpus, rng, chaos[w], faults);
        });
    }
    for (int c = 0; c < 2; ++c) {
        threads.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                Vantrel_ClearCache();
                ++clears;
                (void)Vantrel_CacheHits();  // the statistics never wait, even mid-clear
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    std::this_thread::sleep_for(duration);
    stop = true;
    for (std::thread& t : threads) t.join();
    threads.clear();

    Tally chaosTotal;
    for (const Tally& t : chaos) {
        chaosTotal.calls += t.calls;
        chaosTotal.ok += t.ok;
        chaosTotal.unavailable += t.unavailable;
    }
    EXPECT_GT(clears.load(), 0u);
    EXPECT_GT(chaosTotal.ok, 0u);

    // Counting: from a clear with every thread at rest, the same workers with no clear
    // running. Then every call reached the cache exactly once and was counted there exactly
    // once, as a hit or as a miss (every file loads, so no load fails), including calls
    // that lost their index to an eviction before the final lookup; each successful query
    // added exactly the records the oracle says it reads; each file used was loaded at
    // least once.
    Vantrel_ClearCache();
    constexpr int CallsPerWorker = 300;
    std::vector<Tally> counted(workerCount);
    for (int w = 0; w < workerCount; ++w) {
        threads.emplace_back([&, w] {
            std::mt19937_64 rng(5000 + w);
            for (int i = 0; i < CallsPerWorker; ++i) CallOnce(corpus, rng, counted[w], faults);
        });
    }
    for (std::thread& t : threads) t.join();
    Tally total;
    for (const Tally& t : counted) {
        total.calls += t.calls;
        total.examined += t.examined;
        total.unavailable += t.unavailable;
    }
    EXPECT_EQ(Vantrel_CacheHits() + Vantrel_CacheMisses(), total.calls);
    EXPECT_EQ(Vantrel_RecordsScanned(), total.examined);
    EXPECT_GE(Vantrel_CacheMisses(), static_cast<std::uint64_t>(FileCount));
    faults.Report();
    std::printf(
        "%d workers: %llu calls under %llu clears (%llu ok, %llu unavailable); then %llu calls "
        "counted as %llu hits + %llu misses (%llu unavailable)\n",
        workerCount, static_cast<unsigned long long>(chaosTotal.calls),
        static_cast<unsigned long long>(clears.load()),
        static_cast<unsigned long long>(chaosTotal.ok),
        static_cast<unsigned long long>(chaosTotal.unavailable),
        static_cast<unsigned long long>(total.calls),
        static_cast<unsigned long long>(Vantrel_CacheHits()),
        static_cast<unsigned long long>(Vantrel_CacheMisses()),
        static_cast<unsigned long long>(total.unavailable));
    Vantrel_ClearCache();
}

}  // namespace

TEST(Stress, EightThreadsAgainstClears) {
    RunStress(8);
}

TEST(Stress, ThirtyTwoThreadsAgainstClears) {
    RunStress(32);
}

// A lock that lets readers starve a writer would never let this clear in: the readers
// overlap one another without a gap. Every clear must return, and after each one the
// readers go on with exact answers.
TEST(Stress, ClearCompletesWhileReadersKeepArriving) {
    TempDir dir;
    std::vector<std::uint64_t> masks(400000, 0x1);  // no full match for 0x3: full scans
    masks[7] = 0x2;
    const PathString path = ToPathString(dir.Index("big", masks));
    const Expected expected = Oracle(masks, 0x3, 2);
    Vantrel_ClearCache();

    constexpr int Readers = 8;
    Faults faults;
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < Readers; ++r) {
        readers.emplace_back([&] {
            bool counted = false;
            while (!stop.load(std::memory_order_relaxed)) {
                const Outcome out = RunTopTags(path, 0x3, 2);
                if (out.status == Vantrel_Ok && out.ranked != expected.ranked) {
                    faults.Add("got " + Describe(out.ranked));
                } else if (out.status != Vantrel_Ok && out.status != Vantrel_IndexUnavailable) {
                    faults.Add("status " + std::to_string(out.status));
                }
                if (!counted) {
                    counted = true;
                    ++started;
                }
            }
        });
    }
    while (started.load() < Readers) std::this_thread::yield();
    for (int i = 0; i < 20; ++i) {
        WithinBound(20s, "a clear while readers keep arriving", [] { Vantrel_ClearCache(); });
        std::this_thread::sleep_for(2ms);
    }
    stop = true;
    for (std::thread& t : readers) t.join();
    faults.Report();
    Vantrel_ClearCache();
}
