// A query over a shard set: one library call per shard, each on its own thread, and an
// exact merge of their answers into the answer one file of all the records would give.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "text.h"
#include "vantrel.h"

namespace vantrel_tool {

// Threads that stay for many rounds of work, so that a round costs a wake-up rather than a
// thread's start (which is longer than an early-stopping scan). The calling thread takes
// part: a pool of n lanes starts n - 1 threads.
class LanePool {
  public:
    explicit LanePool(std::size_t lanes);
    ~LanePool();
    LanePool(const LanePool&) = delete;
    LanePool& operator=(const LanePool&) = delete;

    std::size_t lanes() const { return workers_.size() + 1; }
    // Runs work(lane) on every lane, lane 0 on the caller; returns when all are done.
    void Run(const std::function<void(std::size_t)>& work);

  private:
    struct Worker {
        std::thread thread;
        std::atomic<std::uint64_t> done{0};
    };
    void Serve(std::size_t lane);

    std::vector<std::unique_ptr<Worker>> workers_;
    const std::function<void(std::size_t)>* work_ = nullptr;
    std::atomic<std::uint64_t> round_{0};
    std::atomic<bool> stop_{false};
    std::atomic<int> parked_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
};

// The two library calls a set makes. A host that links the library passes LinkedLibrary();
// one that loads it at run time (the Python binding's compiled half) passes what it found.
struct LibraryCalls {
    decltype(&Vantrel_Warm) warm = nullptr;
    decltype(&Vantrel_TopTags) topTags = nullptr;
};
inline LibraryCalls LinkedLibrary() {
    return {&Vantrel_Warm, &Vantrel_TopTags};
}

struct SetHit {
    std::uint64_t ordinal;  // in the set: the shard's first ordinal plus `local`
    std::uint32_t score;
    std::uint32_t shard;
    std::uint32_t local;  // in the shard's own file
};

class SetQuery {
  public:
    struct Part {
        LibraryPath path;
        std::uint64_t first = 0;
        std::uint32_t records = 0;
    };
    // `threads` lanes at most, one per shard at most. `tagRecords`, when known, holds how
    // many records of the set carry each tag: it says how far a query is likely to scan.
    SetQuery(std::vector<Part> parts, std::size_t threads,
             const std::vector<std::uint64_t>& tagRecords = {},
             LibraryCalls library = LinkedLibrary());

    std::size_t threads() const { return pool_.lanes(); }

    // Vantrel_Warm on every shard, in parallel; on failure *failedShard names the first
    // shard that failed.
    Vantrel_Status Warm(std::size_t* failedShard);

    // The set's top `k` by (score desc, set ordinal asc), exactly as one file would answer.
    Vantrel_Status TopTags(std::uint64_t mask, std::uint32_t k, std::vector<SetHit>* hits,
                           std::size_t* failedShard);

    // How many shards, from the first, TopTags scans at once before it looks whether their
    // answers already hold k records with every tag.
    std::size_t FirstWave(std::uint64_t mask, std::uint32_t k) const;

  private:
    struct Answer {
        std::vector<Vantrel_U32> records, scores;
        Vantrel_U32 count = 0;
        Vantrel_Status status = Vantrel_Ok;
    };
    void Query(std::size_t shard, std::uint64_t mask);

    LibraryCalls library_;
    std::vector<Part> parts_;
    std::vector<Answer> answers_;
    std::vector<std::size_t> heads_;  // the merge's place in each answer
    std::vector<double> tagShare_;    // of the set's records carrying each tag; empty: unknown
    LanePool pool_;
};

}  // namespace vantrel_tool
