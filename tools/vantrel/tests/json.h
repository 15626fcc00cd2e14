// The tool's --json output and sidecars, read as any script reads them; a text that is not
// exactly one JSON value fails the test.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vantrel_tool_test {

using Json = nlohmann::ordered_json;

// Defined once, in json.cpp.
Json ParseJson(const std::string& text);

}  // namespace vantrel_tool_test
