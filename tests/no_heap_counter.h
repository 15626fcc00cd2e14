// The allocation counter of the no-heap tests. Each platform's test routes the allocator
// the library reaches to CountAllocation; AllocationsDuring reads what a piece of code took.
#pragma once

#include <atomic>

namespace vantrel_test {

// Constant-initialised: an interposed allocator may be called before any dynamic initialiser.
inline std::atomic<bool> countingAllocations{false};
inline std::atomic<long> allocations{0};

inline void CountAllocation() {
    if (countingAllocations.load(std::memory_order_relaxed)) allocations.fetch_add(1);
}

// Allocations made by `calls`.
template <typename Calls>
long AllocationsDuring(Calls calls) {
    allocations = 0;
    countingAllocations = true;
    calls();
    countingAllocations = false;
    return allocations.load();
}

}  // namespace vantrel_test
