// Replacing a file that a program has loaded, where files have no share modes: the rename
// goes through, and the loaded program keeps reading the file it mapped.
#include <gtest/gtest.h>

#include "index_files.h"
#include "tool_support.h"

using namespace vantrel_tool_test;
using vantrel_test::TempDir;
using vantrel_test::ToPathString;

TEST(CreateOverALoadedFile, ReplacesItAndTheLoadedCopyStaysIntact) {
    TempDir dir;
    const auto path = dir.Index("x.vtrx", {0x1});
    const auto units = ToPathString(path);
    Vantrel_U32 count = 0;
    ASSERT_EQ(Vantrel_Warm(units.c_str(), &count), Vantrel_Ok);

    const ToolRun run = RunTool({"create", Utf8(path), "--from", "-", "--force"}, "2\n2\n2\n");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(MasksOf(ReadBytes(path)), (std::vector<std::uint64_t>{0x4, 0x4, 0x4}));

    std::uint32_t records[1], scores[1], found = 0;
    ASSERT_EQ(Vantrel_TopTags(units.c_str(), 0x1, 1, records, scores, &found), Vantrel_Ok);
    EXPECT_EQ(found, 1u);  // the old file's one record, still mapped
    Vantrel_ClearCache();
    ASSERT_EQ(Vantrel_Warm(units.c_str(), &count), Vantrel_Ok);
    EXPECT_EQ(count, 3u);
}
