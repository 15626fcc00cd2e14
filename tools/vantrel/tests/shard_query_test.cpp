// The parallel query and its merge, given shards directly: ordinals beyond 32 bits, ties
// across shards, waves, and many rounds of the threads that stay between queries.
#include "shard_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <thread>

#include "index_files.h"

using vantrel_test::IndexBytes;
using vantrel_test::TempDir;
using vantrel_test::ToPathString;
using vantrel_test::WriteFile;
using vantrel_tool::SetHit;
using vantrel_tool::SetQuery;

namespace {

struct Ranked {
    std::uint64_t ordinal;
    std::uint32_t score;
    bool operator==(const Ranked&) const = default;
};

// Every record of every shard, ranked as one file of them all would rank them.
std::vector<Ranked> Oracle(const std::vector<std::vector<std::uint64_t>>& shards,
                           const std::vector<std::uint64_t>& firsts, std::uint64_t mask,
                           std::uint32_t k) {
    std::vector<Ranked> all;
    for (std::size_t s = 0; s < shards.size(); ++s) {
        for (std::size_t i = 0; i < shards[s].size(); ++i) {
            const auto score = static_cast<std::uint32_t>(std::popcount(shards[s][i] & mask));
            if (score > 0) all.push_back({firsts[s] + i, score});
        }
    }
    std::sort(all.begin(), all.end(), [](const Ranked& a, const Ranked& b) {
        return a.score != b.score ? a.score > b.score : a.ordinal < b.ordinal;
    });
    if (all.size() > k) all.resize(k);
    return all;
}

class SetQueryTest : public ::testing::Test {
  protected:
    // Shards of these masks, whose first ordinals in the set are `firsts`.
    std::vector<SetQuery::Part> Parts(const std::vector<std::vector<std::uint64_t>>& shards,
                                      const std::vector<std::uint64_t>& firsts) {
        std::vector<SetQuery::Part> parts;
        for (std::size_t s = 0; s < shards.size(); ++s) {
            std::string name = "s";  // appended: GCC 12 at -O3 sees "s" + string as an overlap
            name += std::to_string(files_++);
            name += ".vtrx";
            const auto path = dir_.path() / name;
            WriteFile(path, IndexBytes(shards[s]));
            SetQuery::Part part;
            const auto units = ToPathString(path);
            part.path.assign(units.begin(), units.end());
            part.first = firsts[s];
            part.records = static_cast<std::uint32_t>(shards[s].size());
            parts.push_back(std::move(part));
        }
        return parts;
    }
    static std::vector<Ranked> Answer(SetQuery& q, std::uint64_t mask, std::uint32_t k) {
        std::vector<SetHit> hits;
        std::size_t failed = 99;
        EXPECT_EQ(q.TopTags(mask, k, &hits, &failed), Vantrel_Ok);
        std::vector<Ranked> out;
        for (const SetHit& h : hits) out.push_back({h.ordinal, h.score});
        return out;
    }
    TempDir dir_;
    int files_ = 0;
};

TEST_F(SetQueryTest, MergesExactlyWithOrdinalsBeyond32Bits) {
    // Equal scores in every shard: the set's order among them is the shards' order.
    const std::vector<std::vector<std::uint64_t>> shards = {
        {0b011, 0b001, 0b111}, {0b111, 0b110, 0b000, 0b011}, {0b001, 0b111}};
    const std::vector<std::uint64_t> firsts = {0, 0xFFFFFFFFull, 0x2'0000'0003ull};
    for (const std::size_t threads : {1, 2, 3}) {
        SetQuery q(Parts(shards, firsts), threads);
        std::size_t failed = 0;
        ASSERT_EQ(q.Warm(&failed), Vantrel_Ok);
        for (const std::uint64_t mask : {0b001ull, 0b011ull, 0b111ull, 0b100ull, 1ull << 63}) {
            for (const std::uint32_t k : {1u, 2u, 3u, 5u, 100u}) {
                SCOPED_TRACE(::testing::Message()
                             << "threads " << threads << " mask " << mask << " k " << k);
                EXPECT_EQ(Answer(q, mask, k), Oracle(shards, firsts, mask, k));
            }
        }
    }
}

TEST_F(SetQueryTest, WavesChangeNoAnswerHoweverTheCountsMislead) {
    std::mt19937_64 rng(3);
    std::vector<std::vector<std::uint64_t>> shards(6);
    std::vector<std::uint64_t> firsts;
    std::uint64_t next = 0;
    for (auto& shard : shards) {
        firsts.push_back(next);
        for (int i = 0; i < 300; ++i) shard.push_back(rng() & rng());  // each bit a quarter
        next += shard.size();
    }
    // Counts that send a query to one shard first (every tag everywhere), to all at once
    // (none), close to the truth, and none at all.
    const std::vector<std::vector<std::uint64_t>> counts = {
        std::vector<std::uint64_t>(64, next),
        std::vector<std::uint64_t>(64, 0),
        std::vector<std::uint64_t>(64, next / 4),
        {}};
    for (const auto& c : counts) {
        SetQuery q(Parts(shards, firsts), 4, c);
        for (const std::uint64_t mask : {0x1ull, 0x3ull, 0xF0ull, 0xFFFFull}) {
            for (const std::uint32_t k : {1u, 10u, 60u, 2000u}) {
                SCOPED_TRACE(::testing::Message()
                             << "mask " << mask << " k " << k << " wave " << q.FirstWave(mask, k));
                EXPECT_EQ(Answer(q, mask, k), Oracle(shards, firsts, mask, k));
            }
        }
    }
    // The first wave follows the counts.
    EXPECT_EQ(SetQuery(Parts(shards, firsts), 4, counts[0]).FirstWave(0x3, 10), 1u);
    EXPECT_EQ(SetQuery(Parts(shards, firsts), 4, counts[1]).FirstWave(0x3, 10), 6u);
    EXPECT_EQ(SetQuery(Parts(shards, firsts), 4, counts[3]).FirstWave(0x3, 10), 6u);
}

TEST_F(SetQueryTest, NamesTheShardThatFails) {
    const std::vector<std::vector<std::uint64_t>> shards = {{1}, {1}, {1}};
    std::vector<SetQuery::Part> parts = Parts(shards, {0, 1, 2});
    std::filesystem::remove(dir_.path() / "s1.vtrx");
    SetQuery q(std::move(parts), 3);
    std::size_t failed = 99;
    EXPECT_EQ(q.Warm(&failed), Vantrel_IndexUnavailable);
    EXPECT_EQ(failed, 1u);
    std::vector<SetHit> hits;
    failed = 99;
    EXPECT_EQ(q.TopTags(1, 3, &hits, &failed), Vantrel_IndexUnavailable);
    EXPECT_EQ(failed, 1u);
}

TEST_F(SetQueryTest, ManyRoundsAnswerAlike) {
    // Rounds back to back (the lanes awake) and after a pause (the lanes asleep).
    const std::vector<std::vector<std::uint64_t>> shards = {{3, 1, 2}, {3, 3}, {1, 2, 3}, {2}};
    const std::vector<std::uint64_t> firsts = {0, 3, 5, 8};
    SetQuery q(Parts(shards, firsts), 4);
    const std::vector<Ranked> expected = Oracle(shards, firsts, 3, 4);
    for (int round = 0; round < 2000; ++round) {
        if (round % 500 == 499) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(Answer(q, 3, 4), expected) << "round " << round;
    }
}

}  // namespace
