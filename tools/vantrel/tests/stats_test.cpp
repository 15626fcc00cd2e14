// `vantrel stats`, run as a program: its counts against a plain count of every record, its
// picture, and its refusals, which are inspect's.
#include <gtest/gtest.h>

#include <bit>
#include <sstream>

#include "bad_files.h"
#include "index_files.h"
#include "json.h"
#include "tool_support.h"

using namespace vantrel_tool_test;
using vantrel_test::TempDir;

// Runs the tool on index files and judges it from outside, by exit code, text and JSON. Most of
// the indexes are built by the tool's own create in a fresh TempDir, so create has to succeed
// before stats is judged; the refusal cases come from ForEachFileCase. The expected numbers are
// worked out apart from stats: bit by bit from the masks in the file, or by hand for five small
// records. Escaping is checked in query and inspect as well, and a refusal by comparing the
// messages stats and inspect give for the same file.
TEST(Stats, CountsWhatAPlainCountOfEveryRecordCounts) {
    for (const char* density : {"0.02", "0.3", "1"}) {
        SCOPED_TRACE(density);
        TempDir dir;
        const auto path = dir.path() / "r.vtrx";
        ASSERT_EQ(RunTool({"create", Utf8(path), "--random", "3001", "--density", density, "--seed",
                           "5", "-q"})
                      .exitCode,
                  0);
        const std::vector<std::uint64_t> masks = MasksOf(ReadBytes(path));
        // A 64-bit mask carries from 0 to 64 tags, so the count per record needs 65 slots. A mask
        // of 0x5 adds one to perCount[2], perTag[0] and perTag[2].
        std::uint64_t perTag[64] = {}, perCount[65] = {};
        for (const std::uint64_t m : masks) {
            ++perCount[std::popcount(m)];
            for (int b = 0; b < 64; ++b) perTag[b] += (m >> b) & 1;
        }
        const ToolRun run = RunTool({"stats", Utf8(path), "--json"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const Json j = ParseJson(run.out);
        EXPECT_TRUE(j.at("ok").get<bool>());
        EXPECT_EQ(j.at("record_count").get<std::uint64_t>(), 3001u);
        // Starting at the largest value lets the first row pass the order check whatever its
        // count.
        std::uint64_t seen[64] = {}, previous = ~0ull;
        for (std::size_t i = 0; i < j.at("tags").size(); ++i) {
            const Json& t = j.at("tags").at(i);
            const std::uint64_t records = t.at("records").get<std::uint64_t>();
            EXPECT_LE(records, previous);  // the most frequent first
            previous = records;
            EXPECT_GT(records, 0u);
            // Rows come by frequency, so the bit has to be read from the row. A bit without a row
            // stays 0 here, and the comparison after the loop fails if that tag does occur.
            seen[t.at("bit").get<std::uint64_t>()] = records;
            // The share is of records, not of tag uses, so the shares of several tags can add up
            // to more than 1.
            EXPECT_NEAR(t.at("share").get<double>(), records / 3001.0, 1e-6);
            EXPECT_TRUE(t.at("name").is_null());
        }
        for (int b = 0; b < 64; ++b) EXPECT_EQ(seen[b], perTag[b]) << "bit " << b;
        const Json& dist = j.at("tags_per_record");
        std::uint64_t total = 0;
        for (std::size_t n = 0; n < dist.size(); ++n) {
            // Row n must stand for n tags, so a number of tags that no record carries still needs
            // its row, with 0 records.
            EXPECT_EQ(dist.at(n).at("tags").get<std::uint64_t>(), n);
            EXPECT_EQ(dist.at(n).at("records").get<std::uint64_t>(), perCount[n]) << n << " tags";
            total += dist.at(n).at("records").get<std::uint64_t>();
        }
        // A distribution that stopped too early would pass row by row but fall short of 3001 here.
        EXPECT_EQ(total, 3001u);
        EXPECT_GT(perCount[dist.size() - 1], 0u);  // up to the most tags a record carries
    }
}

TEST(Stats, PicturesEachTagByNameWithABarScaledToTheMostFrequent) {
    TempDir dir;
    const auto path = dir.path() / Utf8Path("fotos ü.vtrx");
    // The blank last line still makes a record, one without tags. So 猫 is on 4 of 5 records,
    // 80.0%, and the other two names on 1 each, 20.0%.
    ASSERT_EQ(RunTool({"create", Utf8(path), "--from", "-", "--tag-names"},
                      "猫,perro\n猫\n猫\n猫,pájaro\n\n")
                  .exitCode,
              0);
    const ToolRun run = RunTool({"stats", Utf8(path)});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, ": 5 records, 3 of the 64 tags occur (3 named)\n")) << run.out;
    // Each row: the tag (or tag count), the records, the share and the bar; not on a
    // terminal, so '#' bars, 40 for the most frequent.
    const auto rowOf = [&](const std::string& first, std::size_t after) {
        std::vector<std::string> words;
        // The newline before and the blank after tie the match to the start of a line and the
        // whole first column. A row that is not found gives no words, which fails the comparison.
        std::size_t at = run.out.find("\n" + first + " ", after);
        if (at == std::string::npos) return words;
        std::istringstream line(run.out.substr(at + 1, run.out.find('\n', at + 1) - at - 1));
        for (std::string w; line >> w;) words.push_back(w);
        return words;
    };
    const std::size_t perRecord = run.out.find("tags per record");
    ASSERT_NE(perRecord, std::string::npos) << run.out;
    struct Row {
        std::string first;
        std::size_t after;
        std::vector<std::string> words;
    };
    // Each table scales its bars to its own largest count: perro has 1 against 4, so 40 * 1/4 = 10
    // hashes, while the one record with 0 tags stands against 2, so 20.
    const std::vector<Row> rows = {
        {"猫", 0, {"猫", "4", "80.0%", std::string(40, '#')}},
        {"perro", 0, {"perro", "1", "20.0%", std::string(10, '#')}},
        {"pájaro", 0, {"pájaro", "1", "20.0%", std::string(10, '#')}},
        {"0", perRecord, {"0", "1", "20.0%", std::string(20, '#')}},
        {"1", perRecord, {"1", "2", "40.0%", std::string(40, '#')}},
        {"2", perRecord, {"2", "2", "40.0%", std::string(40, '#')}},
    };
    for (const Row& r : rows) EXPECT_EQ(rowOf(r.first, r.after), r.words) << run.out;
    const Json j = ParseJson(RunTool({"stats", Utf8(path), "--json"}).out);
    EXPECT_EQ(j.at("tags").at(0).at("name").get<std::string>(), "猫");
    EXPECT_EQ(j.at("tags").at(0).at("bit").get<std::uint64_t>(), 0u);
    EXPECT_EQ(j.at("tags_used").get<std::uint64_t>(), 3u);

    // A name that holds a terminal's control sequence is shown escaped, never sent as is.
    const auto sneaky = dir.path() / "sneaky.vtrx";
    // The key before the tab holds an escape sequence too, so the search for a raw escape byte
    // below also covers the key wherever a command prints it.
    ASSERT_EQ(
        RunTool({"create", Utf8(sneaky), "--from", "-", "--tag-names", "--key-format", "text"},
                "k\x1B]0;x\x07\tred\x1B[31m\n")
            .exitCode,
        0);
    for (const ToolRun& shown :
         {RunTool({"stats", Utf8(sneaky)}), RunTool({"query", Utf8(sneaky), "-t", "0"}),
          RunTool({"inspect", Utf8(sneaky)})}) {
        EXPECT_TRUE(Contains(shown.out, "red\\x1B[31m")) << shown.out;
        EXPECT_EQ(shown.out.find('\x1B'), std::string::npos) << shown.out;
    }
    // So is a message that quotes it: the closest names come from the file.
    const ToolRun typo = RunTool({"query", Utf8(sneaky), "-t", "rde"});
    EXPECT_EQ(typo.exitCode, 2);
    EXPECT_TRUE(Contains(typo.err, "the closest names: red\\x1B[31m")) << typo.err;
    EXPECT_EQ(typo.err.find('\x1B'), std::string::npos) << typo.err;
}

TEST(Stats, RefusesWhatInspectRefusesWithTheSameReason) {
    ForEachFileCase([](const FileCase& c, const std::filesystem::path& path) {
        const ToolRun run = RunTool({"stats", Utf8(path), "--json"});
        const Json j = ParseJson(run.out);
        if (c.failures.empty()) {
            EXPECT_EQ(run.exitCode, 0) << run.out;
            EXPECT_TRUE(j.at("ok").get<bool>());
            // This leaves only the lambda, so it ends this case and not the whole test.
            return;
        }
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(j.at("error").at("kind").get<std::string>(), "invalid_file");
        const Json inspect = ParseJson(RunTool({"inspect", Utf8(path), "--json"}).out);
        EXPECT_EQ(j.at("error").at("message").get<std::string>(),
                  inspect.at("error").at("message").get<std::string>());
        // Besides matching inspect's wording, the message has to name the first failure inspect
        // lists, followed by its offset.
        EXPECT_TRUE(
            Contains(j.at("error").at("message").get<std::string>(),
                     inspect.at("failures").at(0).at("title").get<std::string>() + " at offset"));
    });
    TempDir dir;
    const ToolRun missing = RunTool({"stats", Utf8(dir.path() / "missing.vtrx")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(Contains(missing.err, "vantrel stats: cannot open ")) << missing.err;
    EXPECT_TRUE(Contains(missing.err, "no such file")) << missing.err;
}
