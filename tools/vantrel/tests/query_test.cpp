// `vantrel query`, run as a program: files made by `create`, answers checked against a
// deliberately simple ranking of every record.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>

#include "index_files.h"
#include "json.h"
#include "tag_text.h"
#include "tool_support.h"

using namespace vantrel_tool_test;
using vantrel_test::TempDir;

namespace {

// `ordinal` is the record's zero-based place in the file, which is also its index in the masks.
struct Ranked {
    std::uint32_t ordinal, score;
};

// Every record with a score of at least 1, by score and then file order, cut to k; and the
// records a scan reads: up to the k-th record that carries every tag, or all of them.
std::vector<Ranked> Oracle(const std::vector<std::uint64_t>& masks, std::uint64_t query,
                           std::uint32_t k, std::uint64_t* scanned) {
    std::vector<Ranked> all;
    // Counts the records seen so far that carry every tag of the query.
    std::uint64_t full = 0;
    *scanned = masks.size();
    for (std::uint32_t i = 0; i < masks.size(); ++i) {
        // The score is the number of bits the record shares with the query: mask 0b0111 against
        // query 0b0011 scores 2.
        const auto score = static_cast<std::uint32_t>(std::popcount(masks[i] & query));
        if (score > 0) all.push_back({i, score});
        // OR-ing the query in changes nothing only when the record already has all its bits.
        // `++full` sits behind that test, so partial matches are not counted. For masks 3, 2, 0,
        // 7, query 3 and k 1, record 0 is the first full match and `*scanned` becomes 1; with k 5
        // it stays 4.
        if (masks[i] == (masks[i] | query) && ++full == k && *scanned == masks.size()) {
            *scanned = i + 1;
        }
    }
    // Records were added in file order, so a stable sort keeps that order among equal scores. A
    // plain sort could swap ties and make the expected ordinals vary.
    std::stable_sort(all.begin(), all.end(),
                     [](const Ranked& a, const Ranked& b) { return a.score > b.score; });
    // Only ever shrinks: resizing up to a larger k would append empty entries with score 0.
    if (all.size() > k) all.resize(k);
    return all;
}

}  // namespace

// The oracle ranks the masks read back from the created file, so the expected answers come from
// the same records the tool queries. The fixed seed and density are passed to `create`, not
// repeated here.
TEST(Query, AnswersWhatASimpleRankingOfEveryRecordAnswers) {
    TempDir dir;
    const auto path = dir.path() / "r.vtrx";
    const ToolRun made = RunTool(
        {"create", Utf8(path), "--random", "4000", "--density", "0.15", "--seed", "3", "-q"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::vector<std::uint64_t> masks = MasksOf(ReadBytes(path));
    // The loop below relies on this count, both for `record_count` and to tell an early stop from
    // a full scan.
    ASSERT_EQ(masks.size(), 4000u);

    struct Case {
        std::string tags;
        std::uint32_t k;
        std::string repeat;
    };
    // The last set names all 64 tags, with 0 at the end, so its query mask is all ones and a
    // record's score is simply its own number of tags. "10 20 30" separates tags with spaces
    // instead of commas.
    const std::vector<Case> cases = {
        {"0", 5, "1"},                 // stops early
        {"4,9", 3, "1"},               // stops early, later
        {"0,1,2,3,4,5,6,7", 10, "1"},  // full scan
        {"0,1,2,3,4,5,6,7", 10, "3"},  // the same, three times: scanned is per run
        {"63", 4000, "1"},             // room for every record
        {"10 20 30", 4001, "1"},       // more room than records
        {"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,"
         "31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,"
         "59,60,61,62,63,0",
         7, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tags + " k=" + std::to_string(c.k));
        std::uint64_t query = 0;
        std::string error;
        // Gives the oracle its mask: "4,9" becomes 0x210. A failed parse ends the test, since an
        // expected answer for the wrong query would mean nothing.
        ASSERT_TRUE(vantrel_tool::ParseTags(c.tags, &query, &error));
        std::uint64_t scanned = 0;
        const std::vector<Ranked> expected = Oracle(masks, query, c.k, &scanned);

        const ToolRun run = RunTool({"query", Utf8(path), "--tags", c.tags, "-k",
                                     std::to_string(c.k), "--repeat", c.repeat, "--json"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const Json j = ParseJson(run.out);
        EXPECT_EQ(j.at("record_count").get<std::uint64_t>(), 4000u);
        EXPECT_EQ(j.at("records_scanned").get<std::uint64_t>(), scanned);
        // A scan counts as stopped early only if it left records unread; a k-th full match in the
        // very last record would still give 4000.
        EXPECT_EQ(j.at("stopped_early").get<bool>(), scanned < 4000);
        const Json& results = j.at("results");
        // Fatal on a mismatch, because the loop below indexes the results by the expected size.
        ASSERT_EQ(results.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(results.at(i).at("rank").get<std::uint64_t>(), i + 1);
            EXPECT_EQ(results.at(i).at("ordinal").get<std::uint64_t>(), expected[i].ordinal);
            EXPECT_EQ(results.at(i).at("score").get<std::uint64_t>(), expected[i].score);
            // The listed tags are folded back into a mask, so the check is on which tags matched
            // and not on their order. The shift needs the 64-bit 1ull because tags go up to 63.
            std::uint64_t matched = 0;
            const Json& tags = results.at(i).at("matched_tags");
            for (std::size_t t = 0; t < tags.size(); ++t)
                matched |= 1ull << tags.at(t).get<std::uint64_t>();
            EXPECT_EQ(matched, masks[expected[i].ordinal] & query);
        }
    }
}

TEST(Query, PrintsEachResultAndTheScan) {
    TempDir dir;
    const auto path = dir.path() / "s.vtrx";
    // Standard input gives four records with masks 0x3, 0x2, 0 and 0x7: the blank line is a record
    // without tags and still takes ordinal 2.
    ASSERT_EQ(RunTool({"create", Utf8(path), "--from", "-", "-q"}, "0,1\n1\n\n0,1,2\n").exitCode,
              0);
    struct Case {
        std::string k, repeat;
        std::vector<std::string> lines;
    };
    // Scores for tags 0,1 are 2, 1, 0, 2. With k 5 the ranking is records 0, 3, 1; record 2 is
    // dropped, and only two full matches mean all 4 are read. With k 1, record 0 already carries
    // both tags, so the scan ends after 1.
    const std::vector<Case> cases = {
        {"5",
         "1",
         {": 4 records; tags 0,1; top 5", "  rank     ordinal  score  matched tags",
          "     1           0      2  0,1", "     2           3      2  0,1",
          "     3           1      1  1", "3 results; scanned 4 of 4 records in ",
          "fewer than the 5 asked for: only records that carry at least one of the tags are "
          "results\n",
          "load "}},
        {"1",
         "3",
         {"     1           0      2  0,1", "1 result; scanned 1 of 4 records in ",
          ", the fastest of 3 runs (each scans the same records)",
          ": stopped early, 1 record carries all 2 tags, so no later record can rank above "
          "it\n"}},
    };
    for (const Case& c : cases) {
        const ToolRun run =
            RunTool({"query", Utf8(path), "--tags", "0,1", "-k", c.k, "--repeat", c.repeat});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // Each piece is looked for on its own, and those that lead up to a measured time end
        // before it, so timing cannot fail the test.
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(Contains(run.out, line)) << "missing: " << line << "\n" << run.out;
        }
        // Also checks that the note is absent when k was filled.
        EXPECT_EQ(Contains(run.out, "fewer than"), c.k == "5") << run.out;
    }
    // Finding nothing is an answer, not an error, so the exit code stays 0.
    const ToolRun none = RunTool({"query", Utf8(path), "--tags", "40"});
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_TRUE(Contains(none.out, "no record carries any of these tags")) << none.out;
}

TEST(Query, TellsWhatTheLibrarysStatusesMean) {
    TempDir dir;
    // The second header argument is the version 2 that the expected message reports.
    const auto bad = dir.File("bad.vtrx", vantrel_test::HeaderBytes(0x58525456, 2, 1, 24));
    const auto missing = dir.path() / "missing.vtrx";
    std::filesystem::create_directory(dir.path() / "folder.vtrx");
    // The library says only "unavailable"; the tool says why, as inspect would.
    struct Case {
        // `kind` is compared exactly with the JSON error, while `message` is a part looked for in
        // both the plain and the JSON output.
        std::filesystem::path path;
        std::string kind, message;
    };
    const std::vector<Case> cases = {
        {bad, "invalid_file",
         "bad.vtrx is not a valid index file: version at offset 4: expected 1, found 2 (and 1 "
         "more; vantrel inspect "},
        {missing, "not_found", "cannot open " + Utf8(missing) + ": no such file"},
        {dir.path() / "folder.vtrx", "not_a_file", "folder.vtrx is a folder"},
    };
    // The file is looked at before the tags: "python" is no tag of a file without names,
    // but a file that cannot be used is what the user must hear of first.
    for (const Case& c : cases) {
        for (const char* tags : {"1", "python"}) {
            const ToolRun run = RunTool({"query", Utf8(c.path), "--tags", tags});
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_TRUE(Contains(run.err, "vantrel query: ")) << run.err;
            EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
        }
        // With --json the failure is reported on standard output, and standard error must stay
        // empty so a caller can parse one stream.
        const ToolRun json = RunTool({"query", Utf8(c.path), "--tags", "python", "--json"});
        EXPECT_EQ(json.exitCode, 1);
        const Json j = ParseJson(json.out);
        EXPECT_FALSE(j.at("ok").get<bool>());
        EXPECT_EQ(j.at("error").at("kind").get<std::string>(), c.kind);
        EXPECT_TRUE(Contains(j.at("error").at("message").get<std::string>(), c.message))
            << json.out;
        EXPECT_EQ(json.err, "");
    }

    // The library takes paths of at most 259 UTF-16 units.
    const std::string tooLong = Utf8(dir.path() / (std::string(260, 'a') + ".vtrx"));
    // The file name alone has 265 characters, so the path is over the limit however short the
    // temporary folder is.
    const ToolRun longPath = RunTool({"query", tooLong, "--tags", "1"});
    EXPECT_EQ(longPath.exitCode, 1);
    EXPECT_TRUE(Contains(longPath.err, "invalid argument: the library takes paths of 1 to 259"))
        << longPath.err;
}

TEST(NonAsciiPaths, CreateInspectAndQueryReachTheNamedFile) {
    TempDir dir;
    const std::string name = "índice ñandú 日本 ü.vtrx";
    const std::string records = "datos-ö.txt";
    // Two records, "3,5" and "5": bits 3 and 5 give 0x28, bit 5 alone gives 0x20.
    vantrel_test::WriteFile(dir.path() / Utf8Path(records), {'3', ',', '5', '\n', '5', '\n'});
    const std::string path = Utf8(dir.path()) + "/" + name;

    const ToolRun made = RunTool({"create", path, "--from", Utf8(dir.path() / Utf8Path(records))});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    EXPECT_TRUE(Contains(made.out, name)) << made.out;
    EXPECT_EQ(MasksOf(ReadBytes(dir.path() / Utf8Path(name))),
              (std::vector<std::uint64_t>{0x28, 0x20}));
    // Exactly these two entries: a name garbled on the way to the tool would show up here as a
    // different file.
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{records, name}));

    const ToolRun inspected = RunTool({"inspect", path, "--json"});
    EXPECT_EQ(inspected.exitCode, 0) << inspected.out << inspected.err;
    // The tool must give the path back byte for byte as it was passed, including the "/" joined by
    // hand above.
    EXPECT_EQ(ParseJson(inspected.out).at("file").get<std::string>(), path);

    const ToolRun queried = RunTool({"query", path, "--tags", "3,5", "--json"});
    ASSERT_EQ(queried.exitCode, 0) << queried.err;
    const Json j = ParseJson(queried.out);
    ASSERT_EQ(j.at("results").size(), 2u);
    // Record 0 carries both tags and ranks first with 2; record 1 carries only tag 5 and comes
    // second.
    EXPECT_EQ(j.at("results").at(0).at("score").get<std::uint64_t>(), 2u);
    EXPECT_EQ(j.at("results").at(1).at("ordinal").get<std::uint64_t>(), 1u);
}
