// The fuzzing seed corpus (fuzz/corpus), replayed through the real library on every build
// with the fuzz target's own check.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "index_check.h"
#include "index_files.h"

using namespace vantrel_test;

TEST(FuzzCorpus, EverySeedPassesTheCheck) {
    const std::filesystem::path corpus = VANTREL_FUZZ_CORPUS;
    ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus.string();
    TempDir dir;
    int seeds = 0, loadable = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                               std::istreambuf_iterator<char>());
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        EXPECT_EQ(vantrel_fuzz::CheckIndexBytes(dir.path() / "input", bytes.data(), bytes.size()),
                  "");
        ++seeds;
        loadable += name.rfind("valid_", 0) == 0;
    }
    // A corpus that went missing or lost its shapes would pass vacuously.
    EXPECT_GE(seeds, 20);
    EXPECT_GE(loadable, 5);
}
