// Reading index files in the tool itself: the header checked against every rule, then the
// whole file mapped, so that records are read from memory rather than one call each.
#pragma once

#include <cstdint>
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

// Why the library refuses `path`, as a user can act on it.
Problem ExplainRefusal(const std::string& path);

class IndexFile {
  public:
    IndexFile() = default;
    ~IndexFile() { sys::Unmap(&view_); }
    IndexFile(const IndexFile&) = delete;
    IndexFile& operator=(const IndexFile&) = delete;

    // Reads and checks the header and maps the file; refuses a file that breaks a rule
    // with the reason inspect gives first.
    bool Open(const std::string& path, Problem* problem);

    std::uint64_t recordCount() const { return verdict_.header.recordCount; }
    // The identity `create` gives the file in header bytes 8 to 15; 0 for none.
    std::uint64_t fileId() const { return LoadU64(verdict_.header.bytes + 8); }
    // The first record; the others follow, 24 bytes apart.
    const unsigned char* records() const { return view_.data + HeaderSize; }
    const unsigned char* Record(std::uint64_t ordinal) const {
        return records() + RecordSize * ordinal;
    }

  private:
    sys::MappedView view_;
    Verdict verdict_;
};

}  // namespace vantrel_tool
