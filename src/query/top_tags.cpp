// The top-tags query: one pass over the records' tag masks, ranking into the caller's arrays.
//
// Placement costs O(1) per record whatever maxResults is. While the arrays are full, a
// record is rejected by one comparison unless it scores above the lowest held score. Held
// entries are kept as one stack per score, threaded through the two output arrays
// themselves (outRecords holds the ordinal, outScores the link to the next older entry of
// the same score): records arrive in ordinal order, so each stack's top is the held record
// of that score that ranks last, which is exactly the one to drop. At the end the entries
// are permuted into final order in place, in O(count).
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

struct Ranking {
    std::uint32_t* records;
    std::uint32_t* links;  // the caller's score array, used for links until the end
    std::uint32_t maxResults;
    std::uint32_t fullScore;
    std::uint32_t resultCount = 0;
    std::uint32_t fullMatchCount = 0;
    // While the arrays are full: the lowest held score. A record must score above it.
    std::uint32_t threshold = 0;
    std::uint64_t occupied = 0;  // bit s - 1 set: some entry of score s is held
    std::uint32_t top[MaxScore + 1] = {};
    std::uint32_t count[MaxScore + 1] = {};
};

std::uint32_t LowestHeldScore(const Ranking& r) {
    return static_cast<std::uint32_t>(__builtin_ctzll(r.occupied)) + 1;
}

// Places record `ordinal` of score `score` (above the threshold). True when it was the
// last full match there is room for, which ends the scan.
bool Place(Ranking& r, std::uint32_t ordinal, std::uint32_t score) {
    std::uint32_t entry;
    if (r.resultCount < r.maxResults) {
        entry = r.resultCount++;
    } else {
        const std::uint32_t low = r.threshold;
        entry = r.top[low];
        r.top[low] = r.links[entry];
        if (--r.count[low] == 0) r.occupied &= ~(std::uint64_t{1} << (low - 1));
    }
    r.records[entry] = ordinal;
    r.links[entry] = r.count[score] == 0 ? NoEntry : r.top[score];
    r.top[score] = entry;
    ++r.count[score];
    r.occupied |= std::uint64_t{1} << (score - 1);
    if (r.resultCount == r.maxResults) r.threshold = LowestHeldScore(r);
    return score == r.fullScore && ++r.fullMatchCount == r.maxResults;
}

// Puts the held entries in final order (score descending, ordinal ascending) and replaces
// the links with the scores.
void Finish(Ranking& r) {
    // Give every entry its final position; a stack lists its score's records newest first.
    std::uint32_t start = 0;
    for (std::uint32_t score = MaxScore; score >= 1; --score) {
        std::uint32_t position = start + r.count[score];
        for (std::uint32_t e = r.count[score] == 0 ? NoEntry : r.top[score]; e != NoEntry;) {
            const std::uint32_t next = r.links[e];
            r.links[e] = --position;
            e = next;
        }
        start += r.count[score];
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
        for (std::uint32_t n = r.count[score]; n > 0; --n) r.links[k++] = score;
    }
}

struct ScanJob {
    const MappedIndex* index;
    std::uint64_t queryMask;
    Ranking* ranking;
    std::uint32_t examinedCount;
};

// Ranks the records in file order and records how many it examined.
void Scan(void* context) {
    ScanJob& job = *static_cast<ScanJob*>(context);
    Ranking& r = *job.ranking;
    const std::uint64_t queryMask = job.queryMask;
    const std::uint64_t* mask = TagMaskOf(*job.index, 0);
    const std::uint32_t recordCount = job.index->recordCount;
    std::uint32_t threshold = r.threshold;
    std::uint32_t i = 0;
    for (;;) {
        // Whole blocks of PrefetchPeriod records: the hint goes out before the block's
        // first mask is read, PrefetchOffset bytes beyond it. A hint never faults.
        const std::uint32_t blockEnd =
            recordCount - i > PrefetchPeriod ? i + PrefetchPeriod : recordCount;
        if (i == blockEnd) break;
        __builtin_prefetch(reinterpret_cast<const unsigned char*>(mask) + PrefetchOffset, 0, 3);
        for (; i < blockEnd; ++i, mask += MaskStride) {
            const std::uint32_t score =
                static_cast<std::uint32_t>(__builtin_popcountll(*mask & queryMask));
            if (score > threshold) {
                if (Place(r, i, score)) {
                    job.examinedCount = i + 1;
                    return;
                }
                threshold = r.threshold;
            }
        }
    }
    job.examinedCount = i;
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

    Ranking ranking{outRecords, outScores, maxResults,
                    static_cast<std::uint32_t>(__builtin_popcountll(queryMask))};
    ScanJob job{index, queryMask, &ranking, 0};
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
