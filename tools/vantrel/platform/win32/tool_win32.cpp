// Win32 services for the tool. The command line arrives as UTF-16 (wmain) and goes up as
// UTF-8; every path comes back down as UTF-16 for the wide system calls, so names outside
// the ANSI code page work.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "platform/tool_platform.h"

namespace vantrel_tool::sys {
namespace {

HANDLE ToNative(Handle file) {
    return reinterpret_cast<HANDLE>(file);
}
Handle FromNative(HANDLE file) {
    return reinterpret_cast<Handle>(file);
}

std::wstring Wide(const std::string& utf8) {
    if (utf8.empty()) return std::wstring();
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string Narrow(const wchar_t* wide, int length) {
    if (length == 0) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, length, out.data(), n, nullptr, nullptr);
    return out;
}

std::string ErrorText(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = n > 0 ? Narrow(text, static_cast<int>(n)) : std::string();
    if (text != nullptr) LocalFree(text);
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
        out.pop_back();
    }
    return out.empty() ? "error " + std::to_string(code) : out;
}

bool Fail(std::string* error) {
    *error = ErrorText(GetLastError());
    return false;
}

// Large transfers go in pieces: ReadFile and WriteFile take 32-bit lengths.
constexpr std::size_t MaxPiece = 1u << 30;

DWORD Piece(std::size_t length) {
    return static_cast<DWORD>(length < MaxPiece ? length : MaxPiece);
}

// Where a positioned ReadFile or WriteFile starts.
OVERLAPPED OverlappedAt(std::uint64_t offset) {
    OVERLAPPED where = {};
    where.Offset = static_cast<DWORD>(offset);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return where;
}

wchar_t interruptPath[32768];
std::atomic<bool> interruptArmed{false};

BOOL WINAPI OnInterrupt(DWORD) {
    // The file is open with FILE_SHARE_DELETE, so it goes when the process closes it.
    if (interruptArmed.load()) DeleteFileW(interruptPath);
    return FALSE;  // let the default handler end the process
}

}  // namespace

bool OpenForRead(const std::string& path, Handle* file, std::string* error) {
    // Admit everyone: reading must not get in the way of the library or of a writer.
    const HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(error);
    *file = FromNative(h);
    return true;
}

Handle StandardInput() {
    return FromNative(GetStdHandle(STD_INPUT_HANDLE));
}

bool FileSize(Handle file, std::uint64_t* size, std::string* error) {
    if (GetFileType(ToNative(file)) != FILE_TYPE_DISK) {
        *error = "is not a regular file";
        return false;
    }
    LARGE_INTEGER native;
    if (!GetFileSizeEx(ToNative(file), &native)) return Fail(error);
    *size = static_cast<std::uint64_t>(native.QuadPart);
    return true;
}

bool Read(Handle file, void* buffer, std::size_t length, std::size_t* got, std::string* error) {
    DWORD n = 0;
    if (!ReadFile(ToNative(file), buffer, Piece(length), &n, nullptr)) {
        // The writer closing a pipe is its end, not an error.
        if (GetLastError() == ERROR_BROKEN_PIPE) {
            *got = 0;
            return true;
        }
        return Fail(error);
    }
    *got = n;
    return true;
}

bool ReadAt(Handle file, std::uint64_t offset, void* buffer, std::size_t length,
            std::string* error) {
    auto* at = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        OVERLAPPED where = OverlappedAt(offset);
        DWORD n = 0;
        if (!ReadFile(ToNative(file), at, Piece(length), &n, &where)) {
            if (GetLastError() != ERROR_HANDLE_EOF) return Fail(error);
            n = 0;
        }
        if (n == 0) {
            *error = "the file ended early";
            return false;
        }
        at += n;
        offset += n;
        length -= n;
    }
    return true;
}

bool CreateTempNextTo(const std::string& finalPath, Handle* file, std::string* tempPath,
                      std::string* error) {
    const std::size_t cut = finalPath.find_last_of("/\\:");
    const std::string folder = cut == std::string::npos ? "" : finalPath.substr(0, cut + 1);
    const std::string name = cut == std::string::npos ? finalPath : finalPath.substr(cut + 1);
    std::uint64_t salt = (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32) ^
                         static_cast<std::uint64_t>(GetTickCount64());
    for (int attempt = 0; attempt < 100; ++attempt) {
        salt = salt * 6364136223846793005ull + 1442695040888963407ull;
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(salt >> 32));
        const std::string candidate = folder + "." + name + suffix;
        // FILE_SHARE_DELETE lets the interrupt handler remove the file while it is open.
        const HANDLE h = CreateFileW(Wide(candidate).c_str(), GENERIC_WRITE, FILE_SHARE_DELETE,
                                     nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            *file = FromNative(h);
            *tempPath = candidate;
            return true;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) return Fail(error);
    }
    *error = "no free temporary name";
    return false;
}

bool WriteAll(Handle file, const void* data, std::size_t length, std::string* error) {
    const auto* at = static_cast<const unsigned char*>(data);
    while (length > 0) {
        DWORD n = 0;
        if (!WriteFile(ToNative(file), at, Piece(length), &n, nullptr)) return Fail(error);
        at += n;
        length -= n;
    }
    return true;
}

bool WriteAt(Handle file, std::uint64_t offset, const void* data, std::size_t length,
             std::string* error) {
    const auto* at = static_cast<const unsigned char*>(data);
    while (length > 0) {
        OVERLAPPED where = OverlappedAt(offset);
        DWORD n = 0;
        if (!WriteFile(ToNative(file), at, Piece(length), &n, &where)) return Fail(error);
        at += n;
        offset += n;
        length -= n;
    }
    return true;
}

bool Close(Handle file, std::string* error) {
    if (!CloseHandle(ToNative(file))) return Fail(error);
    return true;
}

PathKind KindOf(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? PathKind::Missing
                                                                            : PathKind::Other;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::Folder;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return PathKind::Other;
    return PathKind::File;
}

PlaceResult PlaceFile(const std::string& tempPath, const std::string& finalPath, bool replace,
                      std::string* error) {
    const std::wstring target = Wide(finalPath);
    if (MoveFileExW(Wide(tempPath).c_str(), target.c_str(),
                    replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
        return PlaceResult::Placed;
    }
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
        if (!replace) return PlaceResult::Exists;
    }
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) return PlaceResult::InUse;
    if (code == ERROR_ACCESS_DENIED) {
        // Denied for a plain, writable file means someone holds it open without letting
        // it be deleted: the share mode a loaded index file is kept under.
        const DWORD attributes = GetFileAttributesW(target.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0) {
            return PlaceResult::InUse;
        }
    }
    *error = ErrorText(code);
    return PlaceResult::Failed;
}

bool RemoveFile(const std::string& path) {
    return DeleteFileW(Wide(path).c_str()) != 0;
}

void RemoveOnInterrupt(const std::string& path) {
    interruptArmed.store(false);
    const std::wstring wide = Wide(path);
    if (wide.empty() || wide.size() >= sizeof interruptPath / sizeof interruptPath[0]) return;
    for (std::size_t i = 0; i <= wide.size(); ++i) interruptPath[i] = wide.c_str()[i];
    static const bool installed = SetConsoleCtrlHandler(OnInterrupt, TRUE) != 0;
    (void)installed;
    interruptArmed.store(true);
}

bool StandardErrorIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool StandardOutputShowsUnicode() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

namespace {

// A console is written to in UTF-16, so that it shows every character whatever its code
// page; a file or pipe gets the UTF-8 bytes (with CRLF line ends, as the C runtime's text
// mode writes them).
void Write(DWORD which, FILE* stream, std::string_view utf8) {
    const HANDLE h = GetStdHandle(which);
    DWORD mode = 0;
    if (h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0) {
        fflush(stream);
        std::wstring wide = Wide(std::string(utf8));
        const wchar_t* at = wide.data();
        std::size_t left = wide.size();
        while (left > 0) {
            DWORD written = 0;
            const DWORD piece = static_cast<DWORD>(left < 8192 ? left : 8192);
            if (!WriteConsoleW(h, at, piece, &written, nullptr) || written == 0) break;
            at += written;
            left -= written;
        }
        return;
    }
    fwrite(utf8.data(), 1, utf8.size(), stream);
}

}  // namespace

void WriteOut(std::string_view utf8) {
    Write(STD_OUTPUT_HANDLE, stdout, utf8);
}

void WriteErr(std::string_view utf8) {
    Write(STD_ERROR_HANDLE, stderr, utf8);
}

bool MapForRead(Handle file, std::uint64_t size, MappedView* view, std::string* error) {
    *view = MappedView{};
    if (size == 0) return true;
    const HANDLE mapping =
        CreateFileMappingW(ToNative(file), nullptr, PAGE_READONLY, static_cast<DWORD>(size >> 32),
                           static_cast<DWORD>(size), nullptr);
    if (mapping == nullptr) return Fail(error);
    void* at = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size));
    const DWORD code = GetLastError();
    CloseHandle(mapping);  // the view keeps the mapping alive
    if (at == nullptr) {
        *error = ErrorText(code);
        return false;
    }
    view->data = static_cast<const unsigned char*>(at);
    view->size = size;
    return true;
}

void Unmap(MappedView* view) {
    if (view->data != nullptr) UnmapViewOfFile(view->data);
    *view = MappedView{};
}

unsigned UsableCores() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        unsigned n = 0;
        for (; process != 0; process &= process - 1) ++n;
        return n;
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

}  // namespace vantrel_tool::sys

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.push_back(vantrel_tool::sys::Narrow(argv[i], static_cast<int>(std::wcslen(argv[i]))));
    }
    return vantrel_tool::RunTool(args);
}
