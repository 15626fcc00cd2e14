// The tag index file format as the tool writes and checks it (docs/file-format.md).
//
// This is the tool's own reading of the format, kept apart from the library: the tool
// reaches the library only through its exports. The checker applies the rules the library
// applies when it loads a file, but reports every rule that fails instead of stopping at
// the first, so it must agree with the library on the verdict (tests hold it to that).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vantrel.h"

namespace vantrel_tool {

// The format's constants as the public header gives them to every host.
inline constexpr std::uint32_t IndexMagic = Vantrel_IndexMagic;
inline constexpr std::uint32_t IndexVersion = Vantrel_IndexVersion;
inline constexpr std::uint32_t HeaderSize = Vantrel_HeaderSize;
inline constexpr std::uint32_t RecordSize = Vantrel_RecordSize;
inline constexpr std::uint64_t MaxRecordCount = 0xFFFFFFFFull;

inline constexpr std::uint32_t MagicOffset = 0;
inline constexpr std::uint32_t VersionOffset = 4;
inline constexpr std::uint32_t RecordCountOffset = 16;
inline constexpr std::uint32_t RecordSizeOffset = 24;
inline constexpr std::uint32_t TagMaskOffsetInRecord = Vantrel_TagMaskOffset;

std::uint32_t LoadU32(const unsigned char* at);
std::uint64_t LoadU64(const unsigned char* at);
void StoreU32(unsigned char* at, std::uint32_t value);
void StoreU64(unsigned char* at, std::uint64_t value);

// A header for recordCount records; the bytes no reader interprets are written as zero.
void EncodeHeader(unsigned char (&out)[HeaderSize], std::uint64_t recordCount);

// One record carrying mask; its uninterpreted first 16 bytes are zero.
inline void EncodeRecord(unsigned char* out, std::uint64_t mask) {
    for (std::uint32_t i = 0; i < TagMaskOffsetInRecord; ++i) out[i] = 0;
    StoreU64(out + TagMaskOffsetInRecord, mask);
}

// Where record `ordinal` keeps its tag mask.
inline std::uint64_t TagMaskOffset(std::uint64_t ordinal) {
    return HeaderSize + RecordSize * ordinal + TagMaskOffsetInRecord;
}

// 32 + 24 * recordCount; false when that does not fit in 64 bits (no file is that large).
bool ExpectedFileSize(std::uint64_t recordCount, std::uint64_t* size);

enum class Rule { TooShort, Magic, Version, RecordSize, RecordCount, Size };

// Stable names, used in the tool's text and JSON output.
const char* RuleId(Rule rule);     // "too_short", "magic", ...
const char* RuleTitle(Rule rule);  // "too short to hold a header", "magic", ...

struct Failure {
    Rule rule;
    std::uint64_t offset;   // where in the file the rule looks (for the size rule: where
                            // the file and the expected end first part ways)
    std::string expected;   // what the rule wants, in words
    std::uint64_t found;    // the value read (for size rules, the file's size)
    std::string foundText;  // the same, as it reads best
};

struct HeaderFields {
    std::uint32_t magic = 0;
    std::uint32_t version = 0;
    std::uint64_t recordCount = 0;
    std::uint32_t recordSize = 0;
    unsigned char bytes[HeaderSize] = {};
};

struct Verdict {
    std::uint64_t fileSize = 0;
    bool hasHeader = false;  // false when the file is shorter than a header
    HeaderFields header;
    bool expectedSizeFits = false;   // whether expectedSize below is meaningful
    std::uint64_t expectedSize = 0;  // 32 + 24 * recordCount
    std::vector<Failure> failures;   // in the order the library tests the rules

    bool Valid() const { return failures.empty(); }
};

// Checks a file of fileSize bytes whose first min(fileSize, 32) bytes are `head`.
Verdict CheckIndex(const unsigned char* head, std::uint64_t fileSize);

}  // namespace vantrel_tool
