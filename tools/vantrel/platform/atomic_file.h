// A file written whole or not at all: made under a temporary name in the folder of its
// destination, synced to the disk, then renamed into place, so that neither a reader nor a
// power loss ever finds part of it under the final name. Every file `create` writes goes
// through here, in the order key table, index, sidecar, and the folder is synced once
// after the last rename (SyncFolderOf).
#pragma once

#include <cstdint>
#include <string>

#include "platform/tool_platform.h"

namespace vantrel_tool {

// The system calls an atomic write makes, so that a test can watch and fail them.
class FileOps {
  public:
    virtual ~FileOps() = default;
    virtual sys::CreateResult CreateNew(const std::string& path, sys::Handle* file,
                                        std::string* error) = 0;
    virtual bool Sync(sys::Handle file, std::string* error) = 0;
    virtual bool Close(sys::Handle file, std::string* error) = 0;
    virtual sys::PlaceResult Place(const std::string& from, const std::string& to, bool replace,
                                   std::string* error) = 0;
    virtual bool Remove(const std::string& path) = 0;
    virtual bool SyncFolderOf(const std::string& path, std::string* error) = 0;
    // Whether an interrupt removes `path` (sys::RemoveOnInterrupt).
    virtual void RemoveOnInterrupt(const std::string& path, bool remove) = 0;
    virtual std::uint32_t ProcessId() = 0;
    virtual std::uint64_t Random() = 0;
};
// The real system's (platform/system_file_ops.cpp).
FileOps& SystemFileOps();

// ".vantrel-tmp-<pid>-<16 hex digits>" in the folder of `finalPath`: a name that a person
// recognises in `ls -a`, and 40 bytes at most whatever the length of the final name, so
// that any name the file system takes for the destination works.
std::string TemporaryNameFor(const std::string& finalPath, std::uint32_t pid, std::uint64_t random);
constexpr const char* TemporaryPrefix = ".vantrel-tmp-";

// Creates a new file under a fresh temporary name beside `path`; an interrupt removes it
// from then on. False, with *error saying why, when none can be made.
bool CreateTemporaryBeside(FileOps& ops, const std::string& path, sys::Handle* file,
                           std::string* tempPath, std::string* error);

class AtomicFile {
  public:
    explicit AtomicFile(FileOps& ops) : ops_(ops) {}
    AtomicFile() : AtomicFile(SystemFileOps()) {}
    // Removes the temporary file unless it was put in place.
    ~AtomicFile() { Discard(); }
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Creates the temporary file for `finalPath`; an interrupt removes it from then on.
    bool Create(const std::string& finalPath, std::string* error);
    sys::Handle handle() const { return handle_; }
    const std::string& tempPath() const { return tempPath_; }

    // Syncs the temporary file to the disk and closes it; the written bytes are then as
    // safe as the disk. Place calls it if it has not been called.
    bool Finish(std::string* error);
    // Renames the finished file to its final name (replacing a file there only with
    // `replace`). Anything but Placed leaves the temporary file for Discard.
    sys::PlaceResult Place(bool replace, std::string* error);
    // Closes and removes the temporary file, if it is still there.
    void Discard();

  private:
    FileOps& ops_;
    sys::Handle handle_ = 0;
    std::string finalPath_;
    std::string tempPath_;
};

}  // namespace vantrel_tool
