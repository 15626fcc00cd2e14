// The top-tags query: one pass over the records' tag masks, ranking into the caller's arrays.
//
// Placement costs O(1) per record whatever maxResults is. While the arrays are full, a
// record is rejected unless it scores above the lowest held score, and a block of records
// that holds none such costs no branch per record.
//
// The held entries of each score form a stack: records arrive in ordinal order, so the
// newest entry of the lowest score is the one that ranks last, the one to drop. A stack
// is a list of runs, each a range of adjacent entries taken one after another, and only a
// run's ends carry links (in outScores, the link array until the end), so an entry inside
// a run costs no link at all. Where scores rise through a file runs are long, and each
// placement is a single store into outRecords.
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
#include <cstdint>

#include "cache/index_cache.h"

using namespace vantrel;

namespace {

inline constexpr std::uint32_t PrefetchPeriod = 16;
inline constexpr std::uint32_t PrefetchOffset = 368;  // first byte of the record 16 ahead
inline constexpr std::uint32_t MaxScore = 64;
inline constexpr std::uint32_t NoEntry = 0xFFFFFFFF;
inline constexpr std::uint32_t MaskStride = RecordSize / sizeof(std::uint64_t);
// Records go one by one while blocks have at least this many placed: where scores rise
// through a file nearly all are, and where about half are, as while the lowest held
// score climbs on random masks, the skim's bit set costs less than a branch per record.
inline constexpr std::uint32_t DenseCandidates = PrefetchPeriod * 3 / 4;
// Four: the skim ORs its accumulators by name, since written as a loop they are kept in
// memory.
inline constexpr std::uint32_t Quarters = 4;
inline constexpr std::uint32_t QuarterLength = PrefetchPeriod / Quarters;

// The runs of one score: the newest run, which is open (it grows by pushes while the score
// is above the lowest held one, and shrinks by pops once it is the lowest), and the name
// of the run before it.
struct Stack {
    std::uint32_t newest;  // NoEntry: no entry of this score is held
    std::uint32_t oldest;
    std::uint32_t before;  // name of the next older run, or NoEntry
    std::uint32_t closed;  // entries in the older runs
};

inline std::uint32_t RunLength(const Stack& stack) {
    return (stack.newest > stack.oldest ? stack.newest - stack.oldest
                                        : stack.oldest - stack.newest) +
           1;
}

// What the scan hands to Finish.
struct Ranking {
    std::uint32_t* records;
    std::uint32_t* links;  // the caller's score array, used for links until the end
    std::uint32_t resultCount;
    Stack stacks[MaxScore + 1];
};

// The step from a run's newest entry towards its oldest.
inline std::uint32_t StepToOldest(std::uint32_t newest, std::uint32_t oldest) {
    return oldest >= newest ? 1 : NoEntry;  // NoEntry is -1 in unsigned arithmetic
}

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

// Puts the held entries in final order (score descending, ordinal ascending) and replaces
// the links with the scores. Walking each score's runs from its newest entry gives every
// entry its place, counted down from the end of its score's range; then the permutation
// is applied by following its cycles. Both are chains of dependent loads, so several are
// followed at once: their misses then overlap.
void Finish(Ranking& r) {
    std::uint32_t* const records = r.records;
    std::uint32_t* const links = r.links;
    std::uint32_t held[MaxScore + 1];
    // The walks of all held scores advance together, a run of each in turn.
    struct Walk {
        Stack run;
        std::uint32_t place;
    } walks[MaxScore];
    std::uint32_t active = 0;
    std::uint32_t end = 0;
    for (std::uint32_t score = MaxScore; score >= 1; --score) {
        const Stack& run = r.stacks[score];
        held[score] = run.newest == NoEntry ? 0 : run.closed + RunLength(run);
        if (held[score] == 0) continue;
        end += held[score];
        walks[active++] = {run, end};
    }
    while (active != 0) {
        for (std::uint32_t w = 0; w < active;) {
            Walk& walk = walks[w];
            const std::uint32_t step = StepToOldest(walk.run.newest, walk.run.oldest);
            for (std::uint32_t e = walk.run.newest;; e += step) {
                links[e] = --walk.place;
                if (e == walk.run.oldest) break;
            }
            if (walk.run.before == NoEntry) {
                walk = walks[--active];
                continue;
            }
            OpenRunBefore(records, links, links[walk.run.before], walk.run);
            ++w;
        }
    }
    // Each step swaps the entry at a walker's home into the place it belongs, which is
    // then final whichever cycle it is on; a walker whose home became final moves on to
    // the next entry not yet in place.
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
    std::uint32_t k = 0;
    for (std::uint32_t score = MaxScore; score >= 1; --score) {
        for (const std::uint32_t stop = k + held[score]; k < stop; ++k) links[k] = score;
    }
}

struct ScanJob {
    const MappedIndex* index;
    std::uint64_t queryMask;
    std::uint32_t maxResults;
    Ranking* ranking;
    std::uint32_t examinedCount;
};

inline std::uint32_t ScoreOf(const std::uint64_t* mask, std::uint64_t queryMask) {
    return static_cast<std::uint32_t>(__builtin_popcountll(*mask & queryMask));
}

// bits = bits * 2 + (score > threshold), as the two instructions the compiler does not
// find: a compare, whose carry is that bit, and an add with carry.
inline void AppendAbove(std::uint32_t& bits, std::uint32_t score, std::uint32_t threshold) {
    asm("cmpl %[score], %[threshold]\n\tadcl %[bits], %[bits]"
        : [bits] "+r"(bits)
        : [score] "r"(score), [threshold] "r"(threshold)
        : "cc");
}

// Ranks the records in file order and records how many it examined. The working state
// is local, never behind a pointer the output arrays might alias, so that stores into
// them do not force it back to memory.
void Scan(void* context) {
    ScanJob& job = *static_cast<ScanJob*>(context);
    const std::uint64_t queryMask = job.queryMask;
    std::uint32_t* const records = job.ranking->records;
    std::uint32_t* const links = job.ranking->links;
    const std::uint32_t maxResults = job.maxResults;
    const auto fullScore = static_cast<std::uint32_t>(__builtin_popcountll(queryMask));
    const std::uint64_t* const masks = TagMaskOf(*job.index, 0);
    const std::uint32_t recordCount = job.index->recordCount;
    const auto maskOf = [masks](std::uint32_t i) { return masks + std::size_t{i} * MaskStride; };
    // The hint for a block of PrefetchPeriod records, before its first mask is read: the
    // first byte of the block after it (a hint never faults).
    const auto hintBlockAt = [](const std::uint64_t* firstMask) {
        __builtin_prefetch(reinterpret_cast<const unsigned char*>(firstMask) + PrefetchOffset, 0,
                           3);
    };
    const auto prefetchBlock = [&](std::uint32_t i) { hintBlockAt(maskOf(i)); };

    Stack stacks[MaxScore + 1];
    for (Stack& s : stacks) s = {NoEntry, NoEntry, NoEntry, 0};
    std::uint32_t resultCount = 0;
    std::uint32_t fullMatchCount = 0;
    // Once the arrays are full: the lowest held score, which a record must exceed. It only
    // rises, so it changes at most MaxScore times.
    std::uint32_t threshold = 0;
    // Once the arrays are full, the lowest score's stack, kept out of `stacks` while it
    // shrinks: its open run's newest entry is the next to drop.
    Stack drop = {NoEntry, NoEntry, NoEntry, 0};
    // The link of the name drop.before, read as soon as that name is known, when the lines
    // of the entry it holds are also asked for: the runs are then opened from the cache.
    std::uint32_t beforeLink = NoEntry;
    const auto readAhead = [&] {
        if (drop.before == NoEntry) return;
        beforeLink = links[drop.before];
        if (beforeLink == NoEntry) return;
        __builtin_prefetch(&records[beforeLink], 1, 3);
        __builtin_prefetch(&links[beforeLink], 1, 3);
    };

    const auto push = [&](std::uint32_t entry, std::uint32_t ordinal, std::uint32_t score)
        __attribute__((always_inline)) {
        records[entry] = ordinal;
        Stack& stack = stacks[score];
        const std::uint32_t step = entry - stack.newest;
        if (stack.newest != NoEntry) {
            // Extends the open run when it is next to its newest entry. It is then on the
            // side the run grows to: the other neighbour of a longer run is in the run.
            if (step == 1 || step == NoEntry) {
                stack.newest = entry;
                return;
            }
            CloseRun(links, stack);
        }
        stack.newest = entry;
        stack.oldest = entry;
    };
    const auto lowestHeld = [&](std::uint32_t from) {
        std::uint32_t s = from;
        while (stacks[s].newest == NoEntry) ++s;  // some score is held: the arrays are full
        threshold = s;
        drop = stacks[s];
        readAhead();
        stacks[s].newest = NoEntry;
    };
    // Places record `ordinal` of score `score` (above the threshold) into full arrays:
    // drops the lowest score's newest record, the one that ranks last, and reuses its
    // entry. True when it was the last full match there is room for, which ends the scan.
    const auto place = [&](std::uint32_t ordinal, std::uint32_t score)
        __attribute__((always_inline)) {
        const std::uint32_t entry = drop.newest;
        bool emptied = false;
        if (entry != drop.oldest) {
            drop.newest = entry + StepToOldest(entry, drop.oldest);
        } else if (drop.before != NoEntry) {
            OpenRunBefore(records, links, beforeLink, drop);
            drop.closed -= RunLength(drop);
            readAhead();
        } else {
            emptied = true;
        }
        push(entry, ordinal, score);
        if (__builtin_expect(emptied, 0)) lowestHeld(threshold + 1);
        return score == fullScore && ++fullMatchCount == maxResults;
    };

    // The ordinal of the last block whose hint was issued ahead of the loop that reads it.
    std::uint32_t hinted = NoEntry;
    // After record `ordinal` was placed with `score`: places the records after it (up to
    // `end`) for as long as they have the same score and the next entry to drop continues
    // both the run it is dropped from and the run that `score` is growing, each by a bare
    // store. This is what scores rising through a file cost. Returns the last record placed.
    const auto streak = [&](std::uint32_t ordinal, std::uint32_t score, std::uint32_t end) {
        Stack& run = stacks[score];
        std::uint32_t entry = drop.newest;
        const std::uint32_t step = entry - run.newest;
        // (The score may have just become the lowest held, the one being dropped.) The run
        // to drop from then goes on in the direction of `step`: the entry just placed is
        // next to it and not in it.
        if (score <= threshold || entry == drop.oldest || (step != 1 && step != NoEntry)) {
            return ordinal;
        }
        const std::uint32_t last = drop.oldest;
        for (std::uint32_t next = ordinal + 1; entry != last && next < end; ++next) {
            if (next % PrefetchPeriod == 0) {
                prefetchBlock(next);
                hinted = next;
                // A whole block at once where it all scores the same and fits in the run.
                const std::uint32_t room = step == 1 ? last - entry : entry - last;
                if (room > PrefetchPeriod && end - next >= PrefetchPeriod) {
                    const std::uint64_t* const block = maskOf(next);
                    std::uint32_t differ = 0;
#pragma GCC unroll 16
                    for (std::uint32_t k = 0; k < PrefetchPeriod; ++k) {
                        differ |= ScoreOf(block + k * MaskStride, queryMask) ^ score;
                    }
                    if (differ == 0) {
                        if (step == 1) {
#pragma GCC unroll 16
                            for (std::uint32_t k = 0; k < PrefetchPeriod; ++k) {
                                records[entry + k] = next + k;
                            }
                        } else {
#pragma GCC unroll 16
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
            if (ScoreOf(maskOf(next), queryMask) != score) break;
            records[entry] = next;
            entry += step;
            ordinal = next;
        }
        run.newest = entry - step;
        drop.newest = entry;
        return ordinal;
    };

    std::uint32_t i = 0;
    std::uint32_t examined = recordCount;
    // Until the arrays are full every scored record is placed, in the next free entry.
    while (i < recordCount && threshold == 0) {
        const std::uint32_t blockEnd =
            recordCount - i > PrefetchPeriod ? i + PrefetchPeriod : recordCount;
        prefetchBlock(i);
        for (; i < blockEnd; ++i) {
            const std::uint32_t score = ScoreOf(maskOf(i), queryMask);
            if (score == 0) continue;
            push(resultCount, i, score);
            ++resultCount;
            if (score == fullScore && ++fullMatchCount == maxResults) {
                examined = i + 1;
                goto done;
            }
            if (resultCount == maxResults) {
                lowestHeld(1);
                for (++i; i < blockEnd; ++i) {
                    const std::uint32_t rest = ScoreOf(maskOf(i), queryMask);
                    if (rest > threshold && place(i, rest)) {
                        examined = i + 1;
                        goto done;
                    }
                }
                break;
            }
        }
    }
    // Full arrays, whole blocks. Blocks are first skimmed with no branch per record: adding
    // `bias` to a score sets bit 31 exactly when the score exceeds the threshold. Only a
    // block with such a record is then placed. Where nearly every record is placed (scores
    // rising through the file) skimming is wasted work, so records go one by one, with
    // streaks, for as long as blocks have at least DenseCandidates placed.
    {
        const std::uint32_t blocksEnd = i + (recordCount - i) / PrefetchPeriod * PrefetchPeriod;
        while (i < blocksEnd) {
            // The skim runs on a pointer alone, so that what it needs stays in registers.
            const std::uint64_t* block = maskOf(i);
            const std::uint64_t* const lastBlock = maskOf(blocksEnd - PrefetchPeriod);
            const std::uint32_t bias = 0x7FFFFFFF - threshold;
            if (hinted != i) hintBlockAt(block);  // a streak may have issued it already
            // One accumulator per quarter of a block: most blocks that hold a candidate hold
            // one, and its quarter alone is then searched.
            std::uint32_t above[Quarters];
            for (;;) {
                for (std::uint32_t& a : above) a = 0;
#pragma GCC unroll 16
                for (std::uint32_t k = 0; k < PrefetchPeriod; ++k) {
                    above[k / QuarterLength] |= ScoreOf(block + k * MaskStride, queryMask) + bias;
                }
                if ((above[0] | above[1] | above[2] | above[3]) >> 31 != 0) break;
                if (block == lastBlock) {
                    i = blocksEnd;
                    goto lastRecords;
                }
                block += PrefetchPeriod * MaskStride;
                hintBlockAt(block);
            }
            i = static_cast<std::uint32_t>((block - masks) / MaskStride);
            // The scores are read again from the cache, not kept from the skim: kept, the
            // compiler spills them to the stack in every block it skims.
            asm("" : "+r"(block));
            // The candidates as a bit set (bit k: record i + k), found with no branch each, in
            // the quarters that hold one, or in the whole block where three or four do (only
            // then can a block be dense).
            std::uint32_t quarters = (above[0] >> 31) | (above[1] >> 31) << 1 |
                                     (above[2] >> 31) << 2 | (above[3] >> 31) << 3;
            std::uint32_t candidates = 0;
            if (__builtin_popcount(quarters) > 2) {
#pragma GCC unroll 16
                for (std::uint32_t k = PrefetchPeriod; k-- > 0;) {
                    AppendAbove(candidates, ScoreOf(block + k * MaskStride, queryMask), threshold);
                }
            } else {
                do {
                    const auto q = static_cast<std::uint32_t>(__builtin_ctz(quarters));
                    const std::uint64_t* const quarter = block + q * QuarterLength * MaskStride;
                    std::uint32_t bits = 0;
#pragma GCC unroll 4
                    for (std::uint32_t k = QuarterLength; k-- > 0;) {
                        AppendAbove(bits, ScoreOf(quarter + k * MaskStride, queryMask), threshold);
                    }
                    candidates |= bits << (q * QuarterLength);
                    quarters &= quarters - 1;
                } while (quarters != 0);
            }
            const bool dense =
                static_cast<std::uint32_t>(__builtin_popcount(candidates)) >= DenseCandidates;
            do {
                const auto k = static_cast<std::uint32_t>(__builtin_ctz(candidates));
                const std::uint32_t score = ScoreOf(block + k * MaskStride, queryMask);
                if (score > threshold && place(i + k, score)) {  // it may have risen
                    examined = i + k + 1;
                    goto done;
                }
                candidates &= candidates - 1;
            } while (candidates != 0);
            i += PrefetchPeriod;
            if (!dense) continue;
            // One by one from the next block on, until a block places fewer.
            for (std::uint32_t placed = PrefetchPeriod;; ++i) {
                if (i % PrefetchPeriod == 0) {
                    if (i == blocksEnd || placed < DenseCandidates) break;
                    if (hinted != i) prefetchBlock(i);
                    placed = 0;
                }
                const std::uint32_t score = ScoreOf(maskOf(i), queryMask);
                if (score <= threshold) continue;
                ++placed;
                if (place(i, score)) {
                    examined = i + 1;
                    goto done;
                }
                if (score != fullScore) {
                    const std::uint32_t last = streak(i, score, blocksEnd);
                    placed += last - i;
                    i = last;
                }
            }
        }
    }
    // Full arrays, the last records (fewer than a block).
lastRecords:
    if (threshold != 0 && i < recordCount) {
        prefetchBlock(i);
        for (; i < recordCount; ++i) {
            const std::uint32_t score = ScoreOf(maskOf(i), queryMask);
            if (score > threshold && place(i, score)) {
                examined = i + 1;
                goto done;
            }
        }
    }
done:
    if (threshold != 0) stacks[threshold] = drop;
    job.ranking->resultCount = resultCount;
    for (std::uint32_t s = 0; s <= MaxScore; ++s) job.ranking->stacks[s] = stacks[s];
    job.examinedCount = examined;
}

}  // namespace

extern "C" VANTREL_API Vantrel_Status Vantrel_TopTags(const Vantrel_PathUnit* indexPath,
                                                      Vantrel_U64 queryMask, Vantrel_U32 maxResults,
                                                      Vantrel_U32* outRecords,
                                                      Vantrel_U32* outScores,
                                                      Vantrel_U32* outCount) {
    if (indexPath == nullptr || outRecords == nullptr || outScores == nullptr ||
        outCount == nullptr || queryMask == 0 || maxResults == 0) {
        return Vantrel_InvalidArgument;
    }
    *outCount = 0;
    const MappedIndex* index = nullptr;
    const Status status = AcquireIndex(indexPath, &index);
    if (status != Vantrel_Ok) return status;

    Ranking ranking{outRecords, outScores, 0, {}};
    ScanJob job{index, queryMask, maxResults, &ranking, 0};
    const std::uint64_t viewLength = HeaderSize + std::uint64_t{RecordSize} * index->recordCount;
    if (!platform::RunGuardedRead(index->view, viewLength, Scan, &job)) {
        // The file changed under its mapping: nothing read from it can be trusted.
        platform::ReleaseShared(indexCache.cacheLock);
        return Vantrel_IndexUnavailable;
    }
    Finish(ranking);
    indexCache.recordsScanned.fetch_add(job.examinedCount);
    platform::ReleaseShared(indexCache.cacheLock);
    *outCount = ranking.resultCount;
    return Vantrel_Ok;
}
