// Tags written as text: "0,1,3" or "0 1 3", as in --tags and in the lines of --from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel_tool {

inline constexpr int MaxTag = 63;

// Parses tag numbers 0 to 63 separated by commas and/or blanks (a trailing CR is ignored,
// so files with CRLF line ends read the same). An empty or blank text is no tags.
// Repeating a tag is harmless. On failure, *error says which token is wrong and why.
bool ParseTags(std::string_view text, std::uint64_t* mask, std::string* error);

// "0,1,3"; "" for no tags.
std::string FormatTags(std::uint64_t mask);

}  // namespace vantrel_tool
