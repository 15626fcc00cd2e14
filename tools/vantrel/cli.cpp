// The command line: vantrel create | inspect | query.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <new>
#include <sstream>

#include "commands.h"
#include "platform/tool_platform.h"

namespace vantrel_tool {

void Complain(const char* command, const std::string& message) {
    fmt::print(stderr, "vantrel {}: {}\n", command, message);
}

int RunTool(const std::vector<std::string>& args) {
    CLI::App app{"Create, inspect and query tag index files.", "vantrel"};
    app.require_subcommand(1);
    app.set_version_flag("--version", VANTREL_TOOL_VERSION);
    app.footer(
        "Exit codes: 0 success (inspect: a valid file), 1 failure (inspect: an invalid "
        "file), 2 usage error.");

    CreateOptions create;
    CLI::App* createCmd = app.add_subcommand("create", "Write a tag index file.");
    createCmd->add_option("OUT", create.out, "The index file to write")->required();
    CLI::Option* from =
        createCmd
            ->add_option("--from", create.from,
                         "Read the records from FILE (- for standard input): one record per "
                         "line, its tags as numbers 0 to 63 separated by commas or spaces; an "
                         "empty line is a record with no tags")
            ->type_name("FILE");
    CLI::Option* random =
        createCmd->add_option("--random", create.count, "Write N records with random tags")
            ->type_name("N")
            ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{0xFFFFFFFF}));
    from->excludes(random);
    createCmd
        ->add_option("--density", create.density,
                     "With --random: the probability that each tag is set")
        ->type_name("P")
        ->check(CLI::Range(0.0, 1.0))
        ->capture_default_str()
        ->needs(random);
    createCmd
        ->add_option("--seed", create.seed, "With --random: the seed; equal seeds, equal files")
        ->type_name("S")
        ->capture_default_str()
        ->needs(random);
    createCmd->add_flag("--force", create.force, "Replace OUT if it exists");
    createCmd->add_flag("-q,--quiet", create.quiet, "No progress and no summary");

    InspectOptions inspect;
    CLI::App* inspectCmd =
        app.add_subcommand("inspect",
                           "Show a file's header and sizes and every rule it fails; exit 0 if the "
                           "library loads it, 1 if not.");
    inspectCmd->add_option("FILE", inspect.file, "The index file")->required();
    inspectCmd->add_flag("--json", inspect.json, "Print one JSON object");

    QueryOptions query;
    CLI::App* queryCmd = app.add_subcommand(
        "query", "Rank the records of a file by how many of the given tags they carry.");
    queryCmd->add_option("FILE", query.file, "The index file")->required();
    queryCmd->add_option("-t,--tags", query.tags, "The tags to rank by, e.g. 0,1,3")
        ->type_name("LIST")
        ->required();
    queryCmd->add_option("-k,--top", query.top, "How many results to return")
        ->type_name("N")
        ->capture_default_str()
        ->check(CLI::Range(std::uint32_t{1}, std::uint32_t{0xFFFFFFFF}));
    queryCmd
        ->add_option("--repeat", query.repeat, "Run the query N times and report the fastest scan")
        ->type_name("N")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000000));
    queryCmd->add_flag("--json", query.json, "Print one JSON object");

    std::vector<const char*> argv{"vantrel"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        // Help and version are "errors" that succeed; print them like the rest of our output.
        std::ostringstream out, err;
        const int code = app.exit(e, out, err);
        if (!out.str().empty()) fmt::print("{}", out.str());
        if (!err.str().empty()) fmt::print(stderr, "{}", err.str());
        return code == 0 ? ExitOk : ExitUsage;
    }

    try {
        if (createCmd->parsed()) {
            create.random = random->count() > 0;
            if (!create.random && from->count() == 0) {
                Complain("create", "say where the records come from: --from FILE or --random N");
                return ExitUsage;
            }
            if (create.out.empty()) {
                Complain("create", "OUT is empty: name the file to write");
                return ExitUsage;
            }
            return RunCreate(create);
        }
        if (inspectCmd->parsed()) return RunInspect(inspect);
        return RunQuery(query);
    } catch (const std::bad_alloc&) {
        // E.g. room for -k results in a huge file; nothing has been written by then.
        fmt::print(stderr, "vantrel: not enough memory\n");
        return ExitFailure;
    }
}

}  // namespace vantrel_tool
