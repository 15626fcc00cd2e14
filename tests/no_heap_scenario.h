// Every kind of library call, for the no-heap tests: hits, misses, evictions, failed loads
// of every sort, argument errors, clears and the statistics. Everything the calls need is
// made beforehand, so that between Begin and End only the library runs.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "index_files.h"
#include "names.h"
#include "paths.h"

namespace vantrel_test {

class HeapFreeScenario {
  public:
    HeapFreeScenario() {
        std::vector<std::uint64_t> masks(5000, 0x1);
        masks[10] = 0x3;
        masks[4000] = 0x3;
        for (int f = 0; f < 10; ++f) {
            valid_.push_back(ToPathString(dir_.Index(NumberedName("v", f), masks)));
        }
        badHeader_ =
            ToPathString(dir_.File("bad", HeaderBytes(format::Magic, 2, 1, format::RecordSize)));
        shortFile_ = ToPathString(dir_.File("short", std::vector<unsigned char>(31, 0)));
        missing_ = ToPathString(dir_.path() / "missing");
        overlong_ = Repeat(u'a', 300);
    }

    const PathString& Valid(int f) const { return valid_[f]; }
    TempDir& dir() { return dir_; }

    // The first load and query, after which nothing more may be allocated.
    void WarmUp() {
        Vantrel_ClearCache();
        std::uint32_t count = 0;
        Vantrel_Warm(valid_[0].c_str(), &count);
        Vantrel_TopTags(valid_[0].c_str(), 0x3, 4, records_.data(), scores_.data(), &count);
    }

    // Every call once or more; the statuses go into a fixed array, checked by Failures.
    void Run() {
        n_ = 0;
        std::uint32_t count = 0;
        Note(Vantrel_Warm(valid_[0].c_str(), &count), Vantrel_Ok);                 // hit
        Note(Query(valid_[0], 0x3, 2), Vantrel_Ok);                                // early stop
        Note(Query(valid_[0], 0x7, 64), Vantrel_Ok);                               // full scan
        Note(Query(valid_[0], ~0ull, 1), Vantrel_Ok);                              // all tags
        for (int f = 1; f < 10; ++f) Note(Query(valid_[f], 0x1, 8), Vantrel_Ok);   // evicts
        Note(Vantrel_Warm(badHeader_.c_str(), &count), Vantrel_IndexUnavailable);  // mapped
        Note(Vantrel_Warm(shortFile_.c_str(), &count), Vantrel_IndexUnavailable);  // sized
        Note(Vantrel_Warm(missing_.c_str(), &count), Vantrel_IndexUnavailable);    // opened
        Note(Vantrel_Warm(overlong_.c_str(), &count), Vantrel_InvalidArgument);    // path
        Note(Query(empty_, 0x1, 1), Vantrel_InvalidArgument);                      // empty
        Note(Query(valid_[1], 0, 1), Vantrel_InvalidArgument);                     // mask 0
        Note(Vantrel_Warm(nullptr, &count), Vantrel_InvalidArgument);
        Note(Vantrel_TopTags(valid_[1].c_str(), 1, 1, nullptr, scores_.data(), &count),
             Vantrel_InvalidArgument);
        volatile std::uint64_t sink =
            Vantrel_CacheHits() + Vantrel_CacheMisses() + Vantrel_RecordsScanned();
        (void)sink;
        Vantrel_ClearCache();
        Note(Query(valid_[0], 0x3, 4), Vantrel_Ok);  // a load after the clear
    }

    // Which calls ended with a status other than expected; empty when all were right.
    std::vector<int> Failures() const {
        std::vector<int> failures;
        for (int i = 0; i < n_; ++i) {
            if (got_[i] != expected_[i]) failures.push_back(i);
        }
        return failures;
    }

    Vantrel_Status Query(const PathString& path, std::uint64_t mask, std::uint32_t maxResults) {
        std::uint32_t count = 0;
        return Vantrel_TopTags(path.c_str(), mask, maxResults, records_.data(), scores_.data(),
                               &count);
    }

    void Note(Vantrel_Status got, Vantrel_Status expected) {
        if (n_ < static_cast<int>(got_.size())) {
            got_[n_] = got;
            expected_[n_] = expected;
            ++n_;
        }
    }

  private:
    TempDir dir_;
    std::vector<PathString> valid_;
    PathString badHeader_, shortFile_, missing_, overlong_, empty_;
    std::array<std::uint32_t, 64> records_{}, scores_{};
    std::array<Vantrel_Status, 64> got_{}, expected_{};
    int n_ = 0;
};

}  // namespace vantrel_test
