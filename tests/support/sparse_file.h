// Growing a file to a size without writing its contents, for the largest index files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vantrel_test {

// Extends (or cuts) the file to `size` bytes; the new bytes read as zero and, where the file
// system has sparse files, take no space. False, with the reason, if the file system cannot.
bool SetSparseSize(const std::filesystem::path& path, std::uint64_t size, std::string* why);

}  // namespace vantrel_test
