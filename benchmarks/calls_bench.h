// vantrel-bench's calls section: what the small calls cost from 1 to N threads at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"

namespace vantrel_bench {

struct CallsSetup {
    fs::path oneRecordFile;  // a file of one record
    fs::path smallFile;      // a file of 16384 records
    unsigned threads;        // the most threads at once
    Crew* crew;              // at least `threads` workers
    int reps;
    std::function<bool(const std::string&)> selected;  // whether --only chose this call
};

// Per-call time, calls per second of all threads together and the scaling against as many
// times one thread, for a cached warm, queries of 1 and of 16384 records, and a statistics
// read.
void RunCalls(const CallsSetup& setup);

// The names of the calls RunCalls measures, for --only and --list.
std::vector<std::string> CallNames();

}  // namespace vantrel_bench
