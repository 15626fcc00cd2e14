// Index files that break the format's rules one at a time and all at once, with the
// failures the tool must report for each. Shared by the checker's tests (against the
// library) and the inspect tests (through the tool).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "index_files.h"
#include "index_format.h"

namespace vantrel_tool_test {

struct ExpectedFailure {
    vantrel_tool::Rule rule;
    std::uint64_t offset;
    std::uint64_t found;
};

struct FileCase {
    std::string name;
    std::vector<unsigned char> bytes;
    std::vector<ExpectedFailure> failures;  // empty: a valid file
};

inline std::vector<unsigned char> Resized(std::vector<unsigned char> bytes, std::size_t size) {
    bytes.resize(size, 0x5A);
    return bytes;
}

inline std::vector<FileCase> FileCases() {
    using vantrel_test::HeaderBytes;
    using vantrel_test::IndexBytes;
    using R = vantrel_tool::Rule;
    constexpr std::uint32_t Magic = 0x58525456;
    const auto header = [](std::uint32_t magic, std::uint32_t version, std::uint64_t count,
                           std::uint32_t recordSize, std::size_t fileSize) {
        return Resized(HeaderBytes(magic, version, count, recordSize), fileSize);
    };
    const std::vector<unsigned char> two = IndexBytes({0x5, 0x3});  // 80 bytes
    return {
        // Valid files, the unread bytes holding patterns rather than zeros.
        {"smallest valid file", IndexBytes({0x5}), {}},
        {"three records", IndexBytes({0x1, 0x0, ~0ull}), {}},
        {"one record, every unread byte patterned", header(Magic, 1, 1, 24, 56), {}},
        // One rule each.
        {"empty file", {}, {{R::TooShort, 0, 0}}},
        {"31 bytes", Resized(two, 31), {{R::TooShort, 0, 31}}},
        {"header alone, count 0", header(Magic, 1, 0, 24, 32), {{R::RecordCount, 16, 0}}},
        {"magic reversed", header(0x56545258, 1, 1, 24, 56), {{R::Magic, 0, 0x56545258}}},
        {"version 0", header(Magic, 0, 1, 24, 56), {{R::Version, 4, 0}}},
        {"version 2", header(Magic, 2, 1, 24, 56), {{R::Version, 4, 2}}},
        {"one byte too many", Resized(two, 81), {{R::Size, 80, 81}}},
        {"one byte too few", Resized(two, 79), {{R::Size, 79, 79}}},
        {"count 2 in a file of one record", header(Magic, 1, 2, 24, 56), {{R::Size, 56, 56}}},
        {"largest count in a small file",
         header(Magic, 1, 0xFFFFFFFF, 24, 56),
         {{R::Size, 56, 56}}},
        // Two rules: a count out of range cannot match the size either (except 0, above).
        {"count 2^32",
         header(Magic, 1, 1ull << 32, 24, 56),
         {{R::RecordCount, 16, 1ull << 32}, {R::Size, 56, 56}}},
        {"count 2^64-1, whose size does not fit in 64 bits",
         header(Magic, 1, ~0ull, 24, 56),
         {{R::RecordCount, 16, ~0ull}, {R::Size, 56, 56}}},
        // The size rule always counts 24-byte records, whatever the header says.
        {"record size 16 in a file sized for it",
         header(Magic, 1, 2, 16, 64),
         {{R::RecordSize, 24, 16}, {R::Size, 64, 64}}},
        {"everything wrong",
         header(0, 7, 0, 0, 40),
         {{R::Magic, 0, 0},
          {R::Version, 4, 7},
          {R::RecordSize, 24, 0},
          {R::RecordCount, 16, 0},
          {R::Size, 32, 40}}},
    };
}

// Runs `check(c, path)` on each case, written to a file of its own. A fatal failure ends
// the run, as it would a loop in the test itself.
template <typename Check>
void ForEachFileCase(Check check) {
    vantrel_test::TempDir dir;
    int n = 0;
    for (const FileCase& c : FileCases()) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path path =
            dir.File("case" + std::to_string(n++) + ".vtrx", c.bytes);
        check(c, path);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace vantrel_tool_test
