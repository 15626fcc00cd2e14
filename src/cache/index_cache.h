// The process-wide cache of up to eight mapped index files, its lock and its counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "index_file/index_file.h"

namespace vantrel {

inline constexpr std::uint32_t SlotCount = 8;

struct IndexCache {
    platform::RwLock cacheLock;
    std::uint32_t evictionCursor;  // read and written only under the exclusive hold
    MappedIndex slots[SlotCount];  // written only under the exclusive hold
    // Changed only by atomic operations made while the changer holds cacheLock.
    std::atomic<std::uint64_t> cacheHits;
    std::atomic<std::uint64_t> cacheMisses;
    std::atomic<std::uint64_t> recordsScanned;
};

// The library's whole state. Constant-initialised and trivially destructible: no code
// runs for it when the library is loaded or unloaded.
extern constinit IndexCache indexCache;
static_assert(std::is_trivially_destructible_v<IndexCache>);

// With Ok, *slot is the cached index for indexPath and the calling thread holds
// indexCache.cacheLock shared; it must end that hold with platform::ReleaseShared exactly
// once, and call nothing that takes the lock meanwhile. With any other status (the load's,
// or IndexUnavailable when another thread evicted the index between the load and the
// shared hold), *slot is null and nothing is held. indexPath must not be null.
Status AcquireIndex(const PathUnit* indexPath, const MappedIndex** slot);

// Closes every slot and zeroes the cursor and the counters, under the exclusive hold.
void ClearIndexCache();

}  // namespace vantrel
