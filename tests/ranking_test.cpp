// The ranking's runs, stacks and Finish, driven directly as a bounded ranking of scores
// offered in ordinal order (as the scan drives them, without its skim), and the scan
// itself over index files in memory, each against a stable sort of every record. Built
// with the ranking's invariant checks after every placement, and once for each set of
// the scan's tunings turned off (tests/CMakeLists.txt), so that every shape the scan can
// be built in is tested.
#include "query/ranking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "index_file/index_file.h"
#include "query/scan.h"
#include "top_tags_check.h"

namespace {

using namespace vantrel::ranking;

constexpr std::uint32_t Untouched = 0xDEADBEEF;
constexpr std::uint32_t Spare = 8;  // entries past the room, which nothing may write

// Keeps the best `room` of the scores offered, one per ordinal, with the ranking's
// primitives: fill, then drop the lowest score's newest entry for each better offer.
class BoundedRanking {
  public:
    explicit BoundedRanking(std::uint32_t room)
        : room_(room), records_(room + Spare, Untouched), links_(room + Spare, Untouched) {
        // Only held stacks may be read: every other one is garbage.
        std::memset(static_cast<void*>(&stacks_), 0xAB, sizeof stacks_);
        stacks_.held = 0;
    }

    void Offer(std::uint32_t ordinal, std::uint32_t score) {
        if (count_ < room_) {
            Push(records_.data(), links_.data(), stacks_, count_, ordinal, score);
            if (++count_ == room_) TakeLowest(1);
            CheckPlacement(records_.data(), stacks_, drop_, threshold_, count_, ordinal, score);
            return;
        }
        if (score <= threshold_) return;
        const std::uint32_t entry = drop_.newest;
        const std::uint32_t linked = drop_.before == NoEntry ? NoEntry : links_[drop_.before];
        const Dropped dropped = DropNewest(records_.data(), links_.data(), linked, drop_);
        Push(records_.data(), links_.data(), stacks_, entry, ordinal, score);
        if (dropped == Dropped::LastEntry) TakeLowest(threshold_ + 1);
        CheckPlacement(records_.data(), stacks_, drop_, threshold_, count_, ordinal, score);
    }

    // Finish's outcome: count, then the records and scores of every entry, spares included.
    std::vector<std::uint32_t> Finished() {
        if (threshold_ != 0) {
            stacks_.of[threshold_] = drop_;
            stacks_.held |= ScoreBit(threshold_);
        }
        Ranking ranking{records_.data(), links_.data(), count_, {}};
        CopyHeld(stacks_, ranking.stacks);
        CheckRuns(ranking);
        Finish(ranking);
        std::vector<std::uint32_t> out{ranking.resultCount};
        out.insert(out.end(), records_.begin(), records_.end());
        out.insert(out.end(), links_.begin(), links_.end());
        return out;
    }

  private:
    void TakeLowest(std::uint32_t from) {
        threshold_ = stacks_.LowestFrom(from);
        drop_ = stacks_.of[threshold_];
        stacks_.held &= ~ScoreBit(threshold_);
    }

    std::uint32_t room_;
    std::vector<std::uint32_t> records_, links_;
    Stacks stacks_;
    std::uint32_t count_ = 0;
    std::uint32_t threshold_ = 0;
    Stack drop_{};
};

// The same outcome from a stable sort: score descending, ordinal ascending.
std::vector<std::uint32_t> Expected(const std::vector<std::uint32_t>& scores, std::uint32_t room) {
    std::vector<std::uint32_t> order(scores.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return scores[a] > scores[b]; });
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(room, order.size()));
    std::vector<std::uint32_t> records(room + Spare, Untouched), links(room + Spare, Untouched);
    for (std::uint32_t k = 0; k < count; ++k) {
        records[k] = order[k];
        links[k] = scores[order[k]];
    }
    std::vector<std::uint32_t> out{count};
    out.insert(out.end(), records.begin(), records.end());
    out.insert(out.end(), links.begin(), links.end());
    return out;
}

std::uint64_t Next(std::uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

struct Case {
    const char* name;
    std::uint32_t room;
    std::uint32_t records;
    std::function<std::uint32_t(std::uint32_t)> scoreOf;  // 1 to 64
};

TEST(Ranking, FinishGivesTheBestInScoreThenOrdinalOrderAndWritesNothingPastTheCount) {
    std::uint64_t seed = 0x243F6A8885A308D3ull;
    const auto random = [&seed](std::uint32_t top) {
        return [&seed, top](std::uint32_t) {
            return static_cast<std::uint32_t>(Next(seed) % top) + 1;
        };
    };
    const Case cases[] = {
        {"one record", 1, 1, [](std::uint32_t) { return 5u; }},
        {"one entry, rising scores", 1, 40, [](std::uint32_t i) { return i % 64 + 1; }},
        {"fewer records than room", 10, 4, [](std::uint32_t i) { return 4 - i; }},
        {"equal scores: the earliest stay", 3, 20, [](std::uint32_t) { return 7u; }},
        // Room for one run: every record replaces one of the run before (long runs, reused
        // entries growing down through the dropped run).
        {"rising in equal runs", 50, 3000, [](std::uint32_t i) { return i / 50 + 1; }},
        {"rising in runs shorter than room", 64, 2000, [](std::uint32_t i) { return i / 37 + 1; }},
        {"falling scores: nothing replaced", 16, 64, [](std::uint32_t i) { return 64 - i; }},
        {"every score 1 to 64 and back", 100, 640,
         [](std::uint32_t i) { return i % 128 < 64 ? i % 64 + 1 : 64 - i % 64; }},
        {"sawtooth over the room", 7, 500, [](std::uint32_t i) { return i % 11 + 1; }},
        {"random, scores 1 to 3, room 5", 5, 300, random(3)},
        {"random, scores 1 to 20, room 1", 1, 500, random(20)},
        {"random, scores 1 to 20, room 37", 37, 2000, random(20)},
        {"random, scores 1 to 64, room 1000", 1000, 5000, random(64)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint32_t> scores(c.records);
        for (std::uint32_t i = 0; i < c.records; ++i) scores[i] = c.scoreOf(i);
        BoundedRanking ranking(c.room);
        for (std::uint32_t i = 0; i < c.records; ++i) ranking.Offer(i, scores[i]);
        EXPECT_EQ(ranking.Finished(), Expected(scores, c.room));
    }
}

// The scan of an index file in memory, with its count of records read.
struct Scanned {
    vantrel_test::Ranked ranked;
    std::uint64_t examined;
    bool restUntouched;
};

Scanned RunScan(const std::vector<std::uint64_t>& masks, std::uint64_t queryMask,
                std::uint32_t maxResults) {
    // The file's bytes in 8-byte words, so that every mask is aligned as in a mapping.
    std::vector<std::uint64_t> file((vantrel::HeaderSize + vantrel::RecordSize * masks.size()) / 8);
    auto* const bytes = reinterpret_cast<unsigned char*>(file.data());
    for (std::size_t i = 0; i < masks.size(); ++i) {
        std::memcpy(
            bytes + vantrel::HeaderSize + vantrel::RecordSize * i + vantrel::TagMaskOffsetInRecord,
            &masks[i], sizeof masks[i]);
    }
    vantrel::MappedIndex index{};
    index.view = bytes;
    index.recordCount = static_cast<std::uint32_t>(masks.size());
    std::vector<std::uint32_t> records(maxResults + Spare, Untouched);
    std::vector<std::uint32_t> scores(maxResults + Spare, Untouched);
    Ranking ranking;
    ranking.records = records.data();
    ranking.scores = scores.data();
    vantrel::ScanJob job{&index, queryMask, maxResults, &ranking, 0};
    vantrel::Scan(&job);
    Finish(ranking);
    Scanned out{{}, job.examinedCount, true};
    const std::uint32_t count = ranking.resultCount;
    out.ranked.records.assign(records.begin(), records.begin() + count);
    out.ranked.scores.assign(scores.begin(), scores.begin() + count);
    for (std::size_t k = count; k < records.size(); ++k) {
        out.restUntouched = out.restUntouched && records[k] == Untouched && scores[k] == Untouched;
    }
    return out;
}

// A mask whose score against the query of every tag is `score` (0 to 64).
std::uint64_t MaskOfScore(std::uint32_t score) {
    return score == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << score) - 1;
}

struct ScanCase {
    const char* name;
    std::uint32_t records;
    std::uint32_t maxResults;
    std::uint64_t queryMask;
    std::function<std::uint64_t(std::uint32_t)> maskOf;
};

// Every phase of the scan: filling, the skim over sparse blocks, dense blocks one by one,
// streaks and whole-block streaks on rising scores, the records after the last whole
// block, early stops, and the runs opened as the lowest held score climbs.
TEST(Ranking, ScanGivesWhatASortGivesInEveryShape) {
    std::uint64_t seed = 0x13198A2E03707344ull;
    const auto randomMask = [&seed](std::uint32_t) { return Next(seed); };
    const auto score = [](std::function<std::uint32_t(std::uint32_t)> of) {
        return [of](std::uint32_t i) { return MaskOfScore(of(i)); };
    };
    const std::uint64_t all = ~std::uint64_t{0};
    const ScanCase cases[] = {
        {"one record", 1, 1, all, score([](std::uint32_t) { return 3u; })},
        {"a block and one, room 3", 17, 3, all, score([](std::uint32_t i) { return i % 5; })},
        {"two blocks less one, room 3", 31, 3, all, score([](std::uint32_t i) { return i % 7; })},
        {"fewer scored than room", 100, 200, all, score([](std::uint32_t i) { return i % 3; })},
        {"rising, every record placed", 4000, 3000, all,
         score([](std::uint32_t i) { return i / 64 + 1; })},
        {"rising in long equal runs", 20000, 1000, all,
         score([](std::uint32_t i) { return i / 400 + 1; })},
        {"rising in runs shorter than a block", 6000, 500, all,
         score([](std::uint32_t i) { return i / 7 % 63 + 1; })},
        {"falling: nothing replaced", 5000, 100, all,
         score([](std::uint32_t i) { return 63 - i * 63 / 5000; })},
        {"mostly misses, a rare high score", 30011, 10, all, score([](std::uint32_t i) {
             return i % 1237 == 5 ? 40u : i % 3 == 0 ? 1u : 0u;
         })},
        {"dense and sparse stretches", 16000, 300, all,
         score([](std::uint32_t i) { return i / 800 % 2 == 0 ? i / 16 % 60 + 1 : i % 97 == 0; })},
        {"full matches stop the scan", 10000, 5, all,
         score([](std::uint32_t i) { return i % 997 == 3 ? 64u : i % 50 + 1; })},
        {"full matches from the start", 500, 8, all, score([](std::uint32_t) { return 64u; })},
        {"random masks, three tags, room 1", 9000, 1, 0x8000000000000101ull, randomMask},
        {"random masks, twenty tags, room 1000", 40000, 1000, 0x000FFFFF00000000ull, randomMask},
        {"random masks, every tag, room 100000", 50000, 100000, all, randomMask},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint64_t> masks(c.records);
        for (std::uint32_t i = 0; i < c.records; ++i) masks[i] = c.maskOf(i);
        const vantrel_test::Expected expected =
            vantrel_test::Oracle(masks, c.queryMask, c.maxResults);
        const Scanned scanned = RunScan(masks, c.queryMask, c.maxResults);
        EXPECT_EQ(scanned.ranked, expected.ranked);
        EXPECT_EQ(scanned.examined, expected.examined);
        EXPECT_TRUE(scanned.restUntouched);
    }
}

TEST(Ranking, ScoreSetsCoverOneToSixtyFour) {
    Stacks stacks{};
    stacks.held = ScoreBit(1) | ScoreBit(40) | ScoreBit(64);
    EXPECT_EQ(stacks.LowestFrom(1), 1u);
    EXPECT_EQ(stacks.LowestFrom(2), 40u);
    EXPECT_EQ(stacks.LowestFrom(41), 64u);
    EXPECT_EQ(stacks.LowestFrom(64), 64u);
    EXPECT_EQ(HighestScore(stacks.held), 64u);
    EXPECT_EQ(HighestScore(ScoreBit(1)), 1u);
    EXPECT_TRUE(stacks.Holds(64));
    EXPECT_FALSE(stacks.Holds(63));
}

}  // namespace
