// `vantrel inspect`: the header, the sizes and every rule a file fails; then whether the
// library itself loads it, which also catches what no format check can see (a file held
// open by a writer, a path the library cannot take).
#include <fmt/format.h>

#include <nlohmann/json.hpp>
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

// What the library itself makes of the file. The defaults describe a refusal, so a path that never
// reaches the library still counts as not loaded. pathUnits is filled in only once the path has
// converted, and it is used to explain a refused path length.
struct LibraryVerdict {
    Vantrel_Status status = Vantrel_IndexUnavailable;
    Vantrel_U32 recordCount = 0;
    bool pathConverts = true;
    std::size_t pathUnits = 0;
};

// Puts the file through the library's own loading call and copies the status and record count into
// the verdict. It does this for a file of unsound format too, so that PrintText can show when the
// library and the format checks disagree.
LibraryVerdict AskLibrary(const std::string& file) {
    LibraryVerdict v;
    LibraryPath path;
    v.pathConverts = ToLibraryPath(file, &path);
    // Returning here leaves the status at Vantrel_IndexUnavailable. LibraryExplanation and
    // RunInspect therefore look at pathConverts before they trust the status.
    if (!v.pathConverts) return v;
    v.pathUnits = path.size();
    v.status = Vantrel_Warm(path.c_str(), &v.recordCount);
    // The status and count are already held in v, so nothing below depends on what the library had
    // cached.
    Vantrel_ClearCache();
    return v;
}

// These texts go into the JSON output as library.status as well as the printed report, so
// rewording one changes what scripts read.
const char* StatusText(Vantrel_Status status) {
    switch (status) {
        case Vantrel_Ok:
            return "ok";
        case Vantrel_InvalidArgument:
            return "invalid argument";
        case Vantrel_IndexUnavailable:
            return "index unavailable";
    }
    // Reached only for a value outside the cases above; the switch has no default.
    return "unknown status";
}

// Two upper-case digits for each byte with a blank between them: the bytes 0A and FF give "0A FF",
// and n of 0 gives an empty string.
std::string Hex(const unsigned char* bytes, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += fmt::format("{}{:02X}", i ? " " : "", bytes[i]);
    return out;
}

// Why the library refuses a file whose format is sound; empty when it loads.
std::string LibraryExplanation(const LibraryVerdict& lib) {
    // This test must come first: an unconverted path also carries Vantrel_IndexUnavailable, and
    // would otherwise be explained as a file that is locked or cannot be mapped.
    if (!lib.pathConverts)
        return "the path is not valid UTF-8, so it cannot be given to the library";
    if (lib.status == Vantrel_InvalidArgument) {
        return fmt::format(
            "the library takes paths of 1 to 259 UTF-16 units and this one has "
            "{}; use a shorter or relative path",
            lib.pathUnits);
    }
    if (lib.status != Vantrel_Ok) {
        return "the format is sound, but the library cannot load the file now: another program "
               "may hold it open for writing or locked, or it cannot be mapped";
    }
    return "";
}

// Success needs both a sound format and a library that loads the file. Sidecar warnings are not
// passed in, so they cannot change the exit code.
int Finish(bool formatValid, const LibraryVerdict& lib) {
    return formatValid && lib.status == Vantrel_Ok ? ExitOk : ExitFailure;
}

// The sidecar and how well it fits the index: warnings only, never a failure of the index.
struct SidecarReport {
    // The state inside decides what else is read: the parsed contents only when Paired, the
    // problem text only when Unusable, the path in every case.
    FileMeta meta;
    std::vector<std::string> warnings;
    // Those of the warnings that leave names or keys unused: told on standard error too, as
    // every command tells them.
    std::vector<std::string> unused;
    // When set, the checks stopped partway and RunInspect fails the whole command instead of
    // printing a verdict on records it could not read.
    std::optional<Problem> changed;  // the records could not be read to the end
};

// Reads the sidecar, then compares it with the records in up to two passes: one that looks for
// keys outside the key table, and one that collects the tags in use. Each pass opens the index
// afresh. A key table that cannot be used only adds a warning, and the tag names are still checked
// after it.
SidecarReport CheckSidecar(const std::string& file, const Verdict& v) {
    SidecarReport r;
    // Without a full header there is no identity to pair a sidecar with. The path is still filled
    // in because the printed report names it.
    if (!v.hasHeader) {
        r.meta.path = MetaPathFor(file);
        return r;
    }
    const IndexIdentity identity = IdentityOf(v.header.bytes);
    r.meta = ReadMeta(file, identity);
    if (r.meta.state == FileMeta::State::Unusable) {
        r.warnings.push_back(r.meta.problem);
        r.unused.push_back(r.meta.problem);
    }
    // The passes below walk the records, so they need a file whose format passed every rule as
    // well as a sidecar that belongs to it.
    if (r.meta.state != FileMeta::State::Paired || !v.Valid()) return r;
    const IndexMeta& m = r.meta.meta;
    if (!m.keyTable.empty()) {
        KeyTable table;
        std::string why;
        const std::string tablePath = BesideIndex(file, m.keyTable);
        IndexFile index;
        Problem problem;
        // The table must carry the same file id and record count as the index header; otherwise
        // its offsets would belong to other records.
        if (!table.Open(tablePath, identity.fileId, identity.recordCount, &why)) {
            r.warnings.push_back(fmt::format(
                "the key table {} cannot be used: {}; results have no keys", tablePath, why));
            r.unused.push_back(r.warnings.back());
        } else if (index.Open(file, &problem)) {
            // Every record's key, where a query would look for it.
            std::uint64_t outside = 0, first = 0, ordinal = 0;
            const bool read = index.ForEachBlock(
                [&](const unsigned char* records, std::uint64_t n) {
                    for (std::uint64_t i = 0; i < n; ++i, ++ordinal) {
                        // The count goes up only for a record whose key is outside, and the old
                        // value 0 marks the first such record. If records 3 and 7 fail, outside
                        // ends at 2 and first at 3.
                        if (!table.Holds(records + RecordSize * i) && outside++ == 0) {
                            first = ordinal;
                        }
                    }
                },
                &problem);
            // The index opened but could not be read through, so the counts are incomplete and no
            // warning is drawn from them.
            if (!read) {
                r.changed = problem;
                return r;
            }
            if (outside > 0) {
                r.warnings.push_back(fmt::format(
                    "{} point outside the key table {} (the first: record {}); it may be cut "
                    "short, and their results have no keys",
                    Counted(outside, "record's key", "records' keys"), tablePath, first));
            }
        }
    }
    // Without tag names there is nothing to compare with the tags in the records.
    if (!m.named) return r;
    IndexFile index;
    Problem problem;
    if (!index.Open(file, &problem)) {
        r.warnings.push_back("cannot compare the names with the records: " + problem.message);
        return r;
    }
    TagCounts counts;
    if (!index.ForEachBlock(
            [&](const unsigned char* records, std::uint64_t n) { CountTags(records, n, &counts); },
            &problem)) {
        r.changed = problem;
        return r;
    }
    const std::uint64_t used = counts.Used();
    // One bit for each named tag, from bit 0 up: 3 names give (1 << 3) - 1 = 7. Shifting a 64-bit
    // value by 64 is undefined, so 64 names or more take the all-ones mask directly.
    const std::uint64_t named =
        m.tags.size() >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << m.tags.size()) - 1;
    std::string unnamed;
    int unused = 0;
    // Compares the two masks bit by bit. With used = 9 (bits 0 and 3) and two names (named = 3),
    // bit 3 goes into unnamed and bit 1 adds one to unused.
    for (int bit = 0; bit < 64; ++bit) {
        const std::uint64_t b = std::uint64_t{1} << bit;
        if ((used & b) && !(named & b))
            unnamed += fmt::format("{}{}", unnamed.empty() ? "" : ",", bit);
        if ((named & b) && !(used & b)) ++unused;
    }
    if (!unnamed.empty()) {
        r.warnings.push_back(
            fmt::format("records carry tags {} that {} has no name for", unnamed, r.meta.path));
    }
    if (unused > 0) {
        // The number carried is the names less the unused ones: with 2 names and 1 unused, the
        // records carry 1 of them.
        r.warnings.push_back(fmt::format(
            "{} names {} but records carry only {} of them (expected when the names come from "
            "a --tags-file shared by several files)",
            r.meta.path, Counted(m.tags.size(), "tag", "tags"), m.tags.size() - unused));
    }
    return r;
}

// One line on what the sidecar offers: tag names or plain numbers, then the key format and, when
// keys are kept in a separate file, that file's name.
std::string SidecarSummary(const IndexMeta& m) {
    return fmt::format(
        "{}, {}",
        m.named ? Counted(m.tags.size(), "tag name", "tag names") : std::string("tags as numbers"),
        m.keyFormat == KeyFormat::None
            ? std::string("no keys")
            : fmt::format("keys as {}{}", KeyFormatName(m.keyFormat),
                          m.keyTable.empty() ? std::string() : " in " + m.keyTable));
}

// The text form of the report. Missing and unusable sidecars get different lines, since a missing
// one is an ordinary case and an unusable one comes with a warning below.
void PrintSidecarText(const SidecarReport& s) {
    if (s.meta.state == FileMeta::State::Paired) {
        Print("sidecar        {}: {}\n", s.meta.path, SidecarSummary(s.meta.meta));
        // A sidecar may have names switched on and still list none; the summary then says so and
        // no empty list is printed.
        if (s.meta.meta.named && !s.meta.meta.tags.empty()) {
            std::string list;
            for (std::size_t k = 0; k < s.meta.meta.tags.size(); ++k) {
                // The number before each name is its tag bit. Names go through Printable here,
                // while the JSON output carries them as they are.
                list += fmt::format("{}{} {}", k ? ", " : "", k, Printable(s.meta.meta.tags[k]));
            }
            Print("  tag names    {}\n", list);
        }
    } else if (s.meta.state == FileMeta::State::Missing) {
        Print("sidecar        none ({}): tags are numbers, records have no keys\n", s.meta.path);
    } else {
        Print("sidecar        {}: not used\n", s.meta.path);
    }
    for (const std::string& w : s.warnings) Print("  warning: {}\n", w);
}

// Adds "sidecar" and "warnings" to the object VerdictJson built. Both members are present in every
// case, so a reader of the output need not test for them.
void AddSidecarJson(const SidecarReport& s, Json* out) {
    // Starts as null and stays null unless the sidecar is paired. The reference is used for the
    // last time before "warnings" is inserted; keep that order, since an nlohmann object that
    // keeps insertion order may move its members when one is added.
    Json& sidecar = (*out)["sidecar"] = nullptr;
    if (s.meta.state == FileMeta::State::Paired) {
        const IndexMeta& m = s.meta.meta;
        // Null stands for "not given": a file id of 0, no key format, no record count or no key
        // table. For tags, null means that names are not in use, while an empty array means that
        // the list of names is empty.
        sidecar = {
            {"path", s.meta.path},
            {"version", m.version},
            {"file_id", m.fileId == 0 ? Json(nullptr) : Json(FileIdText(m.fileId))},
            {"tags", m.named ? Json(m.tags) : Json(nullptr)},
            {"key_format",
             m.keyFormat == KeyFormat::None ? Json(nullptr) : Json(KeyFormatName(m.keyFormat))},
            {"record_count", m.hasRecordCount ? Json(m.recordCount) : Json(nullptr)},
            {"key_table", m.keyTable.empty() ? Json(nullptr) : Json(m.keyTable)}};
    }
    (*out)["warnings"] = s.warnings;
}

// Prints the file's facts from the top down: size, header fields by offset, the sizes compared,
// the failed rules, then the library's answer. Fields are shown even when their values are
// invalid, since those are what the reader came to see.
void PrintText(const std::string& file, const Verdict& v, const LibraryVerdict& lib) {
    Print("file           {}\n", file);
    Print("size           {} bytes\n", v.fileSize);
    if (v.hasHeader) {
        const HeaderFields& h = v.header;
        Print("header\n");
        Print("  offset  0  magic         {}  '{}'\n", Hex(h.bytes, 4), [&] {
            std::string s;
            for (int i = 0; i < 4; ++i) {
                const unsigned char c = h.bytes[i];
                // Only printable ASCII (0x20 to 0x7E) is shown as itself, so a control byte cannot
                // reach the terminal: 41 00 42 7F prints as 'A.B.'.
                s += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
            }
            return s;
        }());
        Print("  offset  4  version       {}\n", h.version);
        // The id is read from the raw header bytes; 0 means that the file carries none.
        const std::uint64_t id = LoadU64(h.bytes + FileIdOffset);
        Print("  offset  8  file id       {}  {}\n", Hex(h.bytes + 8, 8),
              id == 0 ? std::string("(none)") : FileIdText(id));
        Print("  offset 16  record count  {}\n", h.recordCount);
        Print("  offset 24  record size   {}\n", h.recordSize);
        Print("  offset 28  (unused)      {}\n", Hex(h.bytes + 28, 4));
        // The raw count is printed above in any case. This range decides only whether it is
        // repeated as a number of records, so 0 is reported as invalid.
        const bool countValid = h.recordCount >= 1 && h.recordCount <= MaxRecordCount;
        Print("records        {}\n",
              countValid ? fmt::format("{}", h.recordCount) : "none: the count is invalid");
        // A damaged count can be so large that header plus records overflows 64 bits. In that case
        // expectedSize holds nothing worth printing.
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
        // The noun and the verb change in opposite ways: "1 rule fails", "2 rules fail".
        Print("verdict        invalid: {} {} fail{}\n", v.failures.size(),
              v.failures.size() == 1 ? "rule" : "rules", v.failures.size() == 1 ? "s" : "");
        for (const Failure& f : v.failures) {
            Print("  {} at offset {}: expected {}, found {}\n", RuleTitle(f.rule), f.offset,
                  f.expected, f.foundText);
        }
    }
    if (lib.status == Vantrel_Ok) {
        Print("library        loads it: {} record{}\n", lib.recordCount,
              lib.recordCount == 1 ? "" : "s");
        // The library accepted a file that failed a rule here, so one of the two is mistaken about
        // the format.
        if (!v.Valid()) {
            Print(
                "               (the checks above disagree with the library: "
                "please report this)\n");
        }
    } else if (!v.Valid()) {
        Print("library        refuses it ({})\n", StatusText(lib.status));
    } else {
        // The format is sound in this branch, so the failed rules cannot account for the refusal
        // and LibraryExplanation has to.
        Print("library        refuses it ({}): {}\n", StatusText(lib.status),
              LibraryExplanation(lib));
    }
}

// Everything inspect found, as the members of its one JSON object.
Json VerdictJson(const std::string& file, const Verdict& v, const LibraryVerdict& lib) {
    // "header" starts as null and is replaced only when the file is long enough to have one.
    Json out = {{"file", file}, {"size", v.fileSize}, {"header", nullptr}};
    if (v.hasHeader) {
        const HeaderFields& h = v.header;
        const std::uint64_t id = LoadU64(h.bytes + FileIdOffset);
        out["header"] = {{"magic", h.magic},
                         {"magic_bytes", Hex(h.bytes, 4)},
                         {"version", h.version},
                         {"record_count", h.recordCount},
                         {"record_size", h.recordSize},
                         {"bytes", Hex(h.bytes, HeaderSize)},
                         {"file_id", id == 0 ? Json(nullptr) : Json(FileIdText(id))}};
    }
    // Null covers two cases: no header to compute a size from, and a size that does not fit in 64
    // bits.
    out["expected_size"] = nullptr;
    if (v.hasHeader && v.expectedSizeFits) out["expected_size"] = v.expectedSize;
    out["format_valid"] = v.Valid();
    // Created even when no rule failed, so a sound file gives an empty array and not a missing
    // member.
    Json& failures = out["failures"] = Json::array();
    for (const Failure& f : v.failures) {
        failures.push_back({{"rule", RuleId(f.rule)},
                            {"title", RuleTitle(f.rule)},
                            {"offset", f.offset},
                            {"expected", f.expected},
                            {"found", f.found},
                            {"found_text", f.foundText}});
    }
    out["library"] = {{"status", StatusText(lib.status)}, {"record_count", lib.recordCount}};
    // A note is given only when the format is sound; otherwise "failures" already says what is
    // wrong.
    const std::string why = v.Valid() ? LibraryExplanation(lib) : "";
    if (!why.empty()) out["note"] = why;
    out["valid"] = v.Valid() && lib.status == Vantrel_Ok;
    return out;
}

}  // namespace

// Runs in stages, each of which can end the command: read the head, check the format, ask the
// library, check the sidecar, then report. In JSON mode all findings go into a single object,
// handed to Succeed or Fail; in text mode they are printed, and the result shows in the exit code.
int RunInspect(const InspectOptions& o, const Reporter& report) {
    std::uint64_t size = 0;
    unsigned char head[HeaderSize] = {};
    Problem problem;
    if (!ReadHead(o.file, &size, head, &problem)) {
        // A file that cannot even be read: no verdict on its format.
        return report.Fail(problem.kind, problem.message, {{"file", o.file}, {"valid", false}});
    }
    const Verdict verdict = CheckIndex(head, size);
    // In text mode a file that is no index gets a one-line refusal, as a table of meaningless
    // header fields would not help. JSON mode goes on and reports every field.
    if (!report.json() && !IsIndexAtAll(verdict)) {
        return report.Fail(ErrorKind::InvalidFile, RefusalReason(o.file, verdict));
    }
    const LibraryVerdict lib = AskLibrary(o.file);
    const SidecarReport sidecar = CheckSidecar(o.file, verdict);
    // Tested before anything is printed, so a file that stops being readable midway gives one
    // error and no half-finished report.
    if (sidecar.changed) {
        return report.Fail(sidecar.changed->kind, sidecar.changed->message,
                           {{"file", o.file}, {"valid", false}});
    }
    const int code = Finish(verdict.Valid(), lib);
    if (report.json()) {
        Json members = VerdictJson(o.file, verdict, lib);
        AddSidecarJson(sidecar, &members);
        if (code == ExitOk) {
            report.Succeed(std::move(members));
        } else if (!verdict.Valid()) {
            // The members go along with the error, so a failing file still gives its full
            // findings.
            report.Fail(ErrorKind::InvalidFile, RefusalReason(o.file, verdict), members);
        } else {
            // Tells a bad path from a bad moment: a path that does not convert or that the library
            // rejects is the caller's argument, while any other refusal is reported as the file
            // being unavailable.
            report.Fail(lib.pathConverts && lib.status != Vantrel_InvalidArgument
                            ? ErrorKind::Unavailable
                            : ErrorKind::InvalidArgument,
                        LibraryExplanation(lib), members);
        }
    } else {
        PrintText(o.file, verdict, lib);
        PrintSidecarText(sidecar);
        // The full list of warnings is already in the printed report; only those in unused are
        // repeated through the reporter. In JSON mode they are in the "warnings" member instead.
        for (const std::string& w : sidecar.unused) report.Warn(w);
    }
    return code;
}

}  // namespace vantrel_tool
