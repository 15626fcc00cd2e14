// Tag names and record keys, run as a user runs the tool: `create --tag-names`,
// `--tags-file`, `--key-format`, the sidecar beside the index, and `query` and `inspect`
// reading it back. Names, keys and paths outside ASCII on purpose: the Windows build runs
// the same cases.
#include <gtest/gtest.h>

#include <cstring>

#include "index_files.h"
#include "json.h"
#include "names.h"
#include "tool_support.h"

using namespace vantrel_tool_test;
using vantrel_test::TempDir;

namespace {

// The string's own length decides how much is copied, so zero bytes inside the text survive. The
// UTF-16 cases below depend on that.
std::vector<unsigned char> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// The bytes become a string with no conversion here, so UTF-8 names in a sidecar reach the JSON
// parser as they were read.
std::string ReadText(const std::filesystem::path& path) {
    const std::vector<unsigned char> bytes = ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// The 16 key bytes of every record.
std::vector<std::vector<unsigned char>> KeysOf(const std::vector<unsigned char>& bytes) {
    // MasksOf gives one mask for each record, so its size serves as the record count. Record i
    // starts at 32 + 24 * i, after the 32-byte header, and its key is the first 16 of its 24
    // bytes: record 1 starts at 56 and its key fills bytes 56 to 71.
    std::vector<std::vector<unsigned char>> keys;
    for (std::size_t i = 0; i < MasksOf(bytes).size(); ++i) {
        const unsigned char* at = bytes.data() + 32 + 24 * i;
        keys.emplace_back(at, at + 16);
    }
    return keys;
}

// Builds an expected key from its leading bytes and leaves the rest zero, so Key({2, 1}) is 2, 1
// and fourteen zeros, and Key({}) is the key of a record without one. At most 16 values may be
// given, because the index into the key is not checked.
std::vector<unsigned char> Key(std::initializer_list<int> first) {
    std::vector<unsigned char> key(16, 0);
    std::size_t i = 0;
    for (const int b : first) key[i++] = static_cast<unsigned char>(b);
    return key;
}

// A null has size 0 in nlohmann::json, so it gives an empty list just as an empty array does;
// tests that care about the difference check is_null() themselves. An element that is not a string
// throws, which fails the test.
std::vector<std::string> Strings(const Json& list) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < list.size(); ++i) out.push_back(list.at(i).get<std::string>());
    return out;
}

}  // namespace

// Checks each run in three places that must agree: the masks in the index, the names in the
// sidecar and the count in the printed summary. A name's position in the sidecar's list is its bit
// number, so a change in the order of assignment shows up in both the masks and the list.
TEST(TagNames, CreateGivesBitsByFirstAppearanceOrByTheTagsFile) {
    struct Case {
        const char* name;
        std::string records;
        std::string tagsFile;  // empty: no --tags-file
        std::vector<std::string> tags;
        std::vector<std::uint64_t> masks;
    };
    // In the first case café gets bit 0, 日本語 bit 1, rust bit 2 and "naïve tag" bit 3. The lines
    // then give 0x3, 0 for the blank line, which is still a record, 0x5 for rust with café counted
    // once, and 0x8. In the last case the tags file puts "unused" at bit 0, so café is 0x2 and
    // rust 0x4, and the second record is 0x6. The byte order mark and the carriage returns must
    // not end up in a name.
    const std::vector<Case> cases = {
        {"first appearance, trimmed, repeats and empty items ignored",
         " café , 日本語\n\nrust,café,,café\r\nnaïve tag\n",
         "",
         {"café", "日本語", "rust", "naïve tag"},
         {0x3, 0, 0x5, 0x8}},
        {"names that look like numbers are names", "7,x\n7\n", "", {"7", "x"}, {0x3, 0x1}},
        {"the tags file fixes the bits, also for names no record carries",
         "rust\ncafé,rust\n",
         "\xEF\xBB\xBF"
         "unused\r\ncafé\r\nrust\r\n",
         {"unused", "café", "rust"},
         {0x4, 0x6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto input = dir.File("records ü.txt", Bytes(c.records));
        const auto out = dir.path() / Utf8Path("índice.vtrx");
        std::vector<std::string> args = {"create", Utf8(out), "--from", Utf8(input), "--tag-names"};
        // The option is left out altogether when there is no tags file, so that create takes its
        // names from the records.
        if (!c.tagsFile.empty()) {
            args.push_back("--tags-file");
            args.push_back(Utf8(dir.File("names.txt", Bytes(c.tagsFile))));
        }
        const ToolRun run = RunTool(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::vector<unsigned char> bytes = ReadBytes(out);
        EXPECT_EQ(MasksOf(bytes), c.masks);
        for (const auto& key : KeysOf(bytes)) EXPECT_EQ(key, Key({}));  // no keys: zeros
        const Json meta = ParseJson(ReadText(dir.path() / Utf8Path("índice.vtrx.meta.json")));
        EXPECT_EQ(Strings(meta.at("tags")), c.tags);
        EXPECT_TRUE(meta.at("key_format").is_null());
        // Blank lines count as records: the first case has four masks, although only three of its
        // lines carry names.
        EXPECT_EQ(meta.at("record_count").get<std::uint64_t>(), c.masks.size());
        // The summary counts names rather than records, and includes names no record carries: the
        // last case reports 3 for two records.
        EXPECT_TRUE(Contains(run.out, std::to_string(c.tags.size()) + " tag names")) << run.out;
    }
}

// Each case goes wrong on a known line, either of the records or of the tags file, and the message
// must give that line's number. The cases run twice, for the plain message and for the JSON error.
TEST(TagNames, ALineThatCannotBeUsedIsNamedAndNothingIsWritten) {
    std::string sixtyFive;
    for (int i = 0; i < 64; ++i) sixtyFive += vantrel_test::NumberedName("t", i, "\n");
    sixtyFive += "t0,t1\nextra\n";
    // The same limit reached through the tags file: its 65th line is refused, although the record
    // it is used with needs only the name "a".
    std::string tooManyNames;
    for (int i = 0; i < 65; ++i) tooManyNames += vantrel_test::NumberedName("n", i, "\n");
    struct Case {
        std::string records;
        std::string tagsFile;
        std::vector<std::string> extra;
        std::string message;
    };
    // The UTF-16 texts are given with an explicit length because they contain zero bytes, at which
    // a plain literal would end. Their literals are split after \xFE because the "a" that follows
    // is a hex digit and would otherwise be read as part of the escape.
    const std::vector<Case> cases = {
        {sixtyFive, "", {}, "line 66: 'extra' would be the 65th tag name"},
        {"rust\ncafe\n", "rust\ncafé\n", {}, "line 2: 'cafe' is not in --tags-file"},
        {"a\n", "a\n\nb\n", {}, "line 2: no name"},
        {"a\n", "a\nb\na\n", {}, "line 3: 'a' is already the name of bit 0 (line 1)"},
        {"a\n", tooManyNames, {}, "line 65: more than 64 names"},
        {"a\n\xFF\n", "", {}, "line 2: the tag name '\\xFF' is not valid UTF-8"},
        {"a\nb\n", "", {"--key-format", "text"}, "line 1: no key: with --key-format each line"},
        {std::string("\xFF\xFE"
                     "a\0\n\0",
                     6),
         "",
         {},
         "line 1: the text is UTF-16"},
        {"a\n",
         std::string("\xFF\xFE"
                     "a\0",
                     4),
         {},
         "line 1: the text is UTF-16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TempDir dir;
        dir.File("in.txt", Bytes(c.records));
        std::vector<std::string> args = {"create", Utf8(dir.path() / "out.vtrx"), "--from",
                                         Utf8(dir.path() / "in.txt"), "--tag-names"};
        if (!c.tagsFile.empty()) {
            dir.File("names.txt", Bytes(c.tagsFile));
            args.insert(args.end(), {"--tags-file", Utf8(dir.path() / "names.txt")});
        }
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ToolRun run = RunTool(args);
        // Exit code 1 stands for input that cannot be used; a wrong option or option value exits
        // with 2, as other tests here check.
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
        EXPECT_TRUE(Contains(run.err, "nothing was written")) << run.err;
        // The whole directory is compared, so a partial index, a sidecar or a temporary file left
        // behind would fail the test as well. names.txt is taken out first because only some of
        // the cases create it.
        std::vector<std::string> left = Names(dir.path());
        std::erase(left, "names.txt");
        EXPECT_EQ(left, std::vector<std::string>{"in.txt"});

        // The same arguments can be run again because the first run left no out.vtrx in the way.
        // With --json the error is read from standard output, and its kind is the same for all
        // these cases.
        args.push_back("--json");
        const ToolRun json = RunTool(args);
        EXPECT_EQ(json.exitCode, 1);
        EXPECT_EQ(ParseJson(json.out).at("error").at("kind").get<std::string>(), "bad_input");
    }
}

// Follows a key all the way round: the bytes stored in the record, the format named in the
// sidecar, and the key as query prints it, in JSON and in plain text. Query is not given
// --key-format here, so it has to learn the format from the sidecar.
TEST(RecordKeys, EachFormatStoresTheKeyInTheRecordsFreeBytesAndQueryShowsItBack) {
    struct Case {
        const char* format;
        std::string key;
        std::vector<unsigned char> bytes;
        std::string shown;  // as query prints it back
    };
    // A u64 is stored low byte first, so 258, which is 0x0102, becomes 2, 1. UUID and hex keys are
    // stored in the order they are written. A text length counts bytes, not characters:
    // "paquete-ñ" has 9 characters but is 10 bytes long. The shown form can differ from the input:
    // letters become lower case, a 0x prefix is dropped, and a short hex key is shown with its
    // zero padding, as 32 digits.
    const std::vector<Case> cases = {
        // Text keys are in the key table: the record holds where (32, just past the table's
        // header) and how many bytes.
        {"text", "paquete-ñ", Key({32, 0, 0, 0, 0, 0, 0, 0, 10}), "paquete-ñ"},
        {"text", "0123456789abcdef", Key({32, 0, 0, 0, 0, 0, 0, 0, 16}), "0123456789abcdef"},
        {"text", "", Key({32}), ""},
        {"u64", "18446744073709551615", Key({255, 255, 255, 255, 255, 255, 255, 255}),
         "18446744073709551615"},
        {"u64", "258", Key({2, 1}), "258"},
        {"uuid", "123E4567-e89b-12d3-a456-426614174000",
         Key({0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3, 0xa4, 0x56, 0x42, 0x66, 0x14, 0x17,
              0x40, 0x00}),
         "123e4567-e89b-12d3-a456-426614174000"},
        {"hex", "0xABcd", Key({0xab, 0xcd}), "abcd0000000000000000000000000000"},
        {"hex", "00112233445566778899aabbccddeeff",
         Key({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd,
              0xee, 0xff}),
         "00112233445566778899aabbccddeeff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + c.key);
        TempDir dir;
        const auto out = dir.path() / Utf8Path("clé.vtrx");
        // The second line has a key and no tags. In the text format it is a valid record with mask
        // 0, so the query for tag 3 below leaves it out.
        const ToolRun made = RunTool({"create", Utf8(out), "--from", "-", "--key-format", c.format},
                                     c.key + "\t3,5\nother\t\n");
        if (std::string(c.format) != "text") {
            // The second line's key fits no other format: the line is named, nothing written.
            EXPECT_EQ(made.exitCode, 1);
            EXPECT_TRUE(Contains(made.err, "standard input, line 2: the key")) << made.err;
            // The failed run must leave the directory empty. That is also why the next create can
            // use the same path without --force.
            EXPECT_EQ(Names(dir.path()), std::vector<std::string>{});
            const ToolRun good = RunTool(
                {"create", Utf8(out), "--from", "-", "--key-format", c.format}, c.key + "\t3,5\n");
            ASSERT_EQ(good.exitCode, 0) << good.err;
        } else {
            ASSERT_EQ(made.exitCode, 0) << made.err;
        }
        const std::vector<unsigned char> bytes = ReadBytes(out);
        EXPECT_EQ(KeysOf(bytes)[0], c.bytes);
        // Tags 3 and 5 set 1 << 3 and 1 << 5, that is 8 + 32 = 40, or 0x28.
        EXPECT_EQ(MasksOf(bytes)[0], 0x28u);
        const Json meta = ParseJson(ReadText(dir.path() / Utf8Path("clé.vtrx.meta.json")));
        EXPECT_EQ(meta.at("key_format").get<std::string>(), c.format);
        EXPECT_TRUE(meta.at("tags").is_null());  // tags stay numbers

        const ToolRun q = RunTool({"query", Utf8(out), "--tags", "3", "--json"});
        ASSERT_EQ(q.exitCode, 0) << q.err;
        const Json j = ParseJson(q.out);
        EXPECT_EQ(j.at("key_format").get<std::string>(), c.format);
        EXPECT_EQ(j.at("results").at(0).at("key").get<std::string>(), c.shown);
        const ToolRun text = RunTool({"query", Utf8(out), "--tags", "3"});
        // The two spaces on each side tie the match to the key column, so a longer key that merely
        // contains this one does not pass. For the empty key it looks for four spaces in a row.
        EXPECT_TRUE(Contains(text.out, "  " + c.shown + "  ")) << text.out;
    }
}

TEST(RecordKeys, AKeyThatDoesNotFitIsAnErrorNamingTheLine) {
    struct Case {
        const char* format;
        std::string key;
        std::string message;
    };
    // The values sit just outside each format: one more than the largest 64-bit number, a UUID
    // without its hyphens and one with a "g" as its last digit, hex with an odd number of digits,
    // and hex of 34 digits, which would be 17 bytes for a 16-byte key. The byte E9 begins a
    // multi-byte sequence in UTF-8, and nothing follows it.
    const std::vector<Case> cases = {
        {"text", "caf\xE9", "is not valid UTF-8"},
        {"u64", "18446744073709551616", "is not a whole number from 0 to 18446744073709551615"},
        {"u64", "-1", "is not a whole number"},
        {"u64", "", "is not a whole number"},
        {"uuid", "123e4567e89b12d3a456426614174000", "is not a UUID"},
        {"uuid", "123e4567-e89b-12d3-a456-42661417400g", "is not a UUID"},
        {"hex", "abc", "is not 2 to 32 hex digits"},
        {"hex", "00112233445566778899aabbccddeeff00", "is not 2 to 32 hex digits"},
        {"hex", "zz", "is not 2 to 32 hex digits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + c.key);
        TempDir dir;
        const std::string format = c.format;
        // A key that the format under test accepts, for the first line.
        const std::string good = format == "text"   ? "ok"
                                 : format == "u64"  ? "1"
                                 : format == "uuid" ? "123e4567-e89b-12d3-a456-426614174000"
                                                    : "00";
        const ToolRun run = RunTool(
            {"create", Utf8(dir.path() / "k.vtrx"), "--from", "-", "--key-format", c.format},
            good + "\t1\n" + c.key + "\t1\n");
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(Contains(run.err, "standard input, line 2: the key")) << run.err;
        EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
        EXPECT_EQ(Names(dir.path()), std::vector<std::string>{});
    }
    // An unknown format name is an error in the command line rather than in the input, so the exit
    // code is 2 and the message begins with the command's name.
    const ToolRun unknown = RunTool({"create", "x.vtrx", "--from", "-", "--key-format", "base64"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_TRUE(Contains(unknown.err, "vantrel create: --key-format takes text, u64, uuid or hex"))
        << unknown.err;
}

TEST(TagNames, QueryTakesNamesAndNumbersAndShowsMatchedTagsByName) {
    TempDir dir;
    const auto path = dir.path() / Utf8Path("paquetes ñ.vtrx");
    // Bits follow first appearance: python 0, web 1, 日本語 2, c++ 3. The four records therefore have
    // the masks 0x3, 0x2, 0x5 and 0x8, which the bits and results expected below rest on.
    const ToolRun made =
        RunTool({"create", Utf8(path), "--from", "-", "--tag-names", "--key-format", "text"},
                "pkg-a\tpython, web\npkg-b\tweb\nkéy-日本\t日本語,python\nlast\tc++\n");
    ASSERT_EQ(made.exitCode, 0) << made.err;

    // Tags, heading and matched tags list the tags in the order asked for.
    struct Case {
        std::string tags;
        std::vector<int> bits;
        std::vector<std::string> keys;
        std::vector<std::vector<std::string>> names;
    };
    // Names and numbers can be mixed in one list, separated by commas or spaces: "c++,1 0" asks
    // for bits 3, 1 and 0. It matches pkg-a twice and the other three once, and those three stay
    // in record order. Asking for "web,python" returns the same records as "python,web"; only the
    // order of the tags changes.
    const std::vector<Case> cases = {
        {"python,web",
         {0, 1},
         {"pkg-a", "pkg-b", "kéy-日本"},
         {{"python", "web"}, {"web"}, {"python"}}},
        {"web,python",
         {1, 0},
         {"pkg-a", "pkg-b", "kéy-日本"},
         {{"web", "python"}, {"web"}, {"python"}}},
        {"日本語, 3", {2, 3}, {"kéy-日本", "last"}, {{"日本語"}, {"c++"}}},
        {"c++,1 0",
         {3, 1, 0},
         {"pkg-a", "pkg-b", "kéy-日本", "last"},
         {{"web", "python"}, {"web"}, {"python"}, {"c++"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tags);
        const ToolRun run = RunTool({"query", Utf8(path), "--tags", c.tags, "--json"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const Json j = ParseJson(run.out);
        EXPECT_EQ(j.at("tags").get<std::vector<int>>(), c.bits);
        ASSERT_EQ(j.at("results").size(), c.keys.size());
        for (std::size_t i = 0; i < c.keys.size(); ++i) {
            EXPECT_EQ(j.at("results").at(i).at("key").get<std::string>(), c.keys[i]);
            EXPECT_EQ(Strings(j.at("results").at(i).at("matched_names")), c.names[i]);
        }
    }
    const ToolRun text = RunTool({"query", Utf8(path), "-t", "python,web"});
    EXPECT_TRUE(Contains(text.out, "; tags python, web; top 10")) << text.out;
    // Keys are padded by display width, not by bytes or characters. "pkg-a" takes 5 columns and 9
    // spaces; "kéy-日本" takes 8, since 日 and 本 are two columns wide each, and 6 spaces. Both counts
    // start after 14 columns.
    EXPECT_TRUE(Contains(text.out, "pkg-a" + std::string(9, ' ') + "2  python, web\n")) << text.out;
    EXPECT_TRUE(Contains(text.out, "kéy-日本" + std::string(6, ' ') + "1  python\n")) << text.out;
    const ToolRun reversed = RunTool({"query", Utf8(path), "-t", "web,python"});
    EXPECT_TRUE(Contains(reversed.out, "; tags web, python; top 10")) << reversed.out;
    EXPECT_TRUE(Contains(reversed.out, "pkg-a" + std::string(9, ' ') + "2  web, python\n"))
        << reversed.out;

    // A name the file does not have is a usage error that offers the closest.
    const ToolRun typo = RunTool({"query", Utf8(path), "-t", "pyhton"});
    EXPECT_EQ(typo.exitCode, 2);
    EXPECT_TRUE(Contains(typo.err, "vantrel query: -t: 'pyhton' is no tag name of this file"))
        << typo.err;
    // The comma after "python" is part of the check: python has to come first, with at least one
    // more suggestion behind it.
    EXPECT_TRUE(Contains(typo.err, "the closest names: python, ")) << typo.err;

    // Another assignment, from --tags-file, takes the sidecar's place.
    const auto names = dir.File("other names.txt", Bytes("uno\ndos\n"));
    // The position in the given file decides the bit, so "dos" means bit 1, which the sidecar
    // calls web. Two records carry it, pkg-a and pkg-b.
    const ToolRun other =
        RunTool({"query", Utf8(path), "-t", "dos", "--tags-file", Utf8(names), "--json"});
    ASSERT_EQ(other.exitCode, 0) << other.err;
    EXPECT_EQ(Strings(ParseJson(other.out).at("tag_names")), std::vector<std::string>{"dos"});
    EXPECT_EQ(ParseJson(other.out).at("results").size(), 2u);
}

// The index here is written directly from its masks instead of by create, so nothing provides
// names or a key format.
TEST(TagNames, WithoutNamesQueryShowsNumbersAndSaysWhereNamesWouldComeFrom) {
    TempDir dir;
    const auto path = dir.Index("plain.vtrx", {0x3, 0x2});
    const ToolRun run = RunTool({"query", Utf8(path), "--tags", "web"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(Contains(run.err, "'web' is not a tag number")) << run.err;
    EXPECT_TRUE(Contains(run.err, "has no tag names")) << run.err;
    EXPECT_TRUE(Contains(run.err, "--tags-file NAMES")) << run.err;
    // A tag number still works without names. What is unknown appears as null and is not left out:
    // at() would throw on a missing member.
    const ToolRun json = RunTool({"query", Utf8(path), "--tags", "1", "--json"});
    const Json j = ParseJson(json.out);
    EXPECT_TRUE(j.at("tag_names").is_null());
    EXPECT_TRUE(j.at("results").at(0).at("key").is_null());
    EXPECT_TRUE(j.at("results").at(0).at("matched_names").is_null());
}

// Keys written by another producer, with no sidecar: --key-format reads them back exactly.
TEST(RecordKeys, QueryReadsAnyProducersKeysWithKeyFormat) {
    TempDir dir;
    // Both records carry tag 0, so either format's query returns both, in record order: results 0
    // and 1 are the two keys set below.
    std::vector<unsigned char> bytes = vantrel_test::IndexBytes({0x1, 0x1});
    for (int i = 0; i < 16; ++i) bytes[32 + i] = static_cast<unsigned char>(0xF0 + i);
    // Offset 56 is the second record, 32 + 24. The literal is "second" followed by ten zero bytes,
    // 16 in all, and the text format must drop that padding when it shows the key.
    std::memcpy(&bytes[56], "second\0\0\0\0\0\0\0\0\0\0", 16);
    const auto path = dir.File("other.vtrx", bytes);
    const ToolRun hex = RunTool({"query", Utf8(path), "-t", "0", "--key-format", "hex", "--json"});
    ASSERT_EQ(hex.exitCode, 0) << hex.err;
    EXPECT_EQ(ParseJson(hex.out).at("results").at(0).at("key").get<std::string>(),
              "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    const ToolRun text =
        RunTool({"query", Utf8(path), "-t", "0", "--key-format", "text", "--json"});
    EXPECT_EQ(ParseJson(text.out).at("results").at(1).at("key").get<std::string>(), "second");
}

// One path goes through a chain of creates, and each step relies on the files the step before left
// behind, so their order matters.
TEST(Sidecar, ReplacingAFileReplacesOrRemovesItsSidecar) {
    TempDir dir;
    const auto path = dir.path() / "r.vtrx";
    ASSERT_EQ(RunTool({"create", Utf8(path), "--from", "-", "--tag-names"}, "a,b\n").exitCode, 0);
    ASSERT_EQ(
        RunTool({"create", Utf8(path), "--from", "-", "--tag-names", "--force"}, "z\n").exitCode,
        0);
    EXPECT_EQ(Strings(ParseJson(ReadText(dir.path() / "r.vtrx.meta.json")).at("tags")),
              std::vector<std::string>{"z"});
    // Numbers only: the old names would describe the new file wrongly.
    ASSERT_EQ(RunTool({"create", Utf8(path), "--from", "-", "--force"}, "1\n").exitCode, 0);
    // The directory holds nothing but the index, so the old sidecar was deleted, not emptied or
    // left in place.
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"r.vtrx"});
    // A refused create leaves file and sidecar as they were.
    ASSERT_EQ(
        RunTool({"create", Utf8(path), "--from", "-", "--tag-names", "--force"}, "q\n").exitCode,
        0);
    // Without --force an existing file is refused with exit code 1. The sidecar must still list
    // "q", which shows that it is not written before the refusal.
    EXPECT_EQ(RunTool({"create", Utf8(path), "--from", "-", "--tag-names"}, "w\n").exitCode, 1);
    EXPECT_EQ(Strings(ParseJson(ReadText(dir.path() / "r.vtrx.meta.json")).at("tags")),
              std::vector<std::string>{"q"});
}

// Inspect treats the sidecar as an addition to the index: whatever is wrong with it, the exit code
// stays 0 and "ok" stays true. Only the warnings tell the cases apart.
TEST(Sidecar, InspectShowsItAndWarnsWhenItDoesNotMatchTheIndex) {
    struct Case {
        const char* name;
        std::string sidecar;  // empty: none
        std::string warning;  // empty: none expected
    };
    // The index has two records with the masks 0x3 and 0x4, so bits 0, 1 and 2 are in use. Three
    // names match exactly; two leave bit 2 without a name, hence "tags 2" in the warning; five
    // leave two names that no record carries.
    const std::vector<Case> cases = {
        {"none", "", ""},
        {"matching", "{\"tags\":[\"a\",\"b\",\"ñ\"],\"key_format\":\"u64\",\"record_count\":2}",
         ""},
        {"not JSON", "{\"tags\":", "cannot be used: not JSON"},
        {"a bad key format", "{\"tags\":null,\"key_format\":\"rot13\"}", "'key_format' is none"},
        {"another record count", "{\"tags\":[\"a\",\"b\",\"ñ\"],\"record_count\":9}",
         "was written for a file of 9 records, and this one has 2"},
        {"a used bit without a name", "{\"tags\":[\"a\",\"b\"]}", "records carry tags 2 that"},
        {"names no record carries", "{\"tags\":[\"a\",\"b\",\"ñ\",\"d\",\"e\"]}",
         "names 5 tags but records carry only 3 of them"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // As older tools wrote it: no identity, which is what a sidecar without one pairs with.
        std::vector<unsigned char> bytes = vantrel_test::IndexBytes({0x3, 0x4});
        // Bytes 8 to 15 of the header hold the file's identity, and all zeros there means that it
        // has none.
        std::fill(bytes.begin() + 8, bytes.begin() + 16, 0);
        const auto path = dir.File("s.vtrx", bytes);
        if (!c.sidecar.empty()) dir.File("s.vtrx.meta.json", Bytes(c.sidecar));
        const ToolRun run = RunTool({"inspect", Utf8(path)});
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;  // a warning, never a failure
        const ToolRun json = RunTool({"inspect", Utf8(path), "--json"});
        EXPECT_EQ(json.exitCode, 0);
        const Json j = ParseJson(json.out);
        EXPECT_TRUE(j.at("ok").get<bool>());
        if (c.warning.empty()) {
            EXPECT_EQ(j.at("warnings").size(), 0u) << json.out;
            EXPECT_FALSE(Contains(run.out, "warning")) << run.out;
        } else {
            // Exactly one warning is expected, so a single fault in the sidecar must not set off
            // further ones.
            ASSERT_EQ(j.at("warnings").size(), 1u) << json.out;
            EXPECT_TRUE(Contains(j.at("warnings").at(0).get<std::string>(), c.warning)) << json.out;
            EXPECT_TRUE(Contains(run.out, "  warning: ")) << run.out;
        }
        // The name is made a std::string because comparing two const char pointers would compare
        // addresses, not text.
        if (std::string(c.name) == "matching") {
            EXPECT_EQ(Strings(j.at("sidecar").at("tags")),
                      (std::vector<std::string>{"a", "b", "ñ"}));
            EXPECT_TRUE(Contains(run.out, "3 tag names, keys as u64")) << run.out;
            EXPECT_TRUE(Contains(run.out, "0 a, 1 b, 2 ñ")) << run.out;
        }
        // A missing sidecar is reported as null and brings no warning, since an index without one
        // is normal.
        if (std::string(c.name) == "none") {
            EXPECT_TRUE(j.at("sidecar").is_null());
        }
    }
}
