// Small text helpers shared by the commands: paths for the library, quoted values, numbers
// and durations as people read them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel.h"

namespace vantrel_tool {

using LibraryPath = std::basic_string<Vantrel_PathUnit>;

// The UTF-16 form of a UTF-8 path, as the library's exports take it; false when the text
// is not valid UTF-8 (such a name cannot be handed to the library).
bool ToLibraryPath(std::string_view utf8, LibraryPath* out);

// Whether a file's text starts with a UTF-16 byte order mark (Windows PowerShell's `>`
// writes UTF-16), which the tool cannot read as lines of UTF-8.
bool StartsAsUtf16(std::string_view text);
inline constexpr const char* Utf16Advice =
    "the text is UTF-16 (as Windows PowerShell's > writes it): save it as UTF-8, e.g. with "
    "Out-File -Encoding utf8";

// Whether the text is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsUtf8(std::string_view text);
// The code points of UTF-8 text; a malformed byte counts as one U+FFFD.
std::u32string CodePoints(std::string_view text);

// Text as it is safe to show on a terminal: control characters and bytes that are not
// UTF-8 become \xNN, so that a name or key read from a file cannot steer the terminal.
std::string Printable(std::string_view text);

// The columns a terminal gives the text: two for East Asian wide characters, none for
// combining marks, one for the rest.
std::size_t DisplayWidth(std::string_view text);

// A value as messages quote it, the one style of every message: in single quotes, shown
// as Printable shows it, and cut after 40 characters ("...").
std::string Quoted(std::string_view text);

// A path as it can be pasted back into a shell: quoted when it holds anything but plain
// name characters.
std::string ShellWord(std::string_view text);

std::string Grouped(std::uint64_t value);  // 5,000,000
// "1 record", "2 records": the count, grouped, and the noun in the number it needs.
std::string Counted(std::uint64_t count, std::string_view one, std::string_view many);
std::string PerSecond(double perSecond);  // 812 M, 3.52 G, 950 k
std::string Seconds(double seconds);      // 0.42 ms, 12.3 ms, 1.25 s
std::string Hms(double seconds);          // 0:07, 1:02:03

// A bar of `fraction` (0 to 1) of `width` cells: block characters in eighths of a cell
// when `unicode`, otherwise '#' to the nearest cell. A fraction above 0 shows at least a
// sliver, so that rare tags do not look absent.
std::string Bar(double fraction, int width, bool unicode);

}  // namespace vantrel_tool
