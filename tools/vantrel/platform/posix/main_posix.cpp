#include "platform/tool_platform.h"

int main(int argc, char** argv) {
    return vantrel_tool::sys::Main(
        std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
