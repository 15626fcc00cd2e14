// Exit codes for what the command line itself gets wrong, and help and version.
#include <gtest/gtest.h>

#include "index_files.h"
#include "tool_support.h"

using namespace vantrel_tool_test;
using vantrel_test::TempDir;

TEST(CommandLine, UsageErrorsExitWith2AndWriteNothing) {
    TempDir dir;
    const std::string out = Utf8(dir.path() / "x.vtrx");
    const std::string index = Utf8(dir.Index("i.vtrx", {1, 2}));
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"create"},
        {"create", out},
        {"create", "", "--random", "3"},
        {"create", out, "--from", "-", "--random", "5"},
        {"create", out, "--from", "-", "--density", "0.5"},
        {"create", out, "--from", "-", "--seed", "3"},
        {"create", out, "--random", "0"},
        {"create", out, "--random", "-1"},
        {"create", out, "--random", "4294967296"},
        {"create", out, "--random", "many"},
        {"create", out, "--random", "5", "--density", "1.5"},
        {"create", out, "--random", "5", "--density", "-0.1"},
        {"create", out, "--random", "5", "--colour"},
        {"inspect"},
        {"inspect", index, "other.vtrx"},
        {"query", index},
        {"query", index, "--tags", "64"},
        {"query", index, "--tags", ""},
        {"query", index, "--tags", "1,a"},
        {"query", index, "--tags", "1", "-k", "0"},
        {"query", index, "--tags", "1", "-k", "4294967296"},
        {"query", index, "--tags", "1", "--repeat", "0"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const std::string& a : args) shown += " [" + a + "]";
        SCOPED_TRACE(shown);
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
        EXPECT_FALSE(run.err.empty());
    }
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"i.vtrx"});
}

TEST(CommandLine, HelpAndVersionSucceed) {
    const ToolRun help = RunTool({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* word : {"create", "inspect", "query", "Exit codes"}) {
        EXPECT_TRUE(Contains(help.out, word)) << help.out;
    }
    const ToolRun createHelp = RunTool({"create", "--help"});
    EXPECT_EQ(createHelp.exitCode, 0);
    EXPECT_TRUE(Contains(createHelp.out, "--random")) << createHelp.out;
    const ToolRun version = RunTool({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(Contains(version.out, "1.")) << version.out;
}
