// The sidecar OUT.meta.json that `create` writes beside an index file it gave tag names or
// record keys: what the index's bits and opaque bytes mean. The index itself stays exactly
// the library's format; a missing sidecar only means numbers instead of names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "record_keys.h"

namespace vantrel_tool {

struct IndexMeta {
    bool named = false;             // whether "tags" lists names (null when tags are numbers)
    std::vector<std::string> tags;  // tags[k] names bit k
    KeyFormat keyFormat = KeyFormat::None;
    bool hasRecordCount = false;  // the count of the index it was written with
    std::uint64_t recordCount = 0;
};

inline std::string MetaPathFor(const std::string& indexPath) {
    return indexPath + ".meta.json";
}

// One line of JSON, ending in a newline.
std::string EncodeMeta(const IndexMeta& meta);
// False, with *error saying what is wrong, for anything that is not such a sidecar.
bool DecodeMeta(const std::string& text, IndexMeta* meta, std::string* error);

}  // namespace vantrel_tool
