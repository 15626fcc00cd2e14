// fork while other threads are inside the library, through the real libvantrel.so.
//
// The child has only the forking thread; whatever the others held or waited for must not
// hold it up. Each child runs under an alarm, so a hang kills it with SIGALRM instead of
// stalling the run, and checks every answer against the reference.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "query_corpus.h"
#include "watchdog.h"

using namespace vantrel_test;
using namespace std::chrono_literals;

namespace {

// Ten files, two more than the cache holds, so that loads also evict; large enough that a
// scan is often in progress, or a load or a clear waiting, when a fork comes.
constexpr int FileCount = 10;
constexpr int Forks = 50;
constexpr unsigned ChildAlarmSeconds = 20;

using Query = CorpusQuery;
using Corpus = QueryCorpus;

void Build(Corpus& corpus) {
    std::mt19937_64 rng(1304);
    for (int f = 0; f < FileCount; ++f) {
        std::vector<std::uint64_t> masks(20000 + 3001 * f);
        for (std::uint64_t& m : masks) m = rng() & rng() & 0xFF;
        corpus.Add(masks, {0x3, 0xF0, 0xFF}, {1, 10, 500});
    }
}

bool Exact(const Query& q, const Outcome& out) {
    return out.status == Vantrel_Ok && out.ranked == q.expected.ranked &&
           out.count == out.ranked.records.size() && out.restUntouched;
}

// The child allocates nothing: a sanitizer's allocator may have been locked by another
// thread at the fork. Its arrays are static, and its files were written by the parent.
constexpr std::uint32_t MaxCapacity = 500;
std::uint32_t childRecords[MaxCapacity], childScores[MaxCapacity];

bool ExactInChild(const Corpus& corpus, const Query& q) {
    std::uint32_t count = 0;
    if (Vantrel_TopTags(corpus.paths[q.file].c_str(), q.mask, q.maxResults, childRecords,
                        childScores, &count) != Vantrel_Ok ||
        count != q.expected.ranked.records.size()) {
        return false;
    }
    for (std::uint32_t k = 0; k < count; ++k) {
        if (childRecords[k] != q.expected.ranked.records[k] ||
            childScores[k] != q.expected.ranked.scores[k]) {
            return false;
        }
    }
    return true;
}

// The child's work: every query answered exactly, files loaded afresh after a clear, and the
// SIGBUS guard still catching a file cut short. Returns the exit code.
int ChildChecks(const Corpus& corpus, const std::filesystem::path& cut, const PathString& cutPath) {
    for (const Query& q : corpus.queries) {
        if (!ExactInChild(corpus, q)) return 2;
    }
    Vantrel_ClearCache();
    if (Vantrel_CacheHits() != 0 || Vantrel_CacheMisses() != 0) return 3;
    for (int f = 0; f < FileCount; ++f) {
        std::uint32_t count = 0;
        if (Vantrel_Warm(corpus.paths[f].c_str(), &count) != Vantrel_Ok ||
            count != corpus.recordCounts[f]) {
            return 4;
        }
    }
    std::uint32_t count = 0;
    if (Vantrel_TopTags(cutPath.c_str(), 1, 4, childRecords, childScores, &count) != Vantrel_Ok) {
        return 5;
    }
    if (truncate(cut.c_str(), 0) != 0) return 6;
    if (Vantrel_TopTags(cutPath.c_str(), 1, 4, childRecords, childScores, &count) !=
        Vantrel_IndexUnavailable) {
        return 7;
    }
    Vantrel_ClearCache();
    return 0;
}

}  // namespace

// Queries, warms and clears run on other threads all the time; each of 50 children must use
// the library at once, and exactly. The parent's threads check their own answers too.
TEST(Fork, ChildrenOfABusyProcessUseTheLibraryAtOnce) {
    Corpus corpus;
    Build(corpus);
    std::vector<std::filesystem::path> cuts;
    std::vector<PathString> cutPaths;
    for (int i = 0; i < Forks; ++i) {
        cuts.push_back(
            corpus.dir.Index("cut" + std::to_string(i), std::vector<std::uint64_t>(3000, 1)));
        cutPaths.push_back(ToPathString(cuts.back()));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<std::uint64_t> calls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 rng(t);
            while (!stop.load()) {
                ++calls;
                if (t == 5) {
                    Vantrel_ClearCache();
                    std::this_thread::sleep_for(1ms);
                } else if (t == 4) {
                    const int f = static_cast<int>(rng() % FileCount);
                    std::uint32_t count = 0;
                    const Vantrel_Status s = Vantrel_Warm(corpus.paths[f].c_str(), &count);
                    if (s != Vantrel_IndexUnavailable &&
                        (s != Vantrel_Ok || count != corpus.recordCounts[f])) {
                        ++wrong;
                    }
                } else {
                    const Query& q = corpus.queries[rng() % corpus.queries.size()];
                    const Outcome out = RunTopTags(corpus.paths[q.file], q.mask, q.maxResults);
                    if (out.status != Vantrel_IndexUnavailable && !Exact(q, out)) ++wrong;
                }
            }
        });
    }

    int hung = 0, failed = 0;
    {
        Watchdog watchdog(240s, "forks of a busy process");
        for (int i = 0; i < Forks; ++i) {
            const std::uint64_t before = calls.load();
            while (calls.load() < before + 20) std::this_thread::yield();
            const pid_t child = fork();
            ASSERT_NE(child, -1);
            if (child == 0) {
                alarm(ChildAlarmSeconds);
                _exit(ChildChecks(corpus, cuts[i], cutPaths[i]));
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
                ++hung;
            } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                ++failed;
                ADD_FAILURE() << "child " << i << " ended with status " << status;
            }
        }
        stop = true;
        for (std::thread& t : threads) t.join();
    }
    EXPECT_EQ(hung, 0) << "children that hung";
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(wrong.load(), 0) << "wrong answers in the parent";
}
