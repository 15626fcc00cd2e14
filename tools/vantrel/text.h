// Small text helpers shared by the commands: paths for the library, JSON strings, numbers
// and durations as people read them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vantrel.h"

namespace vantrel_tool {

using LibraryPath = std::basic_string<Vantrel_PathUnit>;

// The UTF-16 form of a UTF-8 path, as the library's exports take it; false when the text
// is not valid UTF-8 (such a name cannot be handed to the library).
bool ToLibraryPath(std::string_view utf8, LibraryPath* out);

// A JSON string literal, quotes included. Bytes that are not valid UTF-8 become U+FFFD.
std::string JsonString(std::string_view text);

// A path as it can be pasted back into a shell: quoted when it holds anything but plain
// name characters.
std::string ShellWord(std::string_view text);

std::string Grouped(std::uint64_t value);  // 5,000,000
std::string PerSecond(double perSecond);   // 812 M, 3.52 G, 950 k
std::string Seconds(double seconds);       // 0.42 ms, 12.3 ms, 1.25 s
std::string Hms(double seconds);           // 0:07, 1:02:03

}  // namespace vantrel_tool
