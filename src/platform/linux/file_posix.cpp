// POSIX file and mapping services.
//
// Windows keeps writers out of a loaded file with its share mode; POSIX has no such thing.
// The open takes a shared advisory lock instead: a writer that takes an exclusive lock
// cannot get it while the file is loaded, and a file that such a writer holds cannot be
// loaded. Writers that take no lock are not kept out.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace vantrel::platform {
namespace {

// A descriptor may be 0, which the logic reads as "no handle": store it shifted by one.
FileHandle ToHandle(int fd) {
    return static_cast<FileHandle>(fd) + 1;
}
int ToFd(FileHandle file) {
    return static_cast<int>(file - 1);
}

// A path has fewer than Vantrel_MaxPathUnits UTF-16 units; a unit becomes at most 3 bytes
// of UTF-8 (a surrogate pair, two units, becomes 4), and the terminating 0 one more.
constexpr std::size_t MaxUtf8Bytes = (Vantrel_MaxPathUnits - 1) * 3 + 1;

// Converts a NUL-terminated UTF-16 path; false for an unpaired surrogate or a path too
// long for the buffer, neither of which can name a file.
bool ToUtf8(const PathUnit* path, char (&out)[MaxUtf8Bytes]) {
    std::size_t n = 0;
    for (const PathUnit* p = path; *p != 0; ++p) {
        std::uint32_t c = static_cast<std::uint16_t>(*p);
        if (c >= 0xD800 && c <= 0xDBFF) {
            const std::uint32_t low = static_cast<std::uint16_t>(p[1]);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            ++p;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        const std::size_t width = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (n + width >= MaxUtf8Bytes) return false;
        if (width == 1) {
            out[n++] = static_cast<char>(c);
        } else if (width == 2) {
            out[n++] = static_cast<char>(0xC0 | (c >> 6));
            out[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (width == 3) {
            out[n++] = static_cast<char>(0xE0 | (c >> 12));
            out[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out[n++] = static_cast<char>(0xF0 | (c >> 18));
            out[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[n++] = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    out[n] = '\0';
    return true;
}

}  // namespace

FileHandle OpenForSharedRead(const PathUnit* path) {
    char utf8[MaxUtf8Bytes];
    if (!ToUtf8(path, utf8)) return InvalidFileHandle;
    // Only a regular file is opened: opening a FIFO releases a writer blocked on it (which
    // then dies of SIGPIPE once we close it), and opening a device may act on the device.
    struct stat st;
    if (stat(utf8, &st) != 0 || !S_ISREG(st.st_mode)) return InvalidFileHandle;
    // Should the path be replaced by something else after the test, the open still neither
    // waits (a FIFO without a writer) nor takes a terminal as the host's controlling one,
    // and the descriptor is tested again.
    const int fd = open(utf8, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return InvalidFileHandle;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flock(fd, LOCK_SH | LOCK_NB) != 0) {
        close(fd);
        return InvalidFileHandle;
    }
    return ToHandle(fd);
}

bool QueryFileSize(FileHandle file, std::int64_t* size) {
    struct stat st;
    if (fstat(ToFd(file), &st) != 0) return false;
    *size = static_cast<std::int64_t>(st.st_size);
    return true;
}

// POSIX has no mapping object: the "mapping" records the length the view will span.
MappingHandle CreateReadOnlyMapping(FileHandle, std::int64_t size) {
    return size > 0 ? static_cast<MappingHandle>(size) : 0;
}

const unsigned char* MapWholeView(FileHandle file, MappingHandle mapping) {
    void* view =
        mmap(nullptr, static_cast<std::size_t>(mapping), PROT_READ, MAP_SHARED, ToFd(file), 0);
    return view == MAP_FAILED ? nullptr : static_cast<const unsigned char*>(view);
}

void UnmapView(const unsigned char* view, MappingHandle mapping) {
    munmap(const_cast<unsigned char*>(view), static_cast<std::size_t>(mapping));
}

void CloseMapping(MappingHandle) {}

void CloseFile(FileHandle file) {
    close(ToFd(file));
}

// RunGuardedRead: fault_guard_posix.cpp.

}  // namespace vantrel::platform
