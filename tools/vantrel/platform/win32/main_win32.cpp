// wmain: the command line as UTF-16, handed up as UTF-8.
#include "platform/tool_platform.h"

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(vantrel_tool::sys::FromWide(argv[i]));
    return vantrel_tool::sys::Main(args);
}
