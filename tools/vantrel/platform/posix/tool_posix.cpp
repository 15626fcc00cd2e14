// POSIX services for the tool. File names are bytes here; the tool's UTF-8 is used as is.
#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

// The interrupt handler may only read plain buffers, and only those marked complete.
char interruptPaths[InterruptSlots][4096];
std::atomic<bool> interruptArmed[InterruptSlots];

void OnInterrupt(int signal) {
    for (int i = 0; i < InterruptSlots; ++i) {
        if (interruptArmed[i].load()) unlink(interruptPaths[i]);
    }
    ::signal(signal, SIG_DFL);
    raise(signal);
}

// The mapping a pass reads, while it reads it. The tool reads on one thread; static, so
// that what the handler records survives the jump back.
struct BusGuard {
    const unsigned char* begin = nullptr;
    const unsigned char* end = nullptr;
    const unsigned char* faultAt = nullptr;
    sigjmp_buf jump;
    struct sigaction previous;
};
BusGuard busGuard;
std::atomic<bool> busGuardArmed{false};

// A SIGBUS that is not the pass's goes where it would have gone without the pass.
void PassOn(int signal, siginfo_t* info, void* context, const struct sigaction& previous) {
    if (previous.sa_flags & SA_SIGINFO) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return;
    }
    const bool sent = info->si_code <= 0;
    if (sent && previous.sa_handler == SIG_IGN) return;
    // The default action: a fault ends the process when its instruction runs again; a sent
    // signal stays pending until this handler returns.
    ::signal(signal, SIG_DFL);
    if (sent) raise(signal);
}

void OnBus(int signal, siginfo_t* info, void* context) {
    const auto* at = static_cast<const unsigned char*>(info->si_addr);
    if (busGuardArmed.load() && info->si_code > 0 && at >= busGuard.begin && at < busGuard.end) {
        busGuard.faultAt = at;
        siglongjmp(busGuard.jump, 1);
    }
    PassOn(signal, info, context, busGuard.previous);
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

bool ReadUpTo(Handle file, std::uint64_t offset, void* buffer, std::size_t length, std::size_t* got,
              std::string* error) {
    auto* at = static_cast<unsigned char*>(buffer);
    *got = 0;
    while (*got < length) {
        const ssize_t n = pread(ToFd(file), at + *got, length - *got, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(error);
        if (n == 0) break;
        offset += static_cast<std::uint64_t>(n);
        *got += static_cast<std::size_t>(n);
    }
    return true;
}

// Measured with vantrel-stats-bench (20 M records in the page cache, one core): counting
// over the mapping takes 0.78 of the time of counting blocks read with pread, whose copy
// costs more than the mapping's page faults.
PassResult ReadPass(Handle file, std::uint64_t offset, std::uint64_t length, std::size_t piece,
                    PieceSink take, void* context, std::uint64_t* endedAt, std::string* error) {
    if (length == 0) return PassResult::Done;
    const std::size_t total = static_cast<std::size_t>(offset + length);
    void* at = mmap(nullptr, total, PROT_READ, MAP_SHARED, ToFd(file), 0);
    if (at == MAP_FAILED) {
        Fail(error);
        return PassResult::Failed;
    }
    // Read front to back once: read ahead generously and drop pages behind.
    madvise(at, total, MADV_SEQUENTIAL);
    const auto* base = static_cast<const unsigned char*>(at);
    busGuard.begin = base;
    busGuard.end = base + total;
    busGuard.faultAt = nullptr;
    struct sigaction ours = {};
    ours.sa_sigaction = OnBus;
    ours.sa_flags = SA_SIGINFO;
    sigemptyset(&ours.sa_mask);
    sigaction(SIGBUS, &ours, &busGuard.previous);
    busGuardArmed.store(true);
    PassResult result = PassResult::Done;
    // The mask is saved and restored with the jump, so SIGBUS is open again after it. No
    // object with a destructor lives between here and the reads in `take`.
    if (sigsetjmp(busGuard.jump, 1) == 0) {
        for (std::uint64_t done = 0; done < length; done += piece) {
            take(context, base + offset + done,
                 static_cast<std::size_t>(length - done < piece ? length - done : piece));
        }
    } else {
        const long page = sysconf(_SC_PAGESIZE);
        const std::uint64_t fault = static_cast<std::uint64_t>(busGuard.faultAt - base);
        *endedAt = page > 0 ? fault - fault % static_cast<std::uint64_t>(page) : fault;
        result = PassResult::Ended;
    }
    busGuardArmed.store(false);
    sigaction(SIGBUS, &busGuard.previous, nullptr);
    munmap(at, total);
    return result;
}

CreateResult CreateNewFile(const std::string& path, Handle* file, std::string* error) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd >= 0) {
        *file = ToHandle(fd);
        return CreateResult::Created;
    }
    if (errno == EEXIST) return CreateResult::Exists;
    Fail(error);
    return CreateResult::Failed;
}

bool SyncFile(Handle file, std::string* error) {
    while (fsync(ToFd(file)) != 0) {
        if (errno != EINTR) return Fail(error);
    }
    return true;
}

bool SyncFolderOf(const std::string& path, std::string* error) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(error);
    int result;
    while ((result = fsync(fd)) != 0 && errno == EINTR) {
    }
    // Some file systems keep no folder data of their own to sync, and say so.
    const bool ok = result == 0 || errno == EINVAL || errno == EROFS;
    if (!ok) Fail(error);
    close(fd);
    return ok;
}

bool NameFits(const std::string& path, std::size_t* limit, std::size_t* length) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    *length = slash == std::string::npos ? path.size() : path.size() - slash - 1;
    const long max = pathconf(folder.c_str(), _PC_NAME_MAX);
    *limit = max > 0 ? static_cast<std::size_t>(max) : 255;
    return *length <= *limit;
}

std::uint32_t ProcessId() {
    return static_cast<std::uint32_t>(getpid());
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

bool RemoveOnInterrupt(const std::string& path) {
    if (path.empty() || path.size() >= sizeof interruptPaths[0]) return false;
    static const bool installed = [] {
        signal(SIGINT, OnInterrupt);
        signal(SIGTERM, OnInterrupt);
        signal(SIGHUP, OnInterrupt);
        return true;
    }();
    (void)installed;
    for (int i = 0; i < InterruptSlots; ++i) {
        if (interruptArmed[i].load()) continue;
        memcpy(interruptPaths[i], path.c_str(), path.size() + 1);
        interruptArmed[i].store(true);
        return true;
    }
    return false;
}

void KeepOnInterrupt(const std::string& path) {
    for (int i = 0; i < InterruptSlots; ++i) {
        if (interruptArmed[i].load() && path == interruptPaths[i]) interruptArmed[i].store(false);
    }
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

namespace {
int outputError = 0;  // the first error of a write to standard output
}  // namespace

void WriteOut(std::string_view utf8) {
    errno = 0;
    if (fwrite(utf8.data(), 1, utf8.size(), stdout) != utf8.size() && outputError == 0) {
        outputError = errno != 0 ? errno : EIO;
    }
}

void WriteErr(std::string_view utf8) {
    fwrite(utf8.data(), 1, utf8.size(), stderr);
}

bool FinishStandardOutput(std::string* error) {
    errno = 0;
    if (fflush(stdout) != 0 && outputError == 0) outputError = errno != 0 ? errno : EIO;
    if (outputError == 0 && ferror(stdout)) outputError = EIO;
    if (outputError == 0) return true;
    *error = strerror(outputError);
    return false;
}

}  // namespace vantrel_tool::sys
