// Test helpers: temporary folders and tag index files written byte for byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vantrel.h"

namespace vantrel_test {

using PathString = std::basic_string<Vantrel_PathUnit>;

// The file format as the tests know it, written out once here rather than taken from the
// library, so that a wrong constant there fails the tests instead of agreeing with them.
namespace format {
inline constexpr std::uint32_t Magic = 0x58525456;  // the bytes "VTRX"
inline constexpr std::uint32_t Version = 1;
inline constexpr std::uint32_t HeaderSize = 32;
inline constexpr std::uint32_t RecordSize = 24;
// Header fields, from the start of the file.
inline constexpr std::size_t VersionOffset = 4;
inline constexpr std::size_t RecordCountOffset = 16;
inline constexpr std::size_t RecordSizeOffset = 24;
// The tag mask, from the start of its record.
inline constexpr std::size_t MaskOffset = 16;

// The size of a valid file of `records` records (in 64 bits, as the rule is tested).
constexpr std::uint64_t FileSize(std::uint64_t records) {
    return HeaderSize + RecordSize * records;
}
// Where record `ordinal`'s tag mask lies in the file.
constexpr std::uint64_t MaskAt(std::uint64_t ordinal) {
    return FileSize(ordinal) + MaskOffset;
}
}  // namespace format

// The UTF-16 form of a path, as the exports take it.
PathString ToPathString(const std::filesystem::path& path);

// A valid index file's bytes: header, then one record per mask (record bytes 0-15 filled
// with a pattern, so tests see that they are never read).
std::vector<unsigned char> IndexBytes(const std::vector<std::uint64_t>& masks);

// A header with the given fields, followed by `recordBytes` bytes of records.
std::vector<unsigned char> HeaderBytes(std::uint32_t magic, std::uint32_t version,
                                       std::uint64_t recordCount, std::uint32_t recordSize);

void WriteFile(const std::filesystem::path& path, const std::vector<unsigned char>& bytes);

// A fresh folder under the system's temporary folder, removed (with everything in it) by
// the destructor after clearing the library's cache, so no mapped file keeps it alive.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes a valid index file with these masks and returns its path.
    std::filesystem::path Index(const std::string& name, const std::vector<std::uint64_t>& masks);
    std::filesystem::path File(const std::string& name, const std::vector<unsigned char>& bytes);

  private:
    std::filesystem::path path_;
};

}  // namespace vantrel_test
