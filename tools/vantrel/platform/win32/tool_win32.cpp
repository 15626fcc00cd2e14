// Win32 services for the tool. The command line arrives as UTF-16 (wmain) and goes up as
// UTF-8; every path comes back down as UTF-16 for the wide system calls, so names outside
// the ANSI code page work.
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/tool_platform.h"

namespace vantrel_tool::sys {
namespace {

HANDLE ToNative(Handle file) {
    return reinterpret_cast<HANDLE>(file);
}
Handle FromNative(HANDLE file) {
    return reinterpret_cast<Handle>(file);
}

// Converts in two passes: the first call, with no output buffer, returns the number of UTF-16
// units, and the second fills a string of that size. The length is passed explicitly, so no
// terminator is counted; "é" is 2 bytes in and 1 unit out. With flags 0, malformed UTF-8 turns
// into replacement characters instead of failing.
std::wstring Wide(const std::string& utf8) {
    // The system call rejects a length of 0, so empty text is answered here.
    if (utf8.empty()) return std::wstring();
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// The reverse of Wide, with the same measure-then-fill pair of calls. The length is in UTF-16
// units, so the input needs no terminator.
std::string Narrow(const wchar_t* wide, int length) {
    if (length == 0) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, length, out.data(), n, nullptr, nullptr);
    return out;
}

std::string ErrorText(DWORD code) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the buffer
    // argument, hence the cast of &text; LocalFree below releases it. IGNORE_INSERTS leaves
    // placeholders such as %1 alone, as there are no arguments to fill them.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = n > 0 ? Narrow(text, static_cast<int>(n)) : std::string();
    if (text != nullptr) LocalFree(text);
    // System messages end in a full stop and a line break, which would sit badly inside a longer
    // message: "Access is denied.\r\n" becomes "Access is denied".
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
        out.pop_back();
    }
    // A code the system has no text for still gives something to report: code 1234 would read
    // "error 1234".
    return out.empty() ? "error " + std::to_string(code) : out;
}

// Must run straight after the failing call, because any other system call may replace the thread's
// last error. It returns false so that callers can write "return Fail(error)".
bool Fail(std::string* error) {
    *error = ErrorText(GetLastError());
    return false;
}

// Large transfers go in pieces: ReadFile and WriteFile take 32-bit lengths.
constexpr std::size_t MaxPiece = 1u << 30;

// Caps one transfer at 1 GiB; the callers' loops do the rest, so 2.5 GiB takes at least three
// calls.
DWORD Piece(std::size_t length) {
    return static_cast<DWORD>(length < MaxPiece ? length : MaxPiece);
}

// Where a positioned ReadFile or WriteFile starts.
OVERLAPPED OverlappedAt(std::uint64_t offset) {
    // Zeroing also leaves hEvent null. The offset is then split in two halves: 0x100000010 gives
    // Offset 0x10 and OffsetHigh 1.
    OVERLAPPED where = {};
    where.Offset = static_cast<DWORD>(offset);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return where;
}

// Fixed storage, so the interrupt handler needs no allocation or lock. A slot's path is meaningful
// only while its flag in interruptArmed is set.
wchar_t interruptPaths[InterruptSlots][32768];
std::atomic<bool> interruptArmed[InterruptSlots];

// Windows runs this on a thread of its own while the rest of the program is still going, which is
// why the flags are atomic.
BOOL WINAPI OnInterrupt(DWORD) {
    // The files are open with FILE_SHARE_DELETE, so they go when the process closes them.
    for (int i = 0; i < InterruptSlots; ++i) {
        if (interruptArmed[i].load()) DeleteFileW(interruptPaths[i]);
    }
    return FALSE;  // let the default handler end the process
}

}  // namespace

// Sets *file only on success; the caller then owns the handle and ends it with Close.
bool OpenForRead(const std::string& path, Handle* file, std::string* error) {
    // Admit everyone: reading must not get in the way of the library or of a writer.
    const HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileW signals failure with INVALID_HANDLE_VALUE, not with null.
    if (h == INVALID_HANDLE_VALUE) return Fail(error);
    *file = FromNative(h);
    return true;
}

// The handle belongs to the process and may be a pipe or a console, which FileSize turns away but
// Read accepts.
Handle StandardInput() {
    return FromNative(GetStdHandle(STD_INPUT_HANDLE));
}

bool FileSize(Handle file, std::uint64_t* size, std::string* error) {
    // Pipes and consoles have no size to ask for, so they get a plain reason here instead of a
    // system error.
    if (GetFileType(ToNative(file)) != FILE_TYPE_DISK) {
        *error = "is not a regular file";
        return false;
    }
    LARGE_INTEGER native;
    if (!GetFileSizeEx(ToNative(file), &native)) return Fail(error);
    *size = static_cast<std::uint64_t>(native.QuadPart);
    return true;
}

// Makes one ReadFile call at the file's current position, so *got may be less than length without
// the end being reached. Only *got == 0 for a nonzero length means the end.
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

// Reads exactly length bytes or fails; an early end is an error here, whereas ReadUpTo reports it
// as a short count. After a failure the buffer may be partly filled.
bool ReadAt(Handle file, std::uint64_t offset, void* buffer, std::size_t length,
            std::string* error) {
    auto* at = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        OVERLAPPED where = OverlappedAt(offset);
        DWORD n = 0;
        if (!ReadFile(ToNative(file), at, Piece(length), &n, &where)) {
            // A positioned read at or past the end fails with ERROR_HANDLE_EOF instead of
            // succeeding with 0 bytes. Both are folded into n == 0.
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

// Succeeds even when the file ends first: the caller must compare *got with length to notice.
// Asking for 100 bytes at offset 50 of an 80-byte file gives true and *got == 30.
bool ReadUpTo(Handle file, std::uint64_t offset, void* buffer, std::size_t length, std::size_t* got,
              std::string* error) {
    auto* at = static_cast<unsigned char*>(buffer);
    *got = 0;
    while (*got < length) {
        OVERLAPPED where = OverlappedAt(offset);
        DWORD n = 0;
        if (!ReadFile(ToNative(file), at + *got, Piece(length - *got), &n, &where)) {
            if (GetLastError() != ERROR_HANDLE_EOF) return Fail(error);
            n = 0;
        }
        if (n == 0) break;
        offset += n;
        *got += n;
    }
    return true;
}

// Reads rather than a mapping: a Linux process can cut the file short under Wine, and a
// read then comes back short where a mapped page would fault.
PassResult ReadPass(Handle file, std::uint64_t offset, std::uint64_t length, std::size_t piece,
                    PieceSink take, void* context, std::uint64_t* endedAt, std::string* error) {
    // A range shorter than a piece needs only its own size.
    std::vector<unsigned char> buffer(static_cast<std::size_t>(length < piece ? length : piece));
    // Steps by whole pieces, with the last one cut to fit: length 10 and piece 4 read 4, 4 and 2
    // bytes. piece must be above 0 for the loop to advance.
    for (std::uint64_t done = 0; done < length; done += piece) {
        const std::size_t n =
            static_cast<std::size_t>(length - done < piece ? length - done : piece);
        std::size_t got = 0;
        if (!ReadUpTo(file, offset + done, buffer.data(), n, &got, error)) {
            return PassResult::Failed;
        }
        // A short piece is not handed to take, so the sink sees only full reads. With offset 100
        // and piece 4, a second piece that yields 3 bytes sets *endedAt to 100 + 4 + 3 = 107.
        if (got < n) {
            *endedAt = offset + done + got;
            return PassResult::Ended;
        }
        take(context, buffer.data(), n);
    }
    return PassResult::Done;
}

// CREATE_NEW checks and creates in one step, so two processes cannot both create the same path.
// Exists is kept apart from Failed and leaves *error untouched.
CreateResult CreateNewFile(const std::string& path, Handle* file, std::string* error) {
    // FILE_SHARE_DELETE lets the interrupt handler remove the file while it is open.
    const HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        *file = FromNative(h);
        return CreateResult::Created;
    }
    if (GetLastError() == ERROR_FILE_EXISTS) return CreateResult::Exists;
    Fail(error);
    return CreateResult::Failed;
}

bool SyncFile(Handle file, std::string* error) {
    if (!FlushFileBuffers(ToNative(file))) return Fail(error);
    return true;
}

// There is no separate folder step on this platform, so this succeeds without doing anything.
bool SyncFolderOf(const std::string&, std::string*) {
    return true;
}

// Measures only the last component, in UTF-16 units, since the limit counts those and not UTF-8
// bytes: "dir/é.idx" has length 5. The colon also cuts, so "C:name" has length 4. Both outputs are
// set whether or not the name fits.
bool NameFits(const std::string& path, std::size_t* limit, std::size_t* length) {
    const std::size_t cut = path.find_last_of("/\\:");
    *length = Wide(cut == std::string::npos ? path : path.substr(cut + 1)).size();
    *limit = 255;  // NTFS, FAT32's long names and ReFS alike
    return *length <= *limit;
}

std::uint32_t ProcessId() {
    return GetCurrentProcessId();
}

// Writes at the file's current position, which each WriteFile advances, and goes on until all
// bytes are out. On failure an unknown part may already be written.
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

// Like WriteAll, but each piece carries its own offset, so the current position does not decide
// where the data lands.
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
        // Only these two codes prove that nothing is there. Another failure, such as denied
        // access, says nothing about absence and so gives Other.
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
    // Without the replace flag an existing target makes the move fail, so no separate check can
    // race with it. Copying is not allowed either, so both paths must be on one volume.
    if (MoveFileExW(Wide(tempPath).c_str(), target.c_str(),
                    replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
        return PlaceResult::Placed;
    }
    // Saved at once, because GetFileAttributesW below can overwrite the last error that the final
    // message is made from.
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

// Claims the first free slot for path. Returns false, with nothing registered, when the path is
// empty or too long, or when all slots are taken.
bool RemoveOnInterrupt(const std::string& path) {
    const std::wstring wide = Wide(path);
    // The size must stay below 32768 units to leave room for the terminator, so 32767 is the
    // longest path accepted.
    if (wide.empty() || wide.size() >= sizeof interruptPaths[0] / sizeof interruptPaths[0][0]) {
        return false;
    }
    // A function-level static registers the handler once, on the first acceptable path, however
    // many files follow.
    static const bool installed = SetConsoleCtrlHandler(OnInterrupt, TRUE) != 0;
    (void)installed;
    for (int slot = 0; slot < InterruptSlots; ++slot) {
        if (interruptArmed[slot].load()) continue;
        // Copies the terminator too (hence <=). The flag is set only afterwards, so the handler
        // never deletes by a half-written path.
        for (std::size_t i = 0; i <= wide.size(); ++i) interruptPaths[slot][i] = wide.c_str()[i];
        interruptArmed[slot].store(true);
        return true;
    }
    return false;
}

// Frees the slot for reuse. The path must be spelled as it was for RemoveOnInterrupt: "a/b" does
// not match "a\b".
void KeepOnInterrupt(const std::string& path) {
    const std::wstring wide = Wide(path);
    for (int slot = 0; slot < InterruptSlots; ++slot) {
        if (interruptArmed[slot].load() && wide == interruptPaths[slot]) {
            interruptArmed[slot].store(false);
        }
    }
}

bool StandardErrorIsTerminal() {
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a console handle, so a redirected or absent stream counts as
    // no terminal.
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool StandardOutputShowsUnicode() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

namespace {

std::string outputError;  // the first failure of a write to standard output

// A console is written to in UTF-16, so that it shows every character whatever its code
// page; a file or pipe gets the UTF-8 bytes (with CRLF line ends, as the C runtime's text
// mode writes them).
// Returns false, with the reason, when the text did not all go out.
bool Write(DWORD which, FILE* stream, std::string_view utf8, std::string* error) {
    const HANDLE h = GetStdHandle(which);
    DWORD mode = 0;
    if (h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0) {
        // The console call bypasses the C stream, so text already buffered there has to go out
        // first to keep the order.
        fflush(stream);
        std::wstring wide = Wide(std::string(utf8));
        const wchar_t* at = wide.data();
        std::size_t left = wide.size();
        while (left > 0) {
            DWORD written = 0;
            // Long text goes out in pieces of at most 8192 units; 20000 units take 8192, 8192 and
            // 3616 if each is written whole.
            const DWORD piece = static_cast<DWORD>(left < 8192 ? left : 8192);
            if (!WriteConsoleW(h, at, piece, &written, nullptr) || written == 0) {
                return Fail(error);
            }
            at += written;
            left -= written;
        }
        return true;
    }
    // Cleared so that an old error is not taken for this one; if fwrite fails without setting
    // errno, EIO stands in.
    errno = 0;
    if (fwrite(utf8.data(), 1, utf8.size(), stream) == utf8.size()) return true;
    *error = std::strerror(errno != 0 ? errno : EIO);
    return false;
}

}  // namespace

std::string FromWide(const wchar_t* wide) {
    return Narrow(wide, static_cast<int>(std::wcslen(wide)));
}

void WriteOut(std::string_view utf8) {
    std::string why;
    // Only the first failure is kept, since later ones tend to follow from it. Callers learn of it
    // from FinishStandardOutput.
    if (!Write(STD_OUTPUT_HANDLE, stdout, utf8, &why) && outputError.empty()) outputError = why;
}

// A failure here is dropped, as standard error is itself where it would be reported.
void WriteErr(std::string_view utf8) {
    std::string ignored;
    Write(STD_ERROR_HANDLE, stderr, utf8, &ignored);
}

// Call after the last WriteOut: fwrite may only have filled the buffer, so a full disk can show up
// first at this flush. An earlier failure takes precedence and is returned again on later calls.
bool FinishStandardOutput(std::string* error) {
    errno = 0;
    if (fflush(stdout) != 0 && outputError.empty()) {
        outputError = std::strerror(errno != 0 ? errno : EIO);
    }
    // Catches a failure the stream has recorded although neither WriteOut nor this flush reported
    // one; its cause is no longer known, hence EIO.
    if (outputError.empty() && ferror(stdout)) outputError = std::strerror(EIO);
    if (outputError.empty()) return true;
    *error = outputError;
    return false;
}

}  // namespace vantrel_tool::sys
