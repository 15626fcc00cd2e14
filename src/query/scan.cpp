// The top-tags scan: the records in file order, each placed in O(1) whatever maxResults is.
//
// Until the arrays are full every scored record is placed (Fill). Then a record is placed
// only when it scores above the lowest held score, and the scan goes block by block
// (Blocks): a block with no such record costs no branch per record (Skim); a block with
// some has them placed (PlaceCandidates); while blocks are dense with them, records go one
// by one (OneByOne), in streaks where scores rise through the file (Streak). The records
// after the last whole block go one by one (LastRecords). Each phase returns where the
// scan stopped.
//
// Every shape here that exists for speed is behind a switch of its own, below, with what
// it gained beside it, so that it can be measured again with another compiler or
// processor: build with -DVANTREL_SCAN_<NAME>=0 and compare the builds as
// docs/performance.md ("The scan's and Finish's tunings") says. The figures are the time
// without the tuning over the time with it, taken with GCC 12.2 at -O2.
#include "query/scan.h"

// Whole blocks skimmed with no branch per record, once the arrays are full; off, every
// record goes through PlaceEach. (1.16 to 3.35.)
#ifndef VANTREL_SCAN_SKIM
#define VANTREL_SCAN_SKIM 1
#endif
// Dense blocks go one by one (OneByOne), where the skim's work is wasted. (1.72 scores
// rising, every record placed; 1.34 rising at maxResults 100000.)
#ifndef VANTREL_SCAN_ONE_BY_ONE
#define VANTREL_SCAN_ONE_BY_ONE 1
#endif
// Streaks of equal scores placed by bare stores (Streak). (1.37 scores rising, every record
// placed; 1.16 rising at maxResults 100000.)
#ifndef VANTREL_SCAN_STREAKS
#define VANTREL_SCAN_STREAKS 1
#endif
// A streak takes a whole block at once where it all scores the same. (1.055 scores rising,
// every record placed; 1.085 rising at maxResults 100000.)
#ifndef VANTREL_SCAN_STREAK_BLOCKS
#define VANTREL_SCAN_STREAK_BLOCKS 1
#endif
// The streak's loop not inlined into the scan: inlined, GCC 12.2 spilled the whole-block
// check's sixteen scores to the stack in every block. (1.4 scores rising, every record
// placed.)
#ifndef VANTREL_SCAN_STREAK_NOT_INLINED
#define VANTREL_SCAN_STREAK_NOT_INLINED 1
#endif
// One skim accumulator per quarter block, and only a candidate's quarter searched.
// (1.00 to 1.23.)
#ifndef VANTREL_SCAN_QUARTERS
#define VANTREL_SCAN_QUARTERS 1
#endif
// The quarter accumulators ORed by name, not in a loop: GCC 12.2 keeps a loop's
// accumulators in memory. (1.35 to 1.95.)
#ifndef VANTREL_SCAN_QUARTERS_BY_NAME
#define VANTREL_SCAN_QUARTERS_BY_NAME 1
#endif
// The block loops unrolled by pragma, which GCC 12.2 at -O2 does not do. (1.08 to 1.95.)
#ifndef VANTREL_SCAN_UNROLL
#define VANTREL_SCAN_UNROLL 1
#endif
// A register barrier after the skim: the candidates' scores are read again, not kept,
// which GCC 12.2 spills in every block. (1.12 to 1.54, but 0.85 scores rising, every
// record placed.)
#ifndef VANTREL_SCAN_REGISTER_BARRIER
#define VANTREL_SCAN_REGISTER_BARRIER 1
#endif
// The drop's next run read ahead: its link read and its lines prefetched as soon as its
// name is known. (1.03 to 1.05 at maxResults 100000; 0.94 at 1000.)
#ifndef VANTREL_SCAN_READ_AHEAD
#define VANTREL_SCAN_READ_AHEAD 1
#endif
// (VANTREL_SCAN_ADC, the x86-64 candidates' bit set: src/query/cpu/x86_64/query_cpu.h.)

#if VANTREL_SCAN_STREAK_NOT_INLINED
#define VANTREL_SCAN_STREAK_LOOP [[gnu::noinline]]
#else
#define VANTREL_SCAN_STREAK_LOOP [[gnu::always_inline]] inline
#endif
#define VANTREL_SCAN_PRAGMA(text) _Pragma(#text)
#if VANTREL_SCAN_UNROLL
#define VANTREL_SCAN_UNROLL_LOOP(count) VANTREL_SCAN_PRAGMA(GCC unroll count)
#else
#define VANTREL_SCAN_UNROLL_LOOP(count)
#endif

#include <bit>

#include "query/ranking.h"
#include "query_cpu.h"

namespace vantrel {
namespace {

using namespace ranking;

inline constexpr std::uint32_t PrefetchPeriod = 16;
inline constexpr std::uint32_t PrefetchOffset = 368;  // first byte of the record 16 ahead
inline constexpr std::uint32_t MaskStride = RecordSize / sizeof(std::uint64_t);
// Records go one by one while blocks have at least this many placed: where scores rise
// through a file nearly all are, and where about half are, as while the lowest held
// score climbs on random masks, the skim's bit set costs less than a branch per record.
inline constexpr std::uint32_t DenseCandidates = PrefetchPeriod * 3 / 4;
// The skim's accumulators: one per quarter block, or one for the whole block.
inline constexpr std::uint32_t Quarters = VANTREL_SCAN_QUARTERS ? 4 : 1;
inline constexpr std::uint32_t QuarterLength = PrefetchPeriod / Quarters;

// The scan's whole working state, local to it: never behind a pointer the output arrays
// might alias, so that stores into them do not force it back to memory. Every phase below
// that takes it is inlined into Scan for that reason.
struct ScanState {
    const std::uint64_t* masks;
    std::uint32_t recordCount;
    std::uint64_t queryMask;
    std::uint32_t fullScore;
    std::uint32_t maxResults;
    std::uint32_t* records;
    std::uint32_t* links;
    Stacks stacks;
    std::uint32_t resultCount;
    std::uint32_t fullMatchCount;
    // Once the arrays are full: the lowest held score, which a record must exceed. It only
    // rises, so it changes at most MaxScore times.
    std::uint32_t threshold;
    // Once the arrays are full, the lowest score's stack, kept out of `stacks` while it
    // shrinks: its open run's newest entry is the next to drop.
    Stack drop;
    // The link of the name drop.before, read as soon as that name is known, when the lines
    // of the entry it holds are also asked for: the runs are then opened from the cache
    // (VANTREL_SCAN_READ_AHEAD; without it, read when the run is opened).
    std::uint32_t beforeLink;
};

// Where a phase left the scan: `next` is the first record it did not read, or, when the
// last full match there is room for was placed, the number of records read.
struct Stop {
    std::uint32_t next;
    bool ended;
};

// After every placement, in debug builds: the ranking's invariants (query/ranking.h).
[[gnu::always_inline]] inline void CheckPlaced([[maybe_unused]] const ScanState& s,
                                               [[maybe_unused]] std::uint32_t ordinal,
                                               [[maybe_unused]] std::uint32_t score) {
#if VANTREL_CHECK_RANKING
    CheckPlacement(s.records, s.stacks, s.drop, s.threshold, s.resultCount, ordinal, score);
#endif
}

[[gnu::always_inline]] inline std::uint32_t ScoreOf(const std::uint64_t* mask,
                                                    std::uint64_t queryMask) {
    return static_cast<std::uint32_t>(std::popcount(*mask & queryMask));
}

[[gnu::always_inline]] inline const std::uint64_t* MaskOf(const ScanState& s,
                                                          std::uint32_t ordinal) {
    return s.masks + std::size_t{ordinal} * MaskStride;
}

// The hint for a block of PrefetchPeriod records, before its first mask is read: the
// first byte of the block after it (a hint never faults).
[[gnu::always_inline]] inline void HintBlockAt(const std::uint64_t* firstMask) {
    __builtin_prefetch(reinterpret_cast<const unsigned char*>(firstMask) + PrefetchOffset, 0, 3);
}

[[gnu::always_inline]] inline void ReadAhead(ScanState& s) {
    if (!VANTREL_SCAN_READ_AHEAD || s.drop.before == NoEntry) return;
    s.beforeLink = s.links[s.drop.before];
    if (s.beforeLink == NoEntry) return;
    __builtin_prefetch(&s.records[s.beforeLink], 1, 3);
    __builtin_prefetch(&s.links[s.beforeLink], 1, 3);
}

// The lowest held score at or above `from` becomes the threshold, and its stack the one to
// drop from.
[[gnu::always_inline]] inline void TakeLowest(ScanState& s, std::uint32_t from) {
    const std::uint32_t score = s.stacks.LowestFrom(from);  // some is held: the arrays are full
    s.threshold = score;
    s.drop = s.stacks.of[score];
    ReadAhead(s);
    s.stacks.held &= ~ScoreBit(score);
}

// Places record `ordinal` of score `score` (above the threshold) into full arrays: drops
// the lowest score's newest record, the one that ranks last, and reuses its entry. True
// when it was the last full match there is room for, which ends the scan.
[[gnu::always_inline]] inline bool Place(ScanState& s, std::uint32_t ordinal, std::uint32_t score) {
    const std::uint32_t entry = s.drop.newest;
    if (!VANTREL_SCAN_READ_AHEAD && s.drop.before != NoEntry) {
        s.beforeLink = s.links[s.drop.before];
    }
    const Dropped dropped = DropNewest(s.records, s.links, s.beforeLink, s.drop);
    if (dropped == Dropped::RunOpened) ReadAhead(s);
    Push(s.records, s.links, s.stacks, entry, ordinal, score);
    if (__builtin_expect(dropped == Dropped::LastEntry, 0)) TakeLowest(s, s.threshold + 1);
    CheckPlaced(s, ordinal, score);
    return score == s.fullScore && ++s.fullMatchCount == s.maxResults;
}

// Places each record of [first, end) that scores above the threshold, into full arrays.
[[gnu::always_inline]] inline Stop PlaceEach(ScanState& s, std::uint32_t first, std::uint32_t end) {
    for (std::uint32_t i = first; i < end; ++i) {
        const std::uint32_t score = ScoreOf(MaskOf(s, i), s.queryMask);
        if (score > s.threshold && Place(s, i, score)) return {i + 1, true};
    }
    return {end, false};
}

// Until the arrays are full every scored record is placed, in the next free entry; the
// rest of the block in which they fill up, one by one. Stops at a block's start, or at the
// end of the file with the arrays not full.
[[gnu::always_inline]] inline Stop Fill(ScanState& s) {
    std::uint32_t i = 0;
    while (i < s.recordCount) {
        const std::uint32_t blockEnd =
            s.recordCount - i > PrefetchPeriod ? i + PrefetchPeriod : s.recordCount;
        HintBlockAt(MaskOf(s, i));
        for (; i < blockEnd; ++i) {
            const std::uint32_t score = ScoreOf(MaskOf(s, i), s.queryMask);
            if (score == 0) continue;
            Push(s.records, s.links, s.stacks, s.resultCount, i, score);
            ++s.resultCount;
            if (score == s.fullScore && ++s.fullMatchCount == s.maxResults) {
                CheckPlaced(s, i, score);
                return {i + 1, true};
            }
            if (s.resultCount == s.maxResults) {
                TakeLowest(s, 1);
                CheckPlaced(s, i, score);
                return PlaceEach(s, i + 1, blockEnd);
            }
            CheckPlaced(s, i, score);
        }
    }
    return {i, false};
}

// Skims whole blocks from `block` on with no branch per record: adding `bias` to a score
// sets bit 31 exactly when the score exceeds the threshold. Returns the first block with
// such a record, or null after `lastBlock`; `quarters` gets a bit for each quarter of that
// block that has one (most such blocks have one, and its quarter alone is then searched).
// It runs on a pointer alone, so that what it needs stays in registers.
[[gnu::always_inline]] inline const std::uint64_t* Skim(const std::uint64_t* block,
                                                        const std::uint64_t* const lastBlock,
                                                        std::uint64_t queryMask,
                                                        std::uint32_t threshold,
                                                        std::uint32_t& quarters) {
    const std::uint32_t bias = 0x7FFFFFFF - threshold;
    for (;;) {
        std::uint32_t above[Quarters] = {};
        VANTREL_SCAN_UNROLL_LOOP(16)
        for (std::uint32_t k = 0; k < PrefetchPeriod; ++k) {
            above[k / QuarterLength] |= ScoreOf(block + k * MaskStride, queryMask) + bias;
        }
        if constexpr (Quarters == 1) {
            if (above[0] >> 31 != 0) {
                quarters = 1;
                return block;
            }
        } else if constexpr (VANTREL_SCAN_QUARTERS_BY_NAME) {
            if ((above[0] | above[1] | above[2] | above[3]) >> 31 != 0) {
                quarters = (above[0] >> 31) | (above[1] >> 31) << 1 | (above[2] >> 31) << 2 |
                           (above[3] >> 31) << 3;
                return block;
            }
        } else {
            std::uint32_t found = 0;
            for (std::uint32_t q = 0; q < Quarters; ++q) found |= (above[q] >> 31) << q;
            if (found != 0) {
                quarters = found;
                return block;
            }
        }
        if (block == lastBlock) return nullptr;
        block += PrefetchPeriod * MaskStride;
        HintBlockAt(block);
    }
}

// The records of `block` that score above the threshold, as a bit set (bit k: record k),
// found with no branch each, in the quarters given, or in the whole block where three or
// four are (only then can a block be dense).
[[gnu::always_inline]] inline std::uint32_t Candidates(const std::uint64_t* block,
                                                       std::uint32_t quarters,
                                                       std::uint64_t queryMask,
                                                       std::uint32_t threshold) {
    std::uint32_t candidates = 0;
    if (Quarters == 1 || std::popcount(quarters) > 2) {
        VANTREL_SCAN_UNROLL_LOOP(16)
        for (std::uint32_t k = PrefetchPeriod; k-- > 0;) {
            cpu::AppendAbove(candidates, ScoreOf(block + k * MaskStride, queryMask), threshold);
        }
        return candidates;
    }
    do {
        const auto q = static_cast<std::uint32_t>(std::countr_zero(quarters));
        const std::uint64_t* const quarter = block + q * QuarterLength * MaskStride;
        std::uint32_t bits = 0;
        VANTREL_SCAN_UNROLL_LOOP(4)
        for (std::uint32_t k = QuarterLength; k-- > 0;) {
            cpu::AppendAbove(bits, ScoreOf(quarter + k * MaskStride, queryMask), threshold);
        }
        candidates |= bits << (q * QuarterLength);
        quarters &= quarters - 1;
    } while (quarters != 0);
    return candidates;
}

// Places the candidates of the block at record `first` (at least one), checking each
// again, since the threshold may rise as they are placed.
[[gnu::always_inline]] inline Stop PlaceCandidates(ScanState& s, std::uint32_t first,
                                                   std::uint32_t candidates) {
    const std::uint64_t* const block = MaskOf(s, first);
    do {
        const auto k = static_cast<std::uint32_t>(std::countr_zero(candidates));
        const std::uint32_t score = ScoreOf(block + k * MaskStride, s.queryMask);
        if (score > s.threshold && Place(s, first + k, score)) return {first + k + 1, true};
        candidates &= candidates - 1;
    } while (candidates != 0);
    return {first + PrefetchPeriod, false};
}

// Where a streak ended: the last record it placed and the entry it would have reused next.
struct StreakEnd {
    std::uint32_t ordinal;
    std::uint32_t entry;
};

// The streak's loop, from record ordinal + 1 and entry `entry` on, in direction `step`,
// until entry `last` (the oldest of the run dropped from) or record `end`. Not inlined,
// and given only what it needs, so that the scan's state stays out of its registers:
// inlined into the scan, GCC 12.2 spilled the whole-block check's sixteen scores to the
// stack in every block (VANTREL_SCAN_STREAK_NOT_INLINED).
VANTREL_SCAN_STREAK_LOOP StreakEnd StreakLoop(std::uint32_t* const records,
                                              const std::uint64_t* const masks,
                                              const std::uint64_t queryMask, std::uint32_t ordinal,
                                              const std::uint32_t score, std::uint32_t entry,
                                              const std::uint32_t step, const std::uint32_t last,
                                              const std::uint32_t end) {
    for (std::uint32_t next = ordinal + 1; entry != last && next < end; ++next) {
        const std::uint64_t* const mask = masks + std::size_t{next} * MaskStride;
        if (next % PrefetchPeriod == 0) {
            HintBlockAt(mask);
            // A whole block at once where it all scores the same and fits in the run.
            const std::uint32_t room = step == 1 ? last - entry : entry - last;
            if (VANTREL_SCAN_STREAK_BLOCKS && room > PrefetchPeriod &&
                end - next >= PrefetchPeriod) {
                std::uint32_t differ = 0;
                VANTREL_SCAN_UNROLL_LOOP(16)
                for (std::uint32_t k = 0; k < PrefetchPeriod; ++k) {
                    differ |= ScoreOf(mask + k * MaskStride, queryMask) ^ score;
                }
                if (differ == 0) {
                    if (step == 1) {
                        VANTREL_SCAN_UNROLL_LOOP(16)
                        for (std::uint32_t k = 0; k < PrefetchPeriod; ++k) {
                            records[entry + k] = next + k;
                        }
                    } else {
                        VANTREL_SCAN_UNROLL_LOOP(16)
                        for (std::uint32_t k = 0; k < PrefetchPeriod; ++k) {
                            records[entry - k] = next + k;
                        }
                    }
                    entry += PrefetchPeriod * step;
                    next += PrefetchPeriod - 1;
                    ordinal = next;
                    continue;
                }
            }
        }
        if (ScoreOf(mask, queryMask) != score) break;
        records[entry] = next;
        entry += step;
        ordinal = next;
    }
    return {ordinal, entry};
}

// After record `ordinal` was placed with `score`: places the records after it (up to
// `end`) for as long as they have the same score and the next entry to drop continues
// both the run it is dropped from and the run that `score` is growing, each by a bare
// store. This is what scores rising through a file cost. Returns the last record placed.
[[gnu::always_inline]] inline std::uint32_t Streak(ScanState& s, std::uint32_t ordinal,
                                                   std::uint32_t score, std::uint32_t end) {
    Stack& run = s.stacks.of[score];
    const std::uint32_t entry = s.drop.newest;
    const std::uint32_t step = entry - run.newest;
    // (The score may have just become the lowest held, the one being dropped.) The run
    // to drop from then goes on in the direction of `step`: the entry just placed is
    // next to it and not in it.
    if (score <= s.threshold || entry == s.drop.oldest || (step != 1 && step != NoEntry)) {
        return ordinal;
    }
    const StreakEnd streak = StreakLoop(s.records, s.masks, s.queryMask, ordinal, score, entry,
                                        step, s.drop.oldest, end);
    run.newest = streak.entry - step;
    s.drop.newest = streak.entry;
    CheckPlaced(s, streak.ordinal, score);
    return streak.ordinal;
}

// Records one by one from the block at `first` on, with streaks, until a block places
// fewer than DenseCandidates. Stops at a block's start.
[[gnu::always_inline]] inline Stop OneByOne(ScanState& s, std::uint32_t first,
                                            std::uint32_t blocksEnd) {
    std::uint32_t i = first;
    for (std::uint32_t placed = PrefetchPeriod;; ++i) {
        if (i % PrefetchPeriod == 0) {
            if (i == blocksEnd || placed < DenseCandidates) break;
            HintBlockAt(MaskOf(s, i));
            placed = 0;
        }
        const std::uint32_t score = ScoreOf(MaskOf(s, i), s.queryMask);
        if (score <= s.threshold) continue;
        ++placed;
        if (Place(s, i, score)) return {i + 1, true};
        if (VANTREL_SCAN_STREAKS && score != s.fullScore) {
            const std::uint32_t last = Streak(s, i, score, blocksEnd);
            placed += last - i;
            i = last;
        }
    }
    return {i, false};
}

// Full arrays, the whole blocks from `first` (a block's start) on. Only a block with a
// record above the threshold is placed. Where nearly every record is placed (scores rising
// through the file) skimming is wasted work, so records go one by one, with streaks, for
// as long as blocks have at least DenseCandidates placed.
// (Unused, like LastRecords, with VANTREL_SCAN_SKIM off.)
[[maybe_unused, gnu::always_inline]] inline Stop Blocks(ScanState& s, std::uint32_t first) {
    const std::uint32_t blocksEnd =
        first + (s.recordCount - first) / PrefetchPeriod * PrefetchPeriod;
    std::uint32_t i = first;
    while (i < blocksEnd) {
        const std::uint64_t* block = MaskOf(s, i);
        HintBlockAt(block);
        std::uint32_t quarters = 0;
        block =
            Skim(block, MaskOf(s, blocksEnd - PrefetchPeriod), s.queryMask, s.threshold, quarters);
        if (block == nullptr) return {blocksEnd, false};
        // The scores are read again from the cache, not kept from the skim: kept, GCC 12.2
        // spills them to the stack in every block it skims.
        if constexpr (VANTREL_SCAN_REGISTER_BARRIER) asm("" : "+r"(block));
        i = static_cast<std::uint32_t>((block - s.masks) / MaskStride);
        const std::uint32_t candidates = Candidates(block, quarters, s.queryMask, s.threshold);
        const bool dense = std::popcount(candidates) >= static_cast<int>(DenseCandidates);
        const Stop placed = PlaceCandidates(s, i, candidates);
        if (placed.ended) return placed;
        if (!VANTREL_SCAN_ONE_BY_ONE || !dense) {
            i = placed.next;
            continue;
        }
        const Stop oneByOne = OneByOne(s, placed.next, blocksEnd);
        if (oneByOne.ended) return oneByOne;
        i = oneByOne.next;
    }
    return {i, false};
}

// Full arrays, the records after the last whole block (fewer than a block).
[[maybe_unused, gnu::always_inline]] inline Stop LastRecords(ScanState& s, std::uint32_t first) {
    if (first == s.recordCount) return {first, false};
    HintBlockAt(MaskOf(s, first));
    return PlaceEach(s, first, s.recordCount);
}

}  // namespace

void Scan(void* context) {
    ScanJob& job = *static_cast<ScanJob*>(context);
    Ranking& ranking = *job.ranking;
    ScanState s;
    s.masks = TagMaskOf(*job.index, 0);
    s.recordCount = job.index->recordCount;
    s.queryMask = job.queryMask;
    s.fullScore = static_cast<std::uint32_t>(std::popcount(job.queryMask));
    s.maxResults = job.maxResults;
    s.records = ranking.records;
    s.links = ranking.scores;
    s.stacks.held = 0;
    s.resultCount = 0;
    s.fullMatchCount = 0;
    s.threshold = 0;
    s.drop = {NoEntry, NoEntry, NoEntry, 0};
    s.beforeLink = NoEntry;

    Stop stop = Fill(s);
    if (!stop.ended && s.threshold != 0) {
#if VANTREL_SCAN_SKIM
        stop = Blocks(s, stop.next);
        if (!stop.ended) stop = LastRecords(s, stop.next);
#else
        stop = PlaceEach(s, stop.next, s.recordCount);
#endif
    }

    if (s.threshold != 0) {
        s.stacks.of[s.threshold] = s.drop;
        s.stacks.held |= ScoreBit(s.threshold);
    }
    ranking.resultCount = s.resultCount;
    CopyHeld(s.stacks, ranking.stacks);
#if VANTREL_CHECK_RANKING
    CheckRuns(ranking);
#endif
    job.examinedCount = stop.next;
}

}  // namespace vantrel
