// Index files written to a temporary folder with the queries to ask of them and their
// expected answers, for the tests that hammer the library from many threads.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "index_files.h"
#include "names.h"
#include "top_tags_check.h"

namespace vantrel_test {

struct CorpusQuery {
    int file;
    std::uint64_t mask;
    std::uint32_t maxResults;
    Expected expected;
};

struct QueryCorpus {
    TempDir dir;
    std::vector<PathString> paths;
    std::vector<std::uint32_t> recordCounts;
    std::vector<CorpusQuery> queries;

    // Writes the next file and one query per pair of query mask and capacity.
    void Add(const std::vector<std::uint64_t>& masks,
             std::initializer_list<std::uint64_t> queryMasks,
             std::initializer_list<std::uint32_t> capacities) {
        const int file = static_cast<int>(paths.size());
        paths.push_back(ToPathString(dir.Index(NumberedName("f", file), masks)));
        recordCounts.push_back(static_cast<std::uint32_t>(masks.size()));
        for (std::uint64_t mask : queryMasks) {
            for (std::uint32_t maxResults : capacities) {
                queries.push_back({file, mask, maxResults, Oracle(masks, mask, maxResults)});
            }
        }
    }
};

}  // namespace vantrel_test
