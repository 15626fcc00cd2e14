#include <gtest/gtest.h>

#include <vector>

#include "index_files.h"

using namespace vantrel_test;

namespace {

struct Example {
    const char* name;
    std::vector<std::uint64_t> masks;
    std::uint64_t query;
    std::uint32_t maxResults;
    std::vector<std::uint32_t> records;
    std::vector<std::uint32_t> scores;
    std::uint64_t scanned;
};

}  // namespace

TEST(TopTags, WorkedExamples) {
    const std::vector<Example> examples = {
        {"mixed", {0x1, 0xA, 0x4, 0xB, 0x3, 0xF, 0x8}, 0xB, 3, {3, 5, 1}, {3, 3, 2}, 7},
        {"early stop", {0x2, 0x6, 0xF, 0x6}, 0x6, 2, {1, 2}, {2, 2}, 3},
        {"fewer than room", {0x1, 0x0, 0x2, 0x3}, 0x3, 5, {3, 0, 2}, {2, 1, 1}, 4},
        {"single entry", {0x1, 0x3, 0x2, 0x7, 0x7}, 0x7, 1, {3}, {3}, 4},
    };
    for (const Example& e : examples) {
        SCOPED_TRACE(e.name);
        TempDir dir;
        const PathString path = ToPathString(dir.Index("x.vtrx", e.masks));
        Vantrel_ClearCache();
        std::vector<std::uint32_t> records(e.maxResults + 2, 0xDEAD);
        std::vector<std::uint32_t> scores(e.maxResults + 2, 0xBEEF);
        std::uint32_t count = 77;
        ASSERT_EQ(Vantrel_TopTags(path.c_str(), e.query, e.maxResults, records.data(),
                                  scores.data(), &count),
                  Vantrel_Ok);
        ASSERT_EQ(count, e.records.size());
        EXPECT_EQ(std::vector<std::uint32_t>(records.begin(), records.begin() + count), e.records);
        EXPECT_EQ(std::vector<std::uint32_t>(scores.begin(), scores.begin() + count), e.scores);
        for (std::size_t k = count; k < records.size(); ++k) {
            EXPECT_EQ(records[k], 0xDEADu);
            EXPECT_EQ(scores[k], 0xBEEFu);
        }
        EXPECT_EQ(Vantrel_RecordsScanned(), e.scanned);
    }
}
