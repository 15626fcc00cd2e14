// Files that are not regular files, which only POSIX lets a test make simply.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "index_files.h"
#include "tool_support.h"

using namespace vantrel_tool_test;
using vantrel_test::TempDir;

// Opening a pipe for reading waits for a writer; inspect must refuse it without opening.
TEST(Inspect, APipeIsRefusedWithoutWaitingForAWriter) {
    TempDir dir;
    const auto pipe = dir.path() / "pipe.vtrx";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const ToolRun run = RunTool({"inspect", Utf8(pipe)});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(Contains(run.err, "is not a regular file")) << run.err;
}
