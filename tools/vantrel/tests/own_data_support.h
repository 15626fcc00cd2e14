// Helpers for the tests of names, keys and sidecars: the tool's JSON read with nlohmann/json,
// and the files beside an index read back.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tool_support.h"

namespace vantrel_tool_test {

// A text that does not parse fails the test. Defined once, in json.cpp, as ParseJson is.
nlohmann::json Parsed(const std::string& text);

inline std::string TextOf(const std::filesystem::path& path) {
    const std::vector<unsigned char> bytes = ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

inline std::vector<unsigned char> BytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

// The warnings of a command's JSON, joined, to look for a reason in.
inline std::string Warnings(const nlohmann::json& j) {
    std::string all;
    for (const auto& w : j.at("warnings")) all += w.get<std::string>() + "\n";
    return all;
}

// An index as tools wrote it before files had an identity (header bytes 8 to 15 zero).
inline std::vector<unsigned char> IdlessIndex(std::vector<unsigned char> bytes) {
    std::fill(bytes.begin() + 8, bytes.begin() + 16, 0);
    return bytes;
}

}  // namespace vantrel_tool_test
