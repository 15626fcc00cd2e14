// One arbitrary byte string taken as an index file, run through the exports and checked
// against a reference that reads the same bytes by the format's rules. Shared by the fuzz
// target and by the test that replays the committed corpus on both builds.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace vantrel_fuzz {

// Writes the bytes to `scratch` (a file the caller owns), loads it, and, when it loads,
// queries it with masks and capacities taken from the bytes; then once more with every byte
// the library must ignore changed. Leaves the cache empty. Returns what went wrong, or an
// empty string.
std::string CheckIndexBytes(const std::filesystem::path& scratch, const unsigned char* data,
                            std::size_t size);

}  // namespace vantrel_fuzz
