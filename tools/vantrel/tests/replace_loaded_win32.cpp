// Replacing a file that a program has loaded, on Windows: the library's share mode keeps
// it in place, and the tool must say so and leave both files as they were.
#include <gtest/gtest.h>

#include "index_files.h"
#include "tool_support.h"

using namespace vantrel_tool_test;
using vantrel_test::TempDir;
using vantrel_test::ToPathString;

TEST(CreateOverALoadedFile, IsRefusedWithAClearMessage) {
    TempDir dir;
    const auto path = dir.Index("x.vtrx", {0x1});
    const std::vector<unsigned char> old = ReadBytes(path);
    const auto units = ToPathString(path);
    Vantrel_U32 count = 0;
    ASSERT_EQ(Vantrel_Warm(units.c_str(), &count), Vantrel_Ok);

    const ToolRun refused = RunTool({"create", Utf8(path), "--random", "3", "--force"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(Contains(refused.err, "cannot replace")) << refused.err;
    EXPECT_TRUE(Contains(refused.err, "another program has it open")) << refused.err;
    EXPECT_EQ(ReadBytes(path), old);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"x.vtrx"});

    Vantrel_ClearCache();
    const ToolRun replaced = RunTool({"create", Utf8(path), "--random", "3", "--force"});
    EXPECT_EQ(replaced.exitCode, 0) << replaced.err;
    EXPECT_EQ(ReadBytes(path).size(), 32u + 3 * 24);
}

// The key table is put in place before the index; when the index then cannot be replaced,
// the old key table goes back, so that the old file keeps its keys.
TEST(CreateOverALoadedFile, LeavesTheOldFilesKeysWithIt) {
    TempDir dir;
    const auto path = dir.path() / Utf8Path("claves ñ.vtrx");
    ASSERT_EQ(RunTool({"create", Utf8(path), "--from", "-", "--key-format", "text"},
                      "vieja-clave-larga-ñ\t1\n")
                  .exitCode,
              0);
    const auto units = ToPathString(path);
    Vantrel_U32 count = 0;
    ASSERT_EQ(Vantrel_Warm(units.c_str(), &count), Vantrel_Ok);

    const ToolRun refused = RunTool(
        {"create", Utf8(path), "--from", "-", "--key-format", "text", "--force"}, "nueva\t1\n");
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(Contains(refused.err, "another program has it open")) << refused.err;
    const ToolRun q = RunTool({"query", Utf8(path), "-t", "1"});
    EXPECT_TRUE(Contains(q.out, "vieja-clave-larga-ñ")) << q.out << q.err;
    EXPECT_EQ(q.err, "");
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"claves ñ.vtrx", "claves ñ.vtrx.keys",
                                                           "claves ñ.vtrx.meta.json"}));
    Vantrel_ClearCache();
}
