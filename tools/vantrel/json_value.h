// A small JSON reader: the tool reads its sidecar files with it, and the tests read the
// tool's --json output.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vantrel_tool {

struct Json {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;  // a string's value (UTF-8), or a number as written
    std::vector<Json> items;
    std::map<std::string, Json> members;

    // nullptr when this is not an object or has no such member.
    const Json* Find(const std::string& key) const;

    // Throw std::runtime_error when the key or kind does not match (for the tests).
    const Json& operator[](const std::string& key) const;
    const Json& operator[](std::size_t index) const;
    std::uint64_t U64() const;
    double Number() const;
    bool Bool() const;
    const std::string& String() const;
    std::size_t size() const;
    bool IsNull() const { return kind == Kind::Null; }
};

// Parses one JSON value that makes up the whole text (surrounding blanks allowed); on
// failure *error says where.
bool ParseJson(const std::string& text, Json* value, std::string* error);

}  // namespace vantrel_tool
