// A small JSON reader for the tool's --json output: enough to look values up by key.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vantrel_tool_test {

struct Json {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;  // a string's value, or a number as written (exact for 64-bit values)
    std::vector<Json> items;
    std::map<std::string, Json> members;

    // Throws std::runtime_error when the key or kind does not match, so a test fails loudly.
    const Json& operator[](const std::string& key) const;
    const Json& operator[](std::size_t index) const;
    std::uint64_t U64() const;
    double Number() const;
    bool Bool() const;
    const std::string& String() const;
    std::size_t size() const;
    bool IsNull() const { return kind == Kind::Null; }
};

// Parses one JSON value that makes up the whole text (surrounding blanks allowed).
Json ParseJson(const std::string& text);

}  // namespace vantrel_tool_test
