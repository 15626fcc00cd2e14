// Files that are not regular files, which only POSIX lets a test make simply.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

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

// A pipe can be read only once; --most-common reads its input twice, so it keeps the pipe's
// text in a file first, as it does standard input's.
TEST(TagChoice, MostCommonReadsAPipeOnce) {
    TempDir dir;
    const auto pipe = dir.path() / "records";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    std::thread writer([&] { std::ofstream(pipe) << "a,b\nb,c\nb\nc\n"; });
    const auto out = dir.path() / "o.vtrx";
    const ToolRun run = RunTool({"create", Utf8(out), "--from", Utf8(pipe), "--most-common", "2"});
    writer.join();
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(MasksOf(ReadBytes(out)), (std::vector<std::uint64_t>{0x1, 0x3, 0x1, 0x2}));
    EXPECT_TRUE(Contains(run.out, "left out: 1 tag name (1 tag use); 0 records have no tag left"))
        << run.out;
    EXPECT_EQ(Names(dir.path()),
              (std::vector<std::string>{"o.vtrx", "o.vtrx.meta.json", "records"}));
}
