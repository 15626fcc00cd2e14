/*
 * Measures how the cost of small library calls changes as more threads make them at once, one
 * printed row per call and thread count. RunCalls first loads both files, then CallsPerRun sizes a
 * run of each call on one thread, and Measure pairs runs of one thread with runs of n. A call
 * takes no arguments, so the crew's body leaves the thread's index in a thread-local variable,
 * from which query gets that thread's output slot.
 */
#include "calls_bench.h"

#include <cstdio>
#include <iterator>

namespace vantrel_bench {
namespace {

constexpr std::uint64_t QueryMask = 0xFFFFull | 1ull << 63;  // never a full match
constexpr std::uint32_t MaxResults = 10;
// A run of one thread lasts at least this long, so that the clock's and the release's costs
// vanish in it.
constexpr double RunSeconds = 0.02;

// RunCalls takes these by index, so their order must match the calls built there.
const char* const Names[] = {"Vantrel_Warm, cached path", "Vantrel_TopTags, 1 record",
                             "Vantrel_TopTags, 16384 records",
                             "Vantrel_CacheHits (a statistics read)"};

struct Call {
    const char* name;
    std::function<void()> make;  // one call, on any thread
};

// Calls per thread and run: doubled from 1000 until one thread's run lasts RunSeconds.
unsigned long CallsPerRun(Crew& crew, const Call& call) {
    // At 100 ns a call, 128000 calls last 12.8 ms and 256000 last 25.6 ms, so 256000 is returned.
    // Only worker 0 runs here, and its `self` is 0 already, so the body need not set it.
    for (unsigned long calls = 1000;; calls *= 2) {
        const double s = crew.Run(1, [&](unsigned) {
            for (unsigned long c = 0; c < calls; ++c) call.make();
        });
        if (s >= RunSeconds || calls >= (1ul << 30)) return calls;
    }
}

}  // namespace

std::vector<std::string> CallNames() {
    return {std::begin(Names), std::end(Names)};
}

void RunCalls(const CallsSetup& setup) {
    const auto onePath = PathUnits(setup.oneRecordFile);
    const auto smallPath = PathUnits(setup.smallFile);
    struct Out {
        std::uint32_t records[MaxResults], scores[MaxResults], count;
    };
    // One slot per thread, so queries running at once do not write to the same arrays.
    std::vector<Out> out(setup.threads);
    auto query = [&out](const std::basic_string<Vantrel_PathUnit>& path, unsigned t) {
        Out& o = out[t];
        if (Vantrel_TopTags(path.c_str(), QueryMask, MaxResults, o.records, o.scores, &o.count) !=
            Vantrel_Ok) {
            Fail("query failed");
        }
    };
    // Each call knows its thread through this, set by the crew's body before the calls.
    thread_local unsigned self = 0;
    // `self` is not captured: it has thread storage, so each worker reads its own copy.
    const std::vector<Call> calls = {
        {Names[0],
         [&] {
             Vantrel_U32 count = 0;
             if (Vantrel_Warm(onePath.c_str(), &count) != Vantrel_Ok) Fail("warm failed");
         }},
        {Names[1], [&] { query(onePath, self); }},
        {Names[2], [&] { query(smallPath, self); }},
        {Names[3],
         [] {
             static std::atomic<std::uint64_t> sink{0};
             sink.store(Vantrel_CacheHits(), std::memory_order_relaxed);
         }},
    };
    // Loads both files, so that every timed call finds them cached.
    for (const auto* path : {&onePath, &smallPath}) query(*path, 0);

    std::vector<unsigned> counts;
    // A maximum of 6 gives 1, 2, 4, 6 and one of 8 gives 1, 2, 4, 8: stopping short of it here
    // keeps it from appearing twice.
    for (unsigned t = 1; t < setup.threads; t *= 2) counts.push_back(t);
    counts.push_back(setup.threads);

    std::printf(
        "\nSmall calls from 1 to %u threads at once, every thread making the same calls on the "
        "same cached file\n%-40s %7s %9s %10s %8s\n",
        setup.threads, "call", "threads", "ns/call", "Mcalls/s", "scaling");
    Crew& crew = *setup.crew;
    for (const Call& call : calls) {
        if (!setup.selected(call.name)) continue;
        const unsigned long perRun = CallsPerRun(crew, call);
        for (const unsigned n : counts) {
            auto run = [&](unsigned threads) {
                // `threads` is copied because it is gone once run returns, before Measure calls
                // this; what is held by reference outlives Measure.
                return [&, threads] {
                    return crew.Run(threads, [&](unsigned t) {
                        self = t;
                        for (unsigned long c = 0; c < perRun; ++c) call.make();
                    });
                };
            };
            const auto t = Measure(setup.reps, {run(1), run(n)});
            const double seconds = Median(t[1]);
            // With 256000 calls on each of 4 threads in 0.032 s: 125 ns/call and 32 Mcalls/s. If
            // one thread alone took 0.0256 s, scaling is 0.8.
            std::printf("%-40s %7u %9.1f %10.3g %8.2f\n", n == 1 ? call.name : "", n,
                        seconds / static_cast<double>(perRun) * 1e9,
                        static_cast<double>(perRun) * n / seconds / 1e6, MedianRatio(t[0], t[1]));
            std::fflush(stdout);
        }
    }
    std::printf(
        "ns/call: one call's time on each thread (the median run); Mcalls/s: the calls of all\n"
        "threads together per second; scaling: Mcalls/s over as many times one thread's, the\n"
        "median of runs made side by side (1.0: each thread as fast as one alone; on the 1-thread\n"
        "row, two runs of one thread: how far the machine drifts).\n%s\n",
        crew.Interference().c_str());
}

}  // namespace vantrel_bench
