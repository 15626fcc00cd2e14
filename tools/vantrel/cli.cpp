// The command line: vantrel create | inspect | query | stats. CLI11 finds the options;
// every value is checked here, so that each message starts with the command and names the
// option as the user wrote it.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <new>
#include <sstream>

#include "commands.h"
#include "index_format.h"
#include "output.h"
#include "platform/tool_platform.h"
#include "text.h"

namespace vantrel_tool {
namespace {

const char* const Commands[] = {"create", "inspect", "query", "stats"};

// The values kept as the user wrote them, checked here rather than by CLI11.
struct RawValues {
    std::string count, density = "0.1", seed = "1", top = "10", repeat = "1", keyFormat;
    std::vector<std::string> tags;
    std::string otherTags;
};

bool IsCommand(const std::string& word) {
    for (const char* c : Commands) {
        if (word == c) return true;
    }
    return false;
}

// Arguments up to a "--", where options end.
std::vector<std::string> OptionWords(const std::vector<std::string>& args) {
    std::vector<std::string> words;
    for (const std::string& a : args) {
        if (a == "--") break;
        words.push_back(a);
    }
    return words;
}

bool WantsJson(const std::vector<std::string>& args) {
    for (const std::string& a : OptionWords(args)) {
        if (a == "--json") return true;
    }
    return false;
}

// Which of an option's names the user wrote (the last time it was given): "-k" in
// "-k 5" and "-k5", "--top" in "--top 5" and "--top=5". The last name when it is absent.
std::string Spelled(const std::vector<std::string>& args,
                    std::initializer_list<const char*> names) {
    std::string found;
    for (const std::string& a : OptionWords(args)) {
        for (const char* n : names) {
            const std::string name(n);
            const bool isLong = name.size() > 2;
            if (a == name || (isLong && a.rfind(name + "=", 0) == 0) ||
                (!isLong && a.size() > 2 && a[1] != '-' && a.rfind(name, 0) == 0)) {
                found = name;
            }
        }
    }
    return found.empty() ? std::string(*(names.end() - 1)) : found;
}

// The words the user wrote after the last --tags, up to the next option, leaving out a
// trailing one that names an existing file: "--tags 2 5 10 f.vtrx" gives 2, 5, 10.
std::vector<std::string> WordsAfterTags(const std::vector<std::string>& args) {
    const std::vector<std::string> words = OptionWords(args);
    std::vector<std::string> list;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        std::size_t next = 0;
        if (w == "-t" || w == "--tags") {
            list.clear();
            next = i + 1;
        } else if (w.rfind("--tags=", 0) == 0 || (w.rfind("-t", 0) == 0 && w.size() > 2)) {
            list = {w.substr(w[1] == '-' ? 7 : 2)};
            next = i + 1;
        } else {
            continue;
        }
        for (std::size_t k = next; k < words.size() && words[k].rfind("-", 0) != 0; ++k) {
            list.push_back(words[k]);
        }
    }
    while (!list.empty() && sys::KindOf(list.back()) != sys::PathKind::Missing) list.pop_back();
    return list;
}

// Digits only: no sign, no blanks, no exponent; false when out of [low, high].
bool WholeNumber(const std::string& text, std::uint64_t low, std::uint64_t high,
                 std::uint64_t* value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return ec == std::errc() && end == text.data() + text.size() && *value >= low && *value <= high;
}

bool Probability(const std::string& text, double* value) {
    if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string::npos) {
        return false;
    }
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    double v = 0;
    in >> v;
    if (!in || in.peek() != std::char_traits<char>::eof() || !std::isfinite(v) || v < 0 || v > 1) {
        return false;
    }
    *value = v;
    return true;
}

std::string ExitCodes(const char* meaning0, const char* meaning1) {
    return fmt::format("Exit codes: 0 {}, 1 {}, 2 usage error (a message says what to change).",
                       meaning0, meaning1);
}

std::string NoCommand(const std::vector<std::string>& args) {
    if (!args.empty() && args[0].rfind("-", 0) != 0) {
        return fmt::format(
            "there is no command '{}': the commands are create, inspect, query and stats "
            "(vantrel --help)",
            args[0]);
    }
    return "name a command first: create, inspect, query or stats (vantrel --help)";
}

// Turns CLI11's wording of what it caught into ours.
std::string ParseMessage(const CLI::ParseError& e, const std::vector<std::string>& args,
                         bool haveCommand) {
    const std::string what = e.what();
    if (!haveCommand) return NoCommand(args);
    if (what.find("At Most 1 required") != std::string::npos) {
        // "--top: At Most 1 required but received 2": the option as the user wrote it.
        const std::string name = what.substr(0, what.find(':'));
        const std::string spelled = name == "--top" ? Spelled(args, {"-k", "--top"}) : name;
        return fmt::format("{} was given more than once; give it once (see vantrel {} --help)",
                           spelled, args[0]);
    }
    if (what.find("required") != std::string::npos && what.find("missing") != std::string::npos) {
        const std::string& last = args.back();
        return fmt::format("{} needs a value (see vantrel {} --help)", last, args[0]);
    }
    return what + fmt::format(" (see vantrel {} --help)", args[0]);
}

std::string CommaList(const std::vector<std::string>& items) {
    std::string joined;
    for (const std::string& t : items) joined += (joined.empty() ? "" : ",") + t;
    return joined;
}

// What create's options need of each other, and its numbers; "" when all is well.
std::string CheckCreate(CLI::App& cmd, const RawValues& raw, CreateOptions* create) {
    create->random = cmd.count("--random") > 0;
    const bool from = cmd.count("--from") > 0;
    if (create->out.empty()) {
        return cmd.count("OUT") > 0 ? "OUT is empty: name the file to write"
                                    : "name the file to write: vantrel create OUT --from FILE";
    }
    if (create->random && from) return "give either --from FILE or --random N";
    if (!create->random && !from)
        return "say where the records come from: --from FILE or --random N";
    for (const char* option : {"--density", "--seed"}) {
        if (!create->random && cmd.count(option) > 0) {
            return fmt::format("{} works only with --random N", option);
        }
    }
    for (const char* option :
         {"--tag-names", "--tags-file", "--key-format", "--most-common", "--other-tags"}) {
        if (create->random && cmd.count(option) > 0) {
            return fmt::format("{} works only with --from FILE", option);
        }
    }
    create->tagNames = create->tagNames || !create->tagsFile.empty() || create->mostCommon > 0;
    create->ignoreOtherTags = raw.otherTags == "ignore";
    if (create->random && !WholeNumber(raw.count, 1, MaxRecordCount, &create->count)) {
        return fmt::format("--random takes a number of records from 1 to {}, in digits; not '{}'",
                           MaxRecordCount, raw.count);
    }
    if (!Probability(raw.density, &create->density)) {
        return fmt::format("--density takes a probability from 0 to 1, such as 0.1; not '{}'",
                           raw.density);
    }
    if (!WholeNumber(raw.seed, 0, ~std::uint64_t{0}, &create->seed)) {
        return fmt::format("--seed takes a whole number from 0 to {}; not '{}'", ~std::uint64_t{0},
                           raw.seed);
    }
    return "";
}

// The file, the one list of tags and query's numbers; "" when all is well.
std::string CheckQuery(const std::vector<std::string>& args, const RawValues& raw,
                       QueryOptions* query) {
    const std::string tagsName = Spelled(args, {"-t", "--tags"});
    if (query->file.empty()) return "name the file: vantrel query FILE --tags LIST";
    if (raw.tags.empty()) {
        return fmt::format("say which tags to rank by: {} LIST, e.g. {} 0,1,3", tagsName, tagsName);
    }
    if (raw.tags.size() > 1) {
        return fmt::format("{} was given {} times: write the tags as one list: {} {}", tagsName,
                           raw.tags.size(), tagsName, CommaList(raw.tags));
    }
    query->tags = raw.tags.front();
    query->tagsSpelling = tagsName;
    std::uint64_t value = 0;
    if (!WholeNumber(raw.top, 1, 0xFFFFFFFF, &value)) {
        return fmt::format("{} takes a whole number of results from 1 to {}; not '{}'",
                           Spelled(args, {"-k", "--top"}), 0xFFFFFFFFu, raw.top);
    }
    query->top = static_cast<std::uint32_t>(value);
    if (!WholeNumber(raw.repeat, 1, 1000000, &value)) {
        return fmt::format("--repeat takes a whole number of runs from 1 to 1000000; not '{}'",
                           raw.repeat);
    }
    query->repeat = static_cast<std::uint32_t>(value);
    return "";
}

// Help and version: as text, or with --json as the one object's "text".
int ShowText(const Reporter& report, const std::string& text) {
    if (report.json()) {
        report.Succeed(",\"text\":" + JsonString(text));
    } else {
        Print("{}", text);
    }
    return ExitOk;
}

}  // namespace

int RunTool(const std::vector<std::string>& args) {
    const bool json = WantsJson(args);
    const bool haveCommand = !args.empty() && IsCommand(args[0]);
    const Reporter report(haveCommand ? args[0] : "", json);

    CLI::App app{"Create, inspect, query and picture tag index files.", "vantrel"};
    app.set_version_flag("--version", VANTREL_TOOL_VERSION);
    // On Windows CLI11 would take "/data/tags.vtrx" for a "/option"; the tool has none.
    // Set before the commands are added, which inherit it.
    app.allow_windows_style_options(false);
    app.footer(
        "Run vantrel COMMAND --help for one command's options.\n"
        "Exit codes: 0 success, 1 failure, 2 usage error; each command's help says what "
        "they mean for it.");

    RawValues raw;
    CreateOptions create;
    CLI::App* createCmd = app.add_subcommand("create", "Write a tag index file.");
    createCmd->add_option("OUT", create.out, "The index file to write");
    createCmd
        ->add_option("--from", create.from,
                     "Read the records from FILE (- for standard input): one record per line, "
                     "its tags as numbers 0 to 63 separated by commas or spaces (or as names, "
                     "with --tag-names); an empty line is a record with no tags")
        ->type_name("FILE");
    createCmd->add_flag("--tag-names", create.tagNames,
                        "Tags in --from are names (any text without commas, tabs or line ends, "
                        "separated by commas), given bits in order of first appearance; written "
                        "to OUT.meta.json");
    CLI::Option* createTagsFile =
        createCmd
            ->add_option("--tags-file", create.tagsFile,
                         "Give the names the bits listed in NAMES, one name per line: line 1 is "
                         "bit 0 (implies --tag-names)")
            ->type_name("NAMES");
    createCmd
        ->add_option("--most-common", create.mostCommon,
                     "Keep the N (1 to 64) names most records carry, ties by first appearance, "
                     "and leave out the others (implies --tag-names; reads --from twice, and "
                     "keeps standard input in a file beside OUT meanwhile)")
        ->type_name("N")
        ->check(CLI::Range(1, 64))
        ->excludes(createTagsFile);
    createCmd
        ->add_option("--other-tags", raw.otherTags,
                     "With --tags-file: what a name it does not list does: error (the default) "
                     "or ignore (leave it out, and report how many were)")
        ->type_name("WHAT")
        ->check(CLI::IsMember({"error", "ignore"}))
        ->needs(createTagsFile);
    std::vector<CLI::Option*> keyFormatOptions;
    keyFormatOptions.push_back(
        createCmd
            ->add_option(
                "--key-format", raw.keyFormat,
                "Each line of --from is KEY<TAB>tags; the key is stored in the record's 16 "
                "free bytes as u64 (a number), uuid, or hex (up to 32 digits), or as text "
                "(UTF-8 of any length, kept in OUT.keys); written to OUT.meta.json")
            ->type_name("FORMAT"));
    createCmd->add_option("--random", raw.count, "Write N records with random tags")
        ->type_name("N");
    createCmd
        ->add_option("--density", raw.density,
                     "With --random: the probability that each tag is set")
        ->type_name("P")
        ->capture_default_str();
    createCmd->add_option("--seed", raw.seed, "With --random: the seed; equal seeds, equal files")
        ->type_name("S")
        ->capture_default_str();
    createCmd->add_flag("--force", create.force,
                        "Replace OUT (and its OUT.keys and OUT.meta.json) if it exists");
    createCmd->add_flag("-q,--quiet", create.quiet, "No progress and no summary");
    createCmd->footer(ExitCodes("the file was written", "failure (nothing was written)"));

    InspectOptions inspect;
    CLI::App* inspectCmd =
        app.add_subcommand("inspect",
                           "Show a file's header and sizes, every rule it fails and its "
                           "OUT.meta.json; exit 0 if the library loads it, 1 if not.");
    inspectCmd->add_option("FILE", inspect.file, "The index file");
    inspectCmd->footer(ExitCodes("a valid file that the library loads",
                                 "an invalid or unreadable file, or one the library refuses"));

    QueryOptions query;
    CLI::App* queryCmd = app.add_subcommand(
        "query", "Rank the records of a file by how many of the given tags they carry.");
    queryCmd->add_option("FILE", query.file, "The index file");
    queryCmd
        ->add_option("-t,--tags", raw.tags,
                     "The tags to rank by, as one list: numbers or names, e.g. 0,1,3 or "
                     "\"python,web\"")
        ->type_name("LIST")
        ->allow_extra_args(false);
    queryCmd->add_option("-k,--top", raw.top, "How many results to return, at most")
        ->type_name("N")
        ->capture_default_str();
    queryCmd
        ->add_option("--repeat", raw.repeat,
                     "Run the query N times and report the fastest scan (every run scans the "
                     "same records)")
        ->type_name("N")
        ->capture_default_str();
    queryCmd
        ->add_option("--tags-file", query.tagsFile,
                     "Tag names, one per line (line 1 is bit 0), instead of FILE.meta.json's")
        ->type_name("NAMES");
    keyFormatOptions.push_back(
        queryCmd
            ->add_option("--key-format", raw.keyFormat,
                         "Show each result's key in FORMAT (text, u64, uuid, hex) instead of as "
                         "FILE.meta.json says")
            ->type_name("FORMAT"));
    queryCmd->footer(ExitCodes("the query ran (also when nothing matched)",
                               "the file cannot be used or the library failed"));

    StatsOptions stats;
    CLI::App* statsCmd = app.add_subcommand(
        "stats",
        "Picture a file's tags: how many records carry each, and how many tags records "
        "carry.");
    statsCmd->add_option("FILE", stats.file, "The index file");
    statsCmd
        ->add_option("--tags-file", stats.tagsFile,
                     "Tag names, one per line (line 1 is bit 0), instead of FILE.meta.json's")
        ->type_name("NAMES");
    statsCmd->footer(ExitCodes("the file was read", "the file cannot be used"));

    bool jsonFlag = false;
    for (CLI::App* cmd : {createCmd, inspectCmd, queryCmd, statsCmd}) {
        cmd->add_flag("--json", jsonFlag, "Print one JSON object, whatever happens");
        // Left-over words are told apart here, so that each gets a message that helps.
        cmd->allow_extras();
    }

    const auto helpOf = [&](const std::string& command) {
        CLI::App* cmd = command.empty() ? &app : app.get_subcommand(command);
        std::string text = cmd->help();
        if (!text.empty() && text.back() != '\n') text += '\n';
        return text;
    };
    if (args.empty()) {
        if (json) return report.Fail(ErrorKind::Usage, "name a command");
        PrintErr("{}", helpOf(""));
        return ExitUsage;
    }
    if (args[0] == "help") {
        std::vector<std::string> topic;
        for (const std::string& a : OptionWords(args)) {
            if (a != "help" && a != "--json") topic.push_back(a);
        }
        if (topic.size() > 1 || (topic.size() == 1 && !IsCommand(topic[0]))) {
            return report.Fail(ErrorKind::Usage,
                               "help takes one command: create, inspect, query or stats");
        }
        return ShowText(report, helpOf(topic.empty() ? "" : topic[0]));
    }

    std::vector<const char*> argv{"vantrel"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {  // --help and --version
            std::ostringstream out, err;
            app.exit(e, out, err);
            std::string text = out.str();
            if (!text.empty() && text.back() != '\n') text += '\n';
            return ShowText(report, text);
        }
        return report.Fail(ErrorKind::Usage, ParseMessage(e, args, haveCommand));
    }
    if (!haveCommand) {
        return report.Fail(ErrorKind::Usage, NoCommand(args));
    }

    const auto usage = [&](const std::string& message) {
        return report.Fail(ErrorKind::Usage, message);
    };
    CLI::App* cmd = app.get_subcommand(args[0]);
    const std::vector<std::string> extra = cmd->remaining();
    if (!extra.empty()) {
        // "--tags 2 5 10": the list ended at the first blank.
        if (cmd == queryCmd && !raw.tags.empty()) {
            const std::vector<std::string> list = WordsAfterTags(args);
            if (list.size() > 1) {
                return usage(fmt::format(
                    "write the tags as one list, without blanks: {} {} (a blank ends the list)",
                    Spelled(args, {"-t", "--tags"}), CommaList(list)));
            }
        }
        const std::string& word = extra.front();
        if (word.rfind("-", 0) == 0 && word.size() > 1) {
            return usage(
                fmt::format("there is no option {} (see vantrel {} --help)", word, args[0]));
        }
        return usage(fmt::format("unexpected '{}': {} takes one file (see vantrel {} --help)", word,
                                 args[0], args[0]));
    }
    const bool keyFormatGiven = std::any_of(keyFormatOptions.begin(), keyFormatOptions.end(),
                                            [](const CLI::Option* k) { return k->count() > 0; });
    if (keyFormatGiven) {
        if (!ParseKeyFormat(raw.keyFormat, &create.keyFormat)) {
            return usage(
                fmt::format("--key-format takes text, u64, uuid or hex, not '{}'", raw.keyFormat));
        }
        query.keyFormat = create.keyFormat;
    }

    try {
        if (cmd == createCmd) {
            const std::string wrong = CheckCreate(*createCmd, raw, &create);
            return wrong.empty() ? RunCreate(create, report) : usage(wrong);
        }
        if (cmd == inspectCmd) {
            if (inspect.file.empty()) return usage("name the file: vantrel inspect FILE");
            return RunInspect(inspect, report);
        }
        if (cmd == statsCmd) {
            if (stats.file.empty()) return usage("name the file: vantrel stats FILE");
            return RunStats(stats, report);
        }
        const std::string wrong = CheckQuery(args, raw, &query);
        if (!wrong.empty()) return usage(wrong);
        return RunQuery(query, report);
    } catch (const std::bad_alloc&) {
        // E.g. room for -k results in a huge file; nothing has been written by then.
        return report.Fail(ErrorKind::Memory, "not enough memory");
    }
}

}  // namespace vantrel_tool
