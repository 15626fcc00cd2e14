// Starts the tool with posix_spawn.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "run_tool_backend.h"

// POSIX leaves this declaration to the program; it hands the child this process's environment.
extern char** environ;

namespace vantrel_tool_test::backend {

unsigned long ProcessId() {
    return static_cast<unsigned long>(getpid());
}

int Run(const std::vector<std::string>& args, const std::filesystem::path& in,
        const std::filesystem::path& out, const std::filesystem::path& err) {
    // The link names the running test program, so the tool is found whatever the working directory
    // is.
    const std::filesystem::path tool =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vantrel";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The pointers refer to `tool` and `args`, which must outlive the spawn; the list has to end
    // with a null.
    std::vector<char*> argv{const_cast<char*>(tool.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The error comes back as the return value, not through errno.
    const int failed = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw std::runtime_error("cannot start " + tool.string());
    int status = 0;
    // A wait interrupted by a signal returns -1 and is repeated.
    while (waitpid(pid, &status, 0) < 0) {
    }
    // Exit code 1 stays 1; an end by signal 11 gives 139.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Written(const std::string& bytes) {
    return bytes;
}

}  // namespace vantrel_tool_test::backend
