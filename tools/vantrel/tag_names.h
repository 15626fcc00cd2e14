// Tags named by text instead of numbers: which name has which bit, for `create --tag-names`,
// `--tags-file` and the names `query` accepts and shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_tool {

inline constexpr std::size_t MaxTagNames = 64;  // one per bit of a tag mask

// Blanks (spaces, and a CR left by a CRLF line end) removed from both ends.
std::string_view TrimBlanks(std::string_view text);

// Whether `name` (already trimmed) can name a tag: non-empty UTF-8 without commas, tabs or
// line ends. On failure *error says why.
bool CheckTagName(std::string_view name, std::string* error);

// The items of a list of names separated by commas or tabs, each trimmed; empty items are
// skipped, as in "a, b,,c".
std::vector<std::string_view> SplitNames(std::string_view text);
// The same items, each given to onName(item) as it is found; stops, returning false, when
// onName does.
template <typename OnName>
bool ForEachName(std::string_view text, OnName&& onName) {
    while (!text.empty()) {
        const std::size_t cut = text.find_first_of(",\t");
        const std::string_view item = TrimBlanks(text.substr(0, cut));
        if (!item.empty() && !onName(item)) return false;
        if (cut == std::string_view::npos) break;
        text.remove_prefix(cut + 1);
    }
    return true;
}

// Name k has bit k.
class TagNames {
  public:
    TagNames() = default;
    explicit TagNames(std::vector<std::string> names) : names_(std::move(names)) {}

    const std::vector<std::string>& names() const { return names_; }
    std::size_t size() const { return names_.size(); }
    bool empty() const { return names_.empty(); }

    int Find(std::string_view name) const;  // its bit, or -1
    // Gives `name` the next bit; false when all 64 bits have names.
    bool Add(std::string name);
    // The name of `bit`, or its number when it has none.
    std::string Show(int bit) const;
    // Up to `most` known names nearest to `name` (fewest character edits, capitals and
    // small letters counted alike), nearest first.
    std::vector<std::string> Closest(std::string_view name, std::size_t most) const;

  private:
    std::vector<std::string> names_;
};

// A --tags-file: one name per line, line k naming bit k (a final newline, CRLF line ends and
// a UTF-8 byte order mark are allowed). On failure *error names the line.
bool ParseTagNamesFile(std::string_view text, std::vector<std::string>* names, std::string* error);

// A list of tags as --tags takes it: items separated by commas, each a name of `names` or
// numbers 0 to 63 (a name wins over the number it spells). On failure *error names the
// item and, when there are names, the closest of them. `order`, when given, gets the bits
// in the order they were written, each once.
bool ParseTagList(std::string_view text, const TagNames& names, std::uint64_t* mask,
                  std::string* error, std::vector<int>* order = nullptr);

// "a, b, c" from a list of names, for messages.
std::string JoinNames(const std::vector<std::string>& names);

}  // namespace vantrel_tool
