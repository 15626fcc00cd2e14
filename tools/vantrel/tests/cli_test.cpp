// Exit codes for what the command line itself gets wrong, and help and version.
#include <gtest/gtest.h>

#include "index_files.h"
#include "json.h"
#include "tool_support.h"

using namespace vantrel_tool_test;
using vantrel_test::TempDir;

// The rows share one folder and one valid index, so a query row fails for its options and not for
// want of a file.
TEST(CommandLine, UsageErrorsExitWith2AndWriteNothing) {
    TempDir dir;
    // This path is never created beforehand, so a create row cannot fail merely because its output
    // already exists.
    const std::string out = Utf8(dir.path() / "x.vtrx");
    const std::string index = Utf8(dir.Index("i.vtrx", {1, 2}));
    // Several rows sit just outside a limit: tag 64 is one past the highest tag, 4294967296 is
    // 2^32, one more than a 32-bit count holds, and 0 is one below the smallest count taken.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"create"},
        {"create", out},
        {"create", "", "--random", "3"},
        {"create", out, "--from", "-", "--random", "5"},
        {"create", out, "--from", "-", "--density", "0.5"},
        {"create", out, "--from", "-", "--seed", "3"},
        {"create", out, "--random", "0"},
        {"create", out, "--random", "-1"},
        {"create", out, "--random", "4294967296"},
        {"create", out, "--random", "many"},
        {"create", out, "--random", "5", "--density", "1.5"},
        {"create", out, "--random", "5", "--density", "-0.1"},
        {"create", out, "--random", "5", "--colour"},
        {"inspect"},
        {"inspect", index, "other.vtrx"},
        {"query", index},
        {"query", index, "--tags", "64"},
        {"query", index, "--tags", ""},
        {"query", index, "--tags", "1,a"},
        {"query", index, "--tags", "1", "-k", "0"},
        {"query", index, "--tags", "1", "-k", "4294967296"},
        {"query", index, "--tags", "1", "--repeat", "0"},
    };
    for (const auto& args : cases) {
        std::string shown;
        // Brackets keep an empty argument visible in a failure message: the row with an empty
        // output name shows as " [create] [] [--random] [3]".
        for (const std::string& a : args) shown += " [" + a + "]";
        SCOPED_TRACE(shown);
        const ToolRun run = RunTool(args);
        // Code 2 is kept for a wrong command line. Other tests here expect 1 when the words are
        // fine but the file is not, so accepting any nonzero code would lose that difference.
        EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
        EXPECT_FALSE(run.err.empty());
    }
    // One listing after the loop covers all the rows: a file left by any of them would stand
    // beside i.vtrx and fail the comparison.
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"i.vtrx"});
}

// With --json every outcome is one object on standard output, usage errors included.
TEST(CommandLine, EveryJsonRunPrintsExactlyOneObject) {
    TempDir dir;
    const std::string index = Utf8(dir.Index("i.vtrx", {1, 2}));
    // Here kind is the expected error.kind of the printed object, and it also decides whether ok
    // must be true.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string kind;  // empty: success
    };
    // The rows put --json first, last and in the middle, and before a broken option as in
    // "--json", "-k", because the JSON form must be chosen even when the rest of the line does not
    // parse. The "exists" row depends on the index made above and on leaving out --force.
    const std::vector<Case> cases = {
        {{"query", index, "-t", "0", "--json"}, 0, ""},
        {{"inspect", index, "--json"}, 0, ""},
        {{"stats", index, "--json"}, 0, ""},
        {{"create", Utf8(dir.path() / "new.vtrx"), "--random", "3", "--json"}, 0, ""},
        {{"--json"}, 2, "usage"},
        {{"frobnicate", "--json"}, 2, "usage"},
        {{"query", index, "--json"}, 2, "usage"},
        {{"query", index, "--tags", "2", "5", "--json"}, 2, "usage"},
        {{"query", index, "-t", "0", "-t", "2", "--json"}, 2, "usage"},
        {{"query", index, "-t", "0", "-k", "x", "--json"}, 2, "usage"},
        {{"query", index, "-t", "0", "--colour", "--json"}, 2, "usage"},
        {{"query", index, "-t", "0", "--json", "-k"}, 2, "usage"},
        {{"create", "--json"}, 2, "usage"},
        {{"create", "x.vtrx", "--random", "1e3", "--json"}, 2, "usage"},
        {{"inspect", "--json", index, "extra"}, 2, "usage"},
        {{"query", Utf8(dir.path() / "missing.vtrx"), "-t", "1", "--json"}, 1, "not_found"},
        {{"stats", Utf8(dir.path()), "--json"}, 1, "not_a_file"},
        {{"create", index, "--random", "3", "--json"}, 1, "exists"},
        {{"query", "--help", "--json"}, 0, ""},
        {{"help", "stats", "--json"}, 0, ""},
        {{"help", "nothing", "--json"}, 2, "usage"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += " [" + a + "]";
        SCOPED_TRACE(shown);
        const ToolRun run = RunTool(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        // Standard error stays empty for failures too: with --json the error travels inside the
        // object, so a script has a single stream to read.
        EXPECT_EQ(run.err, "");
        const Json j = ParseJson(run.out);  // throws unless the whole output is one value
        // Success and error are told apart by ok alone, so it must be true exactly in the rows
        // with an empty kind; the error object is looked up only in the others.
        EXPECT_EQ(j.at("ok").get<bool>(), c.kind.empty());
        if (!c.kind.empty()) {
            EXPECT_EQ(j.at("error").at("kind").get<std::string>(), c.kind);
            EXPECT_FALSE(j.at("error").at("message").get<std::string>().empty());
        }
        // The first newline must also be the last character, which rules out both a second line
        // and a missing final newline. Empty output would make both sides npos, but ParseJson has
        // already thrown by then.
        EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);  // one line
    }
}

// Options and the file in any order: a list of tags ends at the file, wherever it stands.
TEST(CommandLine, TheFileMayStandBeforeOrAfterTheOptions) {
    TempDir dir;
    // Asked for tags 0 and 1, which is mask 3, the records match 1, 2, 1 and 0 tags in turn.
    // Ordinal 1 is therefore the only record with both, and first place is never a tie.
    const std::string index = Utf8(dir.Index("i.vtrx", {1, 3, 2, 0}));
    // The rows also mix the ways to attach a value: a separate word, "--tags=0,1" and "-k2". In
    // the last row "--" ends the options, so what follows can only be the file.
    const std::vector<std::vector<std::string>> orders = {
        {"query", index, "-t", "0,1", "-k", "2"},     {"query", "-t", "0,1", index, "-k", "2"},
        {"query", "-t", "0,1", "-k", "2", index},     {"query", "--tags=0,1", index, "--top=2"},
        {"query", "-k", "2", index, "--tags", "0,1"}, {"query", "-k2", "-t", "0,1", "--", index},
    };
    for (const auto& args : orders) {
        std::string shown;
        for (const std::string& a : args) shown += " [" + a + "]";
        SCOPED_TRACE(shown);
        std::vector<std::string> withJson = args;
        // The option goes right after the command word and not at the end: the last row ends with
        // "--" and the file, and a --json placed after those would be read as another file.
        withJson.insert(withJson.begin() + 1, "--json");
        const ToolRun run = RunTool(withJson);
        // Stops the test on failure, since an error object has no results to look at. The output
        // is shown because with --json it holds the error message.
        ASSERT_EQ(run.exitCode, 0) << run.out;
        const Json j = ParseJson(run.out);
        // The file, the top value and the number of results together show that each word went to
        // the right option and that the path was not swallowed by the list of tags.
        EXPECT_EQ(j.at("file").get<std::string>(), index);
        EXPECT_EQ(j.at("top").get<int>(), 2);
        // This must hold before the first result is read, as at(0) on an empty list would throw
        // instead of reporting a plain failure.
        ASSERT_EQ(j.at("results").size(), 2u);
        EXPECT_EQ(j.at("results").at(0).at("ordinal").get<int>(), 1);  // mask 3: both tags
    }
}

// Each message starts with the command and names the option as it was written.
TEST(CommandLine, UsageMessagesSayWhatTheUserTyped) {
    TempDir dir;
    const std::string index = Utf8(dir.Index("i.vtrx", {1, 2}));
    // The message is a part that the error text must contain, not the whole of it, so a row can
    // leave out the tail or the "vantrel query:" in front when another row already covers it.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Both names of an option appear on purpose in separate rows, because the message must echo
    // the one typed: "-k 0" is answered with -k and "--top=-3" with --top. Stray words are joined
    // into the list that was meant, so "--tags 2 5 10" is answered with "--tags 2,5,10", and a
    // file standing after the numbers stays out of it. The rows that name x.vtrx give no folder,
    // so they rely on being refused before anything is written.
    const std::vector<Case> cases = {
        {{"query", index, "-t", "1", "-k", "0"},
         "vantrel query: -k takes a whole number of results"},
        {{"query", index, "-t", "1", "--top=-3"}, "vantrel query: --top takes a whole number"},
        {{"query", index, "-t", "1", "-k5x"}, "vantrel query: -k takes a whole number"},
        {{"query", index, "--tags", "2", "5", "10"},
         "vantrel query: write the tags as one list, without blanks: --tags 2,5,10"},
        {{"query", "--tags", "2", "5", index},
         "write the tags as one list, without blanks: --tags 2,5"},
        {{"query", index, "-t", "0", "-t", "2"},
         "vantrel query: -t was given 2 times: write the tags as one list: -t 0,2"},
        {{"query", index, "-t", "64"}, "vantrel query: -t: tag '64' is out of range"},
        {{"query", index}, "vantrel query: say which tags to rank by: --tags LIST"},
        {{"query", index, "-t", "1", "--repeat", "0"},
         "vantrel query: --repeat takes a whole number"},
        {{"query", index, "-t", "1", "--colour"}, "vantrel query: there is no option --colour"},
        {{"query", index, "-t"}, "vantrel query: -t needs a value"},
        {{"query", index, "-t", "1", "-k", "2", "-k", "3"},
         "vantrel query: -k was given more than once; give it once"},
        {{"create", "x.vtrx", "--random", "1e3"},
         "vantrel create: --random takes a number of records from 1 to 4294967295, in digits; "
         "not '1e3'"},
        {{"create", "x.vtrx", "--random", "5", "--seed", "abc"},
         "vantrel create: --seed takes a whole number from 0 to 18446744073709551615; not 'abc'"},
        {{"create", "x.vtrx", "--random", "5", "--seed", "-1"}, "--seed takes a whole number"},
        {{"create", "x.vtrx", "--random", "5", "--density", "nan"},
         "vantrel create: --density takes a probability from 0 to 1"},
        {{"create", "x.vtrx", "--from", "-", "--seed", "3"},
         "vantrel create: --seed works only with --random N"},
        {{"create", "x.vtrx", "--random", "3", "--tag-names"},
         "vantrel create: --tag-names works only with --from FILE"},
        {{"inspect", index, "other.vtrx"}, "vantrel inspect: unexpected 'other.vtrx'"},
        {{"frobnicate"}, "vantrel: there is no command 'frobnicate': the commands are create, "},
        // A mistyped word gets the nearest one, or the command that has the option.
        {{"qeury", index}, "vantrel: there is no command 'qeury' (did you mean query?)"},
        {{"query", index, "-t", "1", "--tpo", "3"},
         "vantrel query: there is no option --tpo; did you mean --top? (see vantrel query --help)"},
        {{"query", index, "-t", "1", "--jsno"}, "there is no option --jsno; did you mean --json?"},
        {{"query", index, "-t", "1", "-K", "3"}, "there is no option -K; did you mean -k?"},
        {{"Stats", index}, "vantrel: there is no command 'Stats' (did you mean stats?)"},
        {{"create", "x.vtrx", "--random", "3", "--tagnames"},
         "there is no option --tagnames; did you mean --tag-names?"},
        {{"create", "x.vtrx", "--random", "3", "--den=0.5"},
         "there is no option --den; did you mean --density?"},
        {{"query", index, "-t", "1", "--force"},
         "vantrel query: there is no option --force; --force is an option of vantrel create"},
        {{"query", index, "-t", "1", "--colour"},
         "vantrel query: there is no option --colour (see vantrel query --help)"},
        {{"query", index, "-t", "1", "--key-format", "txt"},
         "vantrel query: --key-format takes text, u64, uuid or hex; not 'txt' (did you mean "
         "text?)"},
        {{"query", index, "-t", "1", "--top", "2", "--top=3"},
         "vantrel query: --top was given more than once; give it once"},
        {{"query", index, "-t", "1", "-k", "2", "--top", "3"},
         "vantrel query: -k and --top are one option; give it once"},
        {{"query", index, "-t", "0", "--tags", "2"},
         "vantrel query: --tags was given 2 times: write the tags as one list: --tags 0,2"},
        {{"create", "x.vtrx", "--from", "-", "--random", "3"},
         "vantrel create: give either --from FILE or --random N"},
        {{"create", "x.vtrx"},
         "vantrel create: say where the records come from: --from FILE or --random N"},
        {{"create"}, "vantrel create: name the file to write: vantrel create OUT --from FILE"},
        {{"create", "", "--random", "3"}, "vantrel create: OUT is empty: name the file to write"},
        {{"create", "x.vtrx", "--random", "3", "--key-format", "text"},
         "vantrel create: --key-format works only with --from FILE"},
        {{"create", "x.vtrx", "--random", "3", "-q", "--force", "--seed"},
         "vantrel create: --seed needs a value"},
        {{"stats"}, "vantrel stats: name the file: vantrel stats FILE"},
        {{"create", "x.vtrx", "--random", "3", "--force=maybe"},
         "vantrel create: --force takes no value"},
        {{"help", "stats", "extra"}, "vantrel: help takes one command: create, inspect"},
        {{"help", "frobnicate"}, "vantrel: help takes one command: create, inspect"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const ToolRun run = RunTool(c.args);
        EXPECT_EQ(run.exitCode, 2);
        // Without --json a usage error goes to standard error alone, so a script that reads
        // standard output never takes the message for a result.
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
    }
}

namespace {

// Each member's name and type, in order ("integer" for a whole number, "number" for the
// others), and the same for the first item of each list of objects.
std::vector<std::string> Shape(const Json& object, const std::string& prefix = "") {
    std::vector<std::string> shape;
    for (const auto& [name, value] : object.items()) {
        // type_name() says "number" for whole and fractional values alike, so whole ones are
        // singled out first; otherwise a count that turned into a fraction would go unnoticed.
        const std::string type = value.is_number_integer() ? "integer" : value.type_name();
        // The member itself is listed before its contents, so an object gives "header:object"
        // followed by "header.magic:integer" and the rest.
        shape.push_back(prefix + name + ":" + type);
        if (value.is_object()) {
            // The recursion carries the path down as a prefix, which gives nested members their
            // place as well as their name.
            for (std::string& inner : Shape(value, prefix + name + ".")) shape.push_back(inner);
        } else if (value.is_array() && !value.empty() && value.front().is_object()) {
            // Only the first item is looked into, so the items of a list are taken to be alike. An
            // empty list, or one of plain values, adds nothing beyond its own "name:array"; a case
            // that should cover the items needs output with at least one.
            for (std::string& inner : Shape(value.front(), prefix + name + "[].")) {
                shape.push_back(inner);
            }
        }
    }
    return shape;
}

}  // namespace

// Scripts read these objects: every member keeps its name, place and type.
TEST(CommandLine, EveryJsonOutputKeepsItsShape) {
    TempDir dir;
    // The first case creates this file and later ones inspect, query and count it, so that case
    // has to stay first. The other path is never created and serves the failures.
    const std::string named = Utf8(dir.path() / "named.vtrx");
    const std::string missing = Utf8(dir.path() / "missing.vtrx");
    // The input is fed to standard input; only the first case reads records from there, and the
    // others leave it empty.
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::vector<std::string> shape;
    };
    // A null has a type of its own here: the named file expects "random:null" and the random one
    // "random:object", so a member that does not apply is still present. The query asks for both
    // tags of record k1, so there is a first result whose members can be listed.
    const std::vector<Case> cases = {
        {{"create", named, "--from", "-", "--tag-names", "--key-format", "text", "--json"},
         "k1\tred,blue\nk2\tblue\n",
         {"ok:boolean", "command:string", "file:string", "records:integer", "bytes:integer",
          "seconds:number", "sidecar:string", "tags:array", "key_format:string", "random:null",
          "file_id:string", "key_table:string", "left_out:null"}},
        {{"create", Utf8(dir.path() / "random.vtrx"), "--random", "5", "--json"},
         "",
         {"ok:boolean", "command:string", "file:string", "records:integer", "bytes:integer",
          "seconds:number", "sidecar:null", "tags:null", "key_format:null", "random:object",
          "random.density:number", "random.density_used:number", "random.seed:integer",
          "file_id:string", "key_table:null", "left_out:null"}},
        {{"inspect", named, "--json"},
         "",
         {"ok:boolean",
          "command:string",
          "file:string",
          "size:integer",
          "header:object",
          "header.magic:integer",
          "header.magic_bytes:string",
          "header.version:integer",
          "header.record_count:integer",
          "header.record_size:integer",
          "header.bytes:string",
          "header.file_id:string",
          "expected_size:integer",
          "format_valid:boolean",
          "failures:array",
          "library:object",
          "library.status:string",
          "library.record_count:integer",
          "valid:boolean",
          "sidecar:object",
          "sidecar.path:string",
          "sidecar.version:integer",
          "sidecar.file_id:string",
          "sidecar.tags:array",
          "sidecar.key_format:string",
          "sidecar.record_count:integer",
          "sidecar.key_table:string",
          "warnings:array"}},
        {{"query", named, "-t", "blue,red", "--json"},
         "",
         {"ok:boolean",
          "command:string",
          "file:string",
          "tags:array",
          "tag_names:array",
          "top:integer",
          "record_count:integer",
          "key_format:string",
          "results:array",
          "results[].rank:integer",
          "results[].ordinal:integer",
          "results[].key:string",
          "results[].score:integer",
          "results[].matched_tags:array",
          "results[].matched_names:array",
          "records_scanned:integer",
          "stopped_early:boolean",
          "runs:integer",
          "load_seconds:number",
          "scan_seconds:number",
          "records_per_second:integer",
          "warnings:array"}},
        {{"stats", named, "--json"},
         "",
         {"ok:boolean", "command:string", "file:string", "record_count:integer",
          "tags_used:integer", "tags:array", "tags[].bit:integer", "tags[].name:string",
          "tags[].records:integer", "tags[].share:number", "tags_per_record:array",
          "tags_per_record[].tags:integer", "tags_per_record[].records:integer",
          "tags_per_record[].share:number", "scan_seconds:number", "warnings:array"}},
        {{"query", missing, "-t", "1", "--json"},
         "",
         {"ok:boolean", "command:string", "error:object", "error.kind:string",
          "error.message:string", "file:string"}},
        {{"inspect", missing, "--json"},
         "",
         {"ok:boolean", "command:string", "error:object", "error.kind:string",
          "error.message:string", "file:string", "valid:boolean"}},
        {{"query", named, "-k", "0", "--json"},
         "",
         {"ok:boolean", "command:string", "error:object", "error.kind:string",
          "error.message:string"}},
        {{"help", "query", "--json"}, "", {"ok:boolean", "command:null", "text:string"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        const ToolRun run = RunTool(c.args, c.input);
        // The lists are compared in order, so a member that is added, dropped, moved or given
        // another type fails, while its value is free to change. Failed runs go through the same
        // check, which is why no exit code is expected here.
        EXPECT_EQ(Shape(ParseJson(run.out)), c.shape) << run.out;
    }
}

// Help that was asked for goes to standard output with code 0, while help shown because no command
// was given goes to standard error with code 2.
TEST(CommandLine, HelpAndVersionSucceed) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{"help"}}) {
        const ToolRun help = RunTool(args);
        EXPECT_EQ(help.exitCode, 0);
        for (const char* word : {"create", "inspect", "query", "stats", "Exit codes"}) {
            EXPECT_TRUE(Contains(help.out, word)) << help.out;
        }
    }
    // Bare `vantrel` is a usage error that shows the help.
    const ToolRun bare = RunTool({});
    EXPECT_EQ(bare.exitCode, 2);
    EXPECT_TRUE(Contains(bare.err, "Subcommands:")) << bare.err;
    // Each command's help ends with what its own exit codes mean.
    struct Help {
        // The text in exit0 is how the explanation of code 0 must begin, right after the "Exit
        // codes: " label.
        std::string command, exit0;
    };
    for (const Help& h : std::vector<Help>{{"create", "0 the file was written"},
                                           {"inspect", "0 a valid file that the library loads"},
                                           {"query", "0 the query ran"},
                                           {"stats", "0 the file was read"}}) {
        // "vantrel query --help" and "vantrel help query" are two ways to the same text, so both
        // must pass the same checks.
        for (const ToolRun& run : {RunTool({h.command, "--help"}), RunTool({"help", h.command})}) {
            EXPECT_EQ(run.exitCode, 0);
            // The search runs from the end, so an earlier mention of the label in the help could
            // not be mistaken for the closing line.
            const std::size_t codes = run.out.rfind("Exit codes: ");
            // Has to stop here when the label is missing: npos + 12 wraps round to 11, and the
            // next check would compare an unrelated part of the text.
            ASSERT_NE(codes, std::string::npos) << run.out;
            // The label is 12 characters long with its blank, so codes + 12 is where the
            // explanation starts; compare gives 0 when the text there is equal.
            EXPECT_EQ(run.out.compare(codes + 12, h.exit0.size(), h.exit0), 0) << run.out;
            // The first newline after the label is also the last character of the output, so the
            // codes take one line and nothing follows them.
            EXPECT_EQ(run.out.find('\n', codes), run.out.size() - 1) << run.out;  // the end
        }
    }
    const ToolRun createHelp = RunTool({"create", "--help"});
    EXPECT_EQ(createHelp.exitCode, 0);
    EXPECT_TRUE(Contains(createHelp.out, "--random N ")) << createHelp.out;
    // The default is part of what is checked: a change of the default density has to be made in
    // this test as well.
    EXPECT_TRUE(Contains(createHelp.out, "--density P=0.1 ")) << createHelp.out;
    // An option's two names are one line of help; its description says what it needs.
    const ToolRun queryHelp = RunTool({"query", "--help"});
    // The newline and two blanks in front tie the match to the start of a line, so it fails if the
    // short and the long name are listed separately.
    EXPECT_TRUE(Contains(queryHelp.out, "\n  -t,--tags LIST ")) << queryHelp.out;
    EXPECT_TRUE(Contains(queryHelp.out, "\n  -k,--top N=10 ")) << queryHelp.out;
    EXPECT_TRUE(Contains(queryHelp.out, "Usage: vantrel query ")) << queryHelp.out;
    for (const std::string& text : {createHelp.out, queryHelp.out}) {
        EXPECT_FALSE(Contains(text, "Excludes") || Contains(text, "Needs")) << text;
    }
    const ToolRun version = RunTool({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    // Matches loosely, so a new minor version such as 1.5 needs no change here but a new major one
    // does.
    EXPECT_TRUE(Contains(version.out, "1.")) << version.out;
}

// On Windows a word that starts with '/' is still a path (such as "/data/tags.vtrx", from
// the root of the current drive), never taken for a "/option".
TEST(CommandLine, APathThatStartsWithASlashIsAPathOnEveryBuild) {
    for (const char* command : {"inspect", "stats"}) {
        // The folder does not exist, and that is the point: code 1 with "no such file" shows the
        // word was taken as a path, whereas an unknown option would give 2.
        const ToolRun run = RunTool({command, "/no such folder/tags.vtrx"});
        EXPECT_EQ(run.exitCode, 1) << run.err;
        // The path must come back exactly as typed, with its slashes and blanks unchanged.
        EXPECT_TRUE(Contains(run.err, "cannot open /no such folder/tags.vtrx: no such file"))
            << run.err;
    }
}
