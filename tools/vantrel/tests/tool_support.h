// Helpers for the tests that run the tool: reading back the files it writes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "index_format.h"
#include "run_tool.h"

namespace vantrel_tool_test {

inline std::vector<unsigned char> ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// The tag masks of a valid index file's records.
inline std::vector<std::uint64_t> MasksOf(const std::vector<unsigned char>& bytes) {
    std::vector<std::uint64_t> masks;
    const std::uint64_t count = vantrel_tool::LoadU64(bytes.data() + 16);
    for (std::uint64_t i = 0; i < count; ++i) {
        masks.push_back(vantrel_tool::LoadU64(bytes.data() + vantrel_tool::TagMaskOffset(i)));
    }
    return masks;
}

// The names in a folder, sorted: to see that a failed run left nothing behind.
inline std::vector<std::string> Names(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(Utf8(entry.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace vantrel_tool_test
