// The tool's printing: formatted text to standard output or standard error, through the
// platform layer (which writes a Windows console in UTF-16).
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "platform/tool_platform.h"

namespace vantrel_tool {

template <typename... Args>
void Print(fmt::format_string<Args...> format, Args&&... args) {
    sys::WriteOut(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void PrintErr(fmt::format_string<Args...> format, Args&&... args) {
    sys::WriteErr(fmt::format(format, std::forward<Args>(args)...));
}

// One line of JSON, UTF-8 as it is; bytes that are not UTF-8 (a Linux file name may hold
// any) become U+FFFD rather than failing the run.
template <typename JsonValue>
std::string JsonText(const JsonValue& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A measured number to the precision it has (1e9: nanoseconds), without the noise digits
// of a double.
inline double RoundedTo(double value, double scale) {
    return std::round(value * scale) / scale;
}

}  // namespace vantrel_tool
