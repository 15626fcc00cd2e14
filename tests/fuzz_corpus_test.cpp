// The fuzzing corpus (fuzz/corpus: crafted seeds and what long runs found), replayed
// through the real library on every build, decoded and checked as the fuzz target does.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "index_check.h"
#include "index_files.h"

using namespace vantrel_test;

TEST(FuzzCorpus, EveryInputPassesTheCheck) {
    const std::filesystem::path corpus = VANTREL_FUZZ_CORPUS;
    ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus.string();
    TempDir dir;
    vantrel_fuzz::Scratch scratch(dir.path() / "input");
    vantrel_fuzz::Checker checker(scratch);
    int inputs = 0, loadable = 0, unloadable = 0, stoppedEarly = 0, filledArrays = 0;
    std::uint32_t largest = 0;
    std::vector<unsigned char> bytes;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(checker.Check(bytes.data(), bytes.size()), "");
        const vantrel_fuzz::Seen& seen = checker.seen();
        ++inputs;
        loadable += seen.records != 0;
        unloadable += seen.records == 0;
        stoppedEarly += seen.stoppedEarly;
        filledArrays += seen.filledArrays;
        largest = std::max(largest, seen.records);
    }
    // A corpus that went missing or lost its shapes would pass vacuously.
    EXPECT_GE(inputs, 100);
    EXPECT_GE(loadable, 50);
    EXPECT_GE(unloadable, 15);
    EXPECT_GE(stoppedEarly, 10);
    EXPECT_GE(filledArrays, 20);
    EXPECT_GE(largest, 10000u);
}
