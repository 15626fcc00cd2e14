// The top-tags query: one pass over the records' tag masks, ranking into the caller's arrays.
//
// Placement costs O(1) per record whatever maxResults is. While the arrays are full, a
// record is rejected by one comparison unless it scores above the lowest held score, and
// a block of records that holds none such costs no branch per record. Held entries are
// kept as one stack per score, threaded through the two output arrays themselves
// (outRecords holds the ordinal, outScores the link to the next older entry of the same
// score): records arrive in ordinal order, so each stack's top is the held record of that
// score that ranks last, which is exactly the one to drop. At the end the entries are
// permuted into final order in place, in O(count).
//
// An entry slot k is written only once k + 1 records have been placed, so nothing at or
// beyond the final count is ever written.
#include <cstdint>

#include "cache/index_cache.h"

using namespace vantrel;

namespace {

inline constexpr std::uint32_t PrefetchPeriod = 16;
inline constexpr std::uint32_t PrefetchOffset = 368;  // first byte of the record 16 ahead
inline constexpr std::uint32_t MaxScore = 64;
inline constexpr std::uint32_t NoEntry = 0xFFFFFFFF;
inline constexpr std::uint32_t MaskStride = RecordSize / sizeof(std::uint64_t);
inline constexpr std::uint32_t ReuseLead = 64;  // entries ahead: four lines of each array

// What the scan hands to Finish: the entries held, and each score's stack top.
struct Ranking {
    std::uint32_t* records;
    std::uint32_t* links;  // the caller's score array, used for links until the end
    std::uint32_t resultCount;
    std::uint32_t top[MaxScore + 1];  // NoEntry: no entry of that score is held
};

// Puts the held entries in final order (score descending, ordinal ascending) and replaces
// the links with the scores. One walk down each stack, which lists its score's records
// newest first, gives each entry its place with the order inside each score reversed;
// after the permutation, reversing each score's run in place restores it.
void Finish(Ranking& r) {
    std::uint32_t count[MaxScore + 1];
    std::uint32_t start = 0;
    for (std::uint32_t score = MaxScore; score >= 1; --score) {
        std::uint32_t position = start;
        for (std::uint32_t e = r.top[score]; e != NoEntry;) {
            const std::uint32_t next = r.links[e];
            r.links[e] = position++;
            e = next;
        }
        count[score] = position - start;
        start = position;
    }
    // Follow the permutation's cycles; each swap puts one entry in its place.
    for (std::uint32_t k = 0; k < r.resultCount; ++k) {
        while (r.links[k] != k) {
            const std::uint32_t d = r.links[k];
            const std::uint32_t record = r.records[d];
            r.records[d] = r.records[k];
            r.records[k] = record;
            r.links[k] = r.links[d];
            r.links[d] = d;
        }
    }
    std::uint32_t k = 0;
    for (std::uint32_t score = MaxScore; score >= 1; --score) {
        const std::uint32_t end = k + count[score];
        for (std::uint32_t lo = k, hi = end; lo + 1 < hi; ++lo, --hi) {
            const std::uint32_t record = r.records[lo];
            r.records[lo] = r.records[hi - 1];
            r.records[hi - 1] = record;
        }
        for (; k < end; ++k) r.links[k] = score;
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
    const auto scoreOf = [&](std::uint32_t i) { return ScoreOf(maskOf(i), queryMask); };
    // The hint for a block of PrefetchPeriod records, before its first mask is read: the
    // first byte of the block after it (a hint never faults).
    const auto prefetchBlock = [&](std::uint32_t i) {
        __builtin_prefetch(reinterpret_cast<const unsigned char*>(maskOf(i)) + PrefetchOffset, 0,
                           3);
    };

    std::uint32_t top[MaxScore + 1];  // NoEntry: no entry of that score is held
    for (std::uint32_t& t : top) t = NoEntry;
    std::uint32_t resultCount = 0;
    std::uint32_t fullMatchCount = 0;
    // Once the arrays are full: the lowest held score, which a record must exceed. It only
    // rises, so it changes at most MaxScore times.
    std::uint32_t threshold = 0;
    // Once the arrays are full: the top of the threshold score's stack, which only pops
    // change (every push scores higher); top[threshold] is stale meanwhile.
    std::uint32_t lowTop = NoEntry;

    // `ahead`: the entry ReuseLead on in the direction in which entries are being taken.
    // They are taken in runs while the arrays fill and where scores rise through a file,
    // and without the hint each line would be fetched by the stores themselves, a wait
    // every sixteen entries. The hint stays inside the arrays and writes nothing.
    const auto push = [&](std::uint32_t entry, std::uint32_t ordinal, std::uint32_t score,
                          std::uint32_t ahead) __attribute__((always_inline)) {
        ahead = ahead < maxResults ? ahead : maxResults - 1;
        __builtin_prefetch(&records[ahead], 1, 3);
        __builtin_prefetch(&links[ahead], 1, 3);
        records[entry] = ordinal;
        links[entry] = top[score];
        top[score] = entry;
    };
    const auto lowestHeld = [&](std::uint32_t from) {
        std::uint32_t s = from;
        while (top[s] == NoEntry) ++s;  // some score is held: the arrays are full
        threshold = s;
        lowTop = top[s];
    };
    // Places record `ordinal` of score `score` (above the threshold) into full arrays:
    // drops the lowest score's newest record, the one that ranks last, and reuses its
    // entry. True when it was the last full match there is room for, which ends the scan.
    const auto place = [&](std::uint32_t ordinal, std::uint32_t score)
        __attribute__((always_inline)) {
        const std::uint32_t entry = lowTop;
        const std::uint32_t next = links[entry];
        lowTop = next;
        push(entry, ordinal, score, next < entry ? entry - ReuseLead : entry + ReuseLead);
        if (__builtin_expect(next == NoEntry, 0)) {
            top[threshold] = NoEntry;
            lowestHeld(threshold + 1);
        }
        return score == fullScore && ++fullMatchCount == maxResults;
    };

    std::uint32_t i = 0;
    std::uint32_t examined = recordCount;
    // Until the arrays are full every scored record is placed, in the next free entry.
    while (i < recordCount && threshold == 0) {
        const std::uint32_t blockEnd =
            recordCount - i > PrefetchPeriod ? i + PrefetchPeriod : recordCount;
        prefetchBlock(i);
        for (; i < blockEnd; ++i) {
            const std::uint32_t score = scoreOf(i);
            if (score == 0) continue;
            push(resultCount, i, score, resultCount + ReuseLead);
            ++resultCount;
            if (score == fullScore && ++fullMatchCount == maxResults) {
                examined = i + 1;
                goto done;
            }
            if (resultCount == maxResults) {
                lowestHeld(1);
                for (++i; i < blockEnd; ++i) {
                    const std::uint32_t rest = scoreOf(i);
                    if (rest > threshold && place(i, rest)) {
                        examined = i + 1;
                        goto done;
                    }
                }
                break;
            }
        }
    }
    // Full arrays, whole blocks. A block is first skimmed, with no branch per record, and
    // only its records that score above the threshold are then placed. Where most records
    // are placed (scores rising through the file) skimming is wasted work, so blocks go
    // record by record for as long as most of a block's records are placed.
    {
        bool skim = true;
        for (; threshold != 0 && recordCount - i >= PrefetchPeriod; i += PrefetchPeriod) {
            prefetchBlock(i);
            const std::uint64_t* const block = maskOf(i);
            std::uint32_t placed = 0;
            if (skim) {
                std::uint32_t scores[PrefetchPeriod];
                std::uint32_t above = 0;  // sign bit set: some score exceeds the threshold
#pragma GCC unroll 16
                for (std::uint32_t k = 0; k < PrefetchPeriod; ++k) {
                    scores[k] = ScoreOf(block + k * MaskStride, queryMask);
                    above |= threshold - scores[k];
                }
                if (above >> 31 == 0) continue;
                std::uint32_t candidates = 0;
#pragma GCC unroll 16
                for (std::uint32_t k = 0; k < PrefetchPeriod; ++k) {
                    candidates |= std::uint32_t{scores[k] > threshold} << k;
                }
                for (; candidates != 0; candidates &= candidates - 1) {
                    const auto k = static_cast<std::uint32_t>(__builtin_ctz(candidates));
                    if (scores[k] <= threshold) continue;  // the threshold rose meanwhile
                    ++placed;
                    if (place(i + k, scores[k])) {
                        examined = i + k + 1;
                        goto done;
                    }
                }
            } else {
                for (std::uint32_t k = 0; k < PrefetchPeriod; ++k) {
                    const std::uint32_t score = ScoreOf(block + k * MaskStride, queryMask);
                    if (score > threshold) {
                        ++placed;
                        if (place(i + k, score)) {
                            examined = i + k + 1;
                            goto done;
                        }
                    }
                }
            }
            skim = placed <= PrefetchPeriod / 2;
        }
    }
    // Full arrays, the last records (fewer than a block).
    if (threshold != 0 && i < recordCount) {
        prefetchBlock(i);
        for (; i < recordCount; ++i) {
            const std::uint32_t score = scoreOf(i);
            if (score > threshold && place(i, score)) {
                examined = i + 1;
                goto done;
            }
        }
    }
done:
    if (threshold != 0) top[threshold] = lowTop;
    job.ranking->resultCount = resultCount;
    for (std::uint32_t s = 0; s <= MaxScore; ++s) job.ranking->top[s] = top[s];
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
