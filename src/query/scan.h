// The top-tags scan: one pass over the records' tag masks, ranking into the caller's arrays.
#pragma once

#include <cstdint>

#include "index_file/index_file.h"
#include "query/ranking.h"

namespace vantrel {

struct ScanJob {
    const MappedIndex* index;
    std::uint64_t queryMask;      // not 0
    std::uint32_t maxResults;     // not 0
    ranking::Ranking* ranking;    // its arrays set; the scan sets the rest, for Finish
    std::uint32_t examinedCount;  // set by the scan: the records it read
};

// Scans for the ScanJob at `job`; the body of a guarded read of the index's view.
void Scan(void* job);

}  // namespace vantrel
