// The tool's JSON reader, for its --json output; a text that does not parse fails the test.
#pragma once

#include <stdexcept>
#include <string>

#include "json_value.h"

namespace vantrel_tool_test {

using vantrel_tool::Json;

inline Json ParseJson(const std::string& text) {
    Json value;
    std::string error;
    if (!vantrel_tool::ParseJson(text, &value, &error)) throw std::runtime_error(error);
    return value;
}

}  // namespace vantrel_tool_test
