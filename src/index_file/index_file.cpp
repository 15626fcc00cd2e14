#include "index_file/index_file.h"

#include <cstring>

namespace vantrel {
namespace {

std::uint32_t ReadU32(const unsigned char* at) {
    std::uint32_t value;
    std::memcpy(&value, at, sizeof value);  // x86-64 and every supported target: little-endian
    return value;
}

std::uint64_t ReadU64(const unsigned char* at) {
    std::uint64_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Releases what a record holds, view first, then mapping, then file; each at most once.
void ReleaseResources(const MappedIndex& record) {
    if (record.view != nullptr) platform::UnmapView(record.view, record.mappingHandle);
    if (record.mappingHandle != 0) platform::CloseMapping(record.mappingHandle);
    if (record.fileHandle != 0 && record.fileHandle != platform::InvalidFileHandle) {
        platform::CloseFile(record.fileHandle);
    }
}

bool HeaderIsValid(const unsigned char* view, std::int64_t size) {
    if (ReadU32(view + MagicOffset) != IndexMagic) return false;
    if (ReadU32(view + VersionOffset) != IndexVersion) return false;
    if (ReadU32(view + RecordSizeOffset) != RecordSize) return false;
    const std::uint64_t recordCount = ReadU64(view + RecordCountOffset);
    if (recordCount - 1 > 0xFFFFFFFEull) return false;  // 0 wraps and fails too
    return HeaderSize + RecordSize * recordCount == static_cast<std::uint64_t>(size);
}

// The header test, run as a guarded read: the file may have shrunk since it was sized.
struct HeaderTest {
    const unsigned char* view;
    std::int64_t size;
    bool valid;
    std::uint32_t recordCount;
};

void TestHeader(void* context) {
    HeaderTest& test = *static_cast<HeaderTest*>(context);
    test.valid = HeaderIsValid(test.view, test.size);
    if (test.valid) {
        test.recordCount = static_cast<std::uint32_t>(ReadU64(test.view + RecordCountOffset));
    }
}

}  // namespace

Status LoadIndexFile(const PathUnit* path, MappedIndex* destination) {
    if (path == nullptr || path[0] == 0) return Vantrel_InvalidArgument;
    std::uint32_t length = 0;
    while (path[length] != 0) {
        if (++length >= MaxPathUnits) return Vantrel_InvalidArgument;
    }

    // Each step records what it acquired before testing it, so the failure exit releases
    // exactly what was acquired.
    MappedIndex working{};
    working.fileHandle = platform::OpenForSharedRead(path);
    if (working.fileHandle == platform::InvalidFileHandle) return Vantrel_IndexUnavailable;

    std::int64_t size = 0;
    const bool sized = platform::QueryFileSize(working.fileHandle, &size);
    // An empty or short file is never mapped, and every view made holds the whole header.
    if (sized && size >= HeaderSize) {
        working.mappingHandle = platform::CreateReadOnlyMapping(working.fileHandle, size);
        if (working.mappingHandle != 0) {
            working.view = platform::MapWholeView(working.fileHandle, working.mappingHandle);
            HeaderTest test{working.view, size, false, 0};
            if (working.view != nullptr &&
                platform::RunGuardedRead(working.view, HeaderSize, TestHeader, &test) &&
                test.valid) {
                std::memcpy(working.path, path, (length + 1) * sizeof(PathUnit));
                working.recordCount = test.recordCount;
                *destination = working;
                return Vantrel_Ok;
            }
        }
    }
    ReleaseResources(working);
    return Vantrel_IndexUnavailable;
}

void CloseMappedIndex(MappedIndex* record) {
    ReleaseResources(*record);
    *record = MappedIndex{};
}

}  // namespace vantrel
