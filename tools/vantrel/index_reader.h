// Reading index files in the tool itself: the header checked against every rule, then the
// records in large blocks (sys::ReadPass). A file that another program cuts short while
// it is read is ErrorKind::FileChanged, never a signal.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "commands.h"
#include "index_format.h"
#include "platform/tool_platform.h"

namespace vantrel_tool {

struct Problem {
    ErrorKind kind = ErrorKind::Io;
    std::string message;
};

// Opens `path` for reading and reads its size and its first min(size, 32) bytes. Missing
// files, folders and anything but a regular file are refused before they are opened (a
// pipe or device could block).
bool ReadHead(const std::string& path, std::uint64_t* size, unsigned char (&head)[HeaderSize],
              Problem* problem);

// The first failing rule of a verdict, as one sentence that points to inspect.
std::string RefusalReason(const std::string& path, const Verdict& verdict);

// False for a file too short for a header or without the magic: not a damaged index but
// some other file, which one sentence describes.
bool IsIndexAtAll(const Verdict& verdict);

// Why the library refuses `path`, as a user can act on it.
Problem ExplainRefusal(const std::string& path);

class IndexFile {
  public:
    IndexFile() = default;
    ~IndexFile();
    IndexFile(const IndexFile&) = delete;
    IndexFile& operator=(const IndexFile&) = delete;

    // Reads and checks the header and keeps the file open; refuses a file that breaks a
    // rule with the reason inspect gives first.
    bool Open(const std::string& path, Problem* problem);

    std::uint64_t recordCount() const { return verdict_.header.recordCount; }
    // The identity `create` gives the file in header bytes 8 to 15; 0 for none.
    std::uint64_t fileId() const { return LoadU64(verdict_.header.bytes + 8); }

    // Reads records first .. first + count - 1 (24 bytes each) into `out`.
    bool ReadRecords(std::uint64_t first, std::uint64_t count, unsigned char* out,
                     Problem* problem) const;

    // Hands every record to `take`, front to back, in blocks of up to BlockRecords records
    // (`records` points to the first of `count`). Fails when the file ends before its
    // header says it does, or has a different size at the end of the pass. `take` may be
    // left by a jump on Linux (a page cut off under it): it must own nothing that needs a
    // destructor.
    using BlockSink = std::function<void(const unsigned char* records, std::uint64_t count)>;
    bool ForEachBlock(const BlockSink& take, Problem* problem) const;

    // 1.5 MiB: large enough that a read's call costs nothing beside its copy.
    static constexpr std::uint64_t BlockRecords = std::uint64_t{1} << 16;

  private:
    Problem Changed(const std::string& what) const;

    sys::Handle file_ = 0;
    std::string path_;
    std::uint64_t size_ = 0;
    Verdict verdict_;
};

}  // namespace vantrel_tool
