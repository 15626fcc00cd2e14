// The key table OUT.keys: text keys of any length, beside the index. A record's 16 opaque
// bytes hold where its key starts in the table (u64 LE) and how many bytes it has (u64 LE);
// the table's header repeats the index's identity and record count, so that a table left
// from another file is noticed rather than read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tool_platform.h"

namespace vantrel_tool {

inline constexpr std::uint32_t KeyTableMagic = 0x4B525456;  // the bytes "VTRK", little-endian
inline constexpr std::uint32_t KeyTableVersion = 1;
inline constexpr std::uint32_t KeyTableHeaderSize = 32;
// A key longer than this is taken for damage rather than read into memory; create's lines
// are shorter than that.
inline constexpr std::uint64_t MaxKeyTableKey = std::uint64_t{1} << 20;

inline std::string KeyTablePathFor(const std::string& indexPath) {
    return indexPath + ".keys";
}
// The last component of a path, as the sidecar names the key table.
std::string BaseName(const std::string& path);
// `name` in the folder of `indexPath`.
std::string BesideIndex(const std::string& indexPath, const std::string& name);

// Appends keys to a file that starts with room for the header; the header goes in last, so
// that a table cut short by a crash never pairs with anything.
class KeyTableWriter {
  public:
    KeyTableWriter(sys::Handle file, std::string name);
    // Writes the room for the header; call once before Add.
    bool Begin(std::string* error);
    // Buffers `key` and stores its place in record[0..15].
    bool Add(std::string_view key, unsigned char* record, std::string* error);
    bool Finish(std::uint64_t fileId, std::uint64_t recordCount, std::string* error);

  private:
    bool Flush(std::string* error);

    sys::Handle file_;
    std::string name_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    std::uint64_t end_ = KeyTableHeaderSize;  // where the next key starts
};

// A key table opened for reading, its header checked against the index it is read for.
class KeyTable {
  public:
    KeyTable() = default;
    ~KeyTable();
    KeyTable(const KeyTable&) = delete;
    KeyTable& operator=(const KeyTable&) = delete;

    // False, with *problem saying why, when the table cannot be read or belongs to another
    // file.
    bool Open(const std::string& path, std::uint64_t fileId, std::uint64_t recordCount,
              std::string* problem);
    bool IsOpen() const { return file_ != 0; }
    // Whether record[0..15] points to bytes inside the table.
    bool Holds(const unsigned char* record) const;
    // The keys of many records at once: keys near each other in the table come in one read,
    // so a query's results (which tend to lie close together) cost a few reads, not one
    // each. False, with *error, when a record points outside the table or a read fails.
    bool ReadMany(const std::vector<const unsigned char*>& records, std::vector<std::string>* keys,
                  std::string* error) const;

  private:
    sys::Handle file_ = 0;
    std::uint64_t size_ = 0;
};

}  // namespace vantrel_tool
