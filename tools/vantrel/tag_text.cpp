/*
 * Turns written tag numbers into a 64-bit mask and back, tag k being bit k. ParseTags scans token
 * by token and gathers the bits in a local result, so the caller's mask changes only once the
 * whole text has parsed. FormatTags lists the set bits upwards with commas, and ParseTags reads
 * that text back to the same mask, "" for 0 included.
 */
#include "tag_text.h"

#include <fmt/format.h>

#include "text.h"

namespace vantrel_tool {
namespace {

bool IsSeparator(char c) {
    return c == ',' || c == ' ' || c == '\t';
}

}  // namespace

bool ParseTags(std::string_view text, std::uint64_t* mask, std::string* error) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    std::uint64_t result = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (IsSeparator(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !IsSeparator(text[end])) ++end;
        const std::string_view token = text.substr(i, end - i);
        unsigned value = 0;
        for (const char c : token) {
            if (c < '0' || c > '9') {
                *error =
                    fmt::format("{} is not a tag number (tags are 0 to {})", Quoted(token), MaxTag);
                return false;
            }
            // Saturates instead of overflowing; anything above 63 is refused below.
            value = value > 1000 ? value : value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > MaxTag) {
            *error =
                fmt::format("tag {} is out of range (tags are 0 to {})", Quoted(token), MaxTag);
            return false;
        }
        // The one shifted must be 64 bits wide: shifting a plain int by 32 or more is undefined.
        result |= std::uint64_t{1} << value;
        i = end;
    }
    *mask = result;
    return true;
}

std::string FormatTags(std::uint64_t mask) {
    std::string out;
    for (int tag = 0; tag <= MaxTag; ++tag) {
        if ((mask >> tag) & 1) {
            if (!out.empty()) out += ',';
            out += fmt::format("{}", tag);
        }
    }
    return out;
}

}  // namespace vantrel_tool
