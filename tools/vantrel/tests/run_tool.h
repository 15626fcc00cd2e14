// Running the built `vantrel` program as a user would: its own process, arguments, standard
// input, and its exit code and output captured. One backend per platform (run_tool_*.cpp).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_tool_test {

struct ToolRun {
    int exitCode = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs the tool that the build puts next to this test program, with these arguments
// (UTF-8) and `input` as its standard input.
ToolRun RunTool(const std::vector<std::string>& args, const std::string& input = "");

// UTF-8 text to a path and back, the same on both builds (the Windows build's narrow
// strings are not UTF-8).
inline std::filesystem::path Utf8Path(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string Utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace vantrel_tool_test
