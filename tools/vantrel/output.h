// The tool's printing: formatted text to standard output or standard error, through the
// platform layer (which writes a Windows console in UTF-16).
#pragma once

#include <fmt/format.h>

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

}  // namespace vantrel_tool
