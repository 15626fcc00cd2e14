// Calling the exports from tests: the three counters as one value, a warm whose count can
// be left out, and two threads warming one path at once.
#pragma once

#include <cstdint>
#include <future>
#include <ostream>
#include <thread>

#include "index_files.h"
#include "vantrel.h"

namespace vantrel_test {

struct Counters {
    std::uint64_t hits, misses, scanned;
    bool operator==(const Counters&) const = default;
};

inline Counters ReadCounters() {
    return {Vantrel_CacheHits(), Vantrel_CacheMisses(), Vantrel_RecordsScanned()};
}

inline std::ostream& operator<<(std::ostream& out, const Counters& c) {
    return out << "{hits " << c.hits << ", misses " << c.misses << ", scanned " << c.scanned << "}";
}

inline Vantrel_Status Warm(const PathString& path, Vantrel_U32* count = nullptr) {
    Vantrel_U32 ignored = 0;
    return Vantrel_Warm(path.c_str(), count != nullptr ? count : &ignored);
}

struct TwoWarms {
    Vantrel_Status status[2] = {Vantrel_InvalidArgument, Vantrel_InvalidArgument};
    Vantrel_U32 count[2] = {0, 0};
};

// Both threads wait on one signal before they warm, so that they miss together as often
// as the scheduler allows.
inline TwoWarms WarmFromTwoThreads(const PathString& path) {
    TwoWarms warms;
    std::promise<void> start;
    std::shared_future<void> go = start.get_future().share();
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
        threads[t] = std::thread([&, t] {
            go.wait();
            warms.status[t] = Vantrel_Warm(path.c_str(), &warms.count[t]);
        });
    }
    start.set_value();
    for (std::thread& thread : threads) thread.join();
    return warms;
}

}  // namespace vantrel_test
