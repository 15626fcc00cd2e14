// The tool's commands, each given its checked options; each returns the exit code.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "record_keys.h"

namespace vantrel_tool {

// The --json output: members keep the order they are added in, as the docs show them.
using Json = nlohmann::ordered_json;

enum ExitCode : int { ExitOk = 0, ExitFailure = 1, ExitUsage = 2 };

// What went wrong, as scripts read it ("kind" of a --json error).
enum class ErrorKind {
    Usage,            // the command line itself (exit 2)
    NotFound,         // no such file
    NotAFile,         // a folder, a device, a pipe
    InvalidFile,      // a file that breaks the format's rules
    Unavailable,      // a sound file that the library cannot load now
    InvalidArgument,  // the library refused an argument (a path too long for it)
    Io,               // reading or writing failed
    FileChanged,      // the file was cut short or rewritten while it was read
    Exists,           // create: the destination exists
    InUse,            // create: the destination is held by a program that loaded it
    BadInput,         // create: a line of --from or --tags-file that cannot be used
    Memory,           // not enough memory
};
const char* ErrorKindName(ErrorKind kind);

// A failure kept rather than printed, for a command run as one step of another.
struct KeptFailure {
    bool failed = false;
    ErrorKind kind = ErrorKind::Io;
    std::string message;
};

// How a command reports: with --json exactly one object on standard output, whatever
// happens; otherwise results on standard output and failures as "vantrel <command>: ..."
// on standard error.
class Reporter {
  public:
    Reporter(std::string command, bool json) : command_(std::move(command)), json_(json) {}
    // Prints nothing; a failure goes to *keep.
    Reporter(std::string command, KeptFailure* keep)
        : command_(std::move(command)), json_(false), keep_(keep) {}
    bool json() const { return json_; }
    const std::string& command() const { return command_; }

    // {"ok":true,"command":...} followed by the members of `members` (an object), moved
    // rather than copied: a query's results may be millions.
    void Succeed(Json members = Json::object()) const;
    // The failure, reported once; returns its exit code (2 for usage, otherwise 1).
    // `members` adds to the JSON object, as for Succeed.
    int Fail(ErrorKind kind, const std::string& message,
             const Json& members = Json::object()) const;
    // A note on standard error that changes no outcome (in JSON, commands list warnings
    // themselves).
    void Warn(const std::string& message) const;

  private:
    std::string command_;
    bool json_;
    KeptFailure* keep_ = nullptr;
};

struct CreateOptions {
    std::string out;
    std::string from;  // a file of records, "-" for standard input; empty with --random
    bool random = false;
    std::uint64_t count = 0;
    double density = 0.1;
    std::uint64_t seed = 1;
    bool force = false;
    bool quiet = false;
    bool tagNames = false;         // tags in --from are names
    std::string tagsFile;          // the names' bits, one per line; empty: by first appearance
    std::uint32_t mostCommon = 0;  // keep the N most common names (1 to 64); 0: all, or fail
    bool ignoreOtherTags = false;  // with tagsFile: leave out names it does not list
    KeyFormat keyFormat = KeyFormat::None;
    // A shard set of this many files (0: one file); --shards auto is ShardsAuto.
    std::uint32_t shards = 0;
    // The part of the input one shard holds: records (--random) or lines (--from) from
    // `skip` on, at most `limit` of them (0: all); the names it starts with.
    std::uint64_t skip = 0, limit = 0;
    std::vector<std::string> startNames;
};
inline constexpr std::uint32_t ShardsAuto = ~std::uint32_t{0};
int RunCreate(const CreateOptions& options, const Reporter& report);
// Why create may not write `out`: a folder, or an existing file without `force`; nothing
// when it may.
struct OutRefusal {
    ErrorKind kind;
    std::string message;
};
std::optional<OutRefusal> RefuseOut(const std::string& out, bool force);

struct InspectOptions {
    std::string file;
};
int RunInspect(const InspectOptions& options, const Reporter& report);

struct QueryOptions {
    std::string file;
    std::string tags;
    std::uint32_t top = 10;
    std::uint32_t repeat = 1;
    std::string tagsFile;                   // names instead of the sidecar's
    KeyFormat keyFormat = KeyFormat::None;  // None: the sidecar's, if any
    std::string tagsSpelling = "--tags";    // the option as the user wrote it
    std::uint32_t threads = 0;              // for a shard set; 0: one per core
};
int RunQuery(const QueryOptions& options, const Reporter& report);

struct StatsOptions {
    std::string file;
    std::string tagsFile;
};
int RunStats(const StatsOptions& options, const Reporter& report);

}  // namespace vantrel_tool
