// The query against the sorting reference on many generated files, and under concurrent
// clears of the cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "index_files.h"
#include "names.h"
#include "top_tags_check.h"

using namespace vantrel_test;

namespace {

// Fixed, so that a failure is reproducible. The amount of work is a constant too, sized
// so that the Windows build, run under an emulation layer, also takes about a second.
constexpr std::uint64_t Seed = 0x5EED'1234'ABCDull;
constexpr int Scale = 10;

using Rng = std::mt19937_64;

std::uint64_t Uniform(Rng& rng, std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
}

// A random subset of `bits`, each kept with probability `p`.
std::uint64_t Subset(Rng& rng, std::uint64_t bits, double p) {
    std::bernoulli_distribution keep(p);
    std::uint64_t out = 0;
    for (int b = 0; b < 64; ++b) {
        if ((bits >> b & 1) && keep(rng)) out |= std::uint64_t{1} << b;
    }
    return out;
}

// `n` distinct bits chosen at random.
std::uint64_t RandomBits(Rng& rng, int n) {
    std::vector<int> bits(64);
    for (int b = 0; b < 64; ++b) bits[b] = b;
    std::shuffle(bits.begin(), bits.end(), rng);
    std::uint64_t out = 0;
    for (int k = 0; k < n; ++k) out |= std::uint64_t{1} << bits[k];
    return out;
}

// The lowest `n` set bits of `bits`.
std::uint64_t LowestBits(std::uint64_t bits, int n) {
    std::uint64_t out = 0;
    for (int b = 0; b < 64 && n > 0; ++b) {
        if (bits >> b & 1) {
            out |= std::uint64_t{1} << b;
            --n;
        }
    }
    return out;
}

// Record counts around the 16-record prefetch blocks, one whose file ends on a page
// boundary (32 + 24 * 340 = 8192 bytes), and larger random ones.
std::uint32_t RecordCount(Rng& rng) {
    static const std::uint32_t fixed[] = {1, 2, 3, 15, 16, 17, 31, 32, 33, 340};
    if (Uniform(rng, 0, 2) == 0) return fixed[Uniform(rng, 0, std::size(fixed) - 1)];
    return static_cast<std::uint32_t>(Uniform(rng, 1, 2500));
}

// Files whose scores tie a lot (few tags in use), rise or fall through the file, are
// mostly empty, or are mostly full matches. Runs of equal scores, from one record to
// many blocks long, are what entries taken and dropped in long runs are made of.
std::vector<std::uint64_t> Masks(Rng& rng, std::uint32_t count, std::uint64_t universe) {
    const int width = std::popcount(universe);
    const int shape = static_cast<int>(Uniform(rng, 0, 7));
    const double density = std::uniform_real_distribution<double>(0.05, 0.95)(rng);
    const auto runLength = static_cast<std::uint32_t>(Uniform(rng, 1, 300));
    std::vector<std::uint64_t> masks(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const int level = static_cast<int>(std::uint64_t{i} * (width + 1) / count);
        switch (shape) {
            case 0:  // independent bits
                masks[i] = Subset(rng, universe, density);
                break;
            case 1:  // rising, with noise
                masks[i] = LowestBits(universe, level) | Subset(rng, universe, 0.05);
                break;
            case 2:  // falling, with noise
                masks[i] = LowestBits(universe, width - level) | Subset(rng, universe, 0.05);
                break;
            case 3:  // sawtooth of short runs
                masks[i] = LowestBits(universe, static_cast<int>(i / 3 % (width + 1)));
                break;
            case 6:  // rising in runs of equal scores, without noise
                masks[i] = LowestBits(universe, static_cast<int>(i / runLength % (width + 1)));
                break;
            case 7:  // runs of equal scores that climb a few levels and fall back
                masks[i] =
                    LowestBits(universe, std::min(width, static_cast<int>(i / runLength % 4)));
                break;
            case 4:  // mostly nothing
                masks[i] = Uniform(rng, 0, 9) == 0 ? Subset(rng, universe, density) : 0;
                break;
            default:  // mostly everything
                masks[i] = Uniform(rng, 0, 9) != 0 ? universe : Subset(rng, universe, density);
                break;
        }
    }
    return masks;
}

std::uint64_t QueryMask(Rng& rng, std::uint64_t universe) {
    switch (Uniform(rng, 0, 4)) {
        case 0:
            return universe;
        case 1:  // also asks for a tag no record carries: nothing is a full match
            return universe == ~std::uint64_t{0}
                       ? universe
                       : universe | std::uint64_t{1} << std::countr_zero(~universe);
        case 2:
            return ~std::uint64_t{0};
        default: {
            const std::uint64_t q = Subset(rng, universe, 0.6);
            return q != 0 ? q : universe;
        }
    }
}

std::uint32_t Capacity(Rng& rng, std::uint32_t count) {
    switch (Uniform(rng, 0, 7)) {
        case 0:
            return 1;
        case 1:
            return 2;
        case 2:
            return count;
        case 3:
            return count + 1;
        case 4:
            return count > 1 ? count - 1 : 1;
        case 5:
            return static_cast<std::uint32_t>(Uniform(rng, count, 3 * std::uint64_t{count} + 7));
        default:
            return static_cast<std::uint32_t>(Uniform(rng, 1, count));
    }
}

}  // namespace

TEST(TopTagsDifferential, MatchesTheSortingReference) {
    Rng rng(Seed);
    TempDir dir;
    const int files = 40 * Scale;
    int fullScans = 0, earlyStops = 0;
    for (int f = 0; f < files; ++f) {
        const std::uint32_t count = RecordCount(rng);
        const int width = Uniform(rng, 1, 12) == 12 ? 64 : static_cast<int>(Uniform(rng, 1, 8));
        const std::uint64_t universe = RandomBits(rng, width);
        const std::vector<std::uint64_t> masks = Masks(rng, count, universe);
        // A new name each time: the cache fills and evicts as it goes.
        const PathString path = ToPathString(dir.Index(NumberedName("f", f, ".vtrx"), masks));
        for (int q = 0; q < 12; ++q) {
            const std::uint64_t query = QueryMask(rng, universe);
            const std::uint32_t maxResults = Capacity(rng, count);
            SCOPED_TRACE(testing::Message() << "file " << f << " (" << count << " records)"
                                            << " query 0x" << std::hex << query << std::dec
                                            << " maxResults " << maxResults);
            const Expected expected = Oracle(masks, query, maxResults);
            const Outcome out = RunTopTags(path, query, maxResults);
            ASSERT_EQ(out.status, Vantrel_Ok);
            ASSERT_EQ(out.count, expected.ranked.records.size());
            ASSERT_EQ(out.ranked, expected.ranked);
            ASSERT_TRUE(out.restUntouched);
            ASSERT_EQ(out.scannedDelta, expected.examined);
            (expected.examined == count ? fullScans : earlyStops) += 1;
        }
    }
    // The generators must reach both ends of the scan.
    EXPECT_GT(fullScans, files);
    EXPECT_GT(earlyStops, files);
}

// Several threads query several files (more than the cache holds, so loads and evictions
// happen too) while another clears the cache over and over. A query that gets its index
// is exact; one whose index vanished between load and hand-over reports IndexUnavailable
// with the count 0 and the arrays untouched; nothing else may happen.
TEST(TopTagsDifferential, ExactWhileTheCacheIsCleared) {
    Rng rng(Seed + 1);
    TempDir dir;
    struct Query {
        PathString path;
        std::uint64_t mask;
        std::uint32_t maxResults;
        Expected expected;
    };
    std::vector<Query> queries;
    for (int f = 0; f < 10; ++f) {
        const std::uint32_t count = 3000 + static_cast<std::uint32_t>(Uniform(rng, 0, 3000));
        const std::uint64_t universe = 0xFFull << (4 * f);
        const std::vector<std::uint64_t> masks = Masks(rng, count, universe);
        const PathString path = ToPathString(dir.Index(NumberedName("t", f, ".vtrx"), masks));
        for (int q = 0; q < 3; ++q) {
            const std::uint64_t mask = QueryMask(rng, universe);
            const std::uint32_t maxResults = Capacity(rng, count);
            queries.push_back({path, mask, maxResults, Oracle(masks, mask, maxResults)});
        }
    }

    constexpr int Threads = 4;
    const int rounds = 40 * Scale;
    std::atomic<bool> done{false};
    std::atomic<int> ok{0}, unavailable{0}, clears{0};
    std::mutex faultLock;
    std::vector<std::string> faults;
    auto fault = [&](const std::string& what) {
        std::lock_guard<std::mutex> hold(faultLock);
        if (faults.size() < 10) faults.push_back(what);
    };
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t) {
        workers.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                const std::size_t index =
                    (static_cast<std::size_t>(r) * 7 + t * 13) % queries.size();
                const Query& q = queries[index];
                const std::string where = "query " + std::to_string(index) + ": ";
                // Retried until it gets its index, so every round checks one result.
                for (int attempt = 0;; ++attempt) {
                    if (attempt == 100000) {
                        fault(where + "never got its index");
                        break;
                    }
                    const Outcome out = RunTopTags(q.path, q.mask, q.maxResults);
                    if (out.status == Vantrel_Ok) {
                        ++ok;
                        if (out.ranked != q.expected.ranked ||
                            out.count != out.ranked.records.size() || !out.restUntouched) {
                            fault(where + "got " + Describe(out.ranked));
                        }
                        break;
                    }
                    if (out.status == Vantrel_IndexUnavailable) {
                        ++unavailable;
                        if (out.count != 0 || !out.restUntouched) fault(where + "wrote on failure");
                    } else {
                        fault(where + "status " + std::to_string(out.status));
                        break;
                    }
                }
            }
        });
    }
    // Clears paced by the queries' progress rather than by time: at least two queries end
    // between clears, so every query eventually gets through on any scheduler.
    std::thread clearer([&] {
        while (!done.load()) {
            const int seen = ok.load();
            Vantrel_ClearCache();
            ++clears;
            while (!done.load() && ok.load() < seen + 2) std::this_thread::yield();
        }
    });
    for (std::thread& w : workers) w.join();
    done = true;
    clearer.join();

    for (const std::string& f : faults) ADD_FAILURE() << f;
    EXPECT_EQ(ok.load(), Threads * rounds);
    EXPECT_GT(clears.load(), 1) << unavailable.load() << " unavailable";
}
