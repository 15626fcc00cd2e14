// The tool's units for names, keys, sidecars, counting and bars, on their own.
#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "index_format.h"
#include "random_masks.h"
#include "record_keys.h"
#include "sidecar.h"
#include "tag_counts.h"
#include "tag_names.h"
#include "text.h"

using namespace vantrel_tool;

namespace {

// Calls the tool's functions directly, without running the program, and compares what they return
// with values worked out in the test. Most of them report through a bool, with the result and an
// error text written through pointers, so the tests look at the return value first and then at the
// output or at part of the message. Encoders and decoders are checked as pairs: what one stores,
// the other has to read back. Tables of cases hold the accepted and the refused inputs side by
// side, and SCOPED_TRACE tells which case failed.
bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

// The bit-parallel counters against one bit at a time, across the lengths where their
// rounds (of 4, 12 or 28 records, and of 252) begin and end.
TEST(TagCounts, CountWhatCountingEachBitCounts) {
    // Made once outside the loop, so the random masks go on from one length to the next and do not
    // start over.
    RandomMasks random(3, 0.5);
    // 3826 is 15 * 252 + 28 + 12 + 4 + 2, so this one length has room for a round of each size and
    // leaves 2 records over.
    for (const std::uint64_t n :
         {0, 1, 3, 4, 5, 11, 12, 13, 27, 28, 29, 251, 252, 253, 255, 256, 3826, 70001}) {
        SCOPED_TRACE(n);
        // The extra byte gives the vector storage even for n = 0. The 0xEE filling makes the bytes
        // around the masks nonzero, so a read at a wrong offset changes the counts.
        std::vector<unsigned char> records(RecordSize * n + 1, 0xEE);
        std::vector<std::uint64_t> masks;
        // Blocks of 300 records alternate: 0 to 299 are all ones, 300 to 599 random, and so on. A
        // block is longer than a round of 252, and the lengths up to 256 hold nothing but ones.
        for (std::uint64_t i = 0; i < n; ++i) {
            // Runs of all ones stress the counters' carries; random masks the rest.
            const std::uint64_t m = (i / 300) % 2 == 0 ? ~0ull : random.Next();
            masks.push_back(m);
            StoreU64(records.data() + RecordSize * i + TagMaskOffsetInRecord, m);
        }
        TagCounts counts;
        CountTags(records.data(), n, &counts);
        std::uint64_t perTag[64] = {}, perCount[65] = {};
        for (const std::uint64_t m : masks) {
            ++perCount[std::popcount(m)];
            for (int b = 0; b < 64; ++b) perTag[b] += (m >> b) & 1;
        }
        EXPECT_EQ(counts.records, n);
        for (int b = 0; b < 64; ++b) EXPECT_EQ(counts.perTag[b], perTag[b]) << "bit " << b;
        // The end is inclusive: a record with all tags set is counted in slot 64.
        for (int c = 0; c <= 64; ++c) EXPECT_EQ(counts.perCount[c], perCount[c]) << c << " tags";
    }
    TagCounts few;
    std::vector<unsigned char> two(2 * RecordSize, 0);
    StoreU64(two.data() + TagMaskOffsetInRecord, 0x5);
    StoreU64(two.data() + RecordSize + TagMaskOffsetInRecord, 1ull << 63);
    CountTags(two.data(), 2, &few);
    // Used joins the tags of all records: bits 0 and 2 from the first, 0x5, and the top bit, 63,
    // from the second.
    EXPECT_EQ(few.Used(), 0x8000000000000005ull);
}

TEST(RecordKeys, EveryFormatReadsBackWhatItStores) {
    struct Case {
        KeyFormat format;
        std::string key, shown;
    };
    // The key shown may differ from the key given, since only the stored bytes survive: 007 comes
    // back as 7, a UUID in lower case, and a short hex key filled up with zeros on the right. The
    // text key of exactly 16 bytes fills the key with no room for an end mark.
    const std::vector<Case> cases = {
        {KeyFormat::Text, "ñ", "ñ"},
        {KeyFormat::Text, "sixteen-bytes-ok", "sixteen-bytes-ok"},
        {KeyFormat::U64, "0", "0"},
        {KeyFormat::U64, "007", "7"},
        {KeyFormat::U64, "18446744073709551615", "18446744073709551615"},
        {KeyFormat::Uuid, "00000000-0000-0000-0000-000000000000",
         "00000000-0000-0000-0000-000000000000"},
        {KeyFormat::Uuid, "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF",
         "ffffffff-ffff-ffff-ffff-ffffffffffff"},
        {KeyFormat::Hex, "ff", "ff000000000000000000000000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        unsigned char bytes[KeyBytes];
        std::string error;
        ASSERT_TRUE(EncodeKey(c.format, c.key, bytes, &error)) << error;
        EXPECT_EQ(DecodeKey(c.format, bytes), c.shown);
    }
    unsigned char bytes[KeyBytes];
    std::string error;
    // Refused as text: a two-byte UTF-8 character cut after its first byte, a surrogate encoded as
    // UTF-8, and a key of 17 bytes, one too long.
    for (const char* bad : {"\xC3", "\xED\xA0\x80", "seventeen-bytes-x"}) {
        EXPECT_FALSE(EncodeKey(KeyFormat::Text, bad, bytes, &error)) << bad;
    }
    KeyFormat f;
    EXPECT_TRUE(ParseKeyFormat("uuid", &f));
    EXPECT_EQ(f, KeyFormat::Uuid);
    EXPECT_FALSE(ParseKeyFormat("UUID", &f));
    EXPECT_FALSE(ParseKeyFormat("", &f));
}

TEST(TagNames, ListsOfNamesAndNumbers) {
    // A name's place in the list is its bit: python 0, web 1, Perl 2, the name 7 is bit 3, and 日本語
    // is bit 4.
    const TagNames names({"python", "web", "Perl", "7", "日本語"});
    struct Case {
        const char* text;
        bool ok;
        std::uint64_t mask;
        const char* errorPart;
    };
    // Blanks around a name and empty items are skipped, so the second case gives bits 4 and 0,
    // 0x11. A name has to match in its exact case; only the search for the closest names takes
    // capitals and small letters as equal.
    const std::vector<Case> cases = {
        {"python, web", true, 0x3, ""},
        {" 日本語 ,,python\t", true, 0x11, ""},
        {"7", true, 0x8, ""},  // the name, not bit 7
        {"0 1,63", true, 0x8000000000000003ull, ""},
        {"", true, 0, ""},
        {"perl", false, 0, "closest names: Perl, web, 7"},  // capitals count alike
        {"pyton", false, 0, "'pyton' is no tag name"},
        {"64", false, 0, "'64' is no tag name of this file and tag numbers run from 0 to 63"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::uint64_t mask = 0;
        std::string error;
        EXPECT_EQ(ParseTagList(c.text, names, &mask, &error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(mask, c.mask);
        } else {
            EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
        }
    }
    EXPECT_EQ(names.Closest("pyth", 1), std::vector<std::string>{"python"});
    EXPECT_EQ(names.Show(4), "日本語");
    // A bit beyond the list has no name and is shown as its number.
    EXPECT_EQ(names.Show(40), "40");
    std::uint64_t mask = 0;
    std::string error;
    // The order asked for, each bit once: a name, a name that spells a number, numbers
    // separated by a blank, and bits already asked for by name or by number.
    std::vector<int> order;
    // web is bit 1, the name 7 is bit 3, then come 63 and 0. python, web and 1 repeat bits 0, 1
    // and 1, so they add nothing to the order or to the mask.
    ASSERT_TRUE(ParseTagList("web,7,63 0,python,web,1", names, &mask, &error, &order)) << error;
    EXPECT_EQ(order, (std::vector<int>{1, 3, 63, 0}));
    EXPECT_EQ(mask, 0x800000000000000Bull);
    // Without any names only numbers can be meant, and the message says so instead of offering
    // names.
    EXPECT_FALSE(ParseTagList("web", TagNames(), &mask, &error));
    EXPECT_NE(error.find("'web' is not a tag number"), std::string::npos) << error;
}

TEST(Sidecar, WhatIsWrittenReadsBackAndAnythingElseIsRefused) {
    IndexMeta meta;
    meta.named = true;
    // The names cover a quote that JSON has to escape, a two-byte character and a four-byte one.
    meta.tags = {"a \"quoted\" name", "ñ", "\xF0\x9F\x90\x88"};
    meta.keyFormat = KeyFormat::Hex;
    meta.hasRecordCount = true;
    meta.recordCount = 4294967295u;
    IndexMeta back;
    std::string error;
    ASSERT_TRUE(DecodeMeta(EncodeMeta(meta), &back, &error)) << error;
    EXPECT_TRUE(back.named);
    EXPECT_EQ(back.tags, meta.tags);
    EXPECT_EQ(back.keyFormat, KeyFormat::Hex);
    EXPECT_EQ(back.recordCount, 4294967295u);

    // Another writer may escape everything beyond ASCII, pairs of surrogates included.
    ASSERT_TRUE(DecodeMeta("{\"tags\": [\"\\u00f1\", \"\\ud83d\\udc08\"]}", &back, &error))
        << error;
    EXPECT_EQ(back.tags, (std::vector<std::string>{"ñ", "\xF0\x9F\x90\x88"}));
    // The same IndexMeta held a key format and a record count from the decoding before, so these
    // checks also show that DecodeMeta does not leave old values in place for members the text
    // lacks.
    EXPECT_EQ(back.keyFormat, KeyFormat::None);
    EXPECT_FALSE(back.hasRecordCount);

    // The 65 names are all different, so it is their number, one more than a mask has bits, that
    // gets them refused, and not a repeated name.
    std::string sixtyFive = "{\"tags\":[";
    for (int i = 0; i < 65; ++i) sixtyFive += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    sixtyFive += "]}";
    // A name may not hold a comma, which separates names in a tag list, nor occur twice, as it
    // would then stand for two bits. The last case opens 100 arrays and closes none: it has to end
    // in an error too.
    for (const std::string& bad :
         {std::string("[]"), std::string("{\"tags\":\"a\"}"),
          std::string("{\"tags\":[\"a\",\"a\"]}"), std::string("{\"tags\":[\"a,b\"]}"),
          std::string("{\"tags\":[1]}"), sixtyFive, std::string("{\"key_format\":\"base64\"}"),
          std::string("{\"record_count\":-1}"), std::string("{\"tags\":[\"\\ud83d\"]}"),
          std::string("{\"tags\":") + std::string(100, '[')}) {
        SCOPED_TRACE(bad.substr(0, 40));
        EXPECT_FALSE(DecodeMeta(bad, &back, &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(Sidecar, IsOneLineWithItsMembersInTheFixedOrder) {
    IndexMeta meta;
    meta.fileId = 0x0123456789ABCDEFull;
    meta.named = true;
    meta.tags = {"a"};
    meta.keyFormat = KeyFormat::Text;
    meta.hasRecordCount = true;
    meta.recordCount = 3;
    meta.keyTable = "x ñ.vtrx.keys";
    const std::string text = EncodeMeta(meta);
    // The whole text is compared, so a change of order, spacing or escaping fails. The id is
    // written as 16 lower-case hex digits with its leading zero kept, and ñ is written as it is.
    EXPECT_EQ(text,
              "{\"format\":\"vantrel-meta\",\"version\":2,\"file_id\":\"0123456789abcdef\","
              "\"record_count\":3,\"tags\":[\"a\"],\"key_format\":\"text\",\"key_table\":"
              "\"x ñ.vtrx.keys\"}\n");
    IndexMeta back;
    std::string error;
    ASSERT_TRUE(DecodeMeta(text, &back, &error)) << error;
    EXPECT_EQ(back.version, 2);
    EXPECT_EQ(back.fileId, meta.fileId);
    EXPECT_EQ(back.keyTable, meta.keyTable);
    // What is not set is written as null and its member stays. The tags become null through named
    // alone, although meta.tags still holds a name.
    meta.named = false;
    meta.keyFormat = KeyFormat::None;
    meta.keyTable.clear();
    EXPECT_TRUE(
        Contains(EncodeMeta(meta), "\"tags\":null,\"key_format\":null,\"key_table\":null}"));

    // A text that states a format is held to more than the bare lists of tags accepted above: the
    // version must be a number, the id in lower case and the record count present. A key table is
    // refused with u64 keys, and so is one named as the parent folder.
    for (const char* bad : {
             "{\"format\":\"other\"}",
             "{\"format\":\"vantrel-meta\",\"version\":\"2\",\"file_id\":\"0000000000000001\","
             "\"record_count\":1}",
             "{\"format\":\"vantrel-meta\",\"version\":2,\"file_id\":\"0123456789ABCDEF\","
             "\"record_count\":1}",
             "{\"format\":\"vantrel-meta\",\"version\":2,\"file_id\":\"0000000000000001\"}",
             "{\"format\":\"vantrel-meta\",\"version\":2,\"file_id\":\"0000000000000001\","
             "\"record_count\":1,\"key_format\":\"u64\",\"key_table\":\"x.keys\"}",
             "{\"format\":\"vantrel-meta\",\"version\":2,\"file_id\":\"0000000000000001\","
             "\"record_count\":1,\"key_format\":\"text\",\"key_table\":\"..\"}",
         }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(DecodeMeta(bad, &back, &error));
    }
}

TEST(Sidecar, PairsOnlyWithTheFileItWasWrittenFor) {
    const auto v2 = [](std::uint64_t id, std::uint64_t count) {
        IndexMeta m;
        m.fileId = id;
        m.hasRecordCount = true;
        m.recordCount = count;
        return m;
    };
    const auto v1 = [](bool hasCount, std::uint64_t count) {
        IndexMeta m;
        m.version = 1;
        m.hasRecordCount = hasCount;
        m.recordCount = count;
        return m;
    };
    // The meta is the sidecar's side of the pair; fileId and recordCount are those of the index
    // file beside it.
    struct Case {
        IndexMeta meta;
        std::uint64_t fileId, recordCount;
        std::string problem;  // empty: it pairs
    };
    // Version 2 pairs only if the ids are equal and not zero and the record counts agree; two zero
    // ids do not count as a match. Version 1 has no id, so it pairs only with a file whose id is
    // 0, and its count is compared only if it has one.
    const std::vector<Case> cases = {
        {v2(7, 3), 7, 3, ""},
        {v2(7, 3), 8, 3,
         "written for another index file (id 0000000000000007; this file's is "
         "0000000000000008)"},
        {v2(7, 3), 0, 3, "this file has no id"},
        {v2(7, 3), 7, 4, "written for a file of 3 records, and this one has 4"},
        {v2(0, 3), 0, 3, "its file id is zero"},
        {v1(false, 0), 0, 5, ""},
        {v1(true, 5), 0, 5, ""},
        {v1(true, 5), 0, 6, "written for a file of 5 records"},
        {v1(false, 0), 7, 5, "it has no file id, and this file has one (0000000000000007)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.problem);
        const std::string problem = PairingProblem(c.meta, c.fileId, c.recordCount);
        if (c.problem.empty()) {
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_TRUE(Contains(problem, c.problem)) << problem;
        }
    }
}

TEST(TagNames, ATagsFileNamesOneBitPerLine) {
    std::vector<std::string> names;
    std::string error;
    // A byte order mark, blanks around a name and CRLF line ends are dropped, while a blank inside
    // a name stays part of it.
    ASSERT_TRUE(
        ParseTagNamesFile("\xEF\xBB\xBF"
                          " a \r\nb c\n",
                          &names, &error))
        << error;
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b c"}));
    // A blank line is refused rather than skipped, as are an empty file, a comma or tab inside a
    // name, and a name given twice.
    for (const char* bad : {"", "a\n\n", "a\nb,c\n", "a\tb\n", "x\nx\n"}) {
        EXPECT_FALSE(ParseTagNamesFile(bad, &names, &error)) << bad;
    }
}

TEST(Text, BarsInEighthsOrHashesAndWidthsAsATerminalShowsThem) {
    EXPECT_EQ(Bar(1.0, 4, false), "####");
    EXPECT_EQ(Bar(0.5, 4, false), "##");
    EXPECT_EQ(Bar(0.01, 4, false), "#");  // a rare tag still shows
    // Only a share of zero draws nothing; a small share is raised to the smallest mark there is,
    // one hash or one eighth of a cell.
    EXPECT_EQ(Bar(0.0, 4, false), "");
    EXPECT_EQ(Bar(1.0, 2, true), "\u2588\u2588");
    EXPECT_EQ(Bar(0.5 + 1.0 / 16, 2, true), "\u2588\u258F");  // one and an eighth cells
    EXPECT_EQ(Bar(0.001, 2, true), "\u258F");
    // The bytes C2 9B are valid UTF-8 for a control character that terminals may obey like an
    // escape sequence, so they are escaped byte by byte, as is FF, which is not UTF-8 at all.
    EXPECT_EQ(Printable("ñ \x1B[2J\x7F\xC2\x9B\xFF日"), "ñ \\x1B[2J\\x7F\\xC2\\x9B\\xFF日");
    EXPECT_EQ(DisplayWidth("abc"), 3u);
    // Width is in terminal columns, not bytes or characters: these 3 characters take 9 bytes and 6
    // columns.
    EXPECT_EQ(DisplayWidth("日本語"), 6u);
    EXPECT_EQ(DisplayWidth("e\xCC\x81"), 1u);  // e and a combining acute accent
    // Values in messages: one quote style, escaped, cut after 40 characters, never inside one.
    std::string long_ñ;
    for (int i = 0; i < 50; ++i) long_ñ += "ñ";
    EXPECT_EQ(Quoted("1e3"), "'1e3'");
    EXPECT_EQ(Quoted("red\x1B[31m\xFF"), "'red\\x1B[31m\\xFF'");
    // Each ñ is two bytes, so the 40 characters kept are the first 80 bytes of 100.
    EXPECT_EQ(Quoted(long_ñ), "'" + long_ñ.substr(0, 80) + "...'");
    EXPECT_EQ(Counted(1, "record", "records"), "1 record");
    EXPECT_EQ(Counted(1000, "record", "records"), "1,000 records");
}
