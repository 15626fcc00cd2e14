#include "platform/tool_platform.h"

namespace vantrel_tool::sys {

int Main(const std::vector<std::string>& args) {
    const int code = RunTool(args);
    std::string why;
    // An answer that never reached its reader is a failure, whatever the command made of it.
    if (!FinishStandardOutput(&why)) {
        WriteErr("vantrel: cannot write standard output: " + why + "\n");
        return code == 0 ? 1 : code;
    }
    return code;
}

}  // namespace vantrel_tool::sys
