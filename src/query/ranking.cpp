// Finish: the held entries in final order, in place, in O(count).
#include "query/ranking.h"

namespace vantrel::ranking {

// Walking each score's runs from its newest entry gives every entry its place, counted
// down from the end of its score's range; then the permutation is applied by following its
// cycles. Only the held scores are visited.
void Finish(Ranking& r) {
    std::uint32_t* const records = r.records;
    std::uint32_t* const links = r.links;
    const std::uint64_t heldScores = r.stacks.held;
    std::uint32_t held[MaxScore + 1];  // defined for the held scores
    std::uint32_t end = 0;
    for (std::uint64_t scores = heldScores; scores != 0;) {
        const std::uint32_t score = HighestScore(scores);
        scores &= ~ScoreBit(score);
        Stack& run = r.stacks.of[score];
        held[score] = run.closed + RunLength(run);
        end += held[score];
        for (std::uint32_t place = end;;) {
            const std::uint32_t step = StepToOldest(run.newest, run.oldest);
            for (std::uint32_t e = run.newest;; e += step) {
                links[e] = --place;
                if (e == run.oldest) break;
            }
            if (run.before == NoEntry) break;
            OpenRunBefore(records, links, links[run.before], run);
        }
    }
    // Each step swaps the entry at k into the place it belongs, which is then final.
    for (std::uint32_t k = 0; k < r.resultCount; ++k) {
        while (links[k] != k) {
            const std::uint32_t d = links[k];
            const std::uint32_t record = records[d];
            records[d] = records[k];
            records[k] = record;
            links[k] = links[d];
            links[d] = d;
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
