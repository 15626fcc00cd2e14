// Keeping writers out of a loaded file, as each platform's writers see it: on Windows a
// loaded file is open for shared reading only; on Linux it carries a shared advisory lock,
// which keeps out writers that take an exclusive flock (and nobody else). Each platform's
// file (share_mode_posix.cpp, share_mode_win32.cpp) implements these and adds its own
// tests; share_mode_test.cpp runs the common ones.
#pragma once

#include <cstdint>
#include <filesystem>

#include "index_files.h"
#include "vantrel.h"

namespace vantrel_test::share_mode {

// A writer holding the file as the platform's writers do: Windows, open for writing
// (sharing everything, so that only the library's share mode can refuse it); Linux, an
// exclusive flock. Fails the test when the file cannot be taken.
class Writer {
  public:
    explicit Writer(const std::filesystem::path& path);
    ~Writer() { Release(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    void Release();
    std::intptr_t handle() const { return handle_; }

  private:
    std::intptr_t handle_;
};

// Whether a writer could take the file right now (it is let go again).
bool WriterCanTake(const std::filesystem::path& path);

// Whether a reader that shares reading can open the file right now.
bool ReaderCanShare(const std::filesystem::path& path);

// Whether the library holds nothing of the file (Linux: no descriptor of this process
// is open on it but `writer`'s; Windows: it can be opened for writing and deleting, or,
// with a writer holding it, whatever the library opened was refused).
bool LibraryHoldsNothingOn(const std::filesystem::path& path, const Writer* writer = nullptr);

inline Vantrel_Status Warm(const std::filesystem::path& path, Vantrel_U32* count = nullptr) {
    Vantrel_U32 ignored = 0;
    return Vantrel_Warm(ToPathString(path).c_str(), count != nullptr ? count : &ignored);
}

}  // namespace vantrel_test::share_mode
