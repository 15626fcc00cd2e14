// The tool's format unit on its own: the checker against the library's own verdict, the
// writer against the library's reading, tag text, and the random masks' distribution.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "bad_files.h"
#include "index_files.h"
#include "index_format.h"
#include "random_masks.h"
#include "tag_text.h"

using namespace vantrel_tool;
using namespace vantrel_tool_test;
using vantrel_test::TempDir;
using vantrel_test::ToPathString;

// Holds the format unit to the library's behaviour. Files from a shared case table go through both
// CheckIndex and Vantrel_Warm, which must agree on validity, and the verdict must list the table's
// failures in the table's order. Bytes built with EncodeHeader and EncodeRecord are then read back
// by the checker and by a library query. The remaining tests need no files: tag text is parsed and
// formatted in memory, and random masks are drawn from fixed seeds, so even the statistical checks
// repeat exactly.
TEST(FormatCheck, AgreesWithTheLibraryAndNamesEveryFailingRule) {
    ForEachFileCase([](const FileCase& c, const std::filesystem::path& path) {
        const Verdict v = CheckIndex(c.bytes.data(), c.bytes.size());
        // A different number of failures ends the case here, because the loop below uses one index
        // for both lists.
        ASSERT_EQ(v.failures.size(), c.failures.size());
        for (std::size_t i = 0; i < c.failures.size(); ++i) {
            EXPECT_EQ(RuleId(v.failures[i].rule), std::string(RuleId(c.failures[i].rule)));
            EXPECT_EQ(v.failures[i].offset, c.failures[i].offset);
            EXPECT_EQ(v.failures[i].found, c.failures[i].found);
        }
        Vantrel_U32 count = 0;
        const Vantrel_Status status = Vantrel_Warm(ToPathString(path).c_str(), &count);
        EXPECT_EQ(status == Vantrel_Ok, v.Valid()) << "library status " << status;
        if (v.Valid()) {
            EXPECT_EQ(count, v.header.recordCount);
        }
        Vantrel_ClearCache();
    });
}

TEST(FormatCheck, IgnoresTheBytesNoRuleReads) {
    std::vector<unsigned char> bytes = vantrel_test::IndexBytes({1, 2});
    // Offsets 8 to 15 are the file id, 28 to 31 follow the record size field, and 32, 47 and 56
    // lie in the two records, the second of which starts at 32 + 24 = 56. XOR with 0xFF changes a
    // byte whatever it held.
    for (const std::size_t at : {8, 12, 15, 28, 31, 32, 47, 56}) bytes[at] ^= 0xFF;
    EXPECT_TRUE(CheckIndex(bytes.data(), bytes.size()).Valid());
}

TEST(FormatWrite, HeaderAndRecordsReadBackThroughTheLibrary) {
    const std::vector<std::uint64_t> masks = {0x0, 0x5, 0x8000000000000001ull, 0x6};
    unsigned char header[HeaderSize];
    EncodeHeader(header, masks.size());
    std::vector<unsigned char> bytes(header, header + HeaderSize);
    for (const std::uint64_t m : masks) {
        unsigned char record[RecordSize];
        EncodeRecord(record, m);
        bytes.insert(bytes.end(), record, record + RecordSize);
    }
    // Looks for each mask where TagMaskOffset places it, so the writer and the offset function are
    // held to one layout before the library is asked.
    for (std::size_t i = 0; i < masks.size(); ++i) {
        EXPECT_EQ(LoadU64(bytes.data() + TagMaskOffset(i)), masks[i]);
    }
    EXPECT_TRUE(CheckIndex(bytes.data(), bytes.size()).Valid());

    TempDir dir;
    const auto path = ToPathString(dir.File("w.vtrx", bytes));
    std::uint32_t records[4], scores[4], count = 0;
    // The query 0x7 holds tags 0, 1 and 2. The limit of 4 matches the arrays' length, yet three
    // records come back: mask 0x0 shares no tag and is left out. Equal scores keep file order, so
    // record 1 comes before record 3.
    ASSERT_EQ(Vantrel_TopTags(path.c_str(), 0x7, 4, records, scores, &count), Vantrel_Ok);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(records[0], 1u);  // 0x5: two of the tags
    EXPECT_EQ(scores[0], 2u);
    EXPECT_EQ(records[1], 3u);  // 0x6: two, later in the file
    EXPECT_EQ(records[2], 2u);  // bit 0 and bit 63: one of them
    EXPECT_EQ(scores[2], 1u);
}

TEST(TagText, ParsesListsAndRefusesWhatIsNotATag) {
    struct Case {
        const char* text;
        bool ok;
        std::uint64_t mask;
        const char* errorPart;
    };
    // Commas, spaces and tabs all separate, and empty items are skipped, so " 3,\t0 , 1,," gives
    // bits 0, 1 and 3: 1 + 2 + 8 = 0xB. A carriage return is accepted at the end but not between
    // digits, where the message shows it escaped. The twenty nines exceed 64 bits and must be
    // reported as out of range, not wrapped into a tag.
    const std::vector<Case> cases = {
        {"", true, 0, ""},
        {"   \t ", true, 0, ""},
        {"\r", true, 0, ""},
        {"0,1,3", true, 0xB, ""},
        {"0 1 3", true, 0xB, ""},
        {" 3,\t0 , 1,,", true, 0xB, ""},
        {"63", true, 1ull << 63, ""},
        {"5,5,5", true, 0x20, ""},
        {"007\r", true, 0x80, ""},
        {"64", false, 0, "'64' is out of range"},
        {"99999999999999999999", false, 0, "out of range"},
        {"-1", false, 0, "'-1' is not a tag number"},
        {"+1", false, 0, "'+1' is not a tag number"},
        {"1.5", false, 0, "'1.5' is not a tag number"},
        {"0x3", false, 0, "'0x3' is not a tag number"},
        {"1;2", false, 0, "'1;2' is not a tag number"},
        {"1\r2", false, 0, "'1\\x0D2' is not a tag number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::uint64_t mask = 0;
        std::string error;
        EXPECT_EQ(ParseTags(c.text, &mask, &error), c.ok);
        if (c.ok) {
            EXPECT_EQ(mask, c.mask);
        } else {
            // Matches a part of the message, so its other wording may change without breaking the
            // case.
            EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
        }
    }
    EXPECT_EQ(FormatTags(0xB), "0,1,3");
    EXPECT_EQ(FormatTags(0), "");
    EXPECT_EQ(FormatTags(1ull << 63), "63");
}

// Each of the 64 bits must be set with the asked-for probability, independently of the
// others: the overall rate, every bit position's rate and the rate of two bits together.
TEST(RandomMasks, EachBitIsSetWithTheDensityIndependently) {
    constexpr int Records = 20000;
    for (const double density : {0.0, 1.0 / 65536, 0.1, 0.3, 0.5, 0.77, 1.0}) {
        SCOPED_TRACE(density);
        RandomMasks masks(42, density);
        const double p = masks.Density();
        // Half of 1/65536 is allowed, the error of rounding to the nearest multiple of 1/65536.
        // The checks below use the density the generator reports, not the one asked for.
        EXPECT_NEAR(p, density, 1.0 / 131072);
        std::vector<int> perBit(64, 0);
        long long total = 0, pairs = 0;
        for (int i = 0; i < Records; ++i) {
            const std::uint64_t m = masks.Next();
            total += std::popcount(m);
            // Counts records with bits 0 and 1 both set. Independent bits give p * p, so 0.25 at
            // density 0.5, while two bits that always matched would give 0.5.
            pairs += (m & 1) && (m >> 1 & 1);
            for (int b = 0; b < 64; ++b) perBit[b] += (m >> b) & 1;
        }
        // Six standard deviations, and never below five counts (rare bits are few).
        const auto tolerance = [](double p, double n) {
            // At p = 0.5 and n = 20000 the first term is about 0.021 and decides. At p = 1/65536
            // it is about 0.00017, so the floor 5 / 20000 = 0.00025 takes over. At 0 and 1 the
            // first term is zero.
            return std::max(6 * std::sqrt(p * (1 - p) / n), 5 / n);
        };
        EXPECT_NEAR(static_cast<double>(total) / (64.0 * Records), p, tolerance(p, 64.0 * Records));
        for (int b = 0; b < 64; ++b) {
            EXPECT_NEAR(static_cast<double>(perBit[b]) / Records, p, tolerance(p, Records))
                << "bit " << b;
        }
        EXPECT_NEAR(static_cast<double>(pairs) / Records, p * p, tolerance(p * p, Records));
    }
}

TEST(RandomMasks, TheSeedDecidesTheSequence) {
    RandomMasks a(7, 0.4), b(7, 0.4), c(8, 0.4);
    bool differs = false;
    for (int i = 0; i < 100; ++i) {
        const std::uint64_t x = a.Next();
        EXPECT_EQ(x, b.Next());
        // Once a difference is found, c is no longer advanced; its later values are not needed.
        differs = differs || x != c.Next();
    }
    EXPECT_TRUE(differs);
}

// Files made with the same seed are the same on every build: the sequence is pinned.
TEST(RandomMasks, TheSequenceIsTheSameOnEveryBuild) {
    // The second value also pins how the state moves on between calls. Changing how masks are
    // drawn changes the files that existing seeds produce.
    RandomMasks masks(99, 0.37);
    EXPECT_EQ(masks.Next(), 0x243400261e06e362ull);
    EXPECT_EQ(masks.Next(), 0x0b0034028a348a21ull);
}
