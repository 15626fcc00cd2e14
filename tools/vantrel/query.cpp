// `vantrel query`: one warm and one top-tags query through the library's exports, with the
// tags and key of each result (read back from a mapping of the file) and how fast the scan
// ran.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <vector>

#include "commands.h"
#include "index_format.h"
#include "index_reader.h"
#include "output.h"
#include "sidecar_file.h"
#include "tag_names.h"
#include "text.h"
#include "vantrel.h"

namespace vantrel_tool {
namespace {

using SteadyClock = std::chrono::steady_clock;

double Since(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// The asked-for bits that `mask` carries, in the order they were asked for.
std::vector<int> Matched(const std::vector<int>& asked, std::uint64_t mask) {
    std::vector<int> bits;
    for (const int bit : asked) {
        if ((mask >> bit) & 1) bits.push_back(bit);
    }
    return bits;
}

// Names by bit, null for a bit without one; null as a whole when the file has no names.
Json NamesOf(const std::vector<int>& bits, const TagNames& names) {
    if (names.empty()) return nullptr;
    Json out = Json::array();
    for (const int bit : bits) {
        if (static_cast<std::size_t>(bit) < names.size()) {
            out.push_back(names.Show(bit));
        } else {
            out.push_back(nullptr);
        }
    }
    return out;
}

// The tags as a person reads them: names where the file has them, numbers otherwise.
std::string ShownTags(const std::vector<int>& bits, const TagNames& names) {
    std::string out;
    for (const int bit : bits) {
        out += out.empty() ? "" : names.empty() ? "," : ", ";
        out += Printable(names.Show(bit));
    }
    return out;
}

// The library reports statuses only; say what they mean and what to do next.
int StatusFailure(const QueryOptions& o, const Reporter& report, Vantrel_Status status,
                  std::size_t pathUnits, const Json& members) {
    if (status == Vantrel_InvalidArgument) {
        return report.Fail(ErrorKind::InvalidArgument,
                           fmt::format("invalid argument: the library takes paths of 1 to 259 "
                                       "UTF-16 units and this one has {}; use a shorter or "
                                       "relative path",
                                       pathUnits),
                           members);
    }
    if (status == Vantrel_IndexUnavailable) {
        const Problem why = ExplainRefusal(o.file);
        return report.Fail(why.kind, why.message, members);
    }
    return report.Fail(ErrorKind::Unavailable,
                       fmt::format("the library answered with unknown status {}", status), members);
}

}  // namespace

int RunQuery(const QueryOptions& o, const Reporter& report) {
    const Json fileMember = {{"file", o.file}};
    LibraryPath path;
    if (!ToLibraryPath(o.file, &path)) {
        return report.Fail(ErrorKind::InvalidArgument,
                           fmt::format("{}: the path is not valid UTF-8, so it cannot be given "
                                       "to the library",
                                       o.file),
                           fileMember);
    }
    // The file before the tags: a mistyped file name is a missing file, not a list of tags
    // that are no names.
    const auto loadStart = SteadyClock::now();
    Vantrel_U32 recordCount = 0;
    Vantrel_Status status = Vantrel_Warm(path.c_str(), &recordCount);
    const double loadSeconds = Since(loadStart);
    if (status != Vantrel_Ok) return StatusFailure(o, report, status, path.size(), fileMember);

    Problem problem;
    FileNames known;
    if (!LoadFileNames(o.file, o.tagsFile, &known, &problem)) {
        return report.Fail(problem.kind, problem.message, fileMember);
    }
    const FileMeta& meta = known.meta;
    const TagNames& names = known.names;
    std::vector<std::string>& warnings = known.warnings;
    ResultKeys resultKeyReader;
    resultKeyReader.Open(o.file, known, o.keyFormat, &warnings);
    const KeyFormat keys = resultKeyReader.format();

    std::uint64_t query = 0;
    std::vector<int> asked;  // the bits in the order written: how the heading lists them
    std::string why;
    if (!ParseTagList(o.tags, names, &query, &why, &asked)) {
        const bool numbersOnly = o.tags.find_first_not_of("0123456789, \t") == std::string::npos;
        const std::string where =
            names.empty() && o.tagsFile.empty() && !numbersOnly
                ? fmt::format(" ({} has no tag names: {}; --tags-file NAMES gives them)", o.file,
                              !known.unreadable.empty() ? known.unreadable
                              : meta.state == FileMeta::State::Unusable
                                  ? meta.problem
                                  : fmt::format("no {} with names", meta.path))
                : "";
        return report.Fail(ErrorKind::Usage, fmt::format("{}: {}{}", o.tagsSpelling, why, where),
                           fileMember);
    }
    if (query == 0) {
        return report.Fail(
            ErrorKind::Usage,
            fmt::format("{}: name at least one tag, e.g. {} 0,1,3", o.tagsSpelling, o.tagsSpelling),
            fileMember);
    }
    for (const std::string& w : warnings) report.Warn(w);

    // No query returns more results than the file has records, so that is all the room
    // it can use; asking for no more changes neither the result nor where the scan stops.
    const Vantrel_U32 room = std::min(o.top, recordCount);
    std::vector<Vantrel_U32> records(room), scores(room);
    Vantrel_U32 count = 0;
    double fastest = 0;
    const Vantrel_U64 scannedBefore = Vantrel_RecordsScanned();
    for (std::uint32_t run = 0; run < o.repeat; ++run) {
        const auto start = SteadyClock::now();
        status = Vantrel_TopTags(path.c_str(), query, room, records.data(), scores.data(), &count);
        const double seconds = Since(start);
        if (status != Vantrel_Ok) return StatusFailure(o, report, status, path.size(), fileMember);
        fastest = run == 0 ? seconds : std::min(fastest, seconds);
    }
    // Every run scans the same records, so this is one run's count, exactly.
    const std::uint64_t scanned = (Vantrel_RecordsScanned() - scannedBefore) / o.repeat;
    const bool stoppedEarly = scanned < recordCount;
    const double rate = fastest > 0 ? scanned / fastest : 0;
    records.resize(count);
    scores.resize(count);

    // The results' records, read back one by one (at most -k of them).
    std::vector<std::uint64_t> masks(count);
    std::vector<std::string> resultKeys(count);
    IndexFile file;
    bool consistent = file.Open(o.file, &problem);
    // Sound when the library loaded it, and now too short for its header or gone.
    if (!consistent &&
        (problem.kind == ErrorKind::InvalidFile || problem.kind == ErrorKind::NotFound)) {
        return report.Fail(ErrorKind::FileChanged,
                           fmt::format("{} changed while it was read: the library loaded it, and "
                                       "now {} (another program cut it short or is rewriting "
                                       "it); run the command again once the file is complete",
                                       o.file, problem.message),
                           fileMember);
    }
    // Names and keys belong to the file that was paired with them, not to one put in its
    // place since.
    consistent = consistent && file.fileId() == known.identity.fileId &&
                 file.recordCount() == known.identity.recordCount;
    std::vector<unsigned char> resultRecords(count * RecordSize);
    std::vector<const unsigned char*> keyed;
    for (std::size_t i = 0; consistent && i < count; ++i) {
        consistent = records[i] < file.recordCount();
        if (!consistent) break;
        unsigned char* record = resultRecords.data() + RecordSize * i;
        if (!file.ReadRecords(records[i], 1, record, &problem)) {
            return report.Fail(problem.kind, problem.message, fileMember);
        }
        masks[i] = LoadU64(record + TagMaskOffsetInRecord);
        consistent = std::popcount(masks[i] & query) == static_cast<int>(scores[i]);
        keyed.push_back(record);
    }
    std::string keyProblem;
    if (consistent && keys != KeyFormat::None &&
        !resultKeyReader.ReadMany(keyed, &resultKeys, &keyProblem) && keyProblem.empty()) {
        keyProblem = "they cannot be read";
    }
    const bool keysRead = keyProblem.empty();
    if (!keysRead) {
        warnings.push_back(fmt::format("the results' keys cannot be read: {}", keyProblem));
        report.Warn(warnings.back());
    }
    if (!consistent) {
        warnings.push_back(
            "the tags and keys shown could not be read back from the file, or no longer match "
            "its scores: the file may have changed since it was loaded");
        report.Warn(warnings.back());
    }

    if (report.json()) {
        Json results = Json::array();
        for (std::size_t i = 0; i < count; ++i) {
            Json result = {{"rank", i + 1},           {"ordinal", records[i]},
                           {"key", nullptr},          {"score", scores[i]},
                           {"matched_tags", nullptr}, {"matched_names", nullptr}};
            if (consistent) {
                if (keys != KeyFormat::None && keysRead) result["key"] = resultKeys[i];
                result["matched_tags"] = Matched(asked, masks[i]);
                result["matched_names"] = NamesOf(Matched(asked, masks[i]), names);
            }
            results.push_back(std::move(result));
        }
        Json members = fileMember;
        members["tags"] = asked;
        members["tag_names"] = NamesOf(asked, names);
        members["top"] = o.top;
        members["record_count"] = recordCount;
        members["key_format"] = nullptr;
        if (keys != KeyFormat::None) members["key_format"] = KeyFormatName(keys);
        members["results"] = std::move(results);
        members["records_scanned"] = scanned;
        members["stopped_early"] = stoppedEarly;
        members["runs"] = o.repeat;
        members["load_seconds"] = RoundedTo(loadSeconds, 1e9);
        members["scan_seconds"] = RoundedTo(fastest, 1e9);
        members["records_per_second"] = static_cast<std::uint64_t>(std::llround(rate));
        members["warnings"] = warnings;
        report.Succeed(std::move(members));
        return ExitOk;
    }

    Print("{}: {}; tags {}; top {}\n", o.file, Counted(recordCount, "record", "records"),
          ShownTags(asked, names), o.top);
    if (count == 0) {
        Print("no record carries any of these tags\n");
    } else {
        // Each key made safe to show and measured once: keys can be long.
        const bool showKeys = keys != KeyFormat::None;
        std::vector<std::string> shown(showKeys ? count : 0);
        std::vector<std::size_t> widths(shown.size());
        std::size_t keyWidth = 3;
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const std::string& k = consistent && keysRead ? resultKeys[i] : "?";
            // Printable ASCII shows as it is, a column a byte: most keys, measured at half
            // of a keyed query's instructions when every key went the general way.
            if (std::all_of(k.begin(), k.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
                shown[i] = k;
                widths[i] = k.size();
            } else {
                shown[i] = Printable(k);
                widths[i] = DisplayWidth(shown[i]);
            }
            keyWidth = std::max(keyWidth, widths[i]);
        }
        // A long key runs past its column rather than pushing every row's scores far right.
        keyWidth = std::min<std::size_t>(keyWidth, 40);
        // The padding after a key: fmt writes it, without a string for each row.
        const auto pad = [&](std::size_t width) {
            return (keyWidth > width ? keyWidth - width : 0) + 2;
        };
        if (showKeys) {
            Print("{:>6}  {:>10}  {}{:{}}{:>5}  {}\n", "rank", "ordinal", "key", "", pad(3),
                  "score", "matched tags");
        } else {
            Print("{:>6}  {:>10}  {:>5}  {}\n", "rank", "ordinal", "score", "matched tags");
        }
        for (std::size_t i = 0; i < count; ++i) {
            const std::string tags = consistent ? ShownTags(Matched(asked, masks[i]), names) : "?";
            if (showKeys) {
                Print("{:>6}  {:>10}  {}{:{}}{:>5}  {}\n", i + 1, records[i], shown[i], "",
                      pad(widths[i]), scores[i], tags);
            } else {
                Print("{:>6}  {:>10}  {:>5}  {}\n", i + 1, records[i], scores[i], tags);
            }
        }
    }
    const int wanted = std::popcount(query);
    Print("{}; scanned {} of {} in {} ({} records/s){}{}\n", Counted(count, "result", "results"),
          Grouped(scanned), Counted(recordCount, "record", "records"), Seconds(fastest),
          PerSecond(rate),
          o.repeat > 1
              ? fmt::format(", the fastest of {} runs (each scans the same records)", o.repeat)
              : "",
          stoppedEarly ? fmt::format(": stopped early, {} {} {}, so no later record can rank "
                                     "above {}",
                                     room, room == 1 ? "record carries" : "records carry",
                                     wanted == 1 ? std::string("the tag")
                                                 : fmt::format("all {} tags", wanted),
                                     room == 1 ? "it" : "them")
                       : "");
    if (count < o.top) {
        Print(
            "fewer than the {} asked for: only records that carry at least one of the tags "
            "are results\n",
            o.top);
    }
    Print("load {} (opening, checking and mapping the file; once per process)\n",
          Seconds(loadSeconds));
    return ExitOk;
}

}  // namespace vantrel_tool
