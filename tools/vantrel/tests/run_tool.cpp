// The tool runs in a scratch folder of its own with its standard streams on files, so
// nothing can block; each platform starts it its own way (run_tool_*.cpp).
#include "run_tool.h"

#include <atomic>
#include <fstream>
#include <sstream>

#include "run_tool_backend.h"

namespace vantrel_tool_test {
namespace {

std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

ToolRun RunTool(const std::vector<std::string>& args, const std::string& input) {
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path scratch =
        std::filesystem::temp_directory_path() /
        ("vantrel-run-" + std::to_string(backend::ProcessId()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(scratch);
    const std::filesystem::path in = scratch / "in", out = scratch / "out", err = scratch / "err";
    std::ofstream(in, std::ios::binary) << input;

    ToolRun run;
    run.exitCode = backend::Run(args, in, out, err);
    run.out = backend::Written(ReadAll(out));
    run.err = backend::Written(ReadAll(err));
    std::filesystem::remove_all(scratch);
    return run;
}

}  // namespace vantrel_tool_test
