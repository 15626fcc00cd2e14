// Finish: the held entries in final order, in place, in O(count).
#include "query/ranking.h"

#if VANTREL_CHECK_RANKING
#include <cstdio>
#include <cstdlib>
#include <vector>
#endif

namespace vantrel::ranking {

// Walking each score's runs from its newest entry gives every entry its place, counted
// down from the end of its score's range; then the permutation is applied by following its
// cycles. Only the held scores are visited.
void Finish(Ranking& r) {
    std::uint32_t* const records = r.records;
    std::uint32_t* const links = r.scores;  // links until the scores replace them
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

#if VANTREL_CHECK_RANKING

namespace {

void Require(bool holds, const char* invariant, std::uint32_t a, std::uint32_t b) {
    if (holds) return;
    std::fprintf(stderr, "ranking invariant broken: %s (%u, %u)\n", invariant, a, b);
    std::abort();
}

// One stack's open run: inside the held entries, newest above oldest in ordinal order, the
// run before it (if any) older than all of it. Returns the stack's entry count.
std::uint32_t CheckStack(const std::uint32_t* records, const Stack& stack, std::uint32_t count,
                         std::uint32_t ordinal) {
    Require(stack.newest < count && stack.oldest < count, "an open run's ends are held entries",
            stack.newest, stack.oldest);
    Require(records[stack.newest] >= records[stack.oldest] && records[stack.newest] <= ordinal,
            "a run's newest entry holds its highest ordinal, none beyond the record placed",
            records[stack.newest], records[stack.oldest]);
    if (stack.before != NoEntry) {
        Require(stack.before < count, "the run before is named by a held entry", stack.before,
                count);
        Require(records[stack.before] < records[stack.oldest], "the run before holds older records",
                records[stack.before], records[stack.oldest]);
    } else {
        Require(stack.closed == 0, "a stack with no run before has no closed entries", stack.closed,
                0);
    }
    return stack.closed + RunLength(stack);
}

}  // namespace

void CheckPlacement(const std::uint32_t* records, const Stacks& stacks, const Stack& drop,
                    std::uint32_t threshold, std::uint32_t count, std::uint32_t ordinal,
                    std::uint32_t score) {
    Require(score >= 1 && score <= MaxScore, "a placed score is 1 to 64", score, ordinal);
    std::uint32_t held = 0;
    for (std::uint64_t scores = stacks.held; scores != 0; scores &= scores - 1) {
        const auto s = static_cast<std::uint32_t>(std::countr_zero(scores)) + 1;
        Require(s > threshold, "every score held apart from the drop is above the threshold", s,
                threshold);
        held += CheckStack(records, stacks.of[s], count, ordinal);
    }
    if (threshold != 0) held += CheckStack(records, drop, count, ordinal);
    Require(held == count, "the stacks hold every entry", held, count);
    const Stack& top = score == threshold ? drop : stacks.of[score];
    Require(score == threshold || stacks.Holds(score), "the placed score is held", score,
            threshold);
    Require(records[top.newest] == ordinal, "the placed record is on top of its score's stack",
            records[top.newest], ordinal);
}

void CheckRuns(const Ranking& ranking) {
    const std::uint32_t count = ranking.resultCount;
    std::vector<bool> seen(count, false);
    std::uint32_t visited = 0;
    for (std::uint64_t scores = ranking.stacks.held; scores != 0; scores &= scores - 1) {
        const auto score = static_cast<std::uint32_t>(std::countr_zero(scores)) + 1;
        Stack run = ranking.stacks.of[score];
        const std::uint32_t expected = run.closed + RunLength(run);
        std::uint32_t inStack = 0;
        std::uint32_t previous = NoEntry;  // the ordinal of the entry visited before
        for (;;) {
            const std::uint32_t step = StepToOldest(run.newest, run.oldest);
            for (std::uint32_t e = run.newest;; e += step) {
                Require(e < count && !seen[e], "each held entry is in one run once", e, score);
                seen[e] = true;
                Require(previous == NoEntry || ranking.records[e] < previous,
                        "ordinals fall from a stack's newest entry to its oldest",
                        ranking.records[e], previous);
                previous = ranking.records[e];
                ++inStack;
                if (e == run.oldest) break;
            }
            if (run.before == NoEntry) break;
            OpenRunBefore(ranking.records, ranking.scores, ranking.scores[run.before], run);
        }
        Require(inStack == expected, "a stack's runs hold its count", inStack, expected);
        visited += inStack;
    }
    Require(visited == count, "the runs hold every entry", visited, count);
}

#endif

}  // namespace vantrel::ranking
