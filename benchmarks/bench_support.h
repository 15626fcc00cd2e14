// What vantrel-bench's sections share: failing cleanly, timing, paired ratios, index files
// and a crew of pinned threads that start together.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vantrel.h"

namespace vantrel_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t HeaderSize = 32;
constexpr std::uint32_t RecordSize = 24;
constexpr std::uint32_t MaskOffset = 16;

// Exit statuses: 0 every target met, 1 the benchmark could not run, 2 a usage error, 3 it ran
// and some target of ours was missed on this machine.
constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;
constexpr int ExitTargetMissed = 3;

// Prints the message, removes the folder this run created (if any) and exits with `status`.
[[noreturn]] void Fail(const std::string& what, int status = ExitFailure);
// The folder Fail removes: one this run created for its files.
void RemoveOnFailure(const fs::path& dir);

// ---- timing

// The best repetition: what the code can do, with the least interference from the rest of
// the machine.
double Best(const std::vector<double>& v);
double Median(std::vector<double> v);
// The median over the repetitions of over[r] / under[r]: the ratio of two runs made side by
// side, which cancels the drift of the memory bandwidth on offer from one moment to the next.
double MedianRatio(const std::vector<double>& over, const std::vector<double>& under);
// Runs each body `reps` times, interleaved, the order rotating so that each body runs both
// before and after each other; returns each body's results in repetition order.
std::vector<std::vector<double>> Measure(int reps,
                                         const std::vector<std::function<double()>>& bodies);

// ---- files

std::basic_string<Vantrel_PathUnit> PathUnits(const fs::path& path);
// Writes an index file whose record i carries maskOf(i), and flushes it to disk so that no
// write-back competes with the measurements; the pages stay in the page cache.
void WriteIndex(const fs::path& path, std::uint32_t count,
                const std::function<std::uint64_t(std::uint32_t)>& maskOf);
// Random bits 0 to 47 (each set with probability 1/2); bits 48 to 63 never set.
std::uint64_t RandomMask(std::uint32_t i);

// ---- threads

// The processors this process may run on (what taskset allowed), in increasing order.
std::vector<int> AllowedProcessors();

// Worker threads, worker t pinned to processor cpus[t % cpus.size()], that run a body
// together. Each run wakes only the workers it needs; they wait, spinning, until all of them
// are awake, and are then released by one store, so that none starts late and a fast one
// does not run alone at the start. Workers that have finished sleep.
class Crew {
  public:
    Crew(unsigned size, const std::vector<int>& cpus);
    ~Crew();
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    // Runs body(t) on workers 0 to n - 1 at once; the seconds from their release to the end
    // of the last one.
    double Run(unsigned n, const std::function<void(unsigned)>& body);
    // Over the runs since the last call: the largest delay in each between the release and
    // a worker's start, and the largest share of each run that a worker spent waiting for
    // its processor, which other programs held. Either large: that run shared the machine.
    std::string Interference();

  private:
    struct Worker;
    void Work(unsigned t);

    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<unsigned> ready_{0};
    std::atomic<unsigned> done_{0};
    std::atomic<bool> go_{false};
    const std::function<void(unsigned)>* body_ = nullptr;
    std::vector<double> startDelays_;  // per run, the latest start after the release
    std::vector<double> waits_;        // per run, the largest share spent waiting
};

}  // namespace vantrel_bench
