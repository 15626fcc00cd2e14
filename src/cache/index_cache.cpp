#include "cache/index_cache.h"

namespace vantrel {

constinit IndexCache indexCache = {platform::RwLockInit, 0, {}, {0}, {0}, {0}};

namespace {

PathUnit Fold(PathUnit unit) {
    if (platform::FoldsAsciiCase && unit >= 0x41 && unit <= 0x5A) {
        return static_cast<PathUnit>(unit + 0x20);
    }
    return unit;
}

// Same number of units, equal unit by unit after folding where the platform folds.
bool PathsMatch(const PathUnit* cached, const PathUnit* asked) {
    for (std::uint32_t i = 0;; ++i) {
        if (Fold(cached[i]) != Fold(asked[i])) return false;
        if (cached[i] == 0) return true;
    }
}

// The occupied slot whose path matches, or null. The caller holds cacheLock.
const MappedIndex* FindSlot(const PathUnit* indexPath) {
    for (const MappedIndex& slot : indexCache.slots) {
        if (slot.view != nullptr && PathsMatch(slot.path, indexPath)) return &slot;
    }
    return nullptr;
}

// The slot to load into: the lowest-numbered empty one, else the one at the eviction
// cursor, closed first. The caller holds cacheLock exclusively.
std::uint32_t ChooseSlot() {
    for (std::uint32_t i = 0; i < SlotCount; ++i) {
        if (indexCache.slots[i].view == nullptr) return i;
    }
    const std::uint32_t victim = indexCache.evictionCursor++ % SlotCount;
    CloseMappedIndex(&indexCache.slots[victim]);
    return victim;
}

}  // namespace

Status AcquireIndex(const PathUnit* indexPath, const MappedIndex** slot) {
    platform::AcquireShared(indexCache.cacheLock);
    *slot = FindSlot(indexPath);
    if (*slot != nullptr) {
        indexCache.cacheHits.fetch_add(1);
        return Vantrel_Ok;
    }
    platform::ReleaseShared(indexCache.cacheLock);

    // No upgrade in place: others may load, evict or clear before the exclusive hold.
    platform::AcquireExclusive(indexCache.cacheLock);
    *slot = FindSlot(indexPath);
    if (*slot != nullptr) {
        indexCache.cacheHits.fetch_add(1);  // another thread loaded it meanwhile
    } else {
        const std::uint32_t i = ChooseSlot();
        const Status status = LoadIndexFile(indexPath, &indexCache.slots[i]);
        if (status != Vantrel_Ok) {
            platform::ReleaseExclusive(indexCache.cacheLock);
            return status;
        }
        *slot = &indexCache.slots[i];
        indexCache.cacheMisses.fetch_add(1);
    }
    platform::ReleaseExclusive(indexCache.cacheLock);

    // No downgrade in place either: the index may be gone again by the time we hold it.
    platform::AcquireShared(indexCache.cacheLock);
    *slot = FindSlot(indexPath);
    if (*slot != nullptr) return Vantrel_Ok;
    platform::ReleaseShared(indexCache.cacheLock);
    return Vantrel_IndexUnavailable;
}

void ClearIndexCache() {
    platform::AcquireExclusive(indexCache.cacheLock);
    for (MappedIndex& slot : indexCache.slots) CloseMappedIndex(&slot);
    indexCache.evictionCursor = 0;
    indexCache.cacheHits.exchange(0);
    indexCache.cacheMisses.exchange(0);
    indexCache.recordsScanned.exchange(0);
    platform::ReleaseExclusive(indexCache.cacheLock);
}

}  // namespace vantrel
