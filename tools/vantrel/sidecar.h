// The sidecar OUT.meta.json that `create` writes beside an index file it gave tag names or
// record keys: what the index's bits and opaque bytes mean. The index itself stays exactly
// the library's format; a missing sidecar only means numbers instead of names.
//
// A sidecar names the file it describes by that file's random identity (header bytes 8 to
// 15, which the library never reads), so that a copied, stale or raced sidecar is noticed
// instead of lending its names to another file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "record_keys.h"

namespace vantrel_tool {

inline constexpr std::uint32_t FileIdOffset = 8;
// The writer refuses what the reader would: one constant for both.
inline constexpr std::uint64_t MaxSidecarBytes = std::uint64_t{1} << 20;
inline constexpr int SidecarVersion = 2;

struct IndexMeta {
    int version = SidecarVersion;   // 1: a sidecar of older tools (no "format", no identity)
    std::uint64_t fileId = 0;       // the index it was written for; 0 in a version 1 sidecar
    bool named = false;             // whether "tags" lists names (null when tags are numbers)
    std::vector<std::string> tags;  // tags[k] names bit k
    KeyFormat keyFormat = KeyFormat::None;
    bool hasRecordCount = false;  // the count of the index it was written with
    std::uint64_t recordCount = 0;
    std::string keyTable;  // the key table's file name beside the index; empty: keys inline
};

inline std::string MetaPathFor(const std::string& indexPath) {
    return indexPath + ".meta.json";
}

// 16 lowercase hex digits: JSON numbers would lose bits of a 64-bit identity.
std::string FileIdText(std::uint64_t id);
bool ParseFileId(const std::string& text, std::uint64_t* id);

// A random non-zero identity for a new index file.
std::uint64_t NewFileId();

// One line of JSON (version 2), ending in a newline.
std::string EncodeMeta(const IndexMeta& meta);
// Either version; false, with *error saying what is wrong, for anything that is not such a
// sidecar.
bool DecodeMeta(const std::string& text, IndexMeta* meta, std::string* error);

// Why `meta` does not describe an index whose header holds `fileId` and `recordCount`;
// empty when it does.
std::string PairingProblem(const IndexMeta& meta, std::uint64_t fileId, std::uint64_t recordCount);

}  // namespace vantrel_tool
