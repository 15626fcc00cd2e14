// POSIX services for the tool. File names are bytes here; the tool's UTF-8 is used as is.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "platform/tool_platform.h"

namespace vantrel_tool::sys {
namespace {

// File descriptor 0 is a real descriptor: handles are descriptors plus one.
Handle ToHandle(int fd) {
    return static_cast<Handle>(fd) + 1;
}
int ToFd(Handle file) {
    return static_cast<int>(file - 1);
}

bool Fail(std::string* error) {
    *error = strerror(errno);
    return false;
}

// The interrupt handler may only read a plain buffer, and only once it is complete.
char interruptPath[4096];
std::atomic<bool> interruptArmed{false};

void OnInterrupt(int signal) {
    if (interruptArmed.load()) unlink(interruptPath);
    ::signal(signal, SIG_DFL);
    raise(signal);
}

}  // namespace

bool OpenForRead(const std::string& path, Handle* file, std::string* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return Fail(error);
    *file = ToHandle(fd);
    return true;
}

Handle StandardInput() {
    return ToHandle(STDIN_FILENO);
}

bool FileSize(Handle file, std::uint64_t* size, std::string* error) {
    struct stat st;
    if (fstat(ToFd(file), &st) != 0) return Fail(error);
    if (!S_ISREG(st.st_mode)) {
        *error = S_ISDIR(st.st_mode) ? "is a folder" : "is not a regular file";
        return false;
    }
    *size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool Read(Handle file, void* buffer, std::size_t length, std::size_t* got, std::string* error) {
    for (;;) {
        const ssize_t n = read(ToFd(file), buffer, length);
        if (n >= 0) {
            *got = static_cast<std::size_t>(n);
            return true;
        }
        if (errno != EINTR) return Fail(error);
    }
}

bool ReadAt(Handle file, std::uint64_t offset, void* buffer, std::size_t length,
            std::string* error) {
    auto* at = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        const ssize_t n = pread(ToFd(file), at, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(error);
        if (n == 0) {
            *error = "the file ended early";
            return false;
        }
        at += n;
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool CreateTempNextTo(const std::string& finalPath, Handle* file, std::string* tempPath,
                      std::string* error) {
    const std::size_t slash = finalPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : finalPath.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t salt =
        static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(getpid()) << 32);
    for (int attempt = 0; attempt < 100; ++attempt) {
        salt = salt * 6364136223846793005ull + 1442695040888963407ull;
        char suffix[32];
        snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(salt >> 32));
        const std::string candidate = folder + "." + name + suffix;
        const int fd =
            open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
        if (fd >= 0) {
            *file = ToHandle(fd);
            *tempPath = candidate;
            return true;
        }
        if (errno != EEXIST) return Fail(error);
    }
    *error = "no free temporary name";
    return false;
}

bool WriteAll(Handle file, const void* data, std::size_t length, std::string* error) {
    const auto* at = static_cast<const unsigned char*>(data);
    while (length > 0) {
        const ssize_t n = write(ToFd(file), at, length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(error);
        at += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteAt(Handle file, std::uint64_t offset, const void* data, std::size_t length,
             std::string* error) {
    const auto* at = static_cast<const unsigned char*>(data);
    while (length > 0) {
        const ssize_t n = pwrite(ToFd(file), at, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(error);
        at += n;
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool Close(Handle file, std::string* error) {
    if (close(ToFd(file)) != 0 && errno != EINTR) return Fail(error);
    return true;
}

PathKind KindOf(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // A dangling symbolic link is still something a rename would replace.
        return lstat(path.c_str(), &st) == 0 ? PathKind::Other : PathKind::Missing;
    }
    if (S_ISREG(st.st_mode)) return PathKind::File;
    if (S_ISDIR(st.st_mode)) return PathKind::Folder;
    return PathKind::Other;
}

PlaceResult PlaceFile(const std::string& tempPath, const std::string& finalPath, bool replace,
                      std::string* error) {
    if (replace) {
        if (rename(tempPath.c_str(), finalPath.c_str()) == 0) return PlaceResult::Placed;
        Fail(error);
        return PlaceResult::Failed;
    }
    // A hard link fails if the name is taken, so a file that appeared meanwhile survives.
    if (link(tempPath.c_str(), finalPath.c_str()) == 0) {
        unlink(tempPath.c_str());
        return PlaceResult::Placed;
    }
    if (errno == EEXIST) return PlaceResult::Exists;
    // File systems without hard links: a short window in which a new file could be lost.
    if (errno == EPERM || errno == EOPNOTSUPP || errno == EXDEV) {
        if (KindOf(finalPath) != PathKind::Missing) return PlaceResult::Exists;
        if (rename(tempPath.c_str(), finalPath.c_str()) == 0) return PlaceResult::Placed;
    }
    Fail(error);
    return PlaceResult::Failed;
}

bool RemoveFile(const std::string& path) {
    return unlink(path.c_str()) == 0;
}

void RemoveOnInterrupt(const std::string& path) {
    interruptArmed.store(false);
    if (path.empty() || path.size() >= sizeof interruptPath) return;
    memcpy(interruptPath, path.c_str(), path.size() + 1);
    static const bool installed = [] {
        signal(SIGINT, OnInterrupt);
        signal(SIGTERM, OnInterrupt);
        signal(SIGHUP, OnInterrupt);
        return true;
    }();
    (void)installed;
    interruptArmed.store(true);
}

bool StandardErrorIsTerminal() {
    return isatty(STDERR_FILENO) == 1;
}

bool StandardOutputShowsUnicode() {
    if (isatty(STDOUT_FILENO) != 1) return false;
    // The locale as the C library would choose it, without changing the process's own.
    const char* locale = nullptr;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = getenv(name);
        if (value != nullptr && *value != 0) {
            locale = value;
            break;
        }
    }
    if (locale == nullptr) return false;
    std::string lower;
    for (const char* c = locale; *c != 0; ++c) {
        lower += static_cast<char>(*c >= 'A' && *c <= 'Z' ? *c - 'A' + 'a' : *c);
    }
    return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

void WriteOut(std::string_view utf8) {
    fwrite(utf8.data(), 1, utf8.size(), stdout);
}

void WriteErr(std::string_view utf8) {
    fwrite(utf8.data(), 1, utf8.size(), stderr);
}

bool MapForRead(Handle file, std::uint64_t size, MappedView* view, std::string* error) {
    *view = MappedView{};
    if (size == 0) return true;
    void* at = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, ToFd(file), 0);
    if (at == MAP_FAILED) return Fail(error);
    // Read front to back once: read ahead generously and drop pages behind.
    madvise(at, static_cast<std::size_t>(size), MADV_SEQUENTIAL);
    view->data = static_cast<const unsigned char*>(at);
    view->size = size;
    return true;
}

void Unmap(MappedView* view) {
    if (view->data != nullptr) {
        munmap(const_cast<unsigned char*>(view->data), static_cast<std::size_t>(view->size));
    }
    *view = MappedView{};
}

unsigned UsableCores() {
#if defined(__linux__)
    cpu_set_t cores;
    if (sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&cores));
    }
#endif
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

}  // namespace vantrel_tool::sys

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return vantrel_tool::RunTool(args);
}
