// `vantrel create`, run as a program: records from text and at random, refusals, --force.
#include <gtest/gtest.h>

#include <bit>

#include "index_files.h"
#include "tool_support.h"

using namespace vantrel_tool_test;
using vantrel_test::TempDir;
using vantrel_test::ToPathString;

namespace {

// The exact bytes the tool writes: its header, then records whose unread bytes are zero.
std::vector<unsigned char> Written(const std::vector<std::uint64_t>& masks) {
    unsigned char header[vantrel_tool::HeaderSize];
    // Only the count is passed. Comparisons against WithoutId need bytes 8 to 15 of this header to
    // be zero.
    vantrel_tool::EncodeHeader(header, masks.size());
    std::vector<unsigned char> bytes(header, header + sizeof header);
    for (const std::uint64_t m : masks) {
        unsigned char record[vantrel_tool::RecordSize];
        vantrel_tool::EncodeRecord(record, m);
        bytes.insert(bytes.end(), record, record + sizeof record);
    }
    return bytes;
}

// A written file with its random identity (header bytes 8 to 15) checked and set to zero,
// so that files can be compared byte for byte.
std::vector<unsigned char> WithoutId(std::vector<unsigned char> bytes) {
    // Needs at least 16 bytes. This is an EXPECT because an ASSERT cannot be used in a function
    // that returns a value. The vector is a copy, so callers can still compare the identities of
    // the originals.
    EXPECT_NE(vantrel_tool::LoadU64(bytes.data() + 8), 0u) << "a new file has an identity";
    std::fill(bytes.begin() + 8, bytes.begin() + 16, 0);
    return bytes;
}

}  // namespace

TEST(CreateFromText, WritesOneRecordPerLineFromAFileAndFromStandardInput) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::uint64_t> masks;
    };
    // In the first case "63 2" sets bits 63 and 2, "5 ,\t7" gives 0x20 | 0x80 = 0xA0, and "1,1,1"
    // is just 0x2. The empty second line still makes a record, with mask 0, because a record's
    // place in the file follows its line.
    const std::vector<Case> cases = {
        {"separators, blanks, repeats and an empty line",
         "0,1\n\n63 2\n  5 ,\t7  \n1,1,1\n40\n",
         {0x3, 0, (1ull << 63) | 4, 0xA0, 0x2, 1ull << 40}},
        {"last line without a newline", "1\n2", {0x2, 0x4}},
        {"CRLF line ends", "1,2\r\n\r\n3\r\n", {0x6, 0, 0x8}},
        {"a single empty line is one record with no tags", "\n", {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case means the outputs never exist beforehand, so --force is not
        // needed and the listing at the end is exact.
        TempDir dir;
        const auto input = dir.File("records.txt", {c.text.begin(), c.text.end()});
        const auto fromFile = dir.path() / "file.vtrx", fromStdin = dir.path() / "stdin.vtrx";

        const ToolRun a = RunTool({"create", Utf8(fromFile), "--from", Utf8(input)});
        ASSERT_EQ(a.exitCode, 0) << a.err;
        // The comma after the word matters: "1 record," cannot match "1 records,", so the singular
        // is really checked.
        EXPECT_TRUE(Contains(a.out, std::to_string(c.masks.size()) +
                                        (c.masks.size() == 1 ? " record," : " records,")))
            << a.out;
        EXPECT_EQ(WithoutId(ReadBytes(fromFile)), Written(c.masks));

        // The same text through standard input must give the same bytes as from the file, apart
        // from the identity.
        const ToolRun b = RunTool({"create", Utf8(fromStdin), "--from", "-"}, c.text);
        ASSERT_EQ(b.exitCode, 0) << b.err;
        EXPECT_EQ(WithoutId(ReadBytes(fromStdin)), Written(c.masks));
        // Nothing but the input and the two results: no temporary file stays behind.
        EXPECT_EQ(Names(dir.path()),
                  (std::vector<std::string>{"file.vtrx", "records.txt", "stdin.vtrx"}));
    }
}

TEST(CreateFromText, ABadLineIsReportedByNumberAndNothingIsWritten) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"0,1\n64\n", "line 2: tag '64' is out of range (tags are 0 to 63)"},
        {"x\n", "line 1: 'x' is not a tag number"},
        {"1\n2\n\n-3\n", "line 4: '-3' is not a tag number"},
        {"1\n2\n3;4", "line 3: '3;4' is not a tag number"},
        {"1\r\n0x2\r\n", "line 2: '0x2' is not a tag number"},
        // A key and a tab, without --key-format: the key is read as a tag.
        {"1\npkg-a\t3,4\n",
         "line 2: 'pkg-a' is not a tag number (tags are 0 to 63); did you mean --key-format?"},
        {"", "holds no records"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        const auto input = dir.File("in.txt", {c.text.begin(), c.text.end()});
        const auto out = dir.path() / "out.vtrx";
        const ToolRun fromFile = RunTool({"create", Utf8(out), "--from", Utf8(input)});
        EXPECT_EQ(fromFile.exitCode, 1);
        EXPECT_TRUE(Contains(fromFile.err, c.message)) << fromFile.err;
        EXPECT_TRUE(Contains(fromFile.err, "nothing was written")) << fromFile.err;
        // The hint about --key-format must appear exactly when the text has a tab, so a plain bad
        // tag does not send the user after the wrong cause.
        EXPECT_EQ(Contains(fromFile.err, "--key-format"), Contains(c.text, "\t"));
        EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"in.txt"});

        // Over an existing file with --force, from standard input: the old file stays.
        const std::vector<unsigned char> old = vantrel_test::IndexBytes({7});
        dir.File("out.vtrx", old);
        // With --force the existing file is no reason to refuse, so the bad line is what stops the
        // run, and the old bytes must still be there afterwards.
        const ToolRun fromStdin = RunTool({"create", Utf8(out), "--from", "-", "--force"}, c.text);
        EXPECT_EQ(fromStdin.exitCode, 1);
        EXPECT_TRUE(Contains(fromStdin.err, c.message)) << fromStdin.err;
        EXPECT_EQ(ReadBytes(out), old);
        EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"in.txt", "out.vtrx"}));
    }
}

TEST(Create, ReplacesAnExistingFileOnlyWithForce) {
    TempDir dir;
    // These four bytes are no index at all: the refusal must come from the file being there,
    // whatever it holds.
    const std::vector<unsigned char> old = {'k', 'e', 'e', 'p'};
    const auto out = dir.File("x.vtrx", old);

    const ToolRun refused = RunTool({"create", Utf8(out), "--random", "10"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(Contains(refused.err, "already exists; add --force to replace it")) << refused.err;
    EXPECT_EQ(ReadBytes(out), old);

    const ToolRun forced = RunTool({"create", Utf8(out), "--random", "10", "--force"});
    ASSERT_EQ(forced.exitCode, 0) << forced.err;
    // A 32-byte header and ten 24-byte records make 272 bytes, so nothing of the old content is
    // left over.
    EXPECT_EQ(ReadBytes(out).size(), 32u + 24 * 10);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"x.vtrx"});
}

TEST(Create, RefusesWhatItCannotWriteOrRead) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "folder.vtrx");
    // --force is given to show that it replaces files only: a folder with the output's name is
    // still refused.
    const ToolRun folder =
        RunTool({"create", Utf8(dir.path() / "folder.vtrx"), "--random", "5", "--force"});
    EXPECT_EQ(folder.exitCode, 1);
    EXPECT_TRUE(Contains(folder.err, "is a folder")) << folder.err;

    const ToolRun missingInput = RunTool(
        {"create", Utf8(dir.path() / "a.vtrx"), "--from", Utf8(dir.path() / "missing.txt")});
    EXPECT_EQ(missingInput.exitCode, 1);
    EXPECT_TRUE(Contains(missingInput.err, "cannot open")) << missingInput.err;

    const ToolRun noFolder =
        RunTool({"create", Utf8(dir.path() / "no" / "such" / "a.vtrx"), "--random", "5"});
    EXPECT_EQ(noFolder.exitCode, 1);
    EXPECT_TRUE(Contains(noFolder.err, "cannot create")) << noFolder.err;
    // Checked once for all three refusals: neither a.vtrx nor a temporary file may have been left
    // behind.
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"folder.vtrx"});
}

TEST(CreateRandom, EqualSeedsGiveEqualFilesThatTheLibraryLoads) {
    TempDir dir;
    // Writes 5000 records, has the library load the file and confirm the count, then returns the
    // bytes for the comparisons below.
    const auto make = [&](const std::string& name, const std::string& seed,
                          const std::string& density) {
        const auto path = dir.path() / name;
        const ToolRun run = RunTool({"create", Utf8(path), "--random", "5000", "--density", density,
                                     "--seed", seed, "--quiet"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, "");  // --quiet: no summary
        EXPECT_EQ(run.err, "");  // and no progress
        Vantrel_U32 count = 0;
        EXPECT_EQ(Vantrel_Warm(ToPathString(path).c_str(), &count), Vantrel_Ok);
        EXPECT_EQ(count, 5000u);
        return ReadBytes(path);
    };
    const auto a = make("a.vtrx", "9", "0.25"), b = make("b.vtrx", "9", "0.25");
    const auto c = make("c.vtrx", "10", "0.25");
    // Equal seeds, equal records; each file has its own identity.
    EXPECT_NE(std::vector<unsigned char>(a.begin() + 8, a.begin() + 16),
              std::vector<unsigned char>(b.begin() + 8, b.begin() + 16));
    EXPECT_EQ(WithoutId(a), WithoutId(b));
    EXPECT_NE(WithoutId(a), WithoutId(c));
    long long bits = 0;
    for (const std::uint64_t m : MasksOf(a)) bits += std::popcount(m);
    // There are 64 * 5000 = 320,000 bits, so about 80,000 should be set, and the tolerance allows
    // 3,200 either way. The seed is fixed, so the outcome does not vary from run to run.
    EXPECT_NEAR(bits / (64.0 * 5000), 0.25, 0.01);

    // The two ends of the range must be exact: density 0 never sets a bit and density 1 sets all
    // 64.
    for (const std::uint64_t m : MasksOf(make("none.vtrx", "1", "0"))) ASSERT_EQ(m, 0u);
    for (const std::uint64_t m : MasksOf(make("all.vtrx", "1", "1"))) ASSERT_EQ(m, ~0ull);
}

TEST(CreateRandom, ReportsWhatItWroteWithoutRedrawingWhenNotOnATerminal) {
    TempDir dir;
    const ToolRun run =
        RunTool({"create", Utf8(dir.path() / "r.vtrx"), "--random", "300000", "--seed", "4"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The size is 32 + 24 * 300,000 = 7,200,032 bytes.
    EXPECT_TRUE(Contains(run.out, "300,000 records, 7,200,032 bytes")) << run.out;
    EXPECT_TRUE(Contains(run.out, "probability 0.1 (used as 0.100006), seed 4")) << run.out;
    // A carriage return is what redraws a progress line in place; in captured output it would only
    // pile up as clutter.
    EXPECT_FALSE(Contains(run.err, "\r"));
}

// Temporary names have one length whatever the destination's, so every name the folder
// takes works; a name too long for the file or for its sidecar is refused before anything
// is written, not after the records are.
TEST(Create, TakesEveryNameItsFolderTakesAndRefusesLongerOnesUpFront) {
    // The suffix ".meta.json" is 10 bytes long, so with a sidecar the longest name is 255 - 10 =
    // 245; at 246 the index itself would still fit but its sidecar would need 256.
    const struct {
        std::size_t length;
        bool named;  // --tag-names: a sidecar OUT.meta.json too
        int exitCode;
        const char* message;
    } cases[] = {
        {255, false, 0, ""},
        {245, true, 0, ""},
        {256, false, 1, "a name of 256 bytes, and its folder takes at most 255"},
        {246, true, 1, "use a name of at most 245 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        TempDir dir;
        const std::string name(c.length, 'n');
        const std::string out = Utf8(dir.path()) + "/" + name;
        const ToolRun run =
            c.named ? RunTool({"create", out, "--from", "-", "--tag-names", "-q"}, "a,b\n")
                    : RunTool({"create", out, "--random", "3", "-q"});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
        // Stays empty for the refused lengths, so even a leftover temporary file fails the check.
        std::vector<std::string> expected;
        if (c.exitCode == 0) expected.push_back(name);
        if (c.exitCode == 0 && c.named) expected.push_back(name + ".meta.json");
        EXPECT_EQ(Names(dir.path()), expected);
        if (c.exitCode == 0) {
            // Reading the file back shows that a name of the greatest length can be opened as well
            // as written, with its sidecar where there is one.
            const ToolRun stats = RunTool({"stats", out, "--json"});
            EXPECT_EQ(stats.exitCode, 0) << stats.err;
        }
    }
}
