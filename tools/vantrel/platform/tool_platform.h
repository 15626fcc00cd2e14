// The operating-system services the tool needs, one backend per platform (posix, win32),
// chosen by CMake. Paths are UTF-8 strings everywhere above this layer; the Windows backend
// turns them into UTF-16 for the system, and its entry point reads the command line as
// wide characters and hands it up as UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_tool {

// Implemented above this layer: the whole tool, given its arguments (without the program
// name) as UTF-8. Returns the process's exit code.
int RunTool(const std::vector<std::string>& args);

namespace sys {

// The process's exit code for a run of the tool (platform/main.cpp): RunTool's, made a
// failure when standard output lost what was written to it.
int Main(const std::vector<std::string>& args);
#if defined(_WIN32)
std::string FromWide(const wchar_t* wide);
#endif

// An open file; 0 is "none". Every call that can fail returns false and sets *error to a
// sentence fragment such as "No such file or directory".
using Handle = std::intptr_t;

bool OpenForRead(const std::string& path, Handle* file, std::string* error);
Handle StandardInput();
bool FileSize(Handle file, std::uint64_t* size, std::string* error);
// Reads up to `length` bytes at the current position; *got is 0 at the end of the file.
bool Read(Handle file, void* buffer, std::size_t length, std::size_t* got, std::string* error);
// Reads exactly `length` bytes at `offset`, or fails.
bool ReadAt(Handle file, std::uint64_t offset, void* buffer, std::size_t length,
            std::string* error);
// Reads `length` bytes at `offset`, fewer (*got) only where the file ends.
bool ReadUpTo(Handle file, std::uint64_t offset, void* buffer, std::size_t length, std::size_t* got,
              std::string* error);

// Hands `length` bytes of `file`, from `offset`, to `take`, front to back, in pieces of at
// most `piece` bytes. Linux maps the file and guards the mapping: a page that the file no
// longer has (another program cut it short) ends the pass, not the process. Windows reads
// the pieces with positioned reads into one buffer. Ended: the file ended at *endedAt.
enum class PassResult { Done, Ended, Failed };
using PieceSink = void (*)(void* context, const unsigned char* data, std::size_t length);
PassResult ReadPass(Handle file, std::uint64_t offset, std::uint64_t length, std::size_t piece,
                    PieceSink take, void* context, std::uint64_t* endedAt, std::string* error);

enum class CreateResult { Created, Exists, Failed };
// Creates `path` for writing, only if nothing has that name.
CreateResult CreateNewFile(const std::string& path, Handle* file, std::string* error);
// Writes the file's data through to the disk (fsync; FlushFileBuffers).
bool SyncFile(Handle file, std::string* error);
// Writes the folder that holds `path` through to the disk, so that a rename into it
// survives a power loss. Linux only: elsewhere the rename's own journal carries it.
bool SyncFolderOf(const std::string& path, std::string* error);
std::uint32_t ProcessId();
// Whether the last part of `path` is short enough for its folder's file system; *limit is
// the longest it takes (in bytes; on Windows in UTF-16 units), *length its own.
bool NameFits(const std::string& path, std::size_t* limit, std::size_t* length);
bool WriteAll(Handle file, const void* data, std::size_t length, std::string* error);
bool WriteAt(Handle file, std::uint64_t offset, const void* data, std::size_t length,
             std::string* error);
// Closes a file; false when the system reports an error while writing it back.
bool Close(Handle file, std::string* error);

enum class PathKind { Missing, File, Folder, Other };
PathKind KindOf(const std::string& path);

enum class PlaceResult {
    Placed,
    Exists,  // the destination exists and replacing was not asked for
    InUse,   // the destination is held open by a program that keeps it from being replaced
    Failed,
};
// Renames `tempPath` to `finalPath` in one step, so that a reader sees either the old file
// or the whole new one.
PlaceResult PlaceFile(const std::string& tempPath, const std::string& finalPath, bool replace,
                      std::string* error);
bool RemoveFile(const std::string& path);

// An interrupt (Ctrl-C, and on POSIX SIGTERM and SIGHUP) removes the files named here
// before the process ends, so that abandoned temporary files are not left behind. Up to
// InterruptSlots at a time (a write's temporary files); false when they are all taken.
constexpr int InterruptSlots = 4;
bool RemoveOnInterrupt(const std::string& path);
void KeepOnInterrupt(const std::string& path);

// Whether standard error is an interactive terminal (a progress bar can be redrawn there).
bool StandardErrorIsTerminal();

// Whether standard output shows characters beyond ASCII as they are meant: a terminal with
// a UTF-8 locale, or a Windows console (written to in UTF-16).
bool StandardOutputShowsUnicode();

// The tool's output, UTF-8 text. On a Windows console it goes out as UTF-16, whatever the
// console's code page, so names outside ASCII read right; elsewhere as UTF-8 bytes.
void WriteOut(std::string_view utf8);
void WriteErr(std::string_view utf8);
// Flushes standard output; false, with the reason, when anything written to it was lost
// (a full disk, a closed descriptor).
bool FinishStandardOutput(std::string* error);

}  // namespace sys
}  // namespace vantrel_tool
