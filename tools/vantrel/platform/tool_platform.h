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

// Creates a new, empty file in the folder of `finalPath`, named after it, for writing.
bool CreateTempNextTo(const std::string& finalPath, Handle* file, std::string* tempPath,
                      std::string* error);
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

// While set, an interrupt (Ctrl-C) removes this file before the process ends, so an
// abandoned temporary file is not left behind. Pass "" to clear.
void RemoveOnInterrupt(const std::string& path);

// Whether standard error is an interactive terminal (a progress bar can be redrawn there).
bool StandardErrorIsTerminal();

// Whether standard output shows characters beyond ASCII as they are meant: a terminal with
// a UTF-8 locale, or a Windows console (written to in UTF-16).
bool StandardOutputShowsUnicode();

// The tool's output, UTF-8 text. On a Windows console it goes out as UTF-16, whatever the
// console's code page, so names outside ASCII read right; elsewhere as UTF-8 bytes.
void WriteOut(std::string_view utf8);
void WriteErr(std::string_view utf8);

// A read-only view of the first `size` bytes of an open file, all at once.
struct MappedView {
    const unsigned char* data = nullptr;
    std::uint64_t size = 0;
};
// `size` is the file's size as just measured; 0 gives an empty view. The file handle may be
// closed once the view exists.
bool MapForRead(Handle file, std::uint64_t size, MappedView* view, std::string* error);
void Unmap(MappedView* view);

// The processors this process may run on (its affinity, where the system has one), at least 1.
unsigned UsableCores();

}  // namespace sys
}  // namespace vantrel_tool
