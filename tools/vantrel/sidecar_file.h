// The sidecar and key table beside an index file, read from disk and paired with it, and
// the tag names a command uses: those of --tags-file when given, else the sidecar's.
#pragma once

#include <memory>
#include <string>

#include "index_reader.h"
#include "key_table.h"
#include "sidecar.h"
#include "tag_names.h"

namespace vantrel_tool {

// A small text file read whole: at most `limit` bytes.
bool ReadSmallFile(const std::string& path, std::string* text, std::string* error,
                   std::uint64_t limit = MaxSidecarBytes);

// What an index's header says of its identity.
struct IndexIdentity {
    std::uint64_t fileId = 0;
    std::uint64_t recordCount = 0;
};
IndexIdentity IdentityOf(const unsigned char (&head)[HeaderSize]);

struct FileMeta {
    enum class State { Missing, Paired, Unusable };
    State state = State::Missing;
    std::string path;     // where it is looked for
    IndexMeta meta;       // when Paired
    std::string problem;  // when Unusable: why, as a warning that says what follows from it
};
// The sidecar of the index at `indexPath`, used only when it belongs to `identity`.
FileMeta ReadMeta(const std::string& indexPath, const IndexIdentity& identity);

// The names of the bits: from `tagsFile` if it is not empty (a file that cannot be read or
// parsed is a failure), else from the sidecar (if it has names). No names is no failure.
bool LoadTagNames(const std::string& tagsFile, const FileMeta& meta, TagNames* names,
                  Problem* problem);

// What query and stats know of a file's tags and keys: its identity, its sidecar, and the
// names from --tags-file or the sidecar. A sidecar that cannot be used is a warning, not a
// failure; only a --tags-file that cannot be used fails.
struct FileNames {
    IndexIdentity identity;
    FileMeta meta;
    TagNames names;
    std::vector<std::string> warnings;
    std::string unreadable;  // why the index's header cannot be read; empty when it can
};
bool LoadFileNames(const std::string& indexPath, const std::string& tagsFile, FileNames* out,
                   Problem* problem);

// How the results' keys are read: `asked` (--key-format) or the paired sidecar's format,
// from the key table where the file has one. A key table that cannot be used adds a warning
// and leaves the results without keys.
class ResultKeys {
  public:
    void Open(const std::string& indexPath, const FileNames& known, KeyFormat asked,
              std::vector<std::string>* warnings);
    KeyFormat format() const { return format_; }
    // The keys of many records, in their order, with as few reads as the table allows.
    bool ReadMany(const std::vector<const unsigned char*>& records, std::vector<std::string>* keys,
                  std::string* error) const;

  private:
    KeyFormat format_ = KeyFormat::None;
    std::unique_ptr<KeyTable> table_;
};

}  // namespace vantrel_tool
