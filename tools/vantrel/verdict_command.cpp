// `vantrel inspect`: the header, the sizes and every rule a file fails; then whether the
// library itself loads it, which also catches what no format check can see (a file held
// open by a writer, a path the library cannot take).
#include <fmt/format.h>

#include <optional>
#include <string>

#include "commands.h"
#include "index_format.h"
#include "index_reader.h"
#include "output.h"
#include "sidecar_file.h"
#include "tag_counts.h"
#include "text.h"
#include "vantrel.h"

namespace vantrel_tool {
namespace {

// What the library made of the file. The defaults stand for a file it was never asked about, which
// must not count as loaded.
struct LibraryVerdict {
    Vantrel_Status status = Vantrel_IndexUnavailable;
    Vantrel_U32 recordCount = 0;
    bool pathConverts = true;
    std::size_t pathUnits = 0;
};

// Tries a real load instead of judging the format. A path that does not convert returns early with
// the default status, so callers must look at pathConverts before they read a meaning into the
// status.
LibraryVerdict AskLibrary(const std::string& file) {
    LibraryVerdict v;
    LibraryPath path;
    v.pathConverts = ToLibraryPath(file, &path);
    if (!v.pathConverts) return v;
    // Counted in UTF-16 units, not bytes, because the message about path length states its limit
    // in those units.
    v.pathUnits = path.size();
    v.status = Vantrel_Warm(path.c_str(), &v.recordCount);
    // The status and count are already held in v, so nothing below relies on what the library has
    // cached.
    Vantrel_ClearCache();
    return v;
}

const char* StatusText(Vantrel_Status status) {
    switch (status) {
        case Vantrel_Ok:
            return "ok";
        case Vantrel_InvalidArgument:
            return "invalid argument";
        case Vantrel_IndexUnavailable:
            return "index unavailable";
    }
    // The switch has no default; a status value outside the three named ones ends up here.
    return "unknown status";
}

// Two upper-case digits a byte with single spaces between, as in "0A FF"; zero bytes give an empty
// string.
std::string Hex(const unsigned char* bytes, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += fmt::format("{}{:02X}", i ? " " : "", bytes[i]);
    return out;
}

// Why the library refuses a file whose format is sound; empty when it loads.
std::string LibraryExplanation(const LibraryVerdict& lib) {
    // Tested first because the status still holds its default in this case and would otherwise be
    // explained as a file that cannot be loaded.
    if (!lib.pathConverts)
        return "the path is not valid UTF-8, so it cannot be given to the library";
    if (lib.status == Vantrel_InvalidArgument) {
        return fmt::format(
            "the library takes paths of 1 to 259 UTF-16 units and this one has "
            "{}; use a shorter or relative path",
            lib.pathUnits);
    }
    if (lib.status != Vantrel_Ok) {
        // This text asserts a sound format, so callers ask for an explanation only once the format
        // checks have passed.
        return "the format is sound, but the library cannot load the file now: another program "
               "may hold it open for writing or locked, or it cannot be mapped";
    }
    return "";
}

// Both judgements must agree for success. Sidecar warnings are not passed in, so they cannot
// change the exit code.
int Finish(bool formatValid, const LibraryVerdict& lib) {
    return formatValid && lib.status == Vantrel_Ok ? ExitOk : ExitFailure;
}

// The sidecar and how well it fits the index: warnings only, never a failure of the index.
struct SidecarReport {
    FileMeta meta;
    std::vector<std::string> warnings;
    // When set, inspect gives up its whole verdict instead of adding a warning.
    std::optional<Problem> changed;  // the records could not be read to the end
};

// Goes from cheap to costly: the sidecar's state, then its record count against the header, then a
// pass over the records to compare tags. Each stage returns early when the next has nothing to
// compare.
SidecarReport CheckSidecar(const std::string& file, const Verdict& v) {
    SidecarReport r;
    r.meta = ReadMeta(file);
    // Only an unreadable sidecar earns a warning; a missing one is normal and is just reported as
    // absent.
    if (r.meta.state == FileMeta::State::Unreadable) {
        r.warnings.push_back(r.meta.problem + "; queries show tag numbers and no keys");
    }
    // With an invalid index, neither the header's count nor the records are a sound basis for
    // comparison.
    if (r.meta.state != FileMeta::State::Read || !v.Valid()) return r;
    const IndexMeta& m = r.meta.meta;
    // A mismatch does not end the checks: the names are still compared, and both warnings may
    // appear.
    if (m.hasRecordCount && m.recordCount != v.header.recordCount) {
        r.warnings.push_back(fmt::format(
            "{} was written for a file of {}, and this one has {}: it may describe an earlier "
            "file",
            r.meta.path, Counted(m.recordCount, "record", "records"),
            Counted(v.header.recordCount, "record", "records")));
    }
    // Without names there is nothing to match, which spares reading every record.
    if (!m.named) return r;
    IndexFile index;
    Problem problem;
    if (!index.Open(file, &problem)) {
        // Failing to open the file here costs only this comparison, whereas a failure partway
        // through the records sets changed.
        r.warnings.push_back("cannot compare the names with the records: " + problem.message);
        return r;
    }
    TagCounts counts;
    // The counts build up across blocks, so they are complete only when the pass returns true.
    if (!index.ForEachBlock(
            [&](const unsigned char* records, std::uint64_t n) { CountTags(records, n, &counts); },
            &problem)) {
        r.changed = problem;
        return r;
    }
    const std::uint64_t used = counts.Used();
    // One low bit for each name: 3 names give binary 111. 64 names need their own case, since
    // shifting a 64-bit value by 64 is undefined.
    const std::uint64_t named =
        m.tags.size() >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << m.tags.size()) - 1;
    std::string unnamed;
    int unused = 0;
    for (int bit = 0; bit < 64; ++bit) {
        const std::uint64_t b = std::uint64_t{1} << bit;
        // With 3 names and records using tags 0, 2 and 5, the unnamed list is "5" and unused is 1,
        // for tag 1.
        if ((used & b) && !(named & b))
            unnamed += fmt::format("{}{}", unnamed.empty() ? "" : ",", bit);
        if ((named & b) && !(used & b)) ++unused;
    }
    if (!unnamed.empty()) {
        r.warnings.push_back(
            fmt::format("records carry tags {} that {} has no name for", unnamed, r.meta.path));
    }
    if (unused > 0) {
        // Subtracting gives the names in use: 3 names with 1 unused reads as only 2 carried.
        r.warnings.push_back(fmt::format(
            "{} names {} but records carry only {} of them (expected when the names come from "
            "a --tags-file shared by several files)",
            r.meta.path, Counted(m.tags.size(), "tag", "tags"), m.tags.size() - unused));
    }
    return r;
}

// Gives, for example, "3 tag names, no keys" or "tags as numbers, no keys".
std::string SidecarSummary(const IndexMeta& m) {
    return fmt::format(
        "{}, {}",
        m.named ? Counted(m.tags.size(), "tag name", "tag names") : std::string("tags as numbers"),
        m.keyFormat == KeyFormat::None ? std::string("no keys")
                                       : fmt::format("keys as {}", KeyFormatName(m.keyFormat)));
}

// Prints one line for the sidecar's state and then the warnings. The reason a sidecar cannot be
// used comes from those warnings, not from the state line.
void PrintSidecarText(const SidecarReport& s) {
    if (s.meta.state == FileMeta::State::Read) {
        Print("sidecar        {}: {}\n", s.meta.path, SidecarSummary(s.meta.meta));
        // A sidecar may be marked as named and still list no names; the line is then left out.
        if (s.meta.meta.named && !s.meta.meta.tags.empty()) {
            std::string list;
            for (std::size_t k = 0; k < s.meta.meta.tags.size(); ++k) {
                // The number before each name is its position in the list, which is also the tag's
                // bit. Names come from a file, hence the escaping.
                list += fmt::format("{}{} {}", k ? ", " : "", k, Printable(s.meta.meta.tags[k]));
            }
            Print("  tag names    {}\n", list);
        }
    } else if (s.meta.state == FileMeta::State::Missing) {
        Print("sidecar        none ({}): tags are numbers, records have no keys\n", s.meta.path);
    } else {
        Print("sidecar        {}: cannot be used\n", s.meta.path);
    }
    for (const std::string& w : s.warnings) Print("  warning: {}\n", w);
}

// Returns members with a leading comma, made to follow those of VerdictJson. A missing and an
// unusable sidecar both give null; the warnings tell them apart.
std::string SidecarJson(const SidecarReport& s) {
    std::string sidecar = "null";
    if (s.meta.state == FileMeta::State::Read) {
        const IndexMeta& m = s.meta.meta;
        // Null means the tags have no names, which keeps that case distinct from an empty list.
        const std::string tags = m.named ? JsonStrings(m.tags) : "null";
        sidecar = fmt::format(
            "{{\"path\":{},\"tags\":{},\"key_format\":{},\"record_count\":{}}}",
            JsonString(s.meta.path), tags,
            m.keyFormat == KeyFormat::None ? "null" : JsonString(KeyFormatName(m.keyFormat)),
            m.hasRecordCount ? fmt::format("{}", m.recordCount) : "null");
    }
    return fmt::format(",\"sidecar\":{},\"warnings\":{}", sidecar, JsonStrings(s.warnings));
}

void PrintText(const std::string& file, const Verdict& v, const LibraryVerdict& lib) {
    Print("file           {}\n", file);
    Print("size           {} bytes\n", v.fileSize);
    // The header fields and the expected size are shown only when a full header was read.
    if (v.hasHeader) {
        const HeaderFields& h = v.header;
        Print("header\n");
        // Bytes outside printable ASCII become dots, so the quoted magic stays four characters
        // wide and no control byte reaches the terminal.
        Print("  offset  0  magic         {}  \"{}\"\n", Hex(h.bytes, 4), [&] {
            std::string s;
            for (int i = 0; i < 4; ++i) {
                const unsigned char c = h.bytes[i];
                s += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
            }
            return s;
        }());
        Print("  offset  4  version       {}\n", h.version);
        Print("  offset  8  (unused)      {}\n", Hex(h.bytes + 8, 8));
        Print("  offset 16  record count  {}\n", h.recordCount);
        Print("  offset 24  record size   {}\n", h.recordSize);
        Print("  offset 28  (unused)      {}\n", Hex(h.bytes + 28, 4));
        // The raw count is printed above whatever it is; here it must lie from 1 to MaxRecordCount
        // to be given as a number of records.
        const bool countValid = h.recordCount >= 1 && h.recordCount <= MaxRecordCount;
        Print("records        {}\n",
              countValid ? fmt::format("{}", h.recordCount) : "none: the count is invalid");
        // A damaged count can make the size overflow 64 bits. The flag guards expectedSize, which
        // is printed only when it fits.
        Print("expected size  {}\n", v.expectedSizeFits
                                         ? fmt::format("{} bytes ({} + {} x {})", v.expectedSize,
                                                       HeaderSize, RecordSize, h.recordCount)
                                         : std::string("more than 64 bits can count"));
        Print("actual size    {} bytes\n", v.fileSize);
    } else {
        Print("header         none: the file is shorter than the {}-byte header\n", HeaderSize);
    }
    if (v.Valid()) {
        Print("verdict        valid\n");
    } else {
        Print("verdict        invalid: {} {} fail{}\n", v.failures.size(),
              v.failures.size() == 1 ? "rule" : "rules", v.failures.size() == 1 ? "s" : "");
        for (const Failure& f : v.failures) {
            Print("  {} at offset {}: expected {}, found {}\n", RuleTitle(f.rule), f.offset,
                  f.expected, f.foundText);
        }
    }
    // The library's answer is shown whatever the format checks said, so a disagreement between the
    // two comes to light.
    if (lib.status == Vantrel_Ok) {
        Print("library        loads it: {} record{}\n", lib.recordCount,
              lib.recordCount == 1 ? "" : "s");
        if (!v.Valid()) {
            Print(
                "               (the checks above disagree with the library: "
                "please report this)\n");
        }
    } else if (!v.Valid()) {
        // Only the status is given here: the rules listed above already say why, and the longer
        // explanation would call the format sound.
        Print("library        refuses it ({})\n", StatusText(lib.status));
    } else {
        Print("library        refuses it ({}): {}\n", StatusText(lib.status),
              LibraryExplanation(lib));
    }
}

// Everything inspect found, as the members of its one JSON object.
std::string VerdictJson(const std::string& file, const Verdict& v, const LibraryVerdict& lib) {
    // Starts with a comma because the result continues an object that is already open, so it
    // cannot stand first in one.
    std::string out = fmt::format(",\"file\":{},\"size\":{}", JsonString(file), v.fileSize);
    if (v.hasHeader) {
        const HeaderFields& h = v.header;
        // Doubled braces are how fmt writes literal ones. The magic appears both as a number and
        // as hex bytes.
        out += fmt::format(
            ",\"header\":{{\"magic\":{},\"magic_bytes\":\"{}\",\"version\":{},"
            "\"record_count\":{},\"record_size\":{},\"bytes\":\"{}\"}}",
            h.magic, Hex(h.bytes, 4), h.version, h.recordCount, h.recordSize,
            Hex(h.bytes, HeaderSize));
        // The key is written even without a usable value, so readers find expected_size in each
        // result, as a number or null.
        out += v.expectedSizeFits ? fmt::format(",\"expected_size\":{}", v.expectedSize)
                                  : std::string(",\"expected_size\":null");
    } else {
        out += ",\"header\":null,\"expected_size\":null";
    }
    out += fmt::format(",\"format_valid\":{},\"failures\":[", v.Valid());
    for (std::size_t i = 0; i < v.failures.size(); ++i) {
        const Failure& f = v.failures[i];
        // The found value goes in unquoted, beside found_text, which carries the same finding as a
        // string.
        out += fmt::format(
            "{}{{\"rule\":\"{}\",\"title\":{},\"offset\":{},\"expected\":{},\"found\":{},"
            "\"found_text\":{}}}",
            i ? "," : "", RuleId(f.rule), JsonString(RuleTitle(f.rule)), f.offset,
            JsonString(f.expected), f.found, JsonString(f.foundText));
    }
    out += fmt::format("],\"library\":{{\"status\":{},\"record_count\":{}}}",
                       JsonString(StatusText(lib.status)), lib.recordCount);
    // The note covers a sound file that the library refuses; for an invalid one the failures are
    // the explanation.
    const std::string why = v.Valid() ? LibraryExplanation(lib) : "";
    if (!why.empty()) out += fmt::format(",\"note\":{}", JsonString(why));
    // Stricter than format_valid, as the library must also load the file; this is the same
    // condition Finish uses for the exit code.
    out += fmt::format(",\"valid\":{}", v.Valid() && lib.status == Vantrel_Ok);
    return out;
}

}  // namespace

// Gathers every finding before writing any: the head, the format verdict, the library's answer,
// then the sidecar, which needs the verdict. JSON and text are two views of the same results and
// return the same code.
int RunInspect(const InspectOptions& o, const Reporter& report) {
    std::uint64_t size = 0;
    // Zeroed so that bytes the read does not fill still have a defined value.
    unsigned char head[HeaderSize] = {};
    Problem problem;
    if (!ReadHead(o.file, &size, head, &problem)) {
        // A file that cannot even be read: no verdict on its format.
        return report.Fail(problem.kind, problem.message,
                           ",\"file\":" + JsonString(o.file) + ",\"valid\":false");
    }
    const Verdict verdict = CheckIndex(head, size);
    const LibraryVerdict lib = AskLibrary(o.file);
    const SidecarReport sidecar = CheckSidecar(o.file, verdict);
    // Comes before any output, so a file whose records cannot be read to the end gives one error
    // and not a half-printed verdict.
    if (sidecar.changed) {
        return report.Fail(sidecar.changed->kind, sidecar.changed->message,
                           ",\"file\":" + JsonString(o.file) + ",\"valid\":false");
    }
    const int code = Finish(verdict.Valid(), lib);
    if (report.json()) {
        const std::string members = VerdictJson(o.file, verdict, lib) + SidecarJson(sidecar);
        if (code == ExitOk) {
            report.Succeed(members);
        } else if (!verdict.Valid()) {
            // An invalid format takes precedence over the library's refusal, which is then only to
            // be expected. The full findings go along with the error.
            report.Fail(ErrorKind::InvalidFile, RefusalReason(o.file, verdict), members);
        } else {
            // A path that does not convert or is refused as an argument is blamed on the argument;
            // any other refusal of a sound file is reported as unavailable.
            report.Fail(lib.pathConverts && lib.status != Vantrel_InvalidArgument
                            ? ErrorKind::Unavailable
                            : ErrorKind::InvalidArgument,
                        LibraryExplanation(lib), members);
        }
    } else {
        // In text mode a failing verdict is part of the printed report, so no separate error is
        // raised and only the exit code signals it.
        PrintText(o.file, verdict, lib);
        PrintSidecarText(sidecar);
    }
    return code;
}

}  // namespace vantrel_tool
