// The tool's commands, each given its parsed options; each returns the exit code.
#pragma once

#include <cstdint>
#include <string>

namespace vantrel_tool {

enum ExitCode : int { ExitOk = 0, ExitFailure = 1, ExitUsage = 2 };

struct CreateOptions {
    std::string out;
    std::string from;  // a file of records, "-" for standard input; empty with --random
    bool random = false;
    std::uint64_t count = 0;
    double density = 0.1;
    std::uint64_t seed = 1;
    bool force = false;
    bool quiet = false;
};
int RunCreate(const CreateOptions& options);

struct InspectOptions {
    std::string file;
    bool json = false;
};
int RunInspect(const InspectOptions& options);

struct QueryOptions {
    std::string file;
    std::string tags;
    std::uint32_t top = 10;
    std::uint32_t repeat = 1;
    bool json = false;
};
int RunQuery(const QueryOptions& options);

// An error message on standard error, as "vantrel <command>: <message>".
void Complain(const char* command, const std::string& message);

}  // namespace vantrel_tool
