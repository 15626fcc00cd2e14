// `vantrel query`, `stats` and `inspect` given a shard set's manifest: the same answers and
// output as for one file of all the records, with the set's ordinals (64-bit).
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "output.h"
#include "shard_query.h"
#include "shard_set.h"
#include "tag_counts.h"
#include "tag_names.h"
#include "text.h"

namespace vantrel_tool {
namespace {

using SteadyClock = std::chrono::steady_clock;

double Since(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Lowest bit first: the mask 11 (binary 1011) gives 0, 1, 3.
std::vector<int> Bits(std::uint64_t mask) {
    std::vector<int> bits;
    for (int bit = 0; bit < 64; ++bit) {
        if ((mask >> bit) & 1) bits.push_back(bit);
    }
    return bits;
}

// Null in place of the array means there are no names at all; null inside it marks a single tag
// beyond the end of the name list.
Json NamesOf(std::uint64_t mask, const TagNames& names) {
    if (names.empty()) return nullptr;
    Json out = Json::array();
    for (const int bit : Bits(mask)) {
        if (static_cast<std::size_t>(bit) < names.size()) {
            out.push_back(names.Show(bit));
        } else {
            out.push_back(nullptr);
        }
    }
    return out;
}

// Without names the tags are joined by a bare comma, the form --tags-file's absence leaves for
// typing, as in 0,1,3; with names a space follows it. Names come from files, so they pass through
// Printable before they reach a terminal.
std::string ShownTags(std::uint64_t mask, const TagNames& names) {
    std::string out;
    for (const int bit : Bits(mask)) {
        out += out.empty() ? "" : names.empty() ? "," : ", ";
        out += Printable(names.Show(bit));
    }
    return out;
}

std::string Label(const ShardSet& set, std::size_t shard) {
    return fmt::format("shard {} ({})", shard, set.shards[shard].path);
}

// The library returns just a status, so the cause is looked up afterwards by examining the shard's
// file again. Kinds other than Unavailable become InvalidFile: a missing shard must not read as
// "not found", which would point at the manifest the user named.
int ShardFailure(const ShardSet& set, std::size_t shard, Vantrel_Status status,
                 const Reporter& report, const Json& members) {
    if (status == Vantrel_InvalidArgument) {
        return report.Fail(ErrorKind::InvalidArgument,
                           fmt::format("{}: the library takes paths of 1 to 259 UTF-16 units; "
                                       "use a shorter or relative path",
                                       Label(set, shard)),
                           members);
    }
    const Problem why = ExplainRefusal(set.shards[shard].path);
    return report.Fail(why.kind == ErrorKind::Unavailable ? why.kind : ErrorKind::InvalidFile,
                       fmt::format("{}: {}", Label(set, shard), why.message), members);
}

// Parts are appended in the set's order, one per shard, so a part's index is also its index in
// set.shards. Later code relies on that when it looks up a failed shard or the shard of a hit. On
// false, *parts still holds the shards before the bad one.
bool LibraryParts(const ShardSet& set, std::vector<SetQuery::Part>* parts, Problem* problem) {
    for (std::size_t s = 0; s < set.shards.size(); ++s) {
        SetQuery::Part part;
        if (!ToLibraryPath(set.shards[s].path, &part.path)) {
            *problem = {ErrorKind::InvalidArgument,
                        fmt::format("{}: the path is not valid UTF-8, so it cannot be given to "
                                    "the library",
                                    Label(set, s))};
            return false;
        }
        part.first = set.shards[s].first;
        part.records = static_cast<std::uint32_t>(set.shards[s].records);
        parts->push_back(std::move(part));
    }
    return true;
}

// Zero asks for as many threads as there are usable cores. More threads than shards would have
// nothing to do, so 8 cores and 3 shards give 3.
std::size_t ThreadsFor(const ShardSet& set, std::uint32_t asked) {
    const std::size_t threads = asked != 0 ? asked : sys::UsableCores();
    return std::min(threads, set.shards.size());
}

}  // namespace

// Checks the whole request before loading a shard, then loads, runs the query o.repeat times, and
// reads the resulting records back from the files. The reading back is needed because a hit
// carries a position and a score but not its tags or key. The search is over by then, so trouble
// in that step costs the tags and keys in the output but not the ranking, and the command still
// succeeds.
int RunSetQuery(const QueryOptions& o, const Reporter& report) {
    const Json fileMember = {{"file", o.file}};
    ShardSet set;
    Problem problem;
    TagNames names;
    if (!OpenShardSet(o.file, &set, &problem) || !LoadSetNames(set, o.tagsFile, &names, &problem)) {
        return report.Fail(problem.kind, problem.message, fileMember);
    }
    // A format given on the command line wins over the one in the manifest.
    const KeyFormat keys = o.keyFormat != KeyFormat::None ? o.keyFormat : set.keyFormat;
    std::uint64_t query = 0;
    std::string why;
    if (!ParseTagList(o.tags, names, &query, &why)) {
        // The hint is added only if neither the set nor an option supplied names, since the likely
        // cause is then a tag written by name.
        const std::string where =
            names.empty() && o.tagsFile.empty()
                ? fmt::format(" (the set {} has no tag names; --tags-file NAMES gives them)",
                              o.file)
                : "";
        return report.Fail(ErrorKind::Usage, fmt::format("{}: {}{}", o.tagsSpelling, why, where),
                           fileMember);
    }
    // An empty mask can match no record, so it is refused as a usage error before the costly load.
    if (query == 0) {
        return report.Fail(
            ErrorKind::Usage,
            fmt::format("{}: name at least one tag, e.g. {} 0,1,3", o.tagsSpelling, o.tagsSpelling),
            fileMember);
    }
    std::vector<SetQuery::Part> parts;
    if (!LibraryParts(set, &parts, &problem)) {
        return report.Fail(problem.kind, problem.message, fileMember);
    }
    SetQuery search(std::move(parts), ThreadsFor(set, o.threads), set.tagRecords);

    std::size_t failed = 0;
    // Loading is timed apart from the runs, so that the first run does not include opening and
    // mapping the shards.
    const auto loadStart = SteadyClock::now();
    Vantrel_Status status = search.Warm(&failed);
    const double loadSeconds = Since(loadStart);
    if (status != Vantrel_Ok) return ShardFailure(set, failed, status, report, fileMember);

    std::vector<SetHit> hits;
    // A set cannot give more results than it has records, so a very large top does not reserve
    // memory for nothing. Reserving here also keeps that allocation out of the timed runs.
    hits.reserve(std::min<std::uint64_t>(o.top, set.recordCount));
    double fastest = 0;
    // The counter keeps running across calls, so the work of these runs is the difference between
    // two readings. Dividing it by o.repeat needs at least one run.
    const Vantrel_U64 scannedBefore = Vantrel_RecordsScanned();
    for (std::uint32_t run = 0; run < o.repeat; ++run) {
        const auto start = SteadyClock::now();
        status = search.TopTags(query, o.top, &hits, &failed);
        const double seconds = Since(start);
        if (status != Vantrel_Ok) return ShardFailure(set, failed, status, report, fileMember);
        // The first run sets the value outright, because the initial 0 would win every comparison.
        // The fastest run is kept as the one least disturbed by other work on the machine.
        fastest = run == 0 ? seconds : std::min(fastest, seconds);
    }
    // Every run scans the same records in every shard; the sum over shards, per run.
    const std::uint64_t scanned = (Vantrel_RecordsScanned() - scannedBefore) / o.repeat;
    const bool stoppedEarly = scanned < set.recordCount;
    // A run shorter than the clock can resolve measures as 0 seconds; the rate is then given as 0
    // instead of dividing by it.
    const double rate = fastest > 0 ? scanned / fastest : 0;

    // The results' records, read from a mapping of each shard that holds one.
    std::vector<std::unique_ptr<IndexFile>> files(set.shards.size());
    // Each shard's keys as its own sidecar and key table give them.
    std::vector<std::unique_ptr<ResultKeys>> keyReaders(set.shards.size());
    std::vector<std::string> keyWarnings;
    std::vector<std::uint64_t> masks(hits.size());
    std::vector<std::string> resultKeys(hits.size());
    bool consistent = true;
    for (std::size_t i = 0; consistent && i < hits.size(); ++i) {
        // A reference into the vector, so a shard opened for one hit stays open for later hits in
        // it, and shards without hits are not opened here.
        std::unique_ptr<IndexFile>& file = files[hits[i].shard];
        if (!file) {
            file = std::make_unique<IndexFile>();
            // Leaving the loop here does not touch consistent; the message in problem is what
            // tells the code after the loop that reading stopped.
            if (!file->Open(set.shards[hits[i].shard].path, &problem)) break;
            FileNames known;
            // Kept apart from problem so that a failure to load this shard's names is not taken
            // for a failure to read its records.
            Problem ignored;
            LoadFileNames(set.shards[hits[i].shard].path, "", &known, &ignored);
            keyReaders[hits[i].shard] = std::make_unique<ResultKeys>();
            // Passes the option as given, not the format settled on for the set, so without an
            // option each shard's own files decide.
            keyReaders[hits[i].shard]->Open(set.shards[hits[i].shard].path, known, o.keyFormat,
                                            &keyWarnings);
        }
        // The file on disk may have been replaced by a shorter one since the search, so the
        // position is checked before it is read.
        consistent = hits[i].local < file->recordCount();
        if (!consistent) break;
        unsigned char record[RecordSize];
        if (!file->ReadRecords(hits[i].local, 1, record, &problem)) break;
        masks[i] = LoadU64(record + TagMaskOffsetInRecord);
        std::string keyProblem;
        std::vector<std::string> one;
        if (keys != KeyFormat::None) {
            if (keyReaders[hits[i].shard]->ReadMany({record}, &one, &keyProblem) &&
                one.size() == 1) {
                resultKeys[i] = one.front();
            } else {
                consistent = false;
            }
        }
        consistent = std::popcount(masks[i] & query) == static_cast<int>(hits[i].score);
    }
    std::vector<std::string> warnings = keyWarnings;
    // One failure withdraws the tags and keys of all the results, including those read before it,
    // since a changed shard puts the others in doubt too. Ordinals and scores came from the search
    // and are still shown.
    if (!consistent || !problem.message.empty()) {
        consistent = false;
        warnings.push_back(
            "the tags and keys shown could not be read back from the shards, or no longer "
            "match their scores: a shard may have changed since it was loaded");
        // Prints in text mode only; in JSON mode the same sentence is in the "warnings" member.
        report.Warn(warnings.back());
    }

    if (report.json()) {
        Json results = Json::array();
        for (std::size_t i = 0; i < hits.size(); ++i) {
            Json r;
            r["rank"] = i + 1;
            r["ordinal"] = hits[i].ordinal;
            r["key"] = keys == KeyFormat::None || !consistent ? Json(nullptr) : Json(resultKeys[i]);
            r["score"] = hits[i].score;
            // The tags shared by the record and the query. For a query of 0, 1, 3 (mask 11) and a
            // record with tags 0, 3, 4 (mask 25), 25 & 11 is 9: tags 0 and 3, for a score of 2.
            r["matched_tags"] = consistent ? Json(Bits(masks[i] & query)) : Json(nullptr);
            r["matched_names"] = consistent ? NamesOf(masks[i] & query, names) : Json(nullptr);
            r["shard"] = hits[i].shard;
            results.push_back(r);
        }
        Json out;
        out["file"] = o.file;
        out["tags"] = Bits(query);
        out["tag_names"] = NamesOf(query, names);
        out["top"] = o.top;
        out["record_count"] = set.recordCount;
        out["key_format"] = keys == KeyFormat::None ? Json(nullptr) : Json(KeyFormatName(keys));
        out["results"] = results;
        out["records_scanned"] = scanned;
        out["stopped_early"] = stoppedEarly;
        out["runs"] = o.repeat;
        out["load_seconds"] = loadSeconds;
        out["scan_seconds"] = fastest;
        // Adding 0.5 before the cast rounds to the nearest whole number, where the cast alone
        // would cut the fraction off.
        out["records_per_second"] = static_cast<std::uint64_t>(rate + 0.5);
        out["shards"] = set.shards.size();
        out["threads"] = search.threads();
        out["warnings"] = warnings;
        report.Succeed(std::move(out));
        return ExitOk;
    }

    Print("{}: {} in {} shards, queried on {}; tags {}; top {}\n", o.file,
          Counted(set.recordCount, "record", "records"), set.shards.size(),
          Counted(search.threads(), "thread", "threads"), ShownTags(query, names), o.top);
    if (hits.empty()) {
        Print("no record carries any of these tags\n");
    } else {
        // Starts at the width of the heading "key", so that short keys do not make the column
        // narrower than its title.
        std::size_t keyWidth = 3;
        for (const std::string& k : resultKeys) {
            // Measures the printable form, as that is what the table shows, and by display width,
            // because a UTF-8 key can have more bytes than columns.
            keyWidth = std::max(keyWidth, DisplayWidth(Printable(k)));
        }
        const auto keyColumn = [&](const std::string& k) {
            if (keys == KeyFormat::None) return std::string();
            // The subtraction is unsigned, so k must not be wider than keyWidth. That holds for
            // the heading, for "?" and for the keys measured above; other text would need
            // measuring too.
            return k + std::string(keyWidth - DisplayWidth(k), ' ') + "  ";
        };
        Print("{:>6}  {:>11}  {}{:>5}  {}\n", "rank", "ordinal", keyColumn("key"), "score",
              "matched tags");
        for (std::size_t i = 0; i < hits.size(); ++i) {
            Print("{:>6}  {:>11}  {}{:>5}  {}\n", i + 1, hits[i].ordinal,
                  keyColumn(consistent ? Printable(resultKeys[i]) : "?"), hits[i].score,
                  consistent ? ShownTags(masks[i] & query, names) : "?");
        }
    }
    Print("{}; scanned {} of {} in {} ({} records/s){}{}\n",
          Counted(hits.size(), "result", "results"), Grouped(scanned),
          Counted(set.recordCount, "record", "records"), Seconds(fastest), PerSecond(rate),
          o.repeat > 1
              ? fmt::format(", the fastest of {} runs (each scans the same records)", o.repeat)
              : "",
          stoppedEarly ? ": stopped early, each shard once it held the results' number of "
                         "records carrying every tag"
                       : "");
    // Falling short is explained, because records without a single one of the tags are left out
    // and not listed with score 0.
    if (hits.size() < o.top) {
        Print(
            "fewer than the {} asked for: only records that carry at least one of the tags "
            "are results\n",
            o.top);
    }
    Print("load {} (opening, checking and mapping the shards; once per process)\n",
          Seconds(loadSeconds));
    return ExitOk;
}

// LoadSetNames needs an opened set, and the && keeps it from running when opening fails; *problem
// then holds the first failure.
bool ReadSetNames(const std::string& manifest, const std::string& tagsFile, TagNames* names,
                  Problem* problem) {
    ShardSet set;
    return OpenShardSet(manifest, &set, problem) && LoadSetNames(set, tagsFile, names, problem);
}

// Counts each shard into its own part and adds the parts at the end. *counts is written only once
// every shard has been read, so a failure leaves the caller's value as it was.
bool CountSetTags(const std::string& manifest, TagCounts* counts, Problem* problem) {
    ShardSet set;
    if (!OpenShardSet(manifest, &set, problem)) return false;
    std::vector<IndexFile> files(set.shards.size());
    std::vector<TagCounts> parts(set.shards.size());
    // All shards are opened before the first is read, so one that cannot be opened is reported
    // before time goes into counting the others.
    for (std::size_t s = 0; s < set.shards.size(); ++s) {
        if (!files[s].Open(set.shards[s].path, problem)) {
            problem->message = fmt::format("{}: {}", Label(set, s), problem->message);
            return false;
        }
    }
    // One shard after another: the tool reads one file at a time (its guard against a file
    // cut short under a read is the process's).
    for (std::size_t s = 0; s < set.shards.size(); ++s) {
        if (!files[s].ForEachBlock(
                [&](const unsigned char* records, std::uint64_t count) {
                    CountTags(records, count, &parts[s]);
                },
                problem)) {
            problem->message = fmt::format("{}: {}", Label(set, s), problem->message);
            return false;
        }
    }
    *counts = TagCounts{};
    for (const TagCounts& p : parts) {
        counts->records += p.records;
        for (int bit = 0; bit < 64; ++bit) counts->perTag[bit] += p.perTag[bit];
        // A record can carry from 0 to 64 tags, which makes 65 possible counts, one more than
        // there are tags; hence <= here and < above.
        for (int n = 0; n <= 64; ++n) counts->perCount[n] += p.perCount[n];
    }
    return true;
}

// Fills the JSON object as facts become known, so a failure at a later step still reports what the
// earlier ones found.
int RunSetInspect(const InspectOptions& o, const Reporter& report) {
    ShardSet set;
    Problem problem;
    Json out;
    out["file"] = o.file;
    if (!OpenShardSet(o.file, &set, &problem)) {
        out["valid"] = false;
        return report.Fail(problem.kind, problem.message, out);
    }
    // The library's own verdict on each shard, as inspect gives it for one file.
    std::vector<SetQuery::Part> parts;
    if (!LibraryParts(set, &parts, &problem)) {
        out["valid"] = false;
        return report.Fail(problem.kind, problem.message, out);
    }
    std::size_t failed = 0;
    // The temporary search is destroyed at the end of this statement, so its threads are done
    // before the cache is cleared. One thread is enough as no query is run, and for the same
    // reason no tag counts are passed.
    const Vantrel_Status status = SetQuery(std::move(parts), 1).Warm(&failed);
    Vantrel_ClearCache();
    Json shards = Json::array();
    for (const Shard& s : set.shards) {
        Json entry;
        entry["file"] = s.path;
        entry["file_id"] = FileIdText(s.fileId);
        entry["first"] = s.first;
        entry["records"] = s.records;
        shards.push_back(entry);
    }
    // Says that the manifest and its shards passed the tool's own checks. The library's verdict is
    // separate, under "library", so a set can be valid here and still be refused.
    out["valid"] = true;
    out["shard_set"] = true;
    out["record_count"] = set.recordCount;
    // Null says the set has no names, which an empty list would not make clear.
    out["tags"] = set.named ? Json(set.tags) : Json(nullptr);
    out["key_format"] =
        set.keyFormat == KeyFormat::None ? Json(nullptr) : Json(KeyFormatName(set.keyFormat));
    out["shards"] = shards;
    out["library"] = status == Vantrel_Ok ? "ok" : "refused";
    // Comes after the object is complete, so that a JSON failure still lists the shards. The exit
    // code is that of a failure although "valid" is true.
    if (status != Vantrel_Ok) return ShardFailure(set, failed, status, report, out);
    if (report.json()) {
        report.Succeed(std::move(out));
        return ExitOk;
    }
    Print("{}: a shard set of {} in {} shards; names: {}; keys: {}\n", o.file,
          Counted(set.recordCount, "record", "records"), set.shards.size(),
          set.named ? Counted(set.tags.size(), "tag name", "tag names") : std::string("none"),
          set.keyFormat == KeyFormat::None ? "none" : KeyFormatName(set.keyFormat));
    Print("{:>5}  {:>16}  {:>13}  {:>13}  {}\n", "shard", "file id", "first", "records", "file");
    for (std::size_t i = 0; i < set.shards.size(); ++i) {
        const Shard& s = set.shards[i];
        Print("{:>5}  {:>16}  {:>13}  {:>13}  {}\n", i, FileIdText(s.fileId), Grouped(s.first),
              Grouped(s.records), s.path);
    }
    // Reached only with a status of Vantrel_Ok from loading the shards, so the claim about the
    // library holds.
    Print("every shard is a valid index file of the set, and the library loads each\n");
    return ExitOk;
}

}  // namespace vantrel_tool
