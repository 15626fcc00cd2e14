// `vantrel create`: writes an index file next to its destination under a temporary name,
// syncs it and renames it into place (platform/atomic_file.h), so that no reader and no
// power loss ever finds a half-written file there.
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "commands.h"
#include "index_format.h"
#include "index_reader.h"
#include "output.h"
#include "platform/atomic_file.h"
#include "platform/tool_platform.h"
#include "progress.h"
#include "random_masks.h"
#include "sidecar_file.h"
#include "tag_names.h"
#include "tag_text.h"
#include "text.h"

namespace vantrel_tool {
namespace {

constexpr std::size_t ChunkRecords = std::size_t{1} << 17;  // 3 MiB of records per write
constexpr std::size_t InputBlock = std::size_t{1} << 20;
constexpr std::size_t MaxLine = std::size_t{1} << 20;

// Records gathered into large writes.
class RecordWriter {
  public:
    RecordWriter(sys::Handle file, const std::string& name)
        : file_(file), name_(name), buffer_(ChunkRecords * RecordSize, 0) {}

    // `key` is the record's 16 free bytes; without keys they stay zero.
    bool Add(std::uint64_t mask, const unsigned char* key, std::string* error) {
        unsigned char* record = buffer_.data() + used_ * RecordSize;
        if (key != nullptr) std::memcpy(record, key, KeyBytes);
        StoreU64(record + TagMaskOffsetInRecord, mask);
        ++count_;
        return ++used_ < ChunkRecords || Flush(error);
    }
    bool Flush(std::string* error) {
        if (used_ == 0) return true;
        std::string why;
        const bool ok = sys::WriteAll(file_, buffer_.data(), used_ * RecordSize, &why);
        if (!ok) *error = fmt::format("cannot write {}: {}", name_, why);
        used_ = 0;
        return ok;
    }
    std::uint64_t count() const { return count_; }

  private:
    sys::Handle file_;
    std::string name_;
    std::vector<unsigned char> buffer_;
    std::size_t used_ = 0;
    std::uint64_t count_ = 0;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool WriteRandom(const CreateOptions& o, RecordWriter& writer, std::string* error) {
    RandomMasks masks(o.seed, o.density);
    Progress progress(!o.quiet, "creating", o.count);
    for (std::uint64_t i = 0; i < o.count; ++i) {
        if (!writer.Add(masks.Next(), nullptr, error)) return false;
        if ((i & 0xFFFF) == 0) progress.Update(i, i);
    }
    progress.Update(o.count, o.count);
    return true;
}

// One line of --from: an optional key and a tab, then the tags, as numbers or names.
class LineReader {
  public:
    explicit LineReader(const CreateOptions& o, TagNames names)
        : o_(o), names_(std::move(names)), fixed_(!o.tagsFile.empty()) {}

    bool Read(std::string_view text, std::uint64_t* mask, unsigned char* key, std::string* error) {
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (o_.keyFormat != KeyFormat::None) {
            const std::size_t tab = text.find('\t');
            if (tab == std::string_view::npos) {
                *error = "no key: with --key-format each line is KEY<TAB>tags";
                return false;
            }
            if (!EncodeKey(o_.keyFormat, text.substr(0, tab), key, error)) return false;
            text.remove_prefix(tab + 1);
        }
        if (!o_.tagNames) return ParseTags(text, mask, error);
        *mask = 0;
        for (const std::string_view name : SplitNames(text)) {
            if (!CheckTagName(name, error)) return false;
            int bit = names_.Find(name);
            if (bit < 0 && fixed_) {
                *error = fmt::format("{} is not in --tags-file {} (closest: {})", JsonString(name),
                                     o_.tagsFile, JoinNames(names_.Closest(name, 3)));
                return false;
            }
            if (bit < 0) {
                if (!names_.Add(std::string(name))) {
                    *error = fmt::format(
                        "{} would be the 65th tag name: an index file has 64 tags (bits 0 to "
                        "63)",
                        JsonString(name));
                    return false;
                }
                bit = static_cast<int>(names_.size() - 1);
            }
            *mask |= std::uint64_t{1} << bit;
        }
        return true;
    }
    const TagNames& names() const { return names_; }

  private:
    const CreateOptions& o_;
    TagNames names_;
    bool fixed_;
};

// Reads the records of --from line by line; a bad line is named by its number.
bool WriteFromText(const CreateOptions& o, LineReader& lines, RecordWriter& writer,
                   Problem* problem) {
    std::string* error = &problem->message;
    problem->kind = ErrorKind::Io;
    const bool fromStdin = o.from == "-";
    const std::string source = fromStdin ? "standard input" : o.from;
    sys::Handle in = sys::StandardInput();
    std::uint64_t inputSize = 0;
    if (!fromStdin) {
        std::string why;
        if (sys::KindOf(o.from) == sys::PathKind::Folder) {
            *error = fmt::format("cannot read {}: it is a folder", o.from);
            return false;
        }
        if (!sys::OpenForRead(o.from, &in, &why)) {
            *error = fmt::format("cannot open {}: {}", o.from, why);
            return false;
        }
        if (!sys::FileSize(in, &inputSize, &why)) inputSize = 0;  // a pipe: no percentage
    }
    struct Closer {
        sys::Handle h;
        bool own;
        ~Closer() {
            std::string ignored;
            if (own) sys::Close(h, &ignored);
        }
    } closer{in, !fromStdin};

    Progress progress(!o.quiet, "creating", inputSize);
    std::vector<char> block(InputBlock);
    std::string carry;  // a line split across blocks
    std::uint64_t line = 0, consumed = 0;
    const auto addLine = [&](std::string_view text) {
        ++line;
        // A byte order mark, as some Windows editors write, is not part of the first line.
        if (line == 1 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
        if (line == 1 && StartsAsUtf16(text)) {
            problem->kind = ErrorKind::BadInput;
            *error = fmt::format("{}, line 1: {}", source, Utf16Advice);
            return false;
        }
        std::uint64_t mask = 0;
        unsigned char key[KeyBytes] = {};
        std::string why;
        if (!lines.Read(text, &mask, key, &why)) {
            problem->kind = ErrorKind::BadInput;
            *error = fmt::format("{}, line {}: {}", source, line, why);
            return false;
        }
        if (writer.count() == MaxRecordCount) {
            problem->kind = ErrorKind::BadInput;
            *error = fmt::format("{}, line {}: an index file holds at most {} records", source,
                                 line, MaxRecordCount);
            return false;
        }
        return writer.Add(mask, o.keyFormat == KeyFormat::None ? nullptr : key, error);
    };
    for (;;) {
        std::size_t got = 0;
        std::string why;
        if (!sys::Read(in, block.data(), block.size(), &got, &why)) {
            *error = fmt::format("cannot read {}: {}", source, why);
            return false;
        }
        if (got == 0) break;
        consumed += got;
        std::string_view rest(block.data(), got);
        for (std::size_t newline; (newline = rest.find('\n')) != std::string_view::npos;) {
            bool ok;
            if (carry.empty()) {
                ok = addLine(rest.substr(0, newline));
            } else {
                carry.append(rest.substr(0, newline));
                ok = addLine(carry);
                carry.clear();
            }
            if (!ok) return false;
            rest.remove_prefix(newline + 1);
        }
        if (carry.size() + rest.size() > MaxLine) {
            problem->kind = ErrorKind::BadInput;
            *error = fmt::format("{}, line {}: longer than {} bytes", source, line + 1, MaxLine);
            return false;
        }
        carry.append(rest);
        progress.Update(consumed, writer.count());
    }
    // A last line without its newline is a record too; a file's final newline ends a
    // record and does not start another.
    if (!carry.empty() && !addLine(carry)) return false;
    if (writer.count() == 0) {
        problem->kind = ErrorKind::BadInput;
        *error = fmt::format(
            "{} holds no records: an index file needs at least one (an empty "
            "line is a record with no tags)",
            source);
        return false;
    }
    progress.Update(consumed, writer.count());
    return true;
}

}  // namespace

int RunCreate(const CreateOptions& o, const Reporter& report) {
    const auto start = std::chrono::steady_clock::now();
    const std::string fileMember = ",\"file\":" + JsonString(o.out);
    const auto fail = [&](ErrorKind kind, const std::string& message) {
        return report.Fail(kind, message, fileMember);
    };
    const sys::PathKind existing = sys::KindOf(o.out);
    if (existing == sys::PathKind::Folder) {
        return fail(ErrorKind::NotAFile, fmt::format("{} is a folder", o.out));
    }
    if (existing != sys::PathKind::Missing && !o.force) {
        return fail(ErrorKind::Exists,
                    fmt::format("{} already exists; add --force to replace it", o.out));
    }
    // Refused before anything is written, rather than after the file has been.
    const bool describe = o.tagNames || o.keyFormat != KeyFormat::None;
    const std::string metaPath = MetaPathFor(o.out);
    for (const std::string& name : describe ? std::vector{o.out, metaPath} : std::vector{o.out}) {
        std::size_t limit = 0, length = 0;
        if (!sys::NameFits(name, &limit, &length)) {
            return fail(ErrorKind::InvalidArgument,
                        name == o.out
                            ? fmt::format("{} is a name of {} bytes, and its folder takes at most "
                                          "{}; nothing was written",
                                          o.out, length, limit)
                            : fmt::format("the names and keys of {} go to {}, a name of {} bytes, "
                                          "and its folder takes at most {}: use a name of at "
                                          "most {} bytes; nothing was written",
                                          o.out, metaPath, length, limit,
                                          limit - (metaPath.size() - o.out.size())));
        }
    }
    TagNames startNames;
    if (!o.tagsFile.empty()) {
        Problem problem;
        if (!LoadTagNames(o.tagsFile, FileMeta{}, &startNames, &problem)) {
            return fail(problem.kind, problem.message + "; nothing was written");
        }
    }
    LineReader lines(o, std::move(startNames));

    std::string error;
    AtomicFile temp;
    if (!temp.Create(o.out, &error)) {
        return fail(ErrorKind::Io,
                    fmt::format("cannot create a file next to {}: {}", o.out, error));
    }
    // An all-zero header until the end: a file left behind by a crash never loads.
    unsigned char header[HeaderSize] = {};
    RecordWriter writer(temp.handle(), o.out);
    std::string why;
    Problem problem;
    bool written = sys::WriteAll(temp.handle(), header, HeaderSize, &why);
    if (!written) problem.message = fmt::format("cannot write {}: {}", o.out, why);
    written = written &&
              (o.random ? WriteRandom(o, writer, &problem.message)
                        : WriteFromText(o, lines, writer, &problem)) &&
              writer.Flush(&problem.message);
    if (written) {
        EncodeHeader(header, writer.count());
        written = sys::WriteAt(temp.handle(), 0, header, HeaderSize, &why) && temp.Finish(&why);
        if (!written) {
            problem = {ErrorKind::Io, fmt::format("cannot write {}: {}", o.out, why)};
        }
    }

    // The sidecar, complete under its own temporary name before the index is put in place.
    IndexMeta meta;
    meta.named = o.tagNames;
    meta.tags = lines.names().names();
    meta.keyFormat = o.keyFormat;
    meta.hasRecordCount = true;
    meta.recordCount = writer.count();
    AtomicFile metaTemp;
    if (written && describe) {
        const std::string text = EncodeMeta(meta);
        written = metaTemp.Create(metaPath, &why) &&
                  sys::WriteAll(metaTemp.handle(), text.data(), text.size(), &why) &&
                  metaTemp.Finish(&why);
        if (!written) problem = {ErrorKind::Io, fmt::format("cannot write {}: {}", metaPath, why)};
    }
    if (!written) {
        temp.Discard();
        metaTemp.Discard();
        return fail(problem.kind, problem.message + "; nothing was written");
    }

    switch (temp.Place(o.force, &error)) {
        case sys::PlaceResult::Placed:
            break;
        case sys::PlaceResult::Exists:
            return fail(ErrorKind::Exists,
                        fmt::format("{} appeared while it was being written; it was left as it "
                                    "is (add --force to replace it)",
                                    o.out));
        case sys::PlaceResult::InUse:
            return fail(ErrorKind::InUse,
                        fmt::format("cannot replace {}: another program has it open (a loaded "
                                    "index file cannot be replaced until the program that "
                                    "loaded it unloads it or ends); it was left as it is",
                                    o.out));
        case sys::PlaceResult::Failed:
            return fail(ErrorKind::Io,
                        fmt::format("cannot put the new file in place as {}: {}", o.out, error));
    }
    // The old file's sidecar would describe the new one wrongly.
    if (describe) {
        if (metaTemp.Place(true, &error) != sys::PlaceResult::Placed) {
            return fail(ErrorKind::Io, fmt::format("{} was written, but its names and keys could "
                                                   "not be put in place as {}: {}",
                                                   o.out, metaPath, error));
        }
    } else if (sys::KindOf(metaPath) == sys::PathKind::File) {
        sys::RemoveFile(metaPath);
    }
    // The renames are entries of the folder: until it is synced they can be lost.
    if (!SystemFileOps().SyncFolderOf(o.out, &error)) {
        return fail(ErrorKind::Io, fmt::format("{} was written, but its folder could not be "
                                               "synced to the disk, so a power loss may undo "
                                               "it: {}",
                                               o.out, error));
    }

    const double seconds = SecondsSince(start);
    std::uint64_t bytes = 0;
    ExpectedFileSize(writer.count(), &bytes);
    const RandomMasks masks(o.seed, o.density);
    if (report.json()) {
        const std::string tags = o.tagNames ? JsonStrings(meta.tags) : "null";
        report.Succeed(fmt::format(
            "{},\"records\":{},\"bytes\":{},\"seconds\":{:.6f},\"sidecar\":{},\"tags\":{},"
            "\"key_format\":{},\"random\":{}",
            fileMember, writer.count(), bytes, seconds, describe ? JsonString(metaPath) : "null",
            tags, o.keyFormat == KeyFormat::None ? "null" : JsonString(KeyFormatName(o.keyFormat)),
            o.random ? fmt::format("{{\"density\":{},\"density_used\":{},\"seed\":{}}}", o.density,
                                   masks.Density(), o.seed)
                     : "null"));
        return ExitOk;
    }
    if (!o.quiet) {
        Print("created {}: {}, {} bytes, in {} ({} records/s)\n", o.out,
              Counted(writer.count(), "record", "records"), Grouped(bytes), Seconds(seconds),
              PerSecond(seconds > 0 ? writer.count() / seconds : 0));
        if (o.random) {
            Print("random tags: each set with probability {}{}, seed {}\n", o.density,
                  masks.Density() == o.density ? ""
                                               : fmt::format(" (used as {:.6f})", masks.Density()),
                  o.seed);
        }
        if (describe) {
            Print("names and keys in {}: {}{}\n", metaPath,
                  o.tagNames ? Counted(meta.tags.size(), "tag name", "tag names")
                             : std::string("tags as numbers"),
                  o.keyFormat == KeyFormat::None
                      ? std::string(", no keys")
                      : fmt::format(", keys as {}", KeyFormatName(o.keyFormat)));
        }
    }
    return ExitOk;
}

}  // namespace vantrel_tool
