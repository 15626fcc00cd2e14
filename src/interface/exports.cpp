// The six exports: the query, warm, clear and the statistics.
#include "cache/index_cache.h"
#include "query/ranking.h"
#include "query/scan.h"

using namespace vantrel;

namespace {

// Lock-free, so that the statistics may be read from a signal handler that interrupted any
// call, also one that changes the counter.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// A fully ordered read that never changes the counter: exchanging 0 for 0 stores only
// where the counter already holds 0. A compare-and-exchange rather than a load: the
// statistics are promised as one locked read-modify-write, a full barrier for the calling
// thread like every change of a counter (a load, even sequentially consistent, orders less
// of what surrounds it). The price: a read takes the counter's cache line
// exclusively, as an increment does (vantrel-bench's calls section measures it).
std::uint64_t ReadCounter(std::atomic<std::uint64_t>& counter) {
    std::uint64_t expected = 0;
    counter.compare_exchange_strong(expected, 0);
    return expected;
}

}  // namespace

extern "C" {

VANTREL_API Vantrel_Status Vantrel_TopTags(const Vantrel_PathUnit* indexPath, Vantrel_U64 queryMask,
                                           Vantrel_U32 maxResults, Vantrel_U32* outRecords,
                                           Vantrel_U32* outScores, Vantrel_U32* outCount) {
    if (indexPath == nullptr || outRecords == nullptr || outScores == nullptr ||
        outCount == nullptr || queryMask == 0 || maxResults == 0) {
        return Vantrel_InvalidArgument;
    }
    *outCount = 0;
    const MappedIndex* index = nullptr;
    const Status status = AcquireIndex(indexPath, &index);
    if (status != Vantrel_Ok) return status;

    ranking::Ranking ranking;  // the scan sets what it holds
    ranking.records = outRecords;
    ranking.scores = outScores;
    ScanJob job{index, queryMask, maxResults, &ranking, 0};
    const std::uint64_t viewLength = HeaderSize + std::uint64_t{RecordSize} * index->recordCount;
    if (!platform::RunGuardedRead(index->view, viewLength, Scan, &job)) {
        // The file changed under its mapping: nothing read from it can be trusted.
        platform::ReleaseShared(indexCache.cacheLock);
        return Vantrel_IndexUnavailable;
    }
    ranking::Finish(ranking);
    indexCache.recordsScanned.fetch_add(job.examinedCount);
    platform::ReleaseShared(indexCache.cacheLock);
    *outCount = ranking.resultCount;
    return Vantrel_Ok;
}

VANTREL_API Vantrel_Status Vantrel_Warm(const Vantrel_PathUnit* indexPath,
                                        Vantrel_U32* outRecordCount) {
    if (indexPath == nullptr || outRecordCount == nullptr) return Vantrel_InvalidArgument;
    *outRecordCount = 0;
    const MappedIndex* slot = nullptr;
    const Status status = AcquireIndex(indexPath, &slot);
    if (status != Vantrel_Ok) return status;
    *outRecordCount = slot->recordCount;
    platform::ReleaseShared(indexCache.cacheLock);
    return Vantrel_Ok;
}

VANTREL_API void Vantrel_ClearCache(void) {
    ClearIndexCache();
}

VANTREL_API Vantrel_U64 Vantrel_CacheHits(void) {
    return ReadCounter(indexCache.cacheHits);
}

VANTREL_API Vantrel_U64 Vantrel_CacheMisses(void) {
    return ReadCounter(indexCache.cacheMisses);
}

VANTREL_API Vantrel_U64 Vantrel_RecordsScanned(void) {
    return ReadCounter(indexCache.recordsScanned);
}

}  // extern "C"
