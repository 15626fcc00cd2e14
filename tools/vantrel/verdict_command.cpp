// `vantrel inspect`: the header, the sizes and every rule a file fails; then whether the
// library itself loads it, which also catches what no format check can see (a file held
// open by a writer, a path the library cannot take).
#include <fmt/format.h>

#include <string>

#include "commands.h"
#include "index_format.h"
#include "platform/tool_platform.h"
#include "text.h"
#include "vantrel.h"

namespace vantrel_tool {
namespace {

struct LibraryVerdict {
    Vantrel_Status status = Vantrel_IndexUnavailable;
    Vantrel_U32 recordCount = 0;
    bool pathConverts = true;
    std::size_t pathUnits = 0;
};

LibraryVerdict AskLibrary(const std::string& file) {
    LibraryVerdict v;
    LibraryPath path;
    v.pathConverts = ToLibraryPath(file, &path);
    if (!v.pathConverts) return v;
    v.pathUnits = path.size();
    v.status = Vantrel_Warm(path.c_str(), &v.recordCount);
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
    return "unknown status";
}

std::string Hex(const unsigned char* bytes, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += fmt::format("{}{:02X}", i ? " " : "", bytes[i]);
    return out;
}

// Why the library refuses a file whose format is sound; empty when it loads.
std::string LibraryExplanation(const LibraryVerdict& lib) {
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

int Finish(bool formatValid, const LibraryVerdict& lib) {
    return formatValid && lib.status == Vantrel_Ok ? ExitOk : ExitFailure;
}

void PrintText(const std::string& file, const Verdict& v, const LibraryVerdict& lib) {
    fmt::print("file           {}\n", file);
    fmt::print("size           {} bytes\n", v.fileSize);
    if (v.hasHeader) {
        const HeaderFields& h = v.header;
        fmt::print("header\n");
        fmt::print("  offset  0  magic         {}  \"{}\"\n", Hex(h.bytes, 4), [&] {
            std::string s;
            for (int i = 0; i < 4; ++i) {
                const unsigned char c = h.bytes[i];
                s += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
            }
            return s;
        }());
        fmt::print("  offset  4  version       {}\n", h.version);
        fmt::print("  offset  8  (unused)      {}\n", Hex(h.bytes + 8, 8));
        fmt::print("  offset 16  record count  {}\n", h.recordCount);
        fmt::print("  offset 24  record size   {}\n", h.recordSize);
        fmt::print("  offset 28  (unused)      {}\n", Hex(h.bytes + 28, 4));
        const bool countValid = h.recordCount >= 1 && h.recordCount <= MaxRecordCount;
        fmt::print("records        {}\n",
                   countValid ? fmt::format("{}", h.recordCount) : "none: the count is invalid");
        fmt::print("expected size  {}\n",
                   v.expectedSizeFits ? fmt::format("{} bytes ({} + {} x {})", v.expectedSize,
                                                    HeaderSize, RecordSize, h.recordCount)
                                      : std::string("more than 64 bits can count"));
        fmt::print("actual size    {} bytes\n", v.fileSize);
    } else {
        fmt::print("header         none: the file is shorter than the {}-byte header\n",
                   HeaderSize);
    }
    if (v.Valid()) {
        fmt::print("verdict        valid\n");
    } else {
        fmt::print("verdict        invalid: {} {} fail{}\n", v.failures.size(),
                   v.failures.size() == 1 ? "rule" : "rules", v.failures.size() == 1 ? "s" : "");
        for (const Failure& f : v.failures) {
            fmt::print("  {} at offset {}: expected {}, found {}\n", RuleTitle(f.rule), f.offset,
                       f.expected, f.foundText);
        }
    }
    if (lib.status == Vantrel_Ok) {
        fmt::print("library        loads it: {} record{}\n", lib.recordCount,
                   lib.recordCount == 1 ? "" : "s");
        if (!v.Valid()) {
            fmt::print(
                "               (the checks above disagree with the library: "
                "please report this)\n");
        }
    } else if (!v.Valid()) {
        fmt::print("library        refuses it ({})\n", StatusText(lib.status));
    } else {
        fmt::print("library        refuses it ({}): {}\n", StatusText(lib.status),
                   LibraryExplanation(lib));
    }
}

void PrintJson(const std::string& file, const Verdict& v, const LibraryVerdict& lib) {
    std::string out = fmt::format("{{\"file\":{},\"size\":{}", JsonString(file), v.fileSize);
    if (v.hasHeader) {
        const HeaderFields& h = v.header;
        out += fmt::format(
            ",\"header\":{{\"magic\":{},\"magic_bytes\":\"{}\",\"version\":{},"
            "\"record_count\":{},\"record_size\":{},\"bytes\":\"{}\"}}",
            h.magic, Hex(h.bytes, 4), h.version, h.recordCount, h.recordSize,
            Hex(h.bytes, HeaderSize));
        out += v.expectedSizeFits ? fmt::format(",\"expected_size\":{}", v.expectedSize)
                                  : std::string(",\"expected_size\":null");
    } else {
        out += ",\"header\":null,\"expected_size\":null";
    }
    out += fmt::format(",\"format_valid\":{},\"failures\":[", v.Valid());
    for (std::size_t i = 0; i < v.failures.size(); ++i) {
        const Failure& f = v.failures[i];
        out += fmt::format(
            "{}{{\"rule\":\"{}\",\"title\":{},\"offset\":{},\"expected\":{},\"found\":{},"
            "\"found_text\":{}}}",
            i ? "," : "", RuleId(f.rule), JsonString(RuleTitle(f.rule)), f.offset,
            JsonString(f.expected), f.found, JsonString(f.foundText));
    }
    out += fmt::format("],\"library\":{{\"status\":{},\"record_count\":{}}}",
                       JsonString(StatusText(lib.status)), lib.recordCount);
    const std::string why = v.Valid() ? LibraryExplanation(lib) : "";
    if (!why.empty()) out += fmt::format(",\"note\":{}", JsonString(why));
    out += fmt::format(",\"valid\":{}}}\n", v.Valid() && lib.status == Vantrel_Ok);
    fmt::print("{}", out);
}

// A file that cannot even be read: no verdict on its format, and the library cannot use it.
int Unreadable(const InspectOptions& o, const std::string& why) {
    if (o.json) {
        fmt::print("{{\"file\":{},\"error\":{},\"valid\":false}}\n", JsonString(o.file),
                   JsonString(why));
    }
    Complain("inspect", why);
    return ExitFailure;
}

}  // namespace

int RunInspect(const InspectOptions& o) {
    switch (sys::KindOf(o.file)) {
        case sys::PathKind::Missing:
            return Unreadable(o, fmt::format("cannot open {}: no such file", o.file));
        case sys::PathKind::Folder:
            return Unreadable(o, fmt::format("{} is a folder, not an index file", o.file));
        case sys::PathKind::Other:
            // Opening a pipe or a device could wait forever; the library refuses them anyway.
            return Unreadable(o, fmt::format("{} is not a regular file", o.file));
        case sys::PathKind::File:
            break;
    }
    sys::Handle file = 0;
    std::string why;
    if (!sys::OpenForRead(o.file, &file, &why)) {
        return Unreadable(o, fmt::format("cannot open {}: {}", o.file, why));
    }
    std::uint64_t size = 0;
    unsigned char head[HeaderSize] = {};
    const bool read =
        sys::FileSize(file, &size, &why) &&
        (size == 0 || sys::ReadAt(file, 0, head, size < HeaderSize ? size : HeaderSize, &why));
    std::string ignored;
    sys::Close(file, &ignored);
    if (!read) return Unreadable(o, fmt::format("cannot read {}: {}", o.file, why));

    const Verdict verdict = CheckIndex(head, size);
    const LibraryVerdict lib = AskLibrary(o.file);
    if (o.json) {
        PrintJson(o.file, verdict, lib);
    } else {
        PrintText(o.file, verdict, lib);
    }
    return Finish(verdict.Valid(), lib);
}

}  // namespace vantrel_tool
