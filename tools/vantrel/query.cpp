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

std::vector<int> Bits(std::uint64_t mask) {
    std::vector<int> bits;
    for (int bit = 0; bit < 64; ++bit) {
        if ((mask >> bit) & 1) bits.push_back(bit);
    }
    return bits;
}

std::string JsonBits(std::uint64_t mask) {
    std::string out = "[";
    for (const int bit : Bits(mask)) out += fmt::format("{}{}", out.size() > 1 ? "," : "", bit);
    return out + "]";
}

// Names by bit, null for a bit without one; null as a whole when the file has no names.
std::string JsonNames(std::uint64_t mask, const TagNames& names) {
    if (names.empty()) return "null";
    std::string out = "[";
    for (const int bit : Bits(mask)) {
        out += out.size() > 1 ? "," : "";
        out += static_cast<std::size_t>(bit) < names.size() ? JsonString(names.Show(bit)) : "null";
    }
    return out + "]";
}

// The tags as a person reads them: names where the file has them, numbers otherwise.
std::string ShownTags(std::uint64_t mask, const TagNames& names) {
    std::string out;
    for (const int bit : Bits(mask)) {
        out += out.empty() ? "" : names.empty() ? "," : ", ";
        out += Printable(names.Show(bit));
    }
    return out;
}

// The library reports statuses only; say what they mean and what to do next.
int StatusFailure(const QueryOptions& o, const Reporter& report, Vantrel_Status status,
                  std::size_t pathUnits, const std::string& members) {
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
    const std::string fileMember = ",\"file\":" + JsonString(o.file);
    FileNames known;
    Problem problem;
    if (!LoadFileNames(o.file, o.tagsFile, &known, &problem)) {
        return report.Fail(problem.kind, problem.message, fileMember);
    }
    const FileMeta& meta = known.meta;
    const TagNames& names = known.names;
    std::vector<std::string>& warnings = known.warnings;
    const KeyFormat keys = o.keyFormat != KeyFormat::None        ? o.keyFormat
                           : meta.state == FileMeta::State::Read ? meta.meta.keyFormat
                                                                 : KeyFormat::None;

    std::uint64_t query = 0;
    std::string why;
    if (!ParseTagList(o.tags, names, &query, &why)) {
        const std::string where =
            names.empty() && o.tagsFile.empty()
                ? fmt::format(
                      " ({} has no tag names: no {} with names; --tags-file NAMES gives "
                      "them)",
                      o.file, meta.path)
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
    LibraryPath path;
    if (!ToLibraryPath(o.file, &path)) {
        return report.Fail(ErrorKind::InvalidArgument,
                           fmt::format("{}: the path is not valid UTF-8, so it cannot be given "
                                       "to the library",
                                       o.file),
                           fileMember);
    }
    for (const std::string& w : warnings) report.Warn(w);

    const auto loadStart = SteadyClock::now();
    Vantrel_U32 recordCount = 0;
    Vantrel_Status status = Vantrel_Warm(path.c_str(), &recordCount);
    const double loadSeconds = Since(loadStart);
    if (status != Vantrel_Ok) return StatusFailure(o, report, status, path.size(), fileMember);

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
    for (std::size_t i = 0; consistent && i < count; ++i) {
        consistent = records[i] < file.recordCount();
        if (!consistent) break;
        unsigned char record[RecordSize];
        if (!file.ReadRecords(records[i], 1, record, &problem)) {
            return report.Fail(problem.kind, problem.message, fileMember);
        }
        masks[i] = LoadU64(record + TagMaskOffsetInRecord);
        resultKeys[i] = DecodeKey(keys, record);
        consistent = std::popcount(masks[i] & query) == static_cast<int>(scores[i]);
    }
    if (!consistent) {
        warnings.push_back(
            "the tags and keys shown could not be read back from the file, or no longer match "
            "its scores: the file may have changed since it was loaded");
        report.Warn(warnings.back());
    }

    if (report.json()) {
        std::string results;
        for (std::size_t i = 0; i < count; ++i) {
            results += fmt::format(
                "{}{{\"rank\":{},\"ordinal\":{},\"key\":{},\"score\":{},\"matched_tags\":{},"
                "\"matched_names\":{}}}",
                i ? "," : "", i + 1, records[i],
                keys == KeyFormat::None || !consistent ? "null" : JsonString(resultKeys[i]),
                scores[i], consistent ? JsonBits(masks[i] & query) : "null",
                consistent ? JsonNames(masks[i] & query, names) : "null");
        }
        report.Succeed(fmt::format(
            "{},\"tags\":{},\"tag_names\":{},\"top\":{},\"record_count\":{},\"key_format\":{},"
            "\"results\":[{}],\"records_scanned\":{},\"stopped_early\":{},\"runs\":{},"
            "\"load_seconds\":{:.9f},\"scan_seconds\":{:.9f},\"records_per_second\":{:.0f},"
            "\"warnings\":{}",
            fileMember, JsonBits(query), JsonNames(query, names), o.top, recordCount,
            keys == KeyFormat::None ? "null" : JsonString(KeyFormatName(keys)), results, scanned,
            stoppedEarly, o.repeat, loadSeconds, fastest, rate, JsonStrings(warnings)));
        return ExitOk;
    }

    Print("{}: {}; tags {}; top {}\n", o.file, Counted(recordCount, "record", "records"),
          ShownTags(query, names), o.top);
    if (count == 0) {
        Print("no record carries any of these tags\n");
    } else {
        std::size_t keyWidth = 3;
        for (const std::string& k : resultKeys) {
            keyWidth = std::max(keyWidth, DisplayWidth(Printable(k)));
        }
        const auto keyColumn = [&](const std::string& k) {
            if (keys == KeyFormat::None) return std::string();
            return k + std::string(keyWidth - DisplayWidth(k), ' ') + "  ";
        };
        Print("{:>6}  {:>10}  {}{:>5}  {}\n", "rank", "ordinal", keyColumn("key"), "score",
              "matched tags");
        for (std::size_t i = 0; i < count; ++i) {
            Print("{:>6}  {:>10}  {}{:>5}  {}\n", i + 1, records[i],
                  keyColumn(consistent ? Printable(resultKeys[i]) : "?"), scores[i],
                  consistent ? ShownTags(masks[i] & query, names) : "?");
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
