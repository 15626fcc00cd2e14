// `vantrel create`: writes an index file next to its destination under a temporary name,
// syncs it and renames it into place (platform/atomic_file.h), so that no reader and no
// power loss ever finds a half-written file there.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands.h"
#include "index_format.h"
#include "index_reader.h"
#include "key_table.h"
#include "output.h"
#include "platform/atomic_file.h"
#include "platform/tool_platform.h"
#include "progress.h"
#include "random_masks.h"
#include "shard_commands.h"
#include "sidecar.h"
#include "sidecar_file.h"
#include "tag_names.h"
#include "tag_text.h"
#include "text.h"

namespace vantrel_tool {
namespace {

constexpr std::size_t ChunkRecords = std::size_t{1} << 17;  // 3 MiB of records per write
constexpr std::size_t InputBlock = std::size_t{1} << 20;
constexpr std::size_t MaxLine = std::size_t{1} << 20;

// A file for the tool's own use beside OUT (standard input kept for a second pass), never
// put in place: neither synced nor renamed, removed when done or interrupted.
class ScratchFile {
  public:
    ~ScratchFile() { Discard(); }

    bool Create(const std::string& besidePath, std::string* error) {
        return CreateTemporaryBeside(SystemFileOps(), besidePath, &handle_, &path_, error);
    }
    sys::Handle handle() const { return handle_; }
    const std::string& path() const { return path_; }
    bool Close(std::string* error) {
        const sys::Handle h = handle_;
        handle_ = 0;
        return sys::Close(h, error);
    }
    void Discard() {
        std::string ignored;
        if (handle_ != 0) Close(&ignored);
        if (!path_.empty()) {
            sys::RemoveFile(path_);
            sys::KeepOnInterrupt(path_);
            path_.clear();
        }
    }

  private:
    sys::Handle handle_ = 0;
    std::string path_;
};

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
    for (std::uint64_t i = 0; i < o.skip; ++i) masks.Next();  // a shard: the masks before it
    Progress progress(!o.quiet, "creating", o.count);
    for (std::uint64_t i = 0; i < o.count; ++i) {
        if (!writer.Add(masks.Next(), nullptr, error)) return false;
        if ((i & 0xFFFF) == 0) progress.Update(i, i);
    }
    progress.Update(o.count, o.count);
    return true;
}

// A name-keyed map that looks names up without copying them.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
        return std::hash<std::string_view>{}(text);
    }
};
using NameIndex = std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>>;

// What --most-common or --other-tags ignore left out of the file.
struct LeftOut {
    std::uint64_t names = 0;    // distinct names
    std::uint64_t uses = 0;     // a name on a record's line (repeats on one line count once)
    std::uint64_t records = 0;  // records that had names, none of them kept
};

// The key of a line and the rest of it; false when the line has no tab.
bool SplitKey(std::string_view text, std::string_view* key, std::string_view* rest,
              std::string* error) {
    const std::size_t tab = text.find('\t');
    if (tab == std::string_view::npos) {
        *error = "no key: with --key-format each line is KEY<TAB>tags";
        return false;
    }
    *key = text.substr(0, tab);
    *rest = text.substr(tab + 1);
    return true;
}

std::string TooManyNamesAdvice() {
    return "--most-common 64 keeps the 64 most common names, or --tags-file FILE --other-tags "
           "ignore keeps the names FILE lists; either reports what it leaves out";
}

// One line of --from: an optional key and a tab, then the tags, as numbers or names.
class LineReader {
  public:
    // `fixed`: the names are all there are (--tags-file, --most-common); other names are
    // errors unless `ignoreOthers`.
    LineReader(const CreateOptions& o, TagNames names, bool fixed, bool ignoreOthers)
        : o_(o), names_(std::move(names)), fixed_(fixed), ignoreOthers_(ignoreOthers) {
        for (std::size_t bit = 0; bit < names_.size(); ++bit)
            bits_.emplace(names_.names()[bit], bit);
    }

    // A text key is left in *textKey for the key table; other formats fill key[0..15].
    bool Read(std::string_view text, std::uint64_t* mask, unsigned char* key,
              std::string_view* textKey, std::string* error) {
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (o_.keyFormat != KeyFormat::None) {
            std::string_view k;
            if (!SplitKey(text, &k, &text, error)) return false;
            if (o_.keyFormat == KeyFormat::Text) {
                if (!IsUtf8(k)) {
                    *error = "the key is not valid UTF-8";
                    return false;
                }
                *textKey = k;
            } else if (!EncodeKey(o_.keyFormat, k, key, error)) {
                return false;
            }
        }
        if (!o_.tagNames) return ParseTags(text, mask, error);
        *mask = 0;
        bool hadOthers = false;
        const bool ok = ForEachName(text, [&](std::string_view name) {
            // A name seen before was checked then.
            if (const auto known = bits_.find(name); known != bits_.end()) {
                *mask |= std::uint64_t{1} << known->second;
                return true;
            }
            if (fixed_ && ignoreOthers_) {
                hadOthers = true;
                return Other(name, error);
            }
            if (!CheckTagName(name, error)) return false;
            if (fixed_) {
                *error = fmt::format(
                    "{} is not in --tags-file {} (closest: {}); --other-tags ignore leaves out "
                    "the names it does not list",
                    Quoted(name), o_.tagsFile, JoinNames(names_.Closest(name, 3)));
                return false;
            }
            if (!names_.Add(std::string(name))) {
                *error = fmt::format(
                    "{} would be the 65th tag name: an index file has 64 tags (bits 0 to 63); {}",
                    Quoted(name), TooManyNamesAdvice());
                return false;
            }
            bits_.emplace(std::string(name), names_.size() - 1);
            *mask |= std::uint64_t{1} << (names_.size() - 1);
            return true;
        });
        if (!ok) return false;
        if (hadOthers && *mask == 0) ++leftOut_.records;
        ++line_;
        return true;
    }
    const TagNames& names() const { return names_; }
    const LeftOut& leftOut() const { return leftOut_; }

  private:
    // A name left out, counted once per line; false when it cannot be a name at all.
    bool Other(std::string_view name, std::string* error) {
        auto it = others_.find(name);
        if (it == others_.end()) {
            if (!CheckTagName(name, error)) return false;
            it = others_.emplace(std::string(name), ~std::uint64_t{0}).first;
        }
        if (it->second == line_) return true;
        if (it->second == ~std::uint64_t{0}) ++leftOut_.names;
        it->second = line_;
        ++leftOut_.uses;
        return true;
    }

    const CreateOptions& o_;
    TagNames names_;
    bool fixed_;
    bool ignoreOthers_;
    std::uint64_t line_ = 0;
    NameIndex bits_;    // each name's bit: a lookup per name, whatever their number
    NameIndex others_;  // each left-out name and the last line that had it
    LeftOut leftOut_;
};

// The count pass of --most-common: how many records carry each name, in the order names
// first appear. Memory grows with the distinct names, not with the records.
class NameCounter {
  public:
    explicit NameCounter(bool keyed) : keyed_(keyed) {}

    bool Count(std::string_view text, std::string* error) {
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (keyed_) {
            std::string_view key;
            if (!SplitKey(text, &key, &text, error)) return false;
        }
        const bool ok = ForEachName(text, [&](std::string_view name) {
            auto it = index_.find(name);
            if (it == index_.end()) {
                if (!CheckTagName(name, error)) return false;
                it = index_.emplace(std::string(name), entries_.size()).first;
                entries_.push_back({it->first, 0, ~std::uint64_t{0}});
            }
            Entry& e = entries_[it->second];
            if (e.lastLine != line_) ++e.records;
            e.lastLine = line_;
            return true;
        });
        ++line_;
        return ok;
    }

    // The `n` most common names, most common first; equal counts by first appearance.
    std::vector<std::string> MostCommon(std::size_t n) const {
        std::vector<std::size_t> order(entries_.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return entries_[a].records > entries_[b].records;
        });
        std::vector<std::string> names;
        for (std::size_t i = 0; i < order.size() && i < n; ++i) {
            names.push_back(entries_[order[i]].name);
        }
        return names;
    }

  private:
    struct Entry {
        std::string name;
        std::uint64_t records;
        std::uint64_t lastLine;
    };
    bool keyed_;
    std::uint64_t line_ = 0;
    NameIndex index_;
    std::vector<Entry> entries_;
};

// The input of --from, opened: a file, standard input, or standard input spooled to a file
// so that --most-common can read it twice.
struct Input {
    sys::Handle handle = 0;
    bool own = false;
    std::string source;  // as messages name it
    std::uint64_t size = 0;

    ~Input() { Close(); }
    void Close() {
        std::string ignored;
        if (own && handle != 0) sys::Close(handle, &ignored);
        handle = 0;
    }
};

bool OpenInput(const std::string& path, const std::string& source, Input* in, Problem* problem) {
    std::string why;
    in->Close();
    in->source = source;
    if (sys::KindOf(path) == sys::PathKind::Folder) {
        *problem = {ErrorKind::Io, fmt::format("cannot read {}: it is a folder", path)};
        return false;
    }
    if (!sys::OpenForRead(path, &in->handle, &why)) {
        *problem = {ErrorKind::Io, fmt::format("cannot open {}: {}", path, why)};
        return false;
    }
    in->own = true;
    if (!sys::FileSize(in->handle, &in->size, &why)) in->size = 0;  // a pipe: no percentage
    return true;
}

// Calls onLine(text, problem) for each line of `in`, named by its number when it fails.
template <typename OnLine>
bool ReadLines(Input& in, Progress& progress, Problem* problem, OnLine&& onLine) {
    std::vector<char> block(InputBlock);
    std::string carry;  // a line split across blocks
    std::uint64_t line = 0, consumed = 0;
    const auto addLine = [&](std::string_view text) {
        ++line;
        // A byte order mark, as some Windows editors write, is not part of the first line.
        if (line == 1 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
        if (line == 1 && StartsAsUtf16(text)) {
            *problem = {ErrorKind::BadInput, fmt::format("{}, line 1: {}", in.source, Utf16Advice)};
            return false;
        }
        std::string why;
        if (!onLine(text, &why, problem)) {
            if (!why.empty()) {
                *problem = {ErrorKind::BadInput,
                            fmt::format("{}, line {}: {}", in.source, line, why)};
            }
            return false;
        }
        return true;
    };
    for (;;) {
        std::size_t got = 0;
        std::string why;
        if (!sys::Read(in.handle, block.data(), block.size(), &got, &why)) {
            *problem = {ErrorKind::Io, fmt::format("cannot read {}: {}", in.source, why)};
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
            *problem = {ErrorKind::BadInput, fmt::format("{}, line {}: longer than {} bytes",
                                                         in.source, line + 1, MaxLine)};
            return false;
        }
        carry.append(rest);
        progress.Update(consumed, line);
    }
    // A last line without its newline is a record too; a file's final newline ends a
    // record and does not start another.
    if (!carry.empty() && !addLine(carry)) return false;
    progress.Update(consumed, line);
    return true;
}

// Reads the records of --from line by line into the index and the key table.
bool WriteFromText(const CreateOptions& o, Input& in, LineReader& lines, RecordWriter& writer,
                   KeyTableWriter* keyTable, Problem* problem) {
    Progress progress(!o.quiet, "creating", in.size);
    std::uint64_t seen = 0;  // lines, for a shard's range of them
    const bool ok = ReadLines(
        in, progress, problem, [&](std::string_view text, std::string* why, Problem* failure) {
            // Another shard's line.
            if (++seen <= o.skip || (o.limit != 0 && writer.count() == o.limit)) return true;
            std::uint64_t mask = 0;
            unsigned char key[KeyBytes] = {};
            std::string_view textKey;
            if (!lines.Read(text, &mask, key, &textKey, why)) {
                // Without --key-format a tab only separates tags, so a key before it reads as one.
                if (o.keyFormat == KeyFormat::None && text.find('\t') != text.npos) {
                    *why += "; did you mean --key-format? (with it each line is KEY<TAB>tags)";
                }
                return false;
            }
            if (writer.count() == MaxRecordCount) {
                *why = fmt::format("an index file holds at most {} records", MaxRecordCount);
                return false;
            }
            if (keyTable != nullptr && !keyTable->Add(textKey, key, &failure->message)) {
                failure->kind = ErrorKind::Io;
                return false;
            }
            if (!writer.Add(mask, o.keyFormat == KeyFormat::None ? nullptr : key,
                            &failure->message)) {
                failure->kind = ErrorKind::Io;
                return false;
            }
            return true;
        });
    if (!ok) return false;
    if (writer.count() == 0) {
        *problem = {ErrorKind::BadInput,
                    fmt::format("{} holds no records: an index file needs at least one (an empty "
                                "line is a record with no tags)",
                                in.source)};
        return false;
    }
    return true;
}

// The --most-common names, from a first pass over the input.
bool CountNames(const CreateOptions& o, Input& in, std::vector<std::string>* names,
                Problem* problem) {
    NameCounter counter(o.keyFormat != KeyFormat::None);
    Progress progress(!o.quiet, "counting names", in.size);
    if (!ReadLines(in, progress, problem, [&](std::string_view text, std::string* why, Problem*) {
            return counter.Count(text, why);
        })) {
        return false;
    }
    *names = counter.MostCommon(o.mostCommon);
    return true;
}

// Input that cannot be read twice (standard input, a pipe) copied to a file beside OUT, for
// the two passes of --most-common.
bool Spool(Input& from, const std::string& out, ScratchFile* spool, Problem* problem) {
    std::string why;
    if (!spool->Create(out, &why)) {
        *problem = {ErrorKind::Io, fmt::format("cannot create a file next to {} to hold {}: {}",
                                               out, from.source, why)};
        return false;
    }
    std::vector<char> block(InputBlock);
    for (;;) {
        std::size_t got = 0;
        if (!sys::Read(from.handle, block.data(), block.size(), &got, &why)) {
            *problem = {ErrorKind::Io, fmt::format("cannot read {}: {}", from.source, why)};
            return false;
        }
        if (got == 0) break;
        if (!sys::WriteAll(spool->handle(), block.data(), got, &why)) {
            *problem = {ErrorKind::Io,
                        fmt::format("cannot keep {} in {}: {}", from.source, spool->path(), why)};
            return false;
        }
    }
    if (!spool->Close(&why)) {
        *problem = {ErrorKind::Io,
                    fmt::format("cannot keep {} in {}: {}", from.source, spool->path(), why)};
        return false;
    }
    return true;
}

}  // namespace

std::optional<OutRefusal> RefuseOut(const std::string& out, bool force) {
    const sys::PathKind existing = sys::KindOf(out);
    if (existing == sys::PathKind::Folder) {
        return OutRefusal{ErrorKind::NotAFile, fmt::format("{} is a folder", out)};
    }
    if (existing != sys::PathKind::Missing && !force) {
        return OutRefusal{ErrorKind::Exists,
                          fmt::format("{} already exists; add --force to replace it", out)};
    }
    return std::nullopt;
}

int RunCreate(const CreateOptions& o, const Reporter& report) {
    const auto start = std::chrono::steady_clock::now();
    const Json fileMember = {{"file", o.out}};
    const auto fail = [&](ErrorKind kind, const std::string& message) {
        return report.Fail(kind, message, fileMember);
    };
    if (const std::optional<OutRefusal> refusal = RefuseOut(o.out, o.force)) {
        return fail(refusal->kind, refusal->message);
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
    if (o.shards != 0) return RunCreateShards(o, report);
    TagNames startNames(o.startNames);
    Problem problem;
    if (!o.tagsFile.empty() && !LoadTagNames(o.tagsFile, FileMeta{}, &startNames, &problem)) {
        return fail(problem.kind, problem.message + "; nothing was written");
    }

    Input input;
    ScratchFile spool;
    if (!o.random) {
        bool opened = true;
        if (o.from == "-") {
            input.handle = sys::StandardInput();
            input.source = "standard input";
        } else {
            opened = OpenInput(o.from, o.from, &input, &problem);
        }
        if (opened && o.mostCommon > 0) {
            // A pass to count the names, then one to write; what cannot be read twice is
            // read once into a file first.
            std::string again = o.from;
            if (o.from == "-" || sys::KindOf(o.from) != sys::PathKind::File) {
                opened = Spool(input, o.out, &spool, &problem) &&
                         OpenInput(spool.path(), input.source, &input, &problem);
                again = spool.path();
            }
            std::vector<std::string> common;
            opened = opened && CountNames(o, input, &common, &problem) &&
                     OpenInput(again, input.source, &input, &problem);
            startNames = TagNames(std::move(common));
        }
        if (!opened) return fail(problem.kind, problem.message + "; nothing was written");
    }
    const bool fixedNames = !o.tagsFile.empty() || o.mostCommon > 0;
    LineReader lines(o, std::move(startNames), fixedNames, o.mostCommon > 0 || o.ignoreOtherTags);

    // The files of the new index, each under a temporary name until all are complete.
    const std::uint64_t fileId = NewFileId();
    const bool keyTable = o.keyFormat == KeyFormat::Text;
    const std::string keysPath = KeyTablePathFor(o.out);
    std::string error;
    AtomicFile temp, keysTemp, metaTemp;
    if (!temp.Create(o.out, &error) || (keyTable && !keysTemp.Create(keysPath, &error))) {
        return fail(ErrorKind::Io,
                    fmt::format("cannot create a file next to {}: {}", o.out, error));
    }
    // An all-zero header until the end: a file left behind by a crash never loads.
    unsigned char header[HeaderSize] = {};
    RecordWriter writer(temp.handle(), o.out);
    KeyTableWriter keys(keysTemp.handle(), keysPath);
    std::string why;
    bool written = sys::WriteAll(temp.handle(), header, HeaderSize, &why);
    if (!written) problem = {ErrorKind::Io, fmt::format("cannot write {}: {}", o.out, why)};
    written = written && (!keyTable || keys.Begin(&problem.message));
    written =
        written &&
        (o.random ? WriteRandom(o, writer, &problem.message)
                  : WriteFromText(o, input, lines, writer, keyTable ? &keys : nullptr, &problem)) &&
        writer.Flush(&problem.message);
    input.Close();
    spool.Discard();
    if (written && keyTable) {
        written = keys.Finish(fileId, writer.count(), &problem.message) && keysTemp.Finish(&why);
        if (!written && problem.message.empty()) {
            problem.message = fmt::format("cannot write {}: {}", keysPath, why);
        }
        if (!written) problem.kind = ErrorKind::Io;
    }
    if (written) {
        EncodeHeader(header, writer.count());
        StoreU64(header + FileIdOffset, fileId);
        written = sys::WriteAt(temp.handle(), 0, header, HeaderSize, &why) && temp.Finish(&why);
        if (!written) {
            problem = {ErrorKind::Io, fmt::format("cannot write {}: {}", o.out, why)};
        }
    }

    IndexMeta meta;
    meta.fileId = fileId;
    meta.named = o.tagNames;
    meta.tags = lines.names().names();
    meta.keyFormat = o.keyFormat;
    meta.hasRecordCount = true;
    meta.recordCount = writer.count();
    meta.keyTable = keyTable ? BaseName(keysPath) : "";
    if (written && describe) {
        const std::string text = EncodeMeta(meta);
        if (text.size() > MaxSidecarBytes) {
            written = false;
            problem = {ErrorKind::BadInput,
                       fmt::format("the tag names would make {} {} bytes, and a reader takes at "
                                   "most {}: use shorter names",
                                   metaPath, text.size(), MaxSidecarBytes)};
        } else {
            written = metaTemp.Create(metaPath, &why) &&
                      sys::WriteAll(metaTemp.handle(), text.data(), text.size(), &why) &&
                      metaTemp.Finish(&why);
            if (!written) {
                problem = {ErrorKind::Io, fmt::format("cannot write {}: {}", metaPath, why)};
            }
        }
    }
    if (!written) {
        temp.Discard();
        keysTemp.Discard();
        metaTemp.Discard();
        return fail(problem.kind, problem.message + "; nothing was written");
    }

    // Put in place in this order: the key table, so that an index that appears finds its
    // keys; the index; its sidecar. A companion the new file does not have is removed,
    // since the old one would not pair with it anyway. The old key table waits aside (under
    // a temporary name, kept if the run is killed) until the new index is in place, so that
    // an index that cannot be replaced (loaded on Windows, or appeared meanwhile) keeps its
    // keys.
    std::string aside;
    if (keyTable) {
        if (sys::KindOf(keysPath) == sys::PathKind::File) {
            const std::string name =
                TemporaryNameFor(keysPath, SystemFileOps().ProcessId(), SystemFileOps().Random());
            if (sys::PlaceFile(keysPath, name, false, &why) == sys::PlaceResult::Placed) {
                aside = name;
            }
        }
        if (keysTemp.Place(true, &error) != sys::PlaceResult::Placed) {
            if (!aside.empty()) sys::PlaceFile(aside, keysPath, true, &why);
            return fail(ErrorKind::Io, fmt::format("cannot put the key table in place as {}: {}; "
                                                   "nothing was written",
                                                   keysPath, error));
        }
    }
    const sys::PlaceResult placed = temp.Place(o.force, &error);
    if (!aside.empty()) {
        if (placed == sys::PlaceResult::Placed) {
            sys::RemoveFile(aside);
        } else {
            sys::PlaceFile(aside, keysPath, true, &why);
        }
    }
    switch (placed) {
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
    if (describe) {
        if (metaTemp.Place(true, &error) != sys::PlaceResult::Placed) {
            return fail(ErrorKind::Io, fmt::format("{} was written, but its names and keys could "
                                                   "not be put in place as {}: {}",
                                                   o.out, metaPath, error));
        }
    } else if (sys::KindOf(metaPath) == sys::PathKind::File) {
        sys::RemoveFile(metaPath);
    }
    if (!keyTable && sys::KindOf(keysPath) == sys::PathKind::File) sys::RemoveFile(keysPath);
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
    const bool leaving = o.mostCommon > 0 || o.ignoreOtherTags;
    const LeftOut& left = lines.leftOut();
    if (report.json()) {
        Json members = fileMember;
        members["records"] = writer.count();
        members["bytes"] = bytes;
        members["seconds"] = RoundedTo(seconds, 1e6);
        members["sidecar"] = describe ? Json(metaPath) : Json(nullptr);
        members["tags"] = o.tagNames ? Json(meta.tags) : Json(nullptr);
        members["key_format"] =
            o.keyFormat == KeyFormat::None ? Json(nullptr) : Json(KeyFormatName(o.keyFormat));
        members["random"] = nullptr;
        if (o.random) {
            members["random"] = {
                {"density", o.density}, {"density_used", masks.Density()}, {"seed", o.seed}};
        }
        members["file_id"] = FileIdText(fileId);
        members["key_table"] = keyTable ? Json(keysPath) : Json(nullptr);
        members["left_out"] = nullptr;
        if (leaving) {
            members["left_out"] = {{"names", left.names},
                                   {"tag_uses", left.uses},
                                   {"records_without_tags", left.records}};
        }
        report.Succeed(std::move(members));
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
                      : fmt::format(", keys as {}{}", KeyFormatName(o.keyFormat),
                                    keyTable ? " in " + keysPath : std::string()));
        }
        if (leaving) {
            Print("left out: {} ({}); {} no tag left\n",
                  Counted(left.names, "tag name", "tag names"),
                  Counted(left.uses, "tag use", "tag uses"),
                  left.records == 1 ? std::string("1 record has")
                                    : fmt::format("{} records have", Grouped(left.records)));
        }
    }
    return ExitOk;
}

}  // namespace vantrel_tool
