// Tag index files: the on-disk format and MappedIndex, one open, validated and mapped file.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace vantrel {

using Status = Vantrel_Status;
using PathUnit = platform::PathUnit;

inline constexpr std::uint32_t MaxPathUnits = Vantrel_MaxPathUnits;

// File format: a header, then recordCount records; little-endian.
inline constexpr std::uint32_t IndexMagic = Vantrel_IndexMagic;
inline constexpr std::uint32_t IndexVersion = Vantrel_IndexVersion;
inline constexpr std::uint32_t HeaderSize = Vantrel_HeaderSize;
inline constexpr std::uint32_t RecordSize = Vantrel_RecordSize;
inline constexpr std::uint32_t MagicOffset = 0;
inline constexpr std::uint32_t VersionOffset = 4;
inline constexpr std::uint32_t RecordCountOffset = 16;
inline constexpr std::uint32_t RecordSizeOffset = 24;
inline constexpr std::uint32_t TagMaskOffsetInRecord = Vantrel_TagMaskOffset;

// An occupied record (view non-null) owns its file, mapping and view until
// CloseMappedIndex; an all-zero record is empty. Deliberately a plain structure with no
// destructor: it lives in static storage that must need no teardown. A copy does not
// duplicate the resources, so at most one of two copies may ever be closed.
struct MappedIndex {
    PathUnit path[MaxPathUnits];
    platform::FileHandle fileHandle;
    platform::MappingHandle mappingHandle;
    const unsigned char* view;
    std::uint32_t recordCount;
};

// Opens, sizes, maps and validates the file at path and writes the finished record into
// destination, which must be empty. Ok; InvalidArgument for a null, empty or over-long
// path (before any file access); IndexUnavailable for anything else, after which
// destination is untouched and nothing of the file stays open or mapped.
Status LoadIndexFile(const PathUnit* path, MappedIndex* destination);

// Releases the view, the mapping and the file, in that order, and zeroes the record.
// Harmless on an empty record.
void CloseMappedIndex(MappedIndex* record);

// Record i's tag mask, straight from the view.
inline const std::uint64_t* TagMaskOf(const MappedIndex& index, std::uint32_t ordinal) {
    return reinterpret_cast<const std::uint64_t*>(index.view + HeaderSize + TagMaskOffsetInRecord +
                                                  std::uint64_t{RecordSize} * ordinal);
}

}  // namespace vantrel
