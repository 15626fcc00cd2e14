// Shard sets, run as a user runs the tool: a set answers exactly as one file of the same
// records, and a set that does not fit together answers nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <fstream>

#include "index_files.h"
#include "json.h"
#include "tag_text.h"
#include "tool_support.h"

using namespace vantrel_tool_test;
using vantrel_test::TempDir;

namespace {

// Binary mode keeps every byte as written, so a manifest read here and written back by WriteText
// differs only where a test edits it. A file that cannot be opened reads as an empty string, with
// no error.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Opening for output empties an existing file first, so the text becomes the whole file. The
// temporary stream is closed at the end of the statement, before a tool run can read the file.
void WriteText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Swaps only the first occurrence and hands the text back unchanged when there is none. A test
// that has several places to change must call it once for each.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The records a shard's scan reads: up to its k-th record with every tag, or all.
std::uint64_t Scanned(const std::vector<std::uint64_t>& masks, std::size_t begin, std::size_t end,
                      std::uint64_t query, std::uint64_t k) {
    // Counts the records that carry every query tag. With masks {1, 3, 2, 3}, query 3 and the
    // range 0 to 4, k = 1 stops at index 1 and gives 2, k = 2 stops at index 3 and gives 4, and k
    // = 3 is never reached and gives all 4.
    std::uint64_t full = 0;
    for (std::size_t i = begin; i < end; ++i) {
        // The record that completes k counts as read, hence the + 1. Subtracting begin makes the
        // result a count within this shard, not a position in the set.
        if ((masks[i] & query) == query && ++full == k) return i + 1 - begin;
    }
    return end - begin;
}

}  // namespace

// Builds the same records twice, as one file and as five shards, and uses the single file as the
// reference for results, order and scan counts. The manifest's tag counts are then altered to show
// that they steer the work but not the answer.
TEST(Shards, ASetAnswersAsTheOneFileOfItsRecords) {
    TempDir dir;
    const auto one = dir.path() / "one.vtrx";
    const auto set = dir.path() / "set.vtrx";
    // Both creates share these arguments, seed included, so they generate the same records.
    // Without the fixed seed the two could not be compared.
    const std::vector<std::string> random = {"--random", "5003", "--density", "0.2",
                                             "--seed",   "11",   "-q"};
    std::vector<std::string> args = {"create", Utf8(one)};
    args.insert(args.end(), random.begin(), random.end());
    ASSERT_EQ(RunTool(args).exitCode, 0);
    // Only the output path changes, and --shards is appended below. The rest of the command stays
    // identical to the single-file run.
    args[1] = Utf8(set);
    args.insert(args.end(), {"--shards", "5"});
    const ToolRun made = RunTool(args);
    ASSERT_EQ(made.exitCode, 0) << made.err;

    // The shards hold the single file's records, in order, in ranges of near-equal size.
    const std::vector<std::uint64_t> masks = MasksOf(ReadBytes(one));
    const Json manifest = ParseJson(ReadText(set));
    ASSERT_EQ(manifest["shards"].size(), 5u);
    std::vector<std::uint64_t> joined;
    std::vector<std::size_t> starts;
    for (std::size_t s = 0; s < 5; ++s) {
        const Json& shard = manifest["shards"][s];
        // At this point joined holds just the records of the earlier shards, so its size is the
        // ordinal at which this shard must begin.
        EXPECT_EQ(shard["first"].get<std::uint64_t>(), joined.size());
        EXPECT_EQ(shard["file"].get<std::string>(), "set.vtrx.shard" + std::to_string(s));
        starts.push_back(joined.size());
        const std::vector<std::uint64_t> part =
            MasksOf(ReadBytes(dir.path() / shard["file"].get<std::string>()));
        EXPECT_EQ(part.size(), shard["records"].get<std::uint64_t>());
        // 5003 records over 5 shards is 1000 each with 3 left over, so three shards hold 1001 and
        // two hold 1000. The test does not fix which ones get the extra record.
        EXPECT_TRUE(part.size() == 1000 || part.size() == 1001) << part.size();
        joined.insert(joined.end(), part.begin(), part.end());
    }
    // A sixth entry closes the last range, so that starts[s + 1] is valid for s = 4 in the scan
    // check below.
    starts.push_back(joined.size());
    EXPECT_EQ(joined, masks);
    EXPECT_EQ(manifest["record_count"].get<std::uint64_t>(), 5003u);

    struct Case {
        std::string tags, k, threads;
    };
    const std::vector<Case> cases = {
        {"0", "5", ""},                     // every shard stops early
        {"0,1", "1", "1"},                  // one thread takes every shard
        {"3,4,5", "40", "2"},               // some shards stop early, some do not
        {"0,1,2,3,4,5,6,7,8,9", "10", ""},  // full scans: ties of lower scores across shards
        {"62,63", "5003", "3"},             // room for every record
        {"7", "9999", ""},                  // more room than records
    };
    // The tags' counts only guide how many shards a query scans at once: counts that
    // mislead it (every record carries every tag: one shard first, then the rest; none
    // does: all at once) or none at all change no answer.
    const std::string written = ReadText(set);
    // Cuts out the manifest's own text from the tag_records key up to the comma before shards, to
    // serve as the search string for Replace. This depends on the manifest having no spaces around
    // these keys and on shards coming after the counts; substr throws if tag_records is not found.
    const std::string counts =
        written.substr(written.find("\"tag_records\":"),
                       written.find(",\"shards\"") - written.find("\"tag_records\":"));
    // Both strings start with the open bracket. The closing one is added where each manifest is
    // put together.
    std::string all = "\"tag_records\":[", none = all;
    for (int bit = 0; bit < 64; ++bit) {
        all += (bit ? ",5003" : "5003");
        none += (bit ? ",0" : "0");
    }
    // The order matters further down: indexes 0 and 1 are the true counts and the counts that
    // claim a match everywhere, and the check on early stops applies to those two alone.
    const std::vector<std::string> manifests = {written, Replace(written, counts, all + "]"),
                                                Replace(written, counts, none + "]"),
                                                Replace(written, counts, "\"tag_records\":null")};
    for (std::size_t m = 0; m < manifests.size(); ++m)
        for (const Case& c : cases) {
            // Only the manifest is rewritten. The shard files stay as created, so any difference
            // between rounds can come only from the counts.
            WriteText(set, manifests[m]);
            SCOPED_TRACE(c.tags + " k=" + c.k + " threads=" + c.threads + " manifest " +
                         std::to_string(m));
            std::vector<std::string> query = {"--tags", c.tags, "-k", c.k, "--json"};
            if (!c.threads.empty()) query.insert(query.end(), {"--threads", c.threads});
            std::vector<std::string> single = {"query", Utf8(one)}, sharded = {"query", Utf8(set)};
            single.insert(single.end(), query.begin(), query.end());
            sharded.insert(sharded.end(), query.begin(), query.end());
            const ToolRun a = RunTool(single), b = RunTool(sharded);
            ASSERT_EQ(a.exitCode, 0) << a.err;
            ASSERT_EQ(b.exitCode, 0) << b.err;
            const Json ja = ParseJson(a.out), jb = ParseJson(b.out);
            // An assertion rather than an expectation, because the loop below indexes both result
            // lists by the same rank.
            ASSERT_EQ(jb["results"].size(), ja["results"].size());
            for (std::size_t i = 0; i < ja["results"].size(); ++i) {
                const Json &ra = ja["results"][i], &rb = jb["results"][i];
                // Ordinals are compared directly, so a set must number its records across all
                // shards. A record at position 4 of shard 1 is reported as that shard's first
                // ordinal plus 4.
                EXPECT_EQ(rb["ordinal"].get<std::uint64_t>(), ra["ordinal"].get<std::uint64_t>())
                    << "rank " << i + 1;
                EXPECT_EQ(rb["score"].get<std::uint64_t>(), ra["score"].get<std::uint64_t>())
                    << "rank " << i + 1;
                EXPECT_EQ(rb["matched_tags"].size(), ra["matched_tags"].size());
            }
            // The scans of the shards from the first up to some shard, summed: all of them, or
            // as many as hold k records with every tag between them (no later record can rank
            // among those).
            std::uint64_t mask = 0, scanned = 0, full = 0;
            std::string error;
            ASSERT_TRUE(vantrel_tool::ParseTags(c.tags, &mask, &error));
            const std::uint64_t k = std::stoull(c.k);
            bool prefix = false;
            for (std::size_t s = 0; s < 5 && !prefix; ++s) {
                // Each shard is given the full k as its own limit, because a scan of one shard
                // stops on its own matches and not on those found in another.
                scanned += Scanned(masks, starts[s], starts[s + 1], mask, k);
                // Counts matches over the whole shard, even past the point where its scan would
                // stop. That cannot wrongly satisfy full >= k, since a shard that stops early
                // already holds k matches by itself.
                for (std::size_t i = starts[s]; i < starts[s + 1]; ++i)
                    full += (masks[i] & mask) == mask;
                // Several totals are accepted because the number of shards scanned at once may
                // vary. With k = 40 and 25 matches in each shard, the sum after shard 0 is refused
                // (25 < 40) and the sum after shard 1 is accepted (50). After the last shard the
                // sum counts whatever the matches, as nothing is left to scan.
                prefix =
                    jb["records_scanned"].get<std::uint64_t>() == scanned && (s == 4 || full >= k);
            }
            EXPECT_TRUE(prefix) << jb["records_scanned"].get<std::uint64_t>();
            // An early stop in the first shard scans what one file scans, when the counts
            // point to the first shard.
            if (m < 2 && ja["records_scanned"].get<std::uint64_t>() < starts[1]) {
                // With the other two manifests the query may scan several shards at once, which
                // reads more records than one file does, so equality is not demanded there.
                EXPECT_EQ(jb["records_scanned"].get<std::uint64_t>(),
                          ja["records_scanned"].get<std::uint64_t>());
            }
            EXPECT_EQ(jb["stopped_early"].get<bool>(),
                      jb["records_scanned"].get<std::uint64_t>() < 5003);
            EXPECT_EQ(jb["record_count"].get<std::uint64_t>(), 5003u);
            EXPECT_EQ(jb["shards"].get<std::uint64_t>(), 5u);
            // Without --threads the bound is one thread for each of the five shards. It is checked
            // as an upper limit only, so using fewer passes.
            const std::uint64_t threads = c.threads.empty() ? 5 : std::stoull(c.threads);
            EXPECT_LE(jb["threads"].get<std::uint64_t>(), threads);
        }

    // stats counts every shard once; inspect lists them.
    const ToolRun statsOne = RunTool({"stats", Utf8(one), "--json"});
    // The manifest on disk is now the last one tried, whose tag_records is null. Matching the
    // single file here therefore shows that stats does not need the manifest's counts.
    const ToolRun statsSet = RunTool({"stats", Utf8(set), "--json"});
    ASSERT_EQ(statsSet.exitCode, 0) << statsSet.err;
    EXPECT_EQ(ParseJson(statsSet.out)["tags"].size(), ParseJson(statsOne.out)["tags"].size());
    for (std::size_t t = 0; t < ParseJson(statsOne.out)["tags"].size(); ++t) {
        EXPECT_EQ(ParseJson(statsSet.out)["tags"][t]["records"].get<std::uint64_t>(),
                  ParseJson(statsOne.out)["tags"][t]["records"].get<std::uint64_t>());
    }
    const ToolRun inspect = RunTool({"inspect", Utf8(set), "--json"});
    ASSERT_EQ(inspect.exitCode, 0) << inspect.err;
    EXPECT_EQ(ParseJson(inspect.out)["shards"].size(), 5u);
    // The manifest parsed at the start is still good for this comparison, because the rewrites
    // touched tag_records and left the file ids alone.
    EXPECT_EQ(ParseJson(inspect.out)["shards"][2]["file_id"].get<std::string>(),
              manifest["shards"][2]["file_id"].get<std::string>());
}

TEST(Shards, NamesAndKeysFromTextAreTheSetsInEveryShard) {
    TempDir dir;
    const auto set = dir.path() / "named.vtrx";
    // "late" first appears in the last shard; the set still gives it the same bit everywhere.
    const std::string input = "1\tweb,db\n2\tdb\n3\tweb\n4\tdb,late\n5\tlate\n6\t\n7\tweb,late\n";
    // The sixth line has a key but no tags and still counts as a record, which is why seven are
    // expected.
    const ToolRun made = RunTool({"create", Utf8(set), "--from", "-", "--tag-names", "--key-format",
                                  "u64", "--shards", "3", "--json"},
                                 input);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const Json created = ParseJson(made.out);
    EXPECT_EQ(created["records"].get<std::uint64_t>(), 7u);
    ASSERT_EQ(created["tags"].size(), 3u);
    // "late" is the third distinct name in the text, so it must take index 2 here and in each
    // shard's sidecar. A shard numbering its names by itself would give one bit different meanings
    // across the set.
    EXPECT_EQ(created["tags"][2].get<std::string>(), "late");
    for (int s = 0; s < 3; ++s) {
        const Json meta = ParseJson(
            ReadText(dir.path() / ("named.vtrx.shard" + std::to_string(s) + ".meta.json")));
        ASSERT_EQ(meta["tags"].size(), 3u) << s;
        EXPECT_EQ(meta["tags"][2].get<std::string>(), "late");
        EXPECT_EQ(meta["key_format"].get<std::string>(), "u64");
    }
    const ToolRun run = RunTool({"query", Utf8(set), "--tags", "late,web", "-k", "4", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Json j = ParseJson(run.out);
    // Ordinal 6 carries both tags and ranks first. Ordinals 0, 2, 3 and 4 carry one each and tie,
    // so the lower ordinal wins, and k = 4 leaves out ordinal 4. The keys are the first column of
    // the input, one more than the ordinal.
    const std::vector<std::pair<std::uint64_t, std::string>> expected = {
        {6, "7"}, {0, "1"}, {2, "3"}, {3, "4"}};
    ASSERT_EQ(j["results"].size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(j["results"][i]["ordinal"].get<std::uint64_t>(), expected[i].first);
        EXPECT_EQ(j["results"][i]["key"].get<std::string>(), expected[i].second);
    }
    // The query asked for "late,web", yet "web" comes first: matched names follow the order of the
    // tag numbers, not that of the query.
    EXPECT_EQ(j["results"][0]["matched_names"][0].get<std::string>(), "web");
    // A bad line is named by its line in the input, whichever shard holds it.
    const ToolRun bad = RunTool(
        {"create", Utf8(dir.path() / "bad.vtrx"), "--from", "-", "--shards", "2"}, "1\n2\n3\n99\n");
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_TRUE(Contains(bad.err, "standard input, line 4")) << bad.err;
    // The listing has no bad.vtrx and no shard of it, so a create that fails on its input leaves
    // nothing behind, not even the part that was good.
    EXPECT_EQ(
        Names(dir.path()),
        (std::vector<std::string>{"named.vtrx", "named.vtrx.shard0", "named.vtrx.shard0.meta.json",
                                  "named.vtrx.shard1", "named.vtrx.shard1.meta.json",
                                  "named.vtrx.shard2", "named.vtrx.shard2.meta.json"}));
}

TEST(Shards, ASetThatDoesNotFitTogetherAnswersNothing) {
    TempDir dir;
    // Any set made here has the same 400 records, 100 to a shard, because the seed is fixed. Two
    // sets thus differ in identity and not in content. --force lets a later call overwrite an
    // earlier set.
    const auto make = [&](const std::string& name, const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"create",   Utf8(dir.path() / name),
                                         "--random", "400",
                                         "--seed",   "5",
                                         "--shards", "4",
                                         "-q",       "--force"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_EQ(RunTool(args).exitCode, 0);
    };
    const auto set = dir.path() / "s.vtrx";
    const auto shard = [&](int i) { return dir.path() / ("s.vtrx.shard" + std::to_string(i)); };
    struct Case {
        std::string name, expected;
        std::function<void()> spoil;
    };
    const std::vector<Case> cases = {
        {"a shard missing", "shard 2 (" + Utf8(shard(2)) + ") of " + Utf8(set) + ": missing",
         [&] { std::filesystem::remove(shard(2)); }},
        {"a shard truncated", "shard 1 (" + Utf8(shard(1)) + ") of " + Utf8(set) + ": truncated",
         [&] { std::filesystem::resize_file(shard(1), 32 + 24 * 50); }},
        {"a shard replaced by another set's",
         "shard 3 (" + Utf8(shard(3)) + ") does not belong to " + Utf8(set),
         [&] {
             // The other set's shard 3 has the same records and size as the one it replaces, so
             // only its identity can give it away.
             make("t.vtrx", {});
             // (MinGW's copy_file does not overwrite.)
             std::filesystem::remove(shard(3));
             std::filesystem::copy_file(dir.path() / "t.vtrx.shard3", shard(3));
         }},
        {"the manifest of another set",
         "shard 0 (" + Utf8(shard(0)) + ") does not belong to " + Utf8(set),
         [&] {
             make("t.vtrx", {});
             // Points the other set's manifest at this set's shard files. Replace changes one name
             // per call, so this call and the three in the loop cover the four shards.
             WriteText(set, Replace(ReadText(dir.path() / "t.vtrx"), "\"t.vtrx.", "\"s.vtrx."));
             for (int i = 1; i < 4; ++i)
                 WriteText(set, Replace(ReadText(set), "\"t.vtrx.", "\"s.vtrx."));
         }},
        {"a shard listed twice", "shard 1 (s.vtrx.shard0) is listed twice",
         [&] { WriteText(set, Replace(ReadText(set), "\"s.vtrx.shard1\"", "\"s.vtrx.shard0\"")); }},
        {"more than 8 shards", "it lists 9 shards; a set has at most 8",
         [&] {
             std::string text = ReadText(set);
             // Finds the inside of the shards array. The last closing bracket in the text is taken
             // as its end, which holds only while no other array follows it in the manifest.
             const std::size_t open = text.find('[', text.find("\"shards\"")) + 1;
             const std::size_t close = text.rfind(']');
             const std::string list = text.substr(open, close - open);
             // Two copies of the four entries and one empty object make 9. The copies are also
             // duplicates and the last entry has no fields, so the expected message requires the
             // number of shards to be checked before the entries.
             text = text.substr(0, open) + list + "," + list + ",{}" + text.substr(close);
             WriteText(set, text);
         }},
        {"a shard with other names", "shard 2 (" + Utf8(shard(2)) + ") disagrees with the set",
         [&] {
             WriteText(shard(2).string() + ".meta.json",
                       "{\"tags\":[\"x\"],\"key_format\":null}\n");
         }},
        {"a shard with another key format", "shard 0 (" + Utf8(shard(0)) + ") disagrees",
         [&] {
             // The tags stay null here, so the key format is what disagrees.
             WriteText(shard(0).string() + ".meta.json",
                       "{\"tags\":null,\"key_format\":\"hex\"}\n");
         }},
        {"records that do not add up", "\"record_count\" is 401, but the shards hold 400",
         [&] {
             WriteText(set, Replace(ReadText(set), "\"record_count\":400", "\"record_count\":401"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Recreates the whole set before each case, so damage from one, such as a removed shard or
        // a foreign sidecar, cannot cause the error expected in the next.
        make("s.vtrx", {});
        c.spoil();
        for (const std::string command : {"query", "stats", "inspect"}) {
            std::vector<std::string> args = {command, Utf8(set)};
            // Only query needs tags and a result count; stats and inspect take the path alone.
            if (command == "query") args.insert(args.end(), {"--tags", "0", "-k", "3"});
            const ToolRun run = RunTool(args);
            EXPECT_EQ(run.exitCode, 1) << command;
            EXPECT_TRUE(Contains(run.err, c.expected)) << command << ": " << run.err;
            // Nothing may reach standard output, so a script reading it never takes a partial
            // answer for a full one. With --json the failure is reported there instead, as an
            // object whose ok is false.
            EXPECT_EQ(run.out, "") << command;
            args.push_back("--json");
            const ToolRun json = RunTool(args);
            EXPECT_EQ(json.exitCode, 1);
            EXPECT_FALSE(ParseJson(json.out)["ok"].get<bool>()) << json.out;
        }
    }
}

TEST(Shards, CreateRefusesWhatASetCannotBe) {
    TempDir dir;
    const std::string out = Utf8(dir.path() / "x.vtrx");
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string expected;
    };
    // A value refused on its own terms exits with 2; too few records for valid arguments exits
    // with 1. The large numbers are each one past a limit: 4294967295 for one file, and twice
    // that, 8589934590, for two shards.
    const std::vector<Case> cases = {
        {{"--random", "10", "--shards", "1"}, 2, "--shards takes a number of files from 2 to 8"},
        {{"--random", "10", "--shards", "9"}, 2, "--shards takes a number of files from 2 to 8"},
        {{"--random", "10", "--shards", "many"}, 2, "not 'many'"},
        {{"--random", "4294967296"}, 2, "from 1 to 4294967295,"},
        {{"--random", "8589934591", "--shards", "2"}, 2, "from 1 to 8589934590 for this many"},
        {{"--random", "3", "--shards", "4"}, 1, "4 shards need at least 4 records"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"create", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exitCode, c.exit) << c.expected;
        EXPECT_TRUE(Contains(run.err, c.expected)) << run.err;
        // Besides checking the refusal, this keeps the cases independent, since they all share one
        // folder and one output name.
        EXPECT_TRUE(Names(dir.path()).empty());
    }
    // An existing shard is not replaced without --force, and nothing else is written.
    WriteText(dir.path() / "x.vtrx.shard1", "mine");
    const ToolRun kept = RunTool({"create", out, "--random", "10", "--shards", "2"});
    EXPECT_EQ(kept.exitCode, 1);
    EXPECT_TRUE(Contains(kept.err, "shard 1 (")) << kept.err;
    EXPECT_EQ(ReadText(dir.path() / "x.vtrx.shard1"), "mine");
    // The file in the way is the second shard's, so a create that noticed it only on reaching that
    // shard would have left shard 0 behind.
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"x.vtrx.shard1"});
    // auto: at least two shards, at most one per core and eight.
    const ToolRun autoRun =
        RunTool({"create", out, "--random", "10", "--shards", "auto", "--force", "--json"});
    ASSERT_EQ(autoRun.exitCode, 0) << autoRun.err;
    // --force was needed because the "mine" file still occupies the name of shard 1. With just 10
    // records auto settles on its minimum of two, so the expected number does not depend on how
    // many cores the machine has.
    EXPECT_EQ(ParseJson(autoRun.out)["shards"].size(), 2u);
}
