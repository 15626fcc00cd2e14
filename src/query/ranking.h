// The ranking's structure: the held entries of each score as a stack of runs, kept in the
// caller's two arrays, and the step that puts them in final order.
//
// The held entries of each score form a stack: records arrive in ordinal order, so the
// newest entry of the lowest score is the one that ranks last, the one to drop. A stack
// is a list of runs, each a range of adjacent entries taken one after another, and only a
// run's ends carry links (in the score array, the link array until the end), so an entry
// inside a run costs no link at all. Where scores rise through a file runs are long, and
// each placement is a single store into the record array.
//
// A run is named by the entry that a link to it holds: its only entry when it has one,
// else its oldest entry, whose link holds its newest; the newest entry's link holds the
// name of the run before it (or NoEntry). A name and the entry its link holds are told
// apart by their ordinals: within a score, newer entries hold larger ordinals, and every
// entry of an older run is older than every entry of a newer one.
//
// At the end the entries are permuted into final order in place, in O(count). An entry
// slot k is written only once k + 1 records have been placed, so nothing at or beyond the
// final count is ever written.
#pragma once

#include <bit>
#include <cstdint>

namespace vantrel::ranking {

inline constexpr std::uint32_t MaxScore = 64;
inline constexpr std::uint32_t NoEntry = 0xFFFFFFFF;

// The runs of one score: the newest run, which is open (it grows by pushes while the score
// is above the lowest held one, and shrinks by drops once it is the lowest), and the name
// of the run before it.
struct Stack {
    std::uint32_t newest;
    std::uint32_t oldest;
    std::uint32_t before;  // name of the next older run, or NoEntry
    std::uint32_t closed;  // entries in the older runs
};

inline std::uint32_t RunLength(const Stack& stack) {
    return (stack.newest > stack.oldest ? stack.newest - stack.oldest
                                        : stack.oldest - stack.newest) +
           1;
}

// The step from a run's newest entry towards its oldest.
inline std::uint32_t StepToOldest(std::uint32_t newest, std::uint32_t oldest) {
    return oldest >= newest ? 1 : NoEntry;  // NoEntry is -1 in unsigned arithmetic
}

// The bit of a score (1 to 64) in a set of scores.
inline std::uint64_t ScoreBit(std::uint32_t score) {
    return std::uint64_t{1} << (score - 1);
}

// The highest score in a non-empty set of scores.
inline std::uint32_t HighestScore(std::uint64_t scores) {
    return 64 - static_cast<std::uint32_t>(std::countl_zero(scores));
}

// The stacks of every score. Only the stacks of the scores in `held` are defined: nothing
// is set up for a score that never holds an entry, so a query's fixed cost does not grow
// with the scores it could have held.
struct Stacks {
    std::uint64_t held;  // ScoreBit of every score with held entries
    Stack of[MaxScore + 1];

    bool Holds(std::uint32_t score) const { return (held & ScoreBit(score)) != 0; }
    // The lowest held score at or above `from` (some score there must be held; the bit of
    // MaxScore, added, changes nothing then, and keeps the result in bounds for the
    // compiler's array-bounds check).
    std::uint32_t LowestFrom(std::uint32_t from) const {
        const std::uint64_t scores = held & ~(ScoreBit(from) - 1);
        return static_cast<std::uint32_t>(std::countr_zero(scores | ScoreBit(MaxScore))) + 1;
    }
};

// Makes the run before the open run of `stack` (which must exist) its open run, in place
// of the open run, leaving `closed` as it was. `linked`: what the link of that run's name
// holds. The link of `linked` is read whatever the run's length: where the run has one
// entry it is the link that the next opening reads, which is then already on its way.
inline void OpenRunBefore(const std::uint32_t* records, const std::uint32_t* links,
                          std::uint32_t linked, Stack& stack) {
    const std::uint32_t name = stack.before;
    const std::uint32_t probe = linked == NoEntry ? name : linked;
    const bool longer = records[probe] > records[name];
    const std::uint32_t further = links[probe];
    stack.newest = longer ? linked : name;
    stack.oldest = name;
    stack.before = longer ? further : linked;
}

// Ends the open run of `stack`, writing its links, and leaves it with no open run.
inline void CloseRun(std::uint32_t* links, Stack& stack) {
    links[stack.newest] = stack.before;
    stack.closed += RunLength(stack);
    if (stack.oldest == stack.newest) {
        stack.before = stack.newest;
    } else {
        links[stack.oldest] = stack.newest;
        stack.before = stack.oldest;
    }
}

// Holds record `ordinal` in entry `entry` under `score`, on top of the score's stack. It
// extends the open run when the entry is next to the run's newest entry: it is then on the
// side the run grows to, since the other neighbour of a longer run is in the run.
inline void Push(std::uint32_t* records, std::uint32_t* links, Stacks& stacks, std::uint32_t entry,
                 std::uint32_t ordinal, std::uint32_t score) {
    records[entry] = ordinal;
    Stack& stack = stacks.of[score];
    if (stacks.Holds(score)) {
        const std::uint32_t step = entry - stack.newest;
        if (step == 1 || step == NoEntry) {
            stack.newest = entry;
            return;
        }
        CloseRun(links, stack);
        stack.newest = entry;
        stack.oldest = entry;
        return;
    }
    stacks.held |= ScoreBit(score);
    stack = {entry, entry, NoEntry, 0};
}

// What DropNewest did to the stack.
enum class Dropped {
    InRun,      // its open run shrank by one
    RunOpened,  // its open run had one entry, and the run before it is open now
    LastEntry,  // it held that entry alone, and is left as it was
};

// Takes the newest entry (which ranks last) off a stack: the caller then reuses that
// entry. `linked`: the link of stack.before, which the caller reads ahead.
inline Dropped DropNewest(const std::uint32_t* records, const std::uint32_t* links,
                          std::uint32_t linked, Stack& stack) {
    const std::uint32_t entry = stack.newest;
    if (entry != stack.oldest) {
        stack.newest = entry + StepToOldest(entry, stack.oldest);
        return Dropped::InRun;
    }
    if (stack.before == NoEntry) return Dropped::LastEntry;
    OpenRunBefore(records, links, linked, stack);
    stack.closed -= RunLength(stack);
    return Dropped::RunOpened;
}

// What a scan hands to Finish.
struct Ranking {
    std::uint32_t* records;  // the caller's record array
    std::uint32_t* scores;   // the caller's score array: the runs' links until Finish
    std::uint32_t resultCount;
    Stacks stacks;
};

// Copies the held stacks of `from` into `to`.
inline void CopyHeld(const Stacks& from, Stacks& to) {
    to.held = from.held;
    for (std::uint64_t scores = from.held; scores != 0; scores &= scores - 1) {
        const auto score = static_cast<std::uint32_t>(std::countr_zero(scores)) + 1;
        to.of[score] = from.of[score];
    }
}

// Puts the held entries in final order (score descending, ordinal ascending) and replaces
// the links with the scores. The stacks are used up.
void Finish(Ranking& ranking);

// The ranking's invariants, checked in debug builds only (VANTREL_CHECK_RANKING=1: the
// CMake option of that name, on in the fuzz preset; always in ranking_test). A violation
// prints which invariant failed and aborts.
#ifndef VANTREL_CHECK_RANKING
#define VANTREL_CHECK_RANKING 0
#endif
#if VANTREL_CHECK_RANKING
// After record `ordinal` was placed with `score`, `count` entries held. `threshold` is 0
// while the arrays fill; once they are full it is the lowest held score, whose stack is
// `drop`, kept out of `stacks`. O(scores held): every stack's count and ends, the placed
// record on top of its score's stack, and every held score above the threshold.
void CheckPlacement(const std::uint32_t* records, const Stacks& stacks, const Stack& drop,
                    std::uint32_t threshold, std::uint32_t count, std::uint32_t ordinal,
                    std::uint32_t score);
// Before Finish: every run of every held stack walked through its links, which must visit
// each of the `count` entries once, newest first, with ordinals falling. O(count).
void CheckRuns(const Ranking& ranking);
#endif

}  // namespace vantrel::ranking
