// Win32 file and mapping services: exactly these calls with these arguments.
#include <windows.h>

#include "platform/platform.h"

namespace vantrel::platform {
namespace {

HANDLE ToNative(std::uintptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}
std::uintptr_t FromNative(HANDLE handle) {
    return reinterpret_cast<std::uintptr_t>(handle);
}

}  // namespace

static_assert(sizeof(PathUnit) == sizeof(WCHAR));

FileHandle OpenForSharedRead(const PathUnit* path) {
    // Readers may share the file; no one can gain write or delete access while it is open,
    // and the open fails if someone already holds such access.
    return FromNative(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool QueryFileSize(FileHandle file, std::int64_t* size) {
    LARGE_INTEGER native;
    native.QuadPart = 0;
    if (!GetFileSizeEx(ToNative(file), &native)) return false;
    *size = native.QuadPart;
    return true;
}

MappingHandle CreateReadOnlyMapping(FileHandle file, std::int64_t) {
    return FromNative(CreateFileMappingW(ToNative(file), nullptr, PAGE_READONLY, 0, 0, nullptr));
}

const unsigned char* MapWholeView(FileHandle, MappingHandle mapping) {
    return static_cast<const unsigned char*>(
        MapViewOfFile(ToNative(mapping), FILE_MAP_READ, 0, 0, 0));
}

void UnmapView(const unsigned char* view, MappingHandle) {
    UnmapViewOfFile(view);
}

void CloseMapping(MappingHandle mapping) {
    CloseHandle(ToNative(mapping));
}

void CloseFile(FileHandle file) {
    CloseHandle(ToNative(file));
}

}  // namespace vantrel::platform
