// Finish: the held entries in final order, in place, in O(count).
#include "query/ranking.h"

namespace vantrel::ranking {

// Walking each score's runs from its newest entry gives every entry its place, counted
// down from the end of its score's range; then the permutation is applied by following its
// cycles. The walks are chains of dependent loads, so all scores' walks advance together:
// their misses then overlap. Only the held scores are visited.
void Finish(Ranking& r) {
    std::uint32_t* const records = r.records;
    std::uint32_t* const links = r.links;
    const std::uint64_t heldScores = r.stacks.held;
    std::uint32_t held[MaxScore + 1];  // defined for the held scores
    // The walks of all held scores advance together, a run of each in turn, each through
    // its score's stack.
    struct Walk {
        std::uint32_t score;
        std::uint32_t place;
    } walks[MaxScore];
    std::uint32_t active = 0;
    std::uint32_t end = 0;
    for (std::uint64_t scores = heldScores; scores != 0;) {
        const std::uint32_t score = HighestScore(scores);
        scores &= ~ScoreBit(score);
        const Stack& run = r.stacks.of[score];
        held[score] = run.closed + RunLength(run);
        end += held[score];
        walks[active++] = {score, end};
    }
    while (active != 0) {
        for (std::uint32_t w = 0; w < active;) {
            Walk& walk = walks[w];
            Stack& run = r.stacks.of[walk.score];
            const std::uint32_t step = StepToOldest(run.newest, run.oldest);
            for (std::uint32_t e = run.newest;; e += step) {
                links[e] = --walk.place;
                if (e == run.oldest) break;
            }
            if (run.before == NoEntry) {
                // The last walk takes the finished one's place.
                if (w != --active) walk = walks[active];
                continue;
            }
            OpenRunBefore(records, links, links[run.before], run);
            ++w;
        }
    }
    // Each step swaps the entry at a walker's home into the place it belongs, which is
    // then final whichever cycle it is on; a walker whose home became final moves on to
    // the next entry not yet in place. (Tuning: four walkers rather than one; see
    // docs/performance.md.)
    constexpr std::uint32_t Walkers = 4;
    std::uint32_t home[Walkers] = {NoEntry, NoEntry, NoEntry, NoEntry};
    std::uint32_t next = 0;
    for (bool moved = true; moved;) {
        moved = false;
        for (std::uint32_t& k : home) {
            if (k == NoEntry || links[k] == k) {
                while (next < r.resultCount && links[next] == next) ++next;
                k = next < r.resultCount ? next++ : NoEntry;
                if (k == NoEntry) continue;
            }
            const std::uint32_t d = links[k];
            const std::uint32_t record = records[d];
            records[d] = records[k];
            records[k] = record;
            links[k] = links[d];
            links[d] = d;
            moved = true;
        }
    }
    std::uint32_t first = 0;
    for (std::uint64_t scores = heldScores; scores != 0;) {
        const std::uint32_t score = HighestScore(scores);
        scores &= ~ScoreBit(score);
        for (const std::uint32_t stop = first + held[score]; first < stop; ++first) {
            links[first] = score;
        }
    }
}

}  // namespace vantrel::ranking
