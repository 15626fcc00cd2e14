/*
 * Turns header fields into little-endian bytes and back, and judges an index file from its first
 * bytes and its size alone. CheckIndex loads the fields, compares them with the format's constants
 * and adds a Failure for each broken rule, so a Verdict is valid exactly when its list is empty.
 * Its size rule rests on ExpectedFileSize, which refuses a count whose size would wrap. Nothing
 * here opens a file or keeps state between calls.
 */
#include "index_format.h"

#include <fmt/format.h>

#include <cstring>

namespace vantrel_tool {
namespace {

// The four bytes of a 32-bit field as text, quoted as messages quote values, with anything
// unprintable escaped.
std::string QuotedBytes(const unsigned char* at) {
    std::string text = "'";
    for (int i = 0; i < 4; ++i) {
        const unsigned char c = at[i];
        // The quote and the backslash are escaped as well, so the text can be read back in one way
        // only: bytes 41 00 27 42 become 'A\x00\x27B'.
        if (c >= 0x20 && c < 0x7F && c != '\'' && c != '\\') {
            text += static_cast<char>(c);
        } else {
            text += fmt::format("\\x{:02X}", c);
        }
    }
    return text + "'";
}

}  // namespace

std::uint32_t LoadU32(const unsigned char* at) {
    std::uint32_t value = 0;
    // Starts at the last byte, so the first one ends up lowest whatever the host's byte order, and
    // `at` needs no alignment: 01 02 00 00 loads as 0x0201, 513.
    for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}

std::uint64_t LoadU64(const unsigned char* at) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}

void StoreU32(unsigned char* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

void StoreU64(unsigned char* at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

void EncodeHeader(unsigned char (&out)[HeaderSize], std::uint64_t recordCount) {
    // Clears bytes 8 to 15 and 28 to 31, which no store below touches. A file identity for bytes 8
    // to 15 must therefore be written after this call.
    std::memset(out, 0, sizeof out);
    StoreU32(out + MagicOffset, IndexMagic);
    StoreU32(out + VersionOffset, IndexVersion);
    StoreU64(out + RecordCountOffset, recordCount);
    StoreU32(out + RecordSizeOffset, RecordSize);
}

bool ExpectedFileSize(std::uint64_t recordCount, std::uint64_t* size) {
    // Dividing the limit instead of multiplying the count keeps the test itself from wrapping. On
    // false, *size is left as it was.
    if (recordCount > (~std::uint64_t{0} - HeaderSize) / RecordSize) return false;
    *size = HeaderSize + RecordSize * recordCount;
    return true;
}

const char* RuleId(Rule rule) {
    switch (rule) {
        case Rule::TooShort:
            return "too_short";
        case Rule::Magic:
            return "magic";
        case Rule::Version:
            return "version";
        case Rule::RecordSize:
            return "record_size";
        case Rule::RecordCount:
            return "record_count";
        case Rule::Size:
            return "size";
    }
    return "?";
}

const char* RuleTitle(Rule rule) {
    switch (rule) {
        case Rule::TooShort:
            return "too short to hold a header";
        case Rule::Magic:
            return "magic";
        case Rule::Version:
            return "version";
        case Rule::RecordSize:
            return "record size";
        case Rule::RecordCount:
            return "record count range";
        case Rule::Size:
            return "size rule";
    }
    return "?";
}

Verdict CheckIndex(const unsigned char* head, std::uint64_t fileSize) {
    Verdict v;
    v.fileSize = fileSize;
    // The library refuses a file shorter than a header before it looks at any byte.
    if (fileSize < HeaderSize) {
        v.failures.push_back({Rule::TooShort, 0, fmt::format("at least {} bytes", HeaderSize),
                              fileSize, fmt::format("{} bytes", fileSize)});
        // The other rules would read header bytes the file does not have, so this failure stands
        // alone and expectedSizeFits stays false.
        return v;
    }
    v.hasHeader = true;
    HeaderFields& h = v.header;
    std::memcpy(h.bytes, head, HeaderSize);
    h.magic = LoadU32(head + MagicOffset);
    h.version = LoadU32(head + VersionOffset);
    h.recordCount = LoadU64(head + RecordCountOffset);
    h.recordSize = LoadU32(head + RecordSizeOffset);

    // From here on a failed rule does not end the check. The order of the tests matters, because
    // RefusalReason quotes the first entry and IsIndexAtAll decides by it.
    if (h.magic != IndexMagic) {
        unsigned char want[4];
        StoreU32(want, IndexMagic);
        v.failures.push_back(
            {Rule::Magic, MagicOffset, fmt::format("0x{:08X} {}", IndexMagic, QuotedBytes(want)),
             h.magic, fmt::format("0x{:08X} {}", h.magic, QuotedBytes(head + MagicOffset))});
    }
    if (h.version != IndexVersion) {
        v.failures.push_back({Rule::Version, VersionOffset, fmt::format("{}", IndexVersion),
                              h.version, fmt::format("{}", h.version)});
    }
    if (h.recordSize != RecordSize) {
        v.failures.push_back({Rule::RecordSize, RecordSizeOffset, fmt::format("{}", RecordSize),
                              h.recordSize, fmt::format("{}", h.recordSize)});
    }
    // A count of 0 fails here even when the file is exactly one header long and so meets the size
    // rule.
    if (h.recordCount < 1 || h.recordCount > MaxRecordCount) {
        v.failures.push_back({Rule::RecordCount, RecordCountOffset,
                              fmt::format("1 to {}", MaxRecordCount), h.recordCount,
                              fmt::format("{}", h.recordCount)});
    }
    // The size rule always uses 24-byte records, whatever the header's record size says.
    v.expectedSizeFits = ExpectedFileSize(h.recordCount, &v.expectedSize);
    if (!v.expectedSizeFits || v.expectedSize != fileSize) {
        // The shorter of the two lengths: a count of 2 expects 80 bytes, so a file of 70 parts
        // ways at 70 and one of 100 at 80. Without a usable expected size it is the file's own
        // end.
        const std::uint64_t partWays =
            v.expectedSizeFits && v.expectedSize < fileSize ? v.expectedSize : fileSize;
        const std::string expected =
            v.expectedSizeFits ? fmt::format("{} bytes ({} + {} x {})", v.expectedSize, HeaderSize,
                                             RecordSize, h.recordCount)
                               : fmt::format("{} + {} x {} bytes, more than 64 bits can count",
                                             HeaderSize, RecordSize, h.recordCount);
        v.failures.push_back(
            {Rule::Size, partWays, expected, fileSize, fmt::format("{} bytes", fileSize)});
    }
    return v;
}

}  // namespace vantrel_tool
