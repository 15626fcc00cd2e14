// `vantrel inspect`, run as a program, on every case of the bad-file table.
#include <gtest/gtest.h>

#include "bad_files.h"
#include "index_files.h"
#include "json.h"
#include "tool_support.h"

using namespace vantrel_tool_test;
using vantrel_test::TempDir;

// Runs the tool as a separate process and judges it by exit code, standard output and standard
// error. The shared case table drives the JSON report, whose failures must match the table in
// order, while files written to a temporary folder drive the text report and the one-line
// refusals. A valid index exits with 0; an invalid file, a file of another kind and a path that
// cannot be read exit with 1.
TEST(Inspect, GivesTheVerdictAndEveryFailingRuleForEachFile) {
    ForEachFileCase([](const FileCase& c, const std::filesystem::path& path) {
        const ToolRun run = RunTool({"inspect", Utf8(path), "--json"});
        const bool valid = c.failures.empty();
        EXPECT_EQ(run.exitCode, valid ? 0 : 1) << run.out << run.err;
        const Json j = ParseJson(run.out);
        EXPECT_EQ(j.at("valid").get<bool>(), valid);
        EXPECT_EQ(j.at("format_valid").get<bool>(), valid);
        EXPECT_EQ(j.at("size").get<std::uint64_t>(), c.bytes.size());
        EXPECT_EQ(j.at("library").at("status").get<std::string>(),
                  valid ? "ok" : "index unavailable");
        const Json& failures = j.at("failures");
        // The sizes must match before the loop, which reads both lists at the same index.
        ASSERT_EQ(failures.size(), c.failures.size());
        for (std::size_t i = 0; i < c.failures.size(); ++i) {
            EXPECT_EQ(failures.at(i).at("rule").get<std::string>(),
                      vantrel_tool::RuleId(c.failures[i].rule));
            EXPECT_EQ(failures.at(i).at("offset").get<std::uint64_t>(), c.failures[i].offset);
            EXPECT_EQ(failures.at(i).at("found").get<std::uint64_t>(), c.failures[i].found);
            EXPECT_FALSE(failures.at(i).at("expected").get<std::string>().empty());
        }
        // The header is reported once its 32 bytes are there, even if rules fail on it, and the
        // count is compared with the raw 8 bytes at offset 16. A shorter file has a null header.
        if (c.bytes.size() >= 32) {
            EXPECT_EQ(j.at("header").at("record_count").get<std::uint64_t>(),
                      vantrel_tool::LoadU64(&c.bytes[16]));
        } else {
            EXPECT_TRUE(j.at("header").is_null());
        }
    });
}

TEST(Inspect, TextNamesEachRuleWithItsOffsetExpectedAndFoundValues) {
    struct Case {
        std::vector<unsigned char> bytes;
        int exitCode;
        std::vector<std::string> lines;
    };
    // The first file is one record: 32 + 24 x 1 = 56 bytes. The second keeps the right magic, so
    // it gets the full report, and breaks four rules at once: version 7, record size 0, count 0,
    // and 40 bytes where a count of 0 calls for 32.
    const std::vector<Case> cases = {
        {vantrel_test::IndexBytes({5}),
         0,
         {"size           56 bytes", "  offset  0  magic         56 54 52 58  'VTRX'",
          "  offset  4  version       1",
          "  offset  8  file id       EE EE EE EE EE EE EE EE  eeeeeeeeeeeeeeee",
          "  offset 16  record count  1", "  offset 24  record size   24", "records        1",
          "expected size  56 bytes (32 + 24 x 1)", "actual size    56 bytes",
          "verdict        valid", "library        loads it: 1 record"}},
        {Resized(vantrel_test::HeaderBytes(0x58525456, 7, 0, 0), 40),
         1,
         {"verdict        invalid: 4 rules fail", "  version at offset 4: expected 1, found 7",
          "  record size at offset 24: expected 24, found 0",
          "  record count range at offset 16: expected 1 to 4294967295, found 0",
          "  size rule at offset 32: expected 32 bytes (32 + 24 x 0), found 40 bytes",
          "records        none: the count is invalid",
          "library        refuses it (index unavailable)"}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const auto path = dir.File("f.vtrx", c.bytes);
        const ToolRun run = RunTool({"inspect", Utf8(path)});
        EXPECT_EQ(run.exitCode, c.exitCode);
        for (const std::string& line : c.lines) {
            // The added newline ties the match to the end of a line, so "found 7" cannot be
            // satisfied by "found 70". The order of the lines is not checked.
            EXPECT_TRUE(Contains(run.out, line + "\n")) << "missing: " << line << "\n" << run.out;
        }
    }
}

// A file without the magic, or too short for a header, is some other kind of file: one line
// says so, as stats and query say it, instead of a rule-by-rule report of it.
TEST(Inspect, AFileThatIsNoIndexIsToldInOneLine) {
    struct Case {
        std::vector<unsigned char> bytes;
        std::string message;  // after the path
    };
    // At 57 bytes this is long enough for a header, so the magic is what gives it away. Its first
    // bytes 72 75 73 74 read as a little-endian number are 0x74737572, shown beside the text
    // 'rust'.
    const std::string text = "rust, web\npython\n" + std::string(40, '#');
    // The second file also has a wrong version, record size and count, but the magic alone is
    // reported. 31 bytes is one short of a header, so length is reported before the magic is
    // considered.
    const std::vector<Case> cases = {
        {{text.begin(), text.end()},
         " is not an index file: magic at offset 0: expected 0x58525456 'VTRX', found "
         "0x74737572 'rust'\n"},
        {Resized(vantrel_test::HeaderBytes(0, 7, 0, 0), 40),
         " is not an index file: magic at offset 0: expected 0x58525456 'VTRX', found "
         "0x00000000 '\\x00\\x00\\x00\\x00'\n"},
        {std::vector<unsigned char>(31, 0),
         " is not a valid index file: too short to hold a header at offset 0: expected at "
         "least 32 bytes, found 31 bytes\n"},
        {{}, " is not a valid index file: too short to hold a header"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string path = Utf8(dir.File("f.vtrx", c.bytes));
        // The three commands must refuse the file with the same words; the command's name at the
        // front is the one part that differs.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"inspect", path}, std::vector<std::string>{"stats", path},
              std::vector<std::string>{"query", path, "-t", "0"}}) {
            const ToolRun run = RunTool(args);
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_TRUE(Contains(run.err, "vantrel " + args[0] + ": " + path + c.message))
                << run.err;
            // The first newline must be the last character, so a second line of output fails the
            // test.
            EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;  // one line
        }
    }
}

TEST(Inspect, AFileThatCannotBeReadIsInvalid) {
    TempDir dir;
    // Nothing creates this path in the new folder, so opening it fails and the reason goes to
    // standard error.
    const ToolRun missing = RunTool({"inspect", Utf8(dir.path() / "missing.vtrx")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(Contains(missing.err, "cannot open")) << missing.err;

    std::filesystem::create_directory(dir.path() / "folder");
    // With --json the failure is still a JSON document on standard output. It carries "valid" as
    // false like a report on a bad file, and the error kind tells a script that the path was a
    // folder.
    const ToolRun folder = RunTool({"inspect", Utf8(dir.path() / "folder"), "--json"});
    EXPECT_EQ(folder.exitCode, 1);
    const Json j = ParseJson(folder.out);
    EXPECT_FALSE(j.at("ok").get<bool>());
    EXPECT_FALSE(j.at("valid").get<bool>());
    EXPECT_EQ(j.at("error").at("kind").get<std::string>(), "not_a_file");
    EXPECT_TRUE(Contains(j.at("error").at("message").get<std::string>(), "is a folder"));
}
