/*
 * Keeps tag names as a list in which a name's position is its bit, and turns text into names, bits
 * and masks. A names file is checked line by line and collected in a TagNames, whose Find and Add
 * reveal duplicates and overflow. A command's tag list is split into items, each looked up as a
 * name first and as numbers second. An item that is neither is answered with the nearest known
 * names, ranked by edit distance.
 */
#include "tag_names.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "tag_text.h"
#include "text.h"

namespace vantrel_tool {
namespace {

// Folds ASCII letters only; other letters must match exactly to cost nothing.
char32_t Folded(char32_t c) {
    return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c;
}

// Levenshtein distance over code points.
std::size_t Distance(const std::u32string& a, const std::u32string& b) {
    // One row stands in for the full table: before step i, row[j] is the distance from the first i
    // - 1 characters of a to the first j of b. "Tag" against "tags" ends at 1: the case is folded
    // and one letter is added.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Keeps the previous row's value at j - 1, which the inner loop overwrites before it is
        // needed.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            const std::size_t change = diagonal + (Folded(a[i - 1]) == Folded(b[j - 1]) ? 0 : 1);
            row[j] = std::min({change, above + 1, row[j - 1] + 1});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

// Strips '\r' as well, so lines ending in CR LF give clean names. Tabs stay, and the result is a
// view into the caller's text.
std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\r')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

bool CheckTagName(std::string_view name, std::string* error) {
    if (name.empty()) {
        *error = "a tag name is empty";
        return false;
    }
    if (!IsUtf8(name)) {
        *error = fmt::format("the tag name {} is not valid UTF-8", Quoted(name));
        return false;
    }
    // These characters separate names in a list or lines in a file, so a name holding one could
    // not be asked for. Spaces inside a name are allowed.
    for (const char c : name) {
        if (c == ',' || c == '\t' || c == '\n' || c == '\r') {
            *error = fmt::format("the tag name {} holds a comma, tab or line end", Quoted(name));
            return false;
        }
    }
    return true;
}

// Blank items are dropped: "a,,b," gives a and b. The items point into text, which must outlive
// them.
std::vector<std::string_view> SplitNames(std::string_view text) {
    std::vector<std::string_view> items;
    while (!text.empty()) {
        const std::size_t cut = text.find_first_of(",\t");
        const std::string_view item = TrimBlanks(text.substr(0, cut));
        if (!item.empty()) items.push_back(item);
        if (cut == std::string_view::npos) break;
        text.remove_prefix(cut + 1);
    }
    return items;
}

// Matches case and all, unlike the distance used for suggestions. The index returned is the bit.
int TagNames::Find(std::string_view name) const {
    const auto it = std::find(names_.begin(), names_.end(), name);
    return it == names_.end() ? -1 : static_cast<int>(it - names_.begin());
}

// Checks only for room; the caller must rule out bad or repeated names first.
bool TagNames::Add(std::string name) {
    if (names_.size() == MaxTagNames) return false;
    names_.push_back(std::move(name));
    return true;
}

std::string TagNames::Show(int bit) const {
    return bit >= 0 && static_cast<std::size_t>(bit) < names_.size()
               ? names_[static_cast<std::size_t>(bit)]
               : fmt::format("{}", bit);
}

// Equally distant names stay in bit order because the sort is stable.
std::vector<std::string> TagNames::Closest(std::string_view name, std::size_t most) const {
    const std::u32string wanted = CodePoints(name);
    std::vector<std::pair<std::size_t, std::string>> ranked;
    for (const std::string& known : names_)
        ranked.emplace_back(Distance(wanted, CodePoints(known)), known);
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (std::size_t i = 0; i < ranked.size() && i < most; ++i) out.push_back(ranked[i].second);
    return out;
}

bool ParseTagNamesFile(std::string_view text, std::vector<std::string>* names, std::string* error) {
    // A UTF-8 byte order mark would otherwise become part of the first name.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    if (StartsAsUtf16(text)) {
        *error = std::string("line 1: ") + Utf16Advice;
        return false;
    }
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    names->clear();
    TagNames seen;
    std::size_t line = 0;
    while (true) {
        ++line;
        const std::size_t end = text.find('\n');
        const std::string_view name = TrimBlanks(text.substr(0, end));
        std::string why;
        if (!CheckTagName(name, &why)) {
            *error = fmt::format("line {}: {} (each line names one tag: line 1 is bit 0)", line,
                                 name.empty() ? "no name" : why);
            return false;
        }
        if (const int earlier = seen.Find(name); earlier >= 0) {
            *error = fmt::format("line {}: {} is already the name of bit {} (line {})", line,
                                 Quoted(name), earlier, earlier + 1);
            return false;
        }
        if (!seen.Add(std::string(name))) {
            *error =
                fmt::format("line {}: more than {} names (a file has one tag per bit, 0 to 63)",
                            line, MaxTagNames);
            return false;
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    *names = seen.names();
    return true;
}

// Both mask and order are written only on success. An empty list succeeds with mask 0.
bool ParseTagList(std::string_view text, const TagNames& names, std::uint64_t* mask,
                  std::string* error, std::vector<int>* order) {
    std::uint64_t result = 0;
    std::vector<int> asked;
    // A repeated tag keeps its first place: "3,1,3" gives the order 3, 1 and the mask 10 (8 + 2).
    const auto take = [&](int bit) {
        if (!((result >> bit) & 1)) asked.push_back(bit);
        result |= std::uint64_t{1} << bit;
    };
    for (const std::string_view item : SplitNames(text)) {
        // Names win over numbers: if bit 2 is named "5", the item "5" means bit 2.
        if (const int bit = names.Find(item); bit >= 0) {
            take(bit);
            continue;
        }
        std::uint64_t numbers = 0;
        std::string why;
        if (ParseTags(item, &numbers, &why)) {
            // "3 1" within one item: its numbers in the order written too.
            for (std::size_t at = 0; at < item.size();) {
                // For "3 1", the first piece gives the mask 8 and so bit 3, the second the mask 2
                // and so bit 1. The mask of the whole item would lose that order. Doubled spaces
                // give empty pieces, which are skipped.
                const std::size_t end = std::min(item.find(' ', at), item.size());
                std::uint64_t one = 0;
                if (end > at && ParseTags(item.substr(at, end - at), &one, &why) && one != 0) {
                    take(std::countr_zero(one));
                }
                at = end + 1;
            }
            continue;
        }
        // Without names there is nothing to suggest, so the number parser's own reason is passed
        // on.
        if (names.empty()) {
            *error = why;
            return false;
        }
        // Digits alone that failed to parse get the valid range as the reason; other text is
        // called no tag number.
        const bool digits = item.find_first_not_of("0123456789") == std::string_view::npos;
        *error = fmt::format("{} is no tag name of this file and {}; the closest names: {}",
                             Quoted(item),
                             digits ? fmt::format("tag numbers run from 0 to {}", MaxTag)
                                    : std::string("no tag number"),
                             JoinNames(names.Closest(item, 3)));
        return false;
    }
    *mask = result;
    if (order != nullptr) *order = std::move(asked);
    return true;
}

std::string JoinNames(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

}  // namespace vantrel_tool
