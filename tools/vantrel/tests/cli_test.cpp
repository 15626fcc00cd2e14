// Exit codes for what the command line itself gets wrong, and help and version.
#include <gtest/gtest.h>

#include "index_files.h"
#include "json.h"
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

// With --json every outcome is one object on standard output, usage errors included.
TEST(CommandLine, EveryJsonRunPrintsExactlyOneObject) {
    TempDir dir;
    const std::string index = Utf8(dir.Index("i.vtrx", {1, 2}));
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string kind;  // empty: success
    };
    const std::vector<Case> cases = {
        {{"query", index, "-t", "0", "--json"}, 0, ""},
        {{"inspect", index, "--json"}, 0, ""},
        {{"stats", index, "--json"}, 0, ""},
        {{"create", Utf8(dir.path() / "new.vtrx"), "--random", "3", "--json"}, 0, ""},
        {{"--json"}, 2, "usage"},
        {{"frobnicate", "--json"}, 2, "usage"},
        {{"query", index, "--json"}, 2, "usage"},
        {{"query", index, "--tags", "2", "5", "--json"}, 2, "usage"},
        {{"query", index, "-t", "0", "-t", "2", "--json"}, 2, "usage"},
        {{"query", index, "-t", "0", "-k", "x", "--json"}, 2, "usage"},
        {{"query", index, "-t", "0", "--colour", "--json"}, 2, "usage"},
        {{"query", index, "-t", "0", "--json", "-k"}, 2, "usage"},
        {{"create", "--json"}, 2, "usage"},
        {{"create", "x.vtrx", "--random", "1e3", "--json"}, 2, "usage"},
        {{"inspect", "--json", index, "extra"}, 2, "usage"},
        {{"query", Utf8(dir.path() / "missing.vtrx"), "-t", "1", "--json"}, 1, "not_found"},
        {{"stats", Utf8(dir.path()), "--json"}, 1, "not_a_file"},
        {{"create", index, "--random", "3", "--json"}, 1, "exists"},
        {{"query", "--help", "--json"}, 0, ""},
        {{"help", "stats", "--json"}, 0, ""},
        {{"help", "nothing", "--json"}, 2, "usage"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += " [" + a + "]";
        SCOPED_TRACE(shown);
        const ToolRun run = RunTool(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_EQ(run.err, "");
        const Json j = ParseJson(run.out);  // throws unless the whole output is one value
        EXPECT_EQ(j.at("ok").get<bool>(), c.kind.empty());
        if (!c.kind.empty()) {
            EXPECT_EQ(j.at("error").at("kind").get<std::string>(), c.kind);
            EXPECT_FALSE(j.at("error").at("message").get<std::string>().empty());
        }
        EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);  // one line
    }
}

// Each message starts with the command and names the option as it was written.
TEST(CommandLine, UsageMessagesSayWhatTheUserTyped) {
    TempDir dir;
    const std::string index = Utf8(dir.Index("i.vtrx", {1, 2}));
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"query", index, "-t", "1", "-k", "0"},
         "vantrel query: -k takes a whole number of results"},
        {{"query", index, "-t", "1", "--top=-3"}, "vantrel query: --top takes a whole number"},
        {{"query", index, "-t", "1", "-k5x"}, "vantrel query: -k takes a whole number"},
        {{"query", index, "--tags", "2", "5", "10"},
         "vantrel query: write the tags as one list, without blanks: --tags 2,5,10"},
        {{"query", "--tags", "2", "5", index},
         "write the tags as one list, without blanks: --tags 2,5"},
        {{"query", index, "-t", "0", "-t", "2"},
         "vantrel query: -t was given 2 times: write the tags as one list: -t 0,2"},
        {{"query", index, "-t", "64"}, "vantrel query: -t: tag '64' is out of range"},
        {{"query", index}, "vantrel query: say which tags to rank by: --tags LIST"},
        {{"query", index, "-t", "1", "--repeat", "0"},
         "vantrel query: --repeat takes a whole number"},
        {{"query", index, "-t", "1", "--colour"}, "vantrel query: there is no option --colour"},
        {{"query", index, "-t"}, "vantrel query: -t needs a value"},
        {{"query", index, "-t", "1", "-k", "2", "-k", "3"},
         "vantrel query: -k was given more than once; give it once"},
        {{"create", "x.vtrx", "--random", "1e3"},
         "vantrel create: --random takes a number of records from 1 to 4294967295, in digits; "
         "not '1e3'"},
        {{"create", "x.vtrx", "--random", "5", "--seed", "abc"},
         "vantrel create: --seed takes a whole number from 0 to 18446744073709551615; not 'abc'"},
        {{"create", "x.vtrx", "--random", "5", "--seed", "-1"}, "--seed takes a whole number"},
        {{"create", "x.vtrx", "--random", "5", "--density", "nan"},
         "vantrel create: --density takes a probability from 0 to 1"},
        {{"create", "x.vtrx", "--from", "-", "--seed", "3"},
         "vantrel create: --seed works only with --random N"},
        {{"create", "x.vtrx", "--random", "3", "--tag-names"},
         "vantrel create: --tag-names works only with --from FILE"},
        {{"inspect", index, "other.vtrx"}, "vantrel inspect: unexpected 'other.vtrx'"},
        {{"frobnicate"}, "vantrel: there is no command 'frobnicate'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const ToolRun run = RunTool(c.args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
    }
}

TEST(CommandLine, HelpAndVersionSucceed) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{"help"}}) {
        const ToolRun help = RunTool(args);
        EXPECT_EQ(help.exitCode, 0);
        for (const char* word : {"create", "inspect", "query", "stats", "Exit codes"}) {
            EXPECT_TRUE(Contains(help.out, word)) << help.out;
        }
    }
    // Bare `vantrel` is a usage error that shows the help.
    const ToolRun bare = RunTool({});
    EXPECT_EQ(bare.exitCode, 2);
    EXPECT_TRUE(Contains(bare.err, "Subcommands:")) << bare.err;
    // Each command's help ends with what its own exit codes mean.
    struct Help {
        std::string command, exit0;
    };
    for (const Help& h : std::vector<Help>{{"create", "0 the file was written"},
                                           {"inspect", "0 a valid file that the library loads"},
                                           {"query", "0 the query ran"},
                                           {"stats", "0 the file was read"}}) {
        for (const ToolRun& run : {RunTool({h.command, "--help"}), RunTool({"help", h.command})}) {
            EXPECT_EQ(run.exitCode, 0);
            const std::size_t codes = run.out.rfind("Exit codes: ");
            ASSERT_NE(codes, std::string::npos) << run.out;
            EXPECT_EQ(run.out.compare(codes + 12, h.exit0.size(), h.exit0), 0) << run.out;
            EXPECT_EQ(run.out.find('\n', codes), run.out.size() - 1) << run.out;  // the end
        }
    }
    const ToolRun createHelp = RunTool({"create", "--help"});
    EXPECT_EQ(createHelp.exitCode, 0);
    EXPECT_TRUE(Contains(createHelp.out, "--random")) << createHelp.out;
    const ToolRun version = RunTool({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(Contains(version.out, "1.")) << version.out;
}

// On Windows a word that starts with '/' is still a path (such as "/data/tags.vtrx", from
// the root of the current drive), never taken for a "/option".
TEST(CommandLine, APathThatStartsWithASlashIsAPathOnEveryBuild) {
    for (const char* command : {"inspect", "stats"}) {
        const ToolRun run = RunTool({command, "/no such folder/tags.vtrx"});
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_TRUE(Contains(run.err, "cannot open /no such folder/tags.vtrx: no such file"))
            << run.err;
    }
}
