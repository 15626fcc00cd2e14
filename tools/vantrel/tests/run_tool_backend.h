// What each platform's run_tool_*.cpp gives RunTool (run_tool.cpp): starting the tool with
// its standard streams on files, and reading what it wrote as the tests compare it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vantrel_tool_test::backend {

// This process's id, which keeps the scratch folders of test programs run side by side apart.
unsigned long ProcessId();

// Runs the tool that the build puts next to this test program with `args` (UTF-8), its
// standard input read from `in` and its output and errors written to `out` and `err`;
// returns its exit code, or 128 + the signal that ended it.
int Run(const std::vector<std::string>& args, const std::filesystem::path& in,
        const std::filesystem::path& out, const std::filesystem::path& err);

// What the tool wrote to one of its streams, with line ends as the tests expect them.
std::string Written(const std::string& bytes);

}  // namespace vantrel_tool_test::backend
