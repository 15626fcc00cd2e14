#include <signal.h>

#include "platform/tool_platform.h"

int main(int argc, char** argv) {
    // A reader that went away (`vantrel query ... | head -1`) is a write that fails, told
    // on standard error and in the exit code like a full disk, not a silent death.
    signal(SIGPIPE, SIG_IGN);
    return vantrel_tool::sys::Main(
        std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
