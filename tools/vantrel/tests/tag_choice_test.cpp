// More names than an index has bits: `create --most-common N` keeps the N most common, and
// `--tags-file FILE --other-tags ignore` keeps the names FILE lists; both say what they left
// out. Without either, a 65th name is an error that names both.
#include <gtest/gtest.h>

#include "index_files.h"
#include "names.h"
#include "own_data_support.h"

using namespace vantrel_tool_test;
using vantrel_test::TempDir;

namespace {

// Counts: a 3, b 3 (twice on one line, counted once), c 2, d 2, e 1; first seen c, a, b, d, e.
// The last line has no names at all: it is not a record "left without a tag".
const std::string Records = "k1\tc,a\nk2\tb, a\nk-日本\tb,c,b\nk4\td\nk5\te,a\nk6\td,b\nk7\t\n";

struct Expected {
    std::vector<std::string> tags;
    std::vector<std::uint64_t> masks;
    std::uint64_t names, uses, records;  // left out
};

void ExpectCreated(const std::filesystem::path& out, const ToolRun& json, const ToolRun& text,
                   const Expected& e) {
    ASSERT_EQ(json.exitCode, 0) << json.out;
    const nlohmann::json j = Parsed(json.out);
    EXPECT_EQ(j["tags"], nlohmann::json(e.tags));
    EXPECT_EQ(j["left_out"],
              nlohmann::json(
                  {{"names", e.names}, {"tag_uses", e.uses}, {"records_without_tags", e.records}}));
    EXPECT_EQ(MasksOf(ReadBytes(out)), e.masks);
    ASSERT_EQ(text.exitCode, 0) << text.err;
    const auto plural = [](std::uint64_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    const std::string line = "left out: " + plural(e.names, "tag name", "tag names") + " (" +
                             plural(e.uses, "tag use", "tag uses") + "); " +
                             plural(e.records, "record has", "records have") + " no tag left\n";
    EXPECT_TRUE(Contains(text.out, line)) << text.out << "expected: " << line;
}

}  // namespace

TEST(TagChoice, MostCommonKeepsTheNMostCommonNamesTiesByFirstAppearance) {
    struct Case {
        const char* n;
        Expected expected;
    };
    const std::vector<Case> cases = {
        {"2", {{"a", "b"}, {0x1, 0x3, 0x2, 0, 0x1, 0x2, 0}, 3, 5, 1}},
        {"3", {{"a", "b", "c"}, {0x5, 0x3, 0x6, 0, 0x1, 0x2, 0}, 2, 3, 1}},
        {"64", {{"a", "b", "c", "d", "e"}, {0x5, 0x3, 0x6, 0x8, 0x11, 0xA, 0}, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        TempDir dir;
        const auto input = dir.File("entrada ñ.txt", BytesOf(Records));
        // From a file, read twice; from standard input, kept in a file meanwhile.
        for (const bool fromStdin : {false, true}) {
            SCOPED_TRACE(fromStdin ? "standard input" : "a file");
            const auto out = dir.path() / Utf8Path(fromStdin ? "de stdin ñ.vtrx" : "índice.vtrx");
            const std::vector<std::string> args = {
                "create",        Utf8(out), "--from",       fromStdin ? "-" : Utf8(input),
                "--most-common", c.n,       "--key-format", "text",
                "--force"};
            std::vector<std::string> withJson = args;
            withJson.push_back("--json");
            const ToolRun json = RunTool(withJson, fromStdin ? Records : "");
            const ToolRun text = RunTool(args, fromStdin ? Records : "");
            ExpectCreated(out, json, text, c.expected);
            const ToolRun q = RunTool({"query", Utf8(out), "-t", "b", "--json"});
            ASSERT_EQ(q.exitCode, 0) << q.err;
            EXPECT_EQ(Parsed(q.out)["results"][1]["key"], "k-日本") << q.out;
        }
        // Nothing left behind but the input and the files written.
        EXPECT_EQ(Names(dir.path()).size(), 7u);
    }
}

TEST(TagChoice, OtherTagsIgnoreKeepsTheListedNamesAndCountsTheRest) {
    TempDir dir;
    const auto input = dir.File("in.txt", BytesOf(Records));
    const auto list = dir.File("nombres.txt", BytesOf("b\nunused\n"));
    const auto out = dir.path() / "o.vtrx";
    const std::vector<std::string> args = {"create",       Utf8(out),  "--from",       Utf8(input),
                                           "--tags-file",  Utf8(list), "--key-format", "text",
                                           "--other-tags", "ignore",   "--force"};
    std::vector<std::string> withJson = args;
    withJson.push_back("--json");
    ExpectCreated(out, RunTool(withJson), RunTool(args),
                  {{"b", "unused"}, {0, 0x1, 0x1, 0, 0, 0x1, 0}, 4, 8, 3});

    // Without it, the first name the list does not hold is an error that offers it.
    const ToolRun strict = RunTool({"create", Utf8(dir.path() / "s.vtrx"), "--from", Utf8(input),
                                    "--tags-file", Utf8(list), "--key-format", "text"});
    EXPECT_EQ(strict.exitCode, 1);
    EXPECT_TRUE(Contains(strict.err, "line 1: 'c' is not in --tags-file")) << strict.err;
    EXPECT_TRUE(Contains(strict.err, "--other-tags ignore")) << strict.err;
}

TEST(TagChoice, A65thNameIsAnErrorThatNamesBothWaysOut) {
    std::string records;
    for (int i = 0; i < 65; ++i)
        records += vantrel_test::NumberedName("t", i, i < 64 ? ",t0\n" : "\n");
    TempDir dir;
    const ToolRun plain =
        RunTool({"create", Utf8(dir.path() / "p.vtrx"), "--from", "-", "--tag-names"}, records);
    EXPECT_EQ(plain.exitCode, 1);
    EXPECT_TRUE(Contains(plain.err, "line 65: 't64' would be the 65th tag name")) << plain.err;
    EXPECT_TRUE(Contains(plain.err, "--most-common 64")) << plain.err;
    EXPECT_TRUE(Contains(plain.err, "--tags-file FILE --other-tags ignore")) << plain.err;
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{});

    // t0 is on every line; of the 64 names seen once, the last is left out.
    const ToolRun common = RunTool(
        {"create", Utf8(dir.path() / "c.vtrx"), "--from", "-", "--most-common", "64", "--json"},
        records);
    ASSERT_EQ(common.exitCode, 0) << common.out;
    const nlohmann::json j = Parsed(common.out);
    EXPECT_EQ(j["tags"][0], "t0");
    EXPECT_EQ(j["tags"][63], "t63");
    EXPECT_EQ(j["left_out"]["names"], 1);
    EXPECT_EQ(j["left_out"]["records_without_tags"], 1);
}

TEST(TagChoice, TheOptionsAreCheckedBeforeAnythingIsRead) {
    struct Case {
        std::vector<std::string> options;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--most-common", "0"}, "--most-common takes a number of names from 1 to 64; not '0'"},
        {{"--most-common", "65"}, "--most-common takes a number of names from 1 to 64; not '65'"},
        {{"--most-common", "many"}, "--most-common"},
        {{"--other-tags", "ignore"}, "--other-tags works only with --tags-file NAMES"},
        {{"--tags-file", "n.txt", "--other-tags", "maybe"},
         "--other-tags takes error or ignore; not 'maybe'"},
        {{"--tags-file", "n.txt", "--most-common", "3"},
         "give either --most-common N or --tags-file NAMES"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TempDir dir;
        std::vector<std::string> args = {"create", Utf8(dir.path() / "x.vtrx"), "--from", "-"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ToolRun run = RunTool(args, "a\n");
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(Contains(run.err, "vantrel create: " + c.message)) << run.err;
        EXPECT_EQ(Names(dir.path()), std::vector<std::string>{});
    }
    const ToolRun random = RunTool({"create", "r.vtrx", "--random", "5", "--most-common", "3"});
    EXPECT_EQ(random.exitCode, 2);
    EXPECT_TRUE(Contains(random.err, "--most-common works only with --from FILE")) << random.err;
}
