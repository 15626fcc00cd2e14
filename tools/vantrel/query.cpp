// `vantrel query`: one warm and one top-tags query through the library's exports, with the
// tags each result matched (read back from the file) and how fast the scan ran.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <vector>

#include "commands.h"
#include "index_format.h"
#include "platform/tool_platform.h"
#include "tag_text.h"
#include "text.h"
#include "vantrel.h"

namespace vantrel_tool {
namespace {

using SteadyClock = std::chrono::steady_clock;

double Since(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

std::string TagArray(std::uint64_t mask) {
    // Not "[" + ... : GCC 12 at -O3 warns falsely (-Wrestrict) on a literal + std::string.
    std::string array = "[";
    array += FormatTags(mask);
    array += ']';
    return array;
}

// The library reports statuses only; say what they mean and what to do next.
int StatusFailure(const QueryOptions& o, Vantrel_Status status, std::size_t pathUnits) {
    std::string message;
    if (status == Vantrel_InvalidArgument) {
        message = fmt::format(
            "invalid argument: the library takes paths of 1 to 259 UTF-16 "
            "units and this one has {}",
            pathUnits);
    } else if (status == Vantrel_IndexUnavailable) {
        message = fmt::format("index unavailable: run vantrel inspect {}", ShellWord(o.file));
    } else {
        message = fmt::format("the library answered with unknown status {}", status);
    }
    if (o.json) {
        fmt::print("{{\"file\":{},\"status\":{},\"error\":{}}}\n", JsonString(o.file), status,
                   JsonString(message));
    }
    Complain("query", message);
    return ExitFailure;
}

// The masks of the results, read from the file; false if it cannot be read.
bool ReadMasks(const std::string& file, const std::vector<Vantrel_U32>& ordinals,
               std::vector<std::uint64_t>* masks) {
    sys::Handle h = 0;
    std::string why;
    if (!sys::OpenForRead(file, &h, &why)) return false;
    bool ok = true;
    for (const Vantrel_U32 ordinal : ordinals) {
        unsigned char bytes[8];
        if (!sys::ReadAt(h, TagMaskOffset(ordinal), bytes, sizeof bytes, &why)) {
            ok = false;
            break;
        }
        masks->push_back(LoadU64(bytes));
    }
    sys::Close(h, &why);
    return ok;
}

}  // namespace

int RunQuery(const QueryOptions& o) {
    std::uint64_t query = 0;
    std::string why;
    if (!ParseTags(o.tags, &query, &why)) {
        Complain("query", "--tags: " + why);
        return ExitUsage;
    }
    if (query == 0) {
        Complain("query", "--tags: name at least one tag, e.g. --tags 0,1,3");
        return ExitUsage;
    }
    LibraryPath path;
    if (!ToLibraryPath(o.file, &path)) {
        Complain("query", fmt::format("{}: the path is not valid UTF-8, so it cannot be given "
                                      "to the library",
                                      o.file));
        return ExitFailure;
    }

    const auto loadStart = SteadyClock::now();
    Vantrel_U32 recordCount = 0;
    Vantrel_Status status = Vantrel_Warm(path.c_str(), &recordCount);
    const double loadSeconds = Since(loadStart);
    if (status != Vantrel_Ok) return StatusFailure(o, status, path.size());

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
        if (status != Vantrel_Ok) return StatusFailure(o, status, path.size());
        fastest = run == 0 ? seconds : std::min(fastest, seconds);
    }
    const std::uint64_t scanned = (Vantrel_RecordsScanned() - scannedBefore) / o.repeat;
    const bool stoppedEarly = scanned < recordCount;
    const double rate = fastest > 0 ? scanned / fastest : 0;
    records.resize(count);
    scores.resize(count);

    std::vector<std::uint64_t> masks;
    const bool haveMasks = ReadMasks(o.file, records, &masks);
    bool consistent = haveMasks;
    for (std::size_t i = 0; haveMasks && i < masks.size(); ++i) {
        consistent = consistent && std::popcount(masks[i] & query) == static_cast<int>(scores[i]);
    }

    if (o.json) {
        std::string out =
            fmt::format("{{\"file\":{},\"tags\":{},\"top\":{},\"record_count\":{},\"results\":[",
                        JsonString(o.file), TagArray(query), o.top, recordCount);
        for (std::size_t i = 0; i < count; ++i) {
            out += fmt::format("{}{{\"rank\":{},\"ordinal\":{},\"score\":{},\"matched_tags\":{}}}",
                               i ? "," : "", i + 1, records[i], scores[i],
                               haveMasks ? TagArray(masks[i] & query) : "null");
        }
        out += fmt::format(
            "],\"records_scanned\":{},\"stopped_early\":{},\"runs\":{},\"load_seconds\":{:.9f},"
            "\"scan_seconds\":{:.9f},\"records_per_second\":{:.0f}}}\n",
            scanned, stoppedEarly, o.repeat, loadSeconds, fastest, rate);
        fmt::print("{}", out);
    } else {
        fmt::print("{}: {} records; tags {}; top {}\n", o.file, Grouped(recordCount),
                   FormatTags(query), o.top);
        if (count == 0) {
            fmt::print("no record carries any of these tags\n");
        } else {
            fmt::print("{:>6}  {:>10}  {:>5}  {}\n", "rank", "ordinal", "score", "matched tags");
            for (std::size_t i = 0; i < count; ++i) {
                fmt::print("{:>6}  {:>10}  {:>5}  {}\n", i + 1, records[i], scores[i],
                           haveMasks ? FormatTags(masks[i] & query) : "?");
            }
        }
        const int wanted = std::popcount(query);
        fmt::print("{} result{}; scanned {} of {} records in {} ({} records/s{}){}\n",
                   Grouped(count), count == 1 ? "" : "s", Grouped(scanned), Grouped(recordCount),
                   Seconds(fastest), PerSecond(rate),
                   o.repeat > 1 ? fmt::format(", fastest of {} runs", o.repeat) : "",
                   stoppedEarly ? fmt::format(": stopped early, {} {} {}", room,
                                              room == 1 ? "record carries" : "records carry",
                                              wanted == 1 ? std::string("the tag")
                                                          : fmt::format("all {} tags", wanted))
                                : "");
        fmt::print("load {}\n", Seconds(loadSeconds));
    }
    if (!consistent) {
        Complain("query",
                 "the tags shown could not be read back from the file, or no longer "
                 "match its scores: the file may have changed since it was loaded");
    }
    return ExitOk;
}

}  // namespace vantrel_tool
