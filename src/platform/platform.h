// The operating-system services the library rests on. One backend per platform
// (src/platform/win32, src/platform/linux) implements this header; CMake picks one.
// The logic above it never tests which platform it runs on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vantrel.h"

// The chosen backend's RwLock, RwLockInit and FoldsAsciiCase: whether two paths that
// differ only in the case of A-Z name the same file (true where file names are
// case-insensitive; false elsewhere, where folding would hand one file's data back for
// another's).
#include "platform_types.h"

namespace vantrel::platform {

using PathUnit = Vantrel_PathUnit;

// Pointer-sized handles. 0 means "none"; InvalidFileHandle is what a failed open returns
// (the bit pattern of Windows' INVALID_HANDLE_VALUE).
using FileHandle = std::uintptr_t;
using MappingHandle = std::uintptr_t;
inline constexpr FileHandle InvalidFileHandle = ~FileHandle{0};

// Opens an existing file for reading only, sharing it with readers and keeping writers
// and deleters out for as long as it stays open, where the platform can. Never creates a
// file. Returns InvalidFileHandle on any failure.
FileHandle OpenForSharedRead(const PathUnit* path);

// The file's current size in bytes; false on failure.
bool QueryFileSize(FileHandle file, std::int64_t* size);

// A read-only mapping of the whole file, whose size QueryFileSize has just reported as
// `size`; 0 on failure. Where writers are kept out (Windows) the mapping takes the file's
// current size; elsewhere it spans exactly `size` bytes, so that a view never covers less
// than what was validated even if the file shrank in between.
MappingHandle CreateReadOnlyMapping(FileHandle file, std::int64_t size);

// A read-only view of the whole mapping from byte 0; null on failure. The view starts on
// the platform's mapping boundary.
const unsigned char* MapWholeView(FileHandle file, MappingHandle mapping);

// Release calls; each may be given only what the matching call above returned.
void UnmapView(const unsigned char* view, MappingHandle mapping);
void CloseMapping(MappingHandle mapping);
void CloseFile(FileHandle file);

// Runs body(context), which reads only [begin, begin + length) of a mapped view. Returns
// true when it ran to its end; false when a read of the view faulted (the file shrank
// under the mapping or its storage failed) and the body was abandoned where it stood,
// on platforms that can recover from that. The body must own nothing that needs a
// destructor or a release: it may be left at any point.
bool RunGuardedRead(const unsigned char* begin, std::size_t length, void (*body)(void*),
                    void* context);

// Reader/writer lock: any number of shared holders or one exclusive holder; an exclusive
// request waits for every shared holder and holds up new ones. Not recursive. A RwLock
// initialised with RwLockInit is usable at once, with no call, from static storage.
void AcquireShared(RwLock& lock);
void ReleaseShared(RwLock& lock);
void AcquireExclusive(RwLock& lock);
void ReleaseExclusive(RwLock& lock);

}  // namespace vantrel::platform
