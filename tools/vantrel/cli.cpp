// The command line: vantrel create | inspect | query | stats | help. CLI11 reads it, and
// its validators check each value as it is read; what CLI11 refuses is then told in the
// tool's words, from what CLI11 parsed (never from its English), each message starting with
// the command and naming the option as the user wrote it.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <sstream>

#include "commands.h"
#include "index_format.h"
#include "output.h"
#include "platform/tool_platform.h"
#include "shard_set.h"
#include "tag_names.h"
#include "text.h"

namespace vantrel_tool {
namespace {

// Turns the argument words into one call of RunCreate, RunInspect, RunQuery or RunStats, or into a
// help text, a version text or a usage error. RunTool declares the options to CLI11, whose
// validators write checked numbers straight into RunTool's locals and leave the first refusal's
// message in a shared Refusal. When CLI11 stops with an error, the counts of the options it had
// read decide the message. After that come the left-over words and the tag list, then the option
// structs are completed, and the command runs last. The helpers before RunTool compare words, join
// names and split lists for those messages.
const std::vector<std::string> Commands = {"create", "inspect", "query", "stats"};

// Digits only: no sign, no blanks, no exponent, no 0x; false when out of [low, high].
bool WholeNumber(const std::string& text, std::uint64_t low, std::uint64_t high,
                 std::uint64_t* value) {
    // An empty text is refused here too, so a number left out by an unset shell variable is not
    // taken for 0.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    // A number past 64 bits comes back as an error in ec and is refused, not wrapped round. A
    // number that fits but lies outside [low, high] has already been written to *value: with 2 to
    // 8, "9" leaves 9 there and returns false. So *value means nothing after false.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return ec == std::errc() && end == text.data() + text.size() && *value >= low && *value <= high;
}

// Takes both ends, 0 and 1, and forms such as ".5" or "1e-3". Unlike WholeNumber it writes *value
// only on success.
bool Probability(const std::string& text, double* value) {
    // Keeps out blanks, which the stream would skip, and words such as "inf" and "nan".
    if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string::npos) {
        return false;
    }
    std::istringstream in(text);
    // Keeps the point as the decimal sign, whatever the global locale says.
    in.imbue(std::locale::classic());
    double v = 0;
    in >> v;
    // The whole text must be used up: "0.5.1" is refused, not read as 0.5. The state of the stream
    // is tested first, since peek() on a failed one gives eof as well.
    if (!in || in.peek() != std::char_traits<char>::eof() || !std::isfinite(v) || v < 0 || v > 1) {
        return false;
    }
    *value = v;
    return true;
}

// Edits from one word to another, a swap of two neighbours counting as one ("--tpo").
std::size_t Edits(const std::string& a, const std::string& b) {
    // d[i][j] is the number of edits that turn the first i letters of a into the first j letters
    // of b. The extra row and column stand for the empty word.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    // Down to the empty word: i letters removed.
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    // Up from the empty word: j letters added.
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The cheapest of removing a letter of a, adding a letter of b, and replacing one by
            // the other, which costs nothing when they are equal.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // The last two letters are the same pair crossed. From "--tpo" to "--top", d[5][5]
            // becomes d[3][3] + 1 = 1, where two replacements would give 2. The tests on i and j
            // keep i - 2 and j - 2 from going below 0.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The known word a mistyped one was most likely meant as; "" when none is near enough to
// guess: the same but for capitals; else at most two edits, and fewer than half its
// letters; else the one it begins.
std::string Nearest(const std::string& word, const std::vector<std::string>& known) {
    // Folds A to Z only, by hand, so the result does not hang on the locale.
    const auto folded = [](std::string text) {
        for (char& c : text) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        return text;
    };
    // Has to come before the count of edits: "--JSON" is four edits from "--json", and "-K" is one
    // edit from "-k" but too short to pass the test below.
    for (const std::string& k : known) {
        if (folded(k) == folded(word)) return k;  // "-K", "--JSON"
    }
    std::string best;
    // One more than the most edits allowed, so the first word accepted has at most 2.
    std::size_t bestEdits = 3;
    for (const std::string& k : known) {
        const std::size_t e = Edits(word, k);
        // A tie keeps the word that comes first in known. The second test guards short words: one
        // edit is refused for "-k" (2 < 2 fails), and two edits are accepted for "--top" (4 < 5)
        // but not for "uuid" (4 < 4 fails).
        if (e < bestEdits && 2 * e < k.size()) {
            best = k;
            bestEdits = e;
        }
    }
    if (!best.empty()) return best;
    std::vector<std::string> longer;
    for (const std::string& k : known) {
        // At least three characters, the dashes included. "ins" is four edits from "inspect", too
        // far for the loop above, but it begins it.
        if (word.size() >= 3 && k.size() > word.size() && k.compare(0, word.size(), word) == 0) {
            longer.push_back(k);
        }
    }
    // Two candidates are no guess: for create, "--tag" begins both "--tag-names" and
    // "--tags-file", so the answer is "".
    return longer.size() == 1 ? longer.front() : "";
}

// Writes a list back as the single word the user should have typed: {2, 5, 10} gives "2,5,10".
std::string CommaList(const std::vector<std::string>& items) {
    std::string joined;
    for (const std::string& t : items) joined += (joined.empty() ? "" : ",") + t;
    return joined;
}

std::string ExitCodes(const char* meaning0, const char* meaning1) {
    return fmt::format("Exit codes: 0 {}, 1 {}, 2 usage error (a message says what to change).",
                       meaning0, meaning1);
}

// The first value a validator refused, in the tool's words: CLI11's own message names an
// option by its first name, not as the user wrote it.
struct Refusal {
    // Empty while nothing has been refused. Every validator of a run shares it, so if it is still
    // empty after a failed parse, the error came from CLI11's own rules.
    std::string message;
};

// A CLI11 validator from a check that gives the tool's message, "" for a good value.
CLI::Validator Checked(Refusal* refusal, std::function<std::string(const std::string&)> check) {
    // The validator keeps the bare pointer and uses it while CLI11 parses, so the Refusal must
    // still exist then. The empty description at the end adds nothing to the option's value name
    // in the help.
    return CLI::Validator(
        [refusal, check = std::move(check)](std::string& value) {
            std::string why = check(value);
            // A later refusal does not replace the first, so the message is about the value that
            // stopped the parse.
            if (!why.empty() && refusal->message.empty()) refusal->message = why;
            // CLI11 takes a text that is not empty as a refusal and throws; "" lets the value
            // pass.
            return why;
        },
        "");
}

// Shows an option that is registered under each of its names apart (so that a message can
// name the one the user wrote) as one line of help: "-k,--top N".
class HelpFormatter : public CLI::Formatter {
  public:
    // Must run while hidden still has its group: CLI11 gives an empty get_name() for an option
    // whose group is empty, and the joined name would end in a bare comma.
    void Join(const CLI::Option* shown, const CLI::Option* hidden) {
        shownNames_[shown] = shown->get_name() + "," + hidden->get_name();
    }
    std::string make_option_name(const CLI::Option* opt, bool positional) const override {
        const auto it = shownNames_.find(opt);
        return it == shownNames_.end() ? CLI::Formatter::make_option_name(opt, positional)
                                       : it->second;
    }
    // The value's name and default only: what an option needs of others, or excludes, its
    // description says in words.
    std::string make_option_opts(const CLI::Option* opt) const override {
        // For "-k,--top" this gives " N=10": the type name, then the default text.
        std::string out;
        if (opt->get_type_size() != 0) {
            if (!opt->get_type_name().empty()) out += " " + get_label(opt->get_type_name());
            if (!opt->get_default_str().empty()) out += "=" + opt->get_default_str();
        }
        return out;
    }

  private:
    std::map<const CLI::Option*, std::string> shownNames_;
};

// One option under a short and a long name, the long one left out of the help.
struct TwoNames {
    // Both options belong to the CLI::App; these pointers hold only as long as it lives.
    CLI::Option* shortName;
    CLI::Option* longName;
    // Copied when the pair is made, because the long option cannot be asked for its name once it
    // is hidden.
    std::string shortText, longText;

    TwoNames(CLI::Option* s, CLI::Option* l, HelpFormatter* help)
        : shortName(s), longName(l), shortText(s->get_name()), longText(l->get_name()) {
        // The order matters: the group("") after it empties the long option's get_name(), which
        // Join reads.
        help->Join(s, l);
        l->group("");
    }
    // Counts the words CLI11 stored, not the times the option was used: one list of several words
    // counts more than 1. Compare it with 0.
    std::size_t count() const { return shortName->count() + longName->count(); }
    // True for "-k 5 --top 6", but not for "-k 5 -k 6", which is one CLI11 option given twice and
    // is found by optionsGivenTwice in RunTool.
    bool Both() const { return shortName->count() > 0 && longName->count() > 0; }
    // The name the user wrote.
    const std::string& Spelled() const { return longName->count() > 0 ? longText : shortText; }
};

// The words of each time an option of many words was given ("--tags 2 5 -t 3" gives
// {2, 5} and {3}); an empty word only separates.
std::vector<std::vector<std::string>> Occurrences(const CLI::Option* option) {
    std::vector<std::vector<std::string>> out;
    // Whether the last list in out still takes words. A list is started by its first real word, so
    // separators at the start, at the end or in a row leave no empty lists.
    bool open = false;
    for (const std::string& word : option->results()) {
        if (word.empty()) {
            open = false;
            continue;
        }
        if (!open) out.emplace_back();
        open = true;
        out.back().push_back(word);
    }
    return out;
}

// An option's long name, else its short one (get_name() is empty for one left out of help).
std::string NameOf(const CLI::Option* o) {
    // Needs an option with at least one dashed name. A positional has neither kind, and front() on
    // an empty list is not allowed.
    return o->get_lnames().empty() ? "-" + o->get_snames().front() : "--" + o->get_lnames().front();
}

// Every name of every option of a command, for suggestions.
std::vector<std::string> OptionNames(const CLI::App* cmd) {
    std::vector<std::string> names;
    // Takes hidden options too, so "--tags" and "--top" can be suggested. Positionals have neither
    // kind of name and drop out.
    for (const CLI::Option* o : cmd->get_options()) {
        for (const std::string& n : o->get_lnames()) names.push_back("--" + n);
        for (const std::string& n : o->get_snames()) names.push_back("-" + n);
    }
    return names;
}

}  // namespace

int RunTool(const std::vector<std::string>& args) {
    const auto help = std::make_shared<HelpFormatter>();
    CLI::App app{"Create, inspect, query and picture tag index files.", "vantrel"};
    // Set before the commands are added: each takes its parent's formatter when it is made, and
    // the joined names must show in the commands' help.
    app.formatter(help);
    app.set_version_flag("--version", VANTREL_TOOL_VERSION);
    // On Windows CLI11 would take "/data/tags.vtrx" for a "/option"; the tool has none.
    // Set before the commands are added, which inherit it.
    app.allow_windows_style_options(false);
    // A first word that is no command is told apart below, with the commands listed.
    app.allow_extras();
    // One command: after it a word such as "stats" is a file name or help's topic.
    app.require_subcommand(0, 1);
    app.footer(
        "Run vantrel COMMAND --help for one command's options.\n"
        "Exit codes: 0 success, 1 failure, 2 usage error; each command's help says what "
        "they mean for it.");

    // Declared before the validators that point to it, and alive through the parse and the choice
    // of message after it.
    Refusal refusal;
    const auto whole = [&](const std::string& name, std::uint64_t low, std::uint64_t high,
                           const std::string& what, std::uint64_t* target,
                           const std::string& note = "") {
        // Copies its arguments: the check runs during the parse, long after this call has
        // returned. What target points to must live until then, as RunTool's locals do.
        return Checked(&refusal, [=](const std::string& v) {
            // For "--repeat 0" the message is "--repeat takes a whole number of runs from 1 to
            // 1000000; not" and then the value in quotes.
            return WholeNumber(v, low, high, target)
                       ? std::string()
                       : fmt::format("{} takes {} from {} to {}{}; not {}", name, what, low, high,
                                     note, Quoted(v));
        });
    };
    // An empty word still counts as given, so required() alone would let through a file name that
    // came from an empty shell variable.
    const auto nonEmpty = [&](const std::string& message) {
        return Checked(&refusal,
                       [=](const std::string& v) { return v.empty() ? message : std::string(); });
    };
    // Shared by create's and query's --key-format. At most one command is chosen per run, so the
    // two cannot overwrite each other; None stays when neither was given.
    KeyFormat keyFormat = KeyFormat::None;
    const CLI::Validator keyFormatCheck = Checked(&refusal, [&](const std::string& v) {
        if (ParseKeyFormat(v, &keyFormat)) return std::string();
        const std::vector<std::string> formats = {"text", "u64", "uuid", "hex"};
        // "uid" gets the hint "uuid": one edit, and 2 < 4.
        const std::string near = Nearest(v, formats);
        return fmt::format("--key-format takes text, u64, uuid or hex; not {}{}", Quoted(v),
                           near.empty() ? "" : fmt::format(" (did you mean {}?)", near));
    });

    // CLI11 fills the text members and flags bound here. The numbers are written by the
    // validators, and the rest is set just before RunCreate.
    CreateOptions create;
    CLI::App* createCmd = app.add_subcommand("create", "Write a tag index file.");
    createCmd
        ->add_option("OUT", create.out, "The index file to write (with --shards, the manifest)")
        ->required()
        ->check(nonEmpty("OUT is empty: name the file to write"));
    // The pointers to such options are kept because the error messages and the final checks ask
    // count() whether each was given.
    CLI::Option* from =
        createCmd
            ->add_option("--from", create.from,
                         "Read the records from FILE (- for standard input): one record per "
                         "line, its tags as numbers 0 to 63 separated by commas or spaces (or "
                         "as names, with --tag-names); an empty line is a record with no tags")
            ->type_name("FILE");
    // No variable is bound to it: the validator writes create.count itself, so the value is read
    // once, by WholeNumber's rules and not by CLI11's.
    CLI::Option* random =
        createCmd->add_option("--random", "Write N records with random tags (instead of --from)")
            ->type_name("N")
            // Up to a full set's; one file's limit is checked once --shards is known.
            ->check(Checked(&refusal,
                            [&](const std::string& v) {
                                return WholeNumber(v, 1, MaxShards * MaxRecordCount, &create.count)
                                           ? std::string()
                                           : fmt::format(
                                                 "--random takes a number of records "
                                                 "from 1 to {}, in digits; not {}",
                                                 MaxRecordCount, Quoted(v));
                            }))
            ->excludes(from);
    CLI::Option* tagNames = createCmd->add_flag(
        "--tag-names", create.tagNames,
        "Tags in --from are names (any text without commas, tabs or line ends, separated by "
        "commas), given bits in order of first appearance; written to OUT.meta.json");
    CLI::Option* createTagsFile =
        createCmd
            ->add_option("--tags-file", create.tagsFile,
                         "Give the names the bits listed in NAMES, one name per line: line 1 "
                         "is bit 0 (implies --tag-names)")
            ->type_name("NAMES");
    CLI::Option* createKeyFormat =
        createCmd
            ->add_option("--key-format",
                         "Each line of --from is KEY<TAB>tags; the key is stored in the "
                         "record's 16 free bytes as u64 (a number), uuid, or hex (up to 32 "
                         "digits), or as text (UTF-8 of any length, kept in OUT.keys); written "
                         "to OUT.meta.json")
            ->type_name("FORMAT")
            ->check(keyFormatCheck);
    // default_str only puts text in the help. The value used without --density is the one
    // CreateOptions starts with, so the two must be changed together; the same goes for --seed.
    CLI::Option* density =
        createCmd->add_option("--density", "With --random: the probability that each tag is set")
            ->type_name("P")
            ->default_str("0.1")
            ->check(Checked(&refusal,
                            [&](const std::string& v) {
                                return Probability(v, &create.density)
                                           ? std::string()
                                           : fmt::format(
                                                 "--density takes a probability from 0 "
                                                 "to 1, such as 0.1; not {}",
                                                 Quoted(v));
                            }))
            ->needs(random);
    // The upper limit is all 64 bits set, 18446744073709551615, so every value of the type is a
    // seed.
    CLI::Option* seed =
        createCmd->add_option("--seed", "With --random: the seed; equal seeds, equal files")
            ->type_name("S")
            ->default_str("1")
            ->check(whole("--seed", 0, ~std::uint64_t{0}, "a whole number", &create.seed))
            ->needs(random);
    // 64 bits wide because WholeNumber writes that type; narrowed once the range has been checked.
    // 0 means not given, as the smallest value accepted is 1.
    std::uint64_t mostCommonValue = 0;
    CLI::Option* mostCommon =
        createCmd
            ->add_option("--most-common",
                         "Keep the N (1 to 64) names most records carry, ties by first "
                         "appearance, and leave out the others (implies --tag-names; reads "
                         "--from twice, and keeps standard input in a file beside OUT "
                         "meanwhile)")
            ->type_name("N")
            ->check(whole("--most-common", 1, MaxTagNames, "a number of names", &mostCommonValue))
            ->excludes(createTagsFile);
    // Empty means not given, which later acts the same as "error": only "ignore" changes anything.
    std::string otherTagsValue;
    CLI::Option* otherTags =
        createCmd
            ->add_option("--other-tags",
                         "With --tags-file: what a name it does not list does: error (the "
                         "default) or ignore (leave it out, and report how many were)")
            ->type_name("WHAT")
            ->check(Checked(&refusal,
                            [&](const std::string& v) {
                                if (v == "error" || v == "ignore") {
                                    otherTagsValue = v;
                                    return std::string();
                                }
                                return fmt::format("--other-tags takes error or ignore; not {}",
                                                   Quoted(v));
                            }))
            ->needs(createTagsFile);
    // needs() makes CLI11 fail when --from is missing, but its message is not shown: the catch
    // below words it. An option added to this list also needs its place in the test and the choice
    // of name there.
    for (CLI::Option* o : {tagNames, createTagsFile, createKeyFormat, mostCommon, otherTags}) {
        o->needs(from);
    }
    // 0 means one plain index file, with no manifest. ShardsAuto has to differ from 0 and from
    // every number accepted below, since the limit on --random tells the three cases apart.
    std::uint64_t shards = 0;
    createCmd
        ->add_option("--shards",
                     "Write a shard set: N index files (2 to 8) of contiguous records beside "
                     "OUT (OUT.shard0, ...) and at OUT a manifest naming them, so that queries "
                     "scan them on N cores at once; auto picks N from the records and cores")
        ->type_name("N|auto")
        ->check(Checked(&refusal, [&](const std::string& v) {
            // Tested before WholeNumber, which takes digits only and would refuse it.
            if (v == "auto") {
                shards = ShardsAuto;
                return std::string();
            }
            return WholeNumber(v, 2, MaxShards, &shards)
                       ? std::string()
                       : fmt::format(
                             "--shards takes a number of files from 2 to {}, or auto; "
                             "not {}",
                             MaxShards, Quoted(v));
        }));
    createCmd->add_flag("--force", create.force,
                        "Replace OUT (and its OUT.keys and OUT.meta.json) if it exists");
    createCmd->add_flag("-q,--quiet", create.quiet, "No progress and no summary");
    createCmd->footer(ExitCodes("the file was written", "failure (nothing was written)"));

    InspectOptions inspect;
    CLI::App* inspectCmd =
        app.add_subcommand("inspect",
                           "Show a file's header and sizes, every rule it fails and its "
                           "OUT.meta.json; exit 0 if the library loads it, 1 if not.");
    inspectCmd->add_option("FILE", inspect.file, "The index file, or a shard set's manifest")
        ->required()
        ->check(nonEmpty("FILE is empty: name the index file"));
    inspectCmd->footer(ExitCodes("a valid file that the library loads",
                                 "an invalid or unreadable file, or one the library refuses"));

    QueryOptions query;
    CLI::App* queryCmd = app.add_subcommand(
        "query", "Rank the records of a file by how many of the given tags they carry.");
    // Kept so that fileInTags can ask whether the file's place was filled or the tag list took its
    // word.
    CLI::Option* queryFile =
        queryCmd->add_option("FILE", query.file, "The index file, or a shard set's manifest");
    queryFile->required()->check(nonEmpty("FILE is empty: name the index file"));
    // The list's words up to the next option, so that a list split by blanks ("--tags 2 5")
    // is seen whole and told apart from the file.
    const auto tagsOption = [&](const char* name) {
        // Takes from 1 to 1000 words, stopping at the next option. This greed is why a file name
        // after the list ends up inside it and has to be taken out again below.
        CLI::Option* o = queryCmd
                             ->add_option(name,
                                          "The tags to rank by, as one list: numbers or names, "
                                          "e.g. 0,1,3 or \"python,web\"")
                             ->type_name("LIST")
                             ->expected(1, 1000)
                             ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        // Makes CLI11 put an empty word between two uses of the option, which Occurrences splits
        // at. Without it "--tags 2 --tags 5" would look just like "--tags 2 5".
        o->inject_separator();
        return o;
    };
    const TwoNames tags(tagsOption("-t"), tagsOption("--tags"), help.get());
    // All lists under -t come first, then those under --tags, whatever the order typed: "--tags 5
    // -t 2" gives {2} and {5}.
    const auto tagLists = [&] {
        std::vector<std::vector<std::string>> lists = Occurrences(tags.shortName);
        for (auto& l : Occurrences(tags.longName)) lists.push_back(std::move(l));
        return lists;
    };
    // "query -t web tags.vtrx -k 5": the list took the file's word, so the file is missing.
    const auto fileInTags = [&] {
        // A list of one word is left alone: in "query -t web" the word is the tag, and the file is
        // simply missing. With two or more lists the repeated option is the error to report.
        const auto lists = tagLists();
        return queryFile->count() == 0 && lists.size() == 1 && lists.front().size() > 1;
    };
    // The starting values are the defaults the help shows for --top and --repeat. 0 threads means
    // not given, as the smallest number accepted is 1.
    std::uint64_t top = 10, repeat = 1, threads = 0;
    const auto topOption = [&](const char* name) {
        // Both names write to the same top, and each validator is given its own name, so a refusal
        // reads "-k takes ..." or "--top takes ..." as typed. The limit is the largest 32-bit
        // number, so the later narrowing loses nothing.
        return queryCmd->add_option(name, "How many results to return, at most")
            ->type_name("N")
            ->default_str("10")
            ->check(whole(name, 1, 0xFFFFFFFF, "a whole number of results", &top));
    };
    const TwoNames topNames(topOption("-k"), topOption("--top"), help.get());
    // Together they would fight over one variable; CLI11 stops the parse, and the catch words it
    // through Both().
    topNames.longName->excludes(topNames.shortName);
    queryCmd
        ->add_option("--repeat",
                     "Run the query N times and report the fastest scan (every run scans the "
                     "same records)")
        ->type_name("N")
        ->default_str("1")
        ->check(whole("--repeat", 1, 1000000, "a whole number of runs", &repeat));
    queryCmd
        ->add_option("--threads",
                     "For a shard set: query its shards on at most N threads (default: one per "
                     "core, at most one per shard)")
        ->type_name("N")
        ->check(whole("--threads", 1, 1024, "a whole number", &threads));
    queryCmd
        ->add_option("--tags-file", query.tagsFile,
                     "Tag names, one per line (line 1 is bit 0), instead of FILE.meta.json's")
        ->type_name("NAMES");
    queryCmd
        ->add_option("--key-format",
                     "Show each result's key in FORMAT (text, u64, uuid, hex) instead of as "
                     "FILE.meta.json says")
        ->type_name("FORMAT")
        ->check(keyFormatCheck);
    queryCmd->footer(ExitCodes("the query ran (also when nothing matched)",
                               "the file cannot be used or the library failed"));

    StatsOptions stats;
    CLI::App* statsCmd = app.add_subcommand(
        "stats",
        "Picture a file's tags: how many records carry each, and how many tags records "
        "carry.");
    statsCmd->add_option("FILE", stats.file, "The index file, or a shard set's manifest")
        ->required()
        ->check(nonEmpty("FILE is empty: name the index file"));
    statsCmd
        ->add_option("--tags-file", stats.tagsFile,
                     "Tag names, one per line (line 1 is bit 0), instead of FILE.meta.json's")
        ->type_name("NAMES");
    statsCmd->footer(ExitCodes("the file was read", "the file cannot be used"));

    const std::string oneCommand = "help takes one command: create, inspect, query or stats";
    std::string helpTopic;
    CLI::App* helpCmd = app.add_subcommand("help", "Show the help of the tool or of a command.");
    helpCmd->add_option("COMMAND", helpTopic, "The command")
        ->check(Checked(&refusal, [&](const std::string& v) {
            // Only the four commands pass, so get_subcommand(helpTopic) below finds its command.
            // An empty word is refused too, so an empty helpTopic means no topic was given.
            return std::find(Commands.begin(), Commands.end(), v) == Commands.end() ? oneCommand
                                                                                    : "";
        }));

    const std::string jsonHelp = "Print one JSON object, whatever happens";
    // Registered on the tool and again on each command, so it works before and after the command's
    // name. These are separate options, and all of them have to be asked at the end.
    std::vector<CLI::Option*> jsonFlags = {app.add_flag("--json")->description(jsonHelp)};
    const std::vector<CLI::App*> commands = {createCmd, inspectCmd, queryCmd, statsCmd, helpCmd};
    for (CLI::App* cmd : commands) {
        jsonFlags.push_back(cmd->add_flag("--json")->description(jsonHelp));
        // Left-over words are told apart below, so that each gets a message that helps.
        cmd->allow_extras();
    }

    // Each usage line starting "vantrel", whichever command is chosen.
    const auto helpOf = [&](const CLI::App* cmd) {
        // The tool's own help goes straight to the formatter. app.help() would hand over to the
        // chosen command, so "vantrel help" would show the help of help; it would also put the
        // tool's name after the prefix, giving "vantrel vantrel".
        std::string text = cmd == &app
                               ? help->make_help(&app, "vantrel", CLI::AppFormatMode::Normal)
                               : cmd->help("vantrel");
        if (!text.empty() && text.back() != '\n') text += '\n';
        return text;
    };
    // Null while no command was recognised. At most one is allowed, so the first is the only one.
    const auto chosen = [&]() -> CLI::App* {
        const std::vector<CLI::App*> parsed = app.get_subcommands();
        return parsed.empty() ? nullptr : parsed.front();
    };

    // CLI11 takes the words of a vector from its back, so they go in reversed. The program's name
    // is not among them.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    std::string failure;
    // Set only by a request for help or the version. It differs from an empty failure, which may
    // still be followed by an error found later.
    std::optional<std::string> shownText;
    try {
        // The order of the handlers matters: CallForVersion is a kind of Success, and Success a
        // kind of ParseError, so the special ones must come first.
        app.parse(reversed);
    } catch (const CLI::CallForVersion&) {
        shownText = std::string(VANTREL_TOOL_VERSION) + "\n";
    } catch (const CLI::Success&) {
        shownText = helpOf(chosen() != nullptr ? chosen() : &app);
    } catch (const CLI::ParseError& e) {
        // What CLI11 parsed before it stopped says what it refused.
        CLI::App* cmd = chosen();
        const std::string see =
            cmd == nullptr ? "" : fmt::format(" (see vantrel {} --help)", cmd->get_name());
        const auto optionsGivenTwice = [&]() -> const CLI::Option* {
            if (cmd == nullptr) return nullptr;
            for (const CLI::Option* o : cmd->get_options()) {
                // Leaves out flags, which expect no items, and the tag lists, which take up to
                // 1000 words and have their own message.
                if (o->get_items_expected_max() == 1 && o->get_type_size_max() > 0 &&
                    o->count() > 1) {
                    return o;
                }
            }
            return nullptr;
        };
        // The tests run from the most telling to the most general, and each relies on those before
        // it having failed. A refused value comes first: in "--random x --seed 3" the bad number
        // is what to tell.
        if (!refusal.message.empty()) {
            failure = refusal.message;
        } else if (cmd == nullptr) {
            failure = "";  // told below, with the words left over
        } else if (cmd == createCmd && from->count() > 0 && random->count() > 0) {
            failure = "give either --from FILE or --random N";
        } else if (cmd == createCmd && (density->count() > 0 || seed->count() > 0) &&
                   random->count() == 0) {
            // Reached only without --random. With both options given, --density is named.
            failure = fmt::format("{} works only with --random N",
                                  density->count() > 0 ? "--density" : "--seed");
        } else if (cmd == createCmd && from->count() == 0 &&
                   (tagNames->count() > 0 || createTagsFile->count() > 0 ||
                    createKeyFormat->count() > 0 || mostCommon->count() > 0 ||
                    otherTags->count() > 0)) {
            // Names the first one given in this fixed order, not in the order typed. --other-tags
            // is reached by elimination, so it is right only while the test above lists the same
            // five options.
            failure = fmt::format("{} works only with --from FILE",
                                  tagNames->count() > 0          ? "--tag-names"
                                  : createTagsFile->count() > 0  ? "--tags-file"
                                  : createKeyFormat->count() > 0 ? "--key-format"
                                  : mostCommon->count() > 0      ? "--most-common"
                                                                 : "--other-tags");
        } else if (cmd == createCmd && mostCommon->count() > 0 && createTagsFile->count() > 0) {
            failure = "give either --most-common N or --tags-file NAMES" + see;
        } else if (cmd == createCmd && otherTags->count() > 0 && createTagsFile->count() == 0) {
            // --from was given, or the test for it above would have caught this.
            failure = "--other-tags works only with --tags-file NAMES" + see;
        } else if (cmd == queryCmd && topNames.Both()) {
            failure = "-k and --top are one option; give it once" + see;
        } else if (const CLI::Option* twice = optionsGivenTwice(); twice != nullptr) {
            // NameOf works here also for --top, whose get_name() is empty because it is hidden.
            failure =
                fmt::format("{} was given more than once; give it once{}", NameOf(twice), see);
        } else if (cmd == queryCmd && fileInTags()) {
            // Told apart below, with the list.
        } else if (!cmd->get_options([](const CLI::Option* o) {
                           // What is still without a value: create's OUT, or the FILE of inspect,
                           // query or stats.
                           return o->get_required() && o->count() == 0;
                       })
                        .empty()) {
            failure = cmd == createCmd
                          ? "name the file to write: vantrel create OUT --from FILE"
                          : fmt::format("name the file: vantrel {} FILE{}", cmd->get_name(),
                                        cmd == queryCmd ? " --tags LIST" : "");
        } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
            // Left: a value that is missing, which stops CLI11 at the last word ("-k", or
            // "-qk" whose last letter wants it).
            std::string last = args.back();
            // "-qk" becomes "-k". "-k" is too short to change, and "--top" is left whole because
            // of its second dash.
            if (last.size() > 2 && last[0] == '-' && last[1] != '-') {
                last = "-" + last.substr(last.size() - 1);
            }
            failure = fmt::format("{} needs a value{}", last, see);
        } else {
            // A flag given a value it cannot take (--force=maybe), or what else CLI11 finds.
            failure = e.what() + see;
            for (const CLI::Option* o : cmd->get_options()) {
                const std::vector<std::string>& given = o->results();
                // CLI11 stores "true" for a flag given without a value, so another word was typed
                // after "=". If several flags have one, the last declared is named.
                if (o->get_items_expected_max() == 0 &&
                    std::any_of(given.begin(), given.end(),
                                [](const std::string& v) { return v != "true" && v != "false"; })) {
                    failure = fmt::format("{} takes no value{}", NameOf(o), see);
                }
            }
        }
    }

    // Worked out after a failed parse too, so that the error itself is printed as JSON when that
    // was asked for.
    bool json = false;
    for (const CLI::Option* j : jsonFlags) {
        if (j->count() == 0) continue;
        try {
            // One yes is enough: "--json=false query --json" still prints JSON.
            json = json || j->as<bool>();  // --json=false is no JSON
        } catch (const CLI::Error&) {
            json = true;  // --json=maybe: a value that is no yes or no still asks for it
        }
    }
    CLI::App* cmd = chosen();
    // Made only now, since it needs both the command and the choice of JSON; every report after
    // this goes through it. help counts as the tool itself and gives no command name.
    const Reporter report(cmd == nullptr || cmd == helpCmd ? "" : cmd->get_name(), json);
    if (shownText) {
        if (json) {
            report.Succeed({{"text", *shownText}});
        } else {
            // Passed as an argument and not as the format, so braces in the text are printed as
            // they are.
            Print("{}", *shownText);
        }
        return ExitOk;
    }
    const auto usage = [&](const std::string& message) {
        return report.Fail(ErrorKind::Usage, message);
    };
    if (cmd == nullptr) {
        const std::vector<std::string> words = app.remaining();
        // Nothing was typed, or only options of the tool itself such as --json. Without JSON the
        // whole help goes to standard error, and the exit code is that of a usage error.
        if (args.empty() || (words.empty() && failure.empty())) {
            if (json) return usage("name a command");
            PrintErr("{}", helpOf(&app));
            return ExitUsage;
        }
        // A word without a dash was meant as a command: "craete" is one swap from "create", so
        // that is suggested. A word with a dash is an option put before any command and gets the
        // message below.
        if (!words.empty() && words.front().rfind("-", 0) != 0) {
            const std::string near = Nearest(words.front(), Commands);
            return usage(fmt::format(
                "there is no command {}{}: the commands are create, inspect, query and stats "
                "(vantrel --help)",
                Quoted(words.front()),
                near.empty() ? "" : fmt::format(" (did you mean {}?)", near)));
        }
        return usage("name a command first: create, inspect, query or stats (vantrel --help)");
    }
    // Past this point the parse succeeded, or stopped only because the tag list took the file's
    // word, which left failure empty on purpose.
    if (!failure.empty()) return usage(failure);

    const std::string see = fmt::format(" (see vantrel {} --help)", cmd->get_name());
    std::vector<std::string> extra = cmd->remaining();
    if (cmd == queryCmd) {
        // "--tags 2 5 10": the list ended at the first blank. Words after the list that name
        // files are files, not tags.
        const bool fileTaken = fileInTags();
        std::vector<std::vector<std::string>> lists = tagLists();
        // "-t 2 -t 5" is answered with "-t was given 2 times: write the tags as one list: -t 2,5".
        if (lists.size() > 1) {
            std::vector<std::string> all;
            for (const auto& l : lists) all.insert(all.end(), l.begin(), l.end());
            return usage(fmt::format("{} was given {} times: write the tags as one list: {} {}",
                                     tags.Spelled(), lists.size(), tags.Spelled(), CommaList(all)));
        }
        if (lists.size() == 1) {
            std::vector<std::string>& list = lists.front();
            if (fileTaken) {
                // From "-t web tags.vtrx" the file becomes tags.vtrx and the list is left as
                // {web}.
                query.file = list.back();
                list.pop_back();
            }
            // In "query a.vtrx -t 2 b.vtrx" the file's place is filled, so b.vtrx, if it exists,
            // is moved to the unexpected words. Putting each at the front keeps the order typed,
            // and the first word stays as the tags whatever is on disk.
            while (list.size() > 1 && sys::KindOf(list.back()) != sys::PathKind::Missing) {
                extra.insert(extra.begin(), list.back());
                list.pop_back();
            }
            // Words still left beside the first are tags split by blanks: "--tags 2 5" is told to
            // write "--tags 2,5".
            if (list.size() > 1) {
                return usage(fmt::format(
                    "write the tags as one list, without blanks: {} {} (a blank ends the list)",
                    tags.Spelled(), CommaList(list)));
            }
            // Exactly one word is left, with its commas still in it; splitting it is RunQuery's
            // part.
            query.tags = list.front();
        }
    }
    if (!extra.empty()) {
        const std::string& word = extra.front();
        // Only the first left-over word is reported. A lone "-" is treated as a file name, not as
        // an option.
        if (word.rfind("-", 0) == 0 && word.size() > 1) {
            // "--tpo=5" is looked up as "--tpo". Without "=" find gives npos, and substr takes the
            // whole word.
            const std::string name = word.substr(0, word.find('='));
            std::string hint;
            // The command's own options are tried first. Only when none is near does the search
            // move to the others, and there the name must match exactly: "inspect f --force" is
            // told that --force belongs to create.
            if (const std::string near = Nearest(name, OptionNames(cmd)); !near.empty()) {
                hint = fmt::format("; did you mean {}?", near);
            } else {
                for (const CLI::App* other : commands) {
                    const std::vector<std::string> names = OptionNames(other);
                    if (other != cmd &&
                        std::find(names.begin(), names.end(), name) != names.end()) {
                        hint =
                            fmt::format("; {} is an option of vantrel {}", name, other->get_name());
                        break;
                    }
                }
            }
            return usage(fmt::format("there is no option {}{}{}", name, hint, see));
        }
        if (cmd == helpCmd) return usage(oneCommand);
        return usage(
            fmt::format("unexpected {}: {} takes one file{}", Quoted(word), cmd->get_name(), see));
    }

    // Covers all four commands, so running out of memory in one ends in a report and an exit code,
    // not in an exception leaving RunTool.
    try {
        if (cmd == helpCmd) {
            const CLI::App* topic = helpTopic.empty() ? &app : app.get_subcommand(helpTopic);
            if (json) {
                report.Succeed({{"text", helpOf(topic)}});
            } else {
                Print("{}", helpOf(topic));
            }
            return ExitOk;
        }
        if (cmd == createCmd) {
            create.random = random->count() > 0;
            // Neither is required() to CLI11, because either will do; that both are missing can
            // only be found here.
            if (!create.random && from->count() == 0) {
                return usage("say where the records come from: --from FILE or --random N");
            }
            // Fits: the validator let through nothing above MaxTagNames, and 0 stands for not
            // given.
            create.mostCommon = static_cast<std::uint32_t>(mostCommonValue);
            create.ignoreOtherTags = otherTagsValue == "ignore";
            // A list of names or a count of names means names even without the flag, so what
            // follows has only tagNames to ask.
            create.tagNames = create.tagNames || !create.tagsFile.empty() || create.mostCommon > 0;
            create.keyFormat = keyFormat;
            create.shards = static_cast<std::uint32_t>(shards);
            // A set holds up to MaxShards full files; each shard stays within one file's.
            const std::uint64_t most = shards == 0            ? MaxRecordCount
                                       : shards == ShardsAuto ? MaxShards * MaxRecordCount
                                                              : shards * MaxRecordCount;
            // With --shards 4 the limit is 4 * MaxRecordCount; with auto it is that of a full set.
            // Only --random is tested, since here the number of records in a --from file is not
            // known.
            if (create.random && create.count > most) {
                return usage(fmt::format(
                    "--random takes a number of records from 1 to {}{}, in digits; not {}", most,
                    shards == 0 ? "" : " for this many shards",
                    Quoted(std::to_string(create.count))));
            }
            return RunCreate(create, report);
        }
        if (cmd == inspectCmd) return RunInspect(inspect, report);
        if (cmd == statsCmd) return RunStats(stats, report);
        // Not required() to CLI11, since -t and --tags are two options there and either will do.
        if (tags.count() == 0) {
            return usage(fmt::format("say which tags to rank by: --tags LIST, e.g. --tags 0,1,3"));
        }
        query.tagsSpelling = tags.Spelled();
        // These narrowings lose nothing: the validators allow at most 0xFFFFFFFF results, 1000000
        // runs and 1024 threads.
        query.top = static_cast<std::uint32_t>(top);
        query.repeat = static_cast<std::uint32_t>(repeat);
        query.threads = static_cast<std::uint32_t>(threads);
        query.keyFormat = keyFormat;
        return RunQuery(query, report);
    } catch (const std::bad_alloc&) {
        // E.g. room for -k results in a huge file; nothing has been written by then.
        return report.Fail(ErrorKind::Memory, "not enough memory");
    }
}

}  // namespace vantrel_tool
