// How often each tag occurs among a file's records, and how many tags records carry: the
// figures of `vantrel stats`, counted in one pass over the records in memory.
#pragma once

#include <cstdint>

namespace vantrel_tool {

struct TagCounts {
    std::uint64_t records = 0;
    std::uint64_t perTag[64] = {};    // records that carry tag k
    std::uint64_t perCount[65] = {};  // records that carry exactly n tags

    // The tags that occur at all, as a mask.
    std::uint64_t Used() const;
};

// Adds `count` records of 24 bytes each, starting at `records`, to *counts.
void CountTags(const unsigned char* records, std::uint64_t count, TagCounts* counts);

}  // namespace vantrel_tool
