/*
 * Takes a file from a temporary name to its final one through the calls of a FileOps. After
 * AtomicFile::Create the caller writes through handle(), and Place then syncs, closes and renames.
 * A nonzero handle_ means the file is still open, a nonempty tempPath_ that it still waits to be
 * placed or removed; Discard clears both.
 */
#include "platform/atomic_file.h"

#include <cstdio>

namespace vantrel_tool {

std::string TemporaryNameFor(const std::string& finalPath, std::uint32_t pid,
                             std::uint64_t random) {
    const std::size_t cut = finalPath.find_last_of(
#if defined(_WIN32)
        "/\\:"
#else
        "/"
#endif
    );
    // Keeps the separator: "out/a.idx" gives "out/", while a bare name gives an empty folder and
    // so a relative temporary name.
    const std::string folder = cut == std::string::npos ? "" : finalPath.substr(0, cut + 1);
    char name[64];
    // At most 13 + 10 + 1 + 16 = 40 characters and the terminator, so the buffer cannot cut the
    // name short.
    std::snprintf(name, sizeof name, "%s%u-%016llx", TemporaryPrefix, static_cast<unsigned>(pid),
                  static_cast<unsigned long long>(random));
    return folder + name;
}

bool CreateTemporaryBeside(FileOps& ops, const std::string& path, sys::Handle* file,
                           std::string* tempPath, std::string* error) {
    const std::uint32_t pid = ops.ProcessId();
    // A name is taken only by a file of this process or a leftover of an earlier one with
    // the same number; a few draws settle it.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string candidate = TemporaryNameFor(path, pid, ops.Random());
        switch (ops.CreateNew(candidate, file, error)) {
            case sys::CreateResult::Created:
                *tempPath = candidate;
                // Registered only after Created: any earlier, an interrupt could delete a file
                // that another process holds under this name.
                ops.RemoveOnInterrupt(candidate, true);
                return true;
            case sys::CreateResult::Exists:
                continue;
            case sys::CreateResult::Failed:
                *file = 0;
                return false;
        }
    }
    *file = 0;
    *error = "no free temporary name";
    return false;
}

bool AtomicFile::Create(const std::string& finalPath, std::string* error) {
    Discard();
    if (!CreateTemporaryBeside(ops_, finalPath, &handle_, &tempPath_, error)) return false;
    finalPath_ = finalPath;
    return true;
}

bool AtomicFile::Finish(std::string* error) {
    if (handle_ == 0) return !tempPath_.empty();
    const sys::Handle h = handle_;
    // Cleared before either call can fail, so that Discard does not close the handle a second
    // time.
    handle_ = 0;
    std::string ignored;
    if (!ops_.Sync(h, error)) {
        ops_.Close(h, &ignored);
        return false;
    }
    return ops_.Close(h, error);
}

sys::PlaceResult AtomicFile::Place(bool replace, std::string* error) {
    if (!Finish(error)) return sys::PlaceResult::Failed;
    const sys::PlaceResult result = ops_.Place(tempPath_, finalPath_, replace, error);
    if (result == sys::PlaceResult::Placed) {
        ops_.RemoveOnInterrupt(tempPath_, false);
        // With the name gone, the destructor's Discard has nothing to remove.
        tempPath_.clear();
    }
    return result;
}

void AtomicFile::Discard() {
    std::string ignored;
    if (handle_ != 0) ops_.Close(handle_, &ignored);
    handle_ = 0;
    if (!tempPath_.empty()) {
        ops_.Remove(tempPath_);
        // Unregistered after the removal, so that an interrupt between the two still finds the
        // name.
        ops_.RemoveOnInterrupt(tempPath_, false);
        tempPath_.clear();
    }
}

}  // namespace vantrel_tool
