// The sidecar beside an index file, read from disk, and the tag names a command uses: those
// of --tags-file when given, else the sidecar's.
#pragma once

#include <string>

#include "index_reader.h"
#include "sidecar.h"
#include "tag_names.h"

namespace vantrel_tool {

// A small text file read whole (at most 1 MiB: names and sidecars are far smaller).
bool ReadSmallFile(const std::string& path, std::string* text, std::string* error);

struct FileMeta {
    enum class State { Missing, Read, Unreadable };
    State state = State::Missing;
    std::string path;     // where it is looked for
    IndexMeta meta;       // when Read
    std::string problem;  // when Unreadable: why
};
FileMeta ReadMeta(const std::string& indexPath);

// The names of the bits: from `tagsFile` if it is not empty (a file that cannot be read or
// parsed is a failure), else from the sidecar (if it has names). No names is no failure.
bool LoadTagNames(const std::string& tagsFile, const FileMeta& meta, TagNames* names,
                  Problem* problem);

// What query and stats know of a file's tags and keys: its sidecar, and the names from
// --tags-file or the sidecar. A sidecar that cannot be used is a warning, not a failure.
struct FileNames {
    FileMeta meta;
    TagNames names;
    std::vector<std::string> warnings;
};
bool LoadFileNames(const std::string& indexPath, const std::string& tagsFile, FileNames* out,
                   Problem* problem);

}  // namespace vantrel_tool
