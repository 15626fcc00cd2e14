// `vantrel create`: writes an index file next to its destination under a temporary name
// and renames it into place, so no reader ever finds a half-written file there.
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "commands.h"
#include "index_format.h"
#include "platform/tool_platform.h"
#include "progress.h"
#include "random_masks.h"
#include "tag_text.h"
#include "text.h"

namespace vantrel_tool {
namespace {

constexpr std::size_t ChunkRecords = std::size_t{1} << 17;  // 3 MiB of records per write
constexpr std::size_t InputBlock = std::size_t{1} << 20;
constexpr std::size_t MaxLine = std::size_t{1} << 20;

// The file being written; removed unless it was put in place.
class TempFile {
  public:
    ~TempFile() { Discard(); }

    bool Create(const std::string& finalPath, std::string* error) {
        if (!sys::CreateTempNextTo(finalPath, &handle_, &path_, error)) return false;
        sys::RemoveOnInterrupt(path_);
        return true;
    }
    sys::Handle handle() const { return handle_; }
    const std::string& path() const { return path_; }

    bool Close(std::string* error) {
        const sys::Handle h = handle_;
        handle_ = 0;
        return sys::Close(h, error);
    }
    void Placed() {
        sys::RemoveOnInterrupt("");
        path_.clear();
    }
    void Discard() {
        std::string ignored;
        if (handle_ != 0) Close(&ignored);
        if (!path_.empty()) {
            sys::RemoveFile(path_);
            sys::RemoveOnInterrupt("");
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

    // Bytes 0-15 of each record stay zero from the constructor; only masks are stored.
    bool Add(std::uint64_t mask, std::string* error) {
        StoreU64(buffer_.data() + used_ * RecordSize + TagMaskOffsetInRecord, mask);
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
        if (!writer.Add(masks.Next(), error)) return false;
        if ((i & 0xFFFF) == 0) progress.Update(i, i);
    }
    progress.Update(o.count, o.count);
    return true;
}

// Reads the records of --from line by line; a bad line is named by its number.
bool WriteFromText(const CreateOptions& o, RecordWriter& writer, std::string* error) {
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
        std::uint64_t mask = 0;
        std::string why;
        if (!ParseTags(text, &mask, &why)) {
            *error = fmt::format("{}, line {}: {}", source, line, why);
            return false;
        }
        if (writer.count() == MaxRecordCount) {
            *error = fmt::format("{}, line {}: an index file holds at most {} records", source,
                                 line, MaxRecordCount);
            return false;
        }
        return writer.Add(mask, error);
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

int RunCreate(const CreateOptions& o) {
    const auto start = std::chrono::steady_clock::now();
    const sys::PathKind existing = sys::KindOf(o.out);
    if (existing == sys::PathKind::Folder) {
        Complain("create", fmt::format("{} is a folder", o.out));
        return ExitFailure;
    }
    if (existing != sys::PathKind::Missing && !o.force) {
        Complain("create", fmt::format("{} already exists; add --force to replace it", o.out));
        return ExitFailure;
    }

    std::string error;
    TempFile temp;
    if (!temp.Create(o.out, &error)) {
        Complain("create", fmt::format("cannot create a file next to {}: {}", o.out, error));
        return ExitFailure;
    }
    // An all-zero header until the end: a file left behind by a crash never loads.
    unsigned char header[HeaderSize] = {};
    RecordWriter writer(temp.handle(), o.out);
    std::string why;
    bool written = sys::WriteAll(temp.handle(), header, HeaderSize, &why);
    if (!written) error = fmt::format("cannot write {}: {}", o.out, why);
    written = written &&
              (o.random ? WriteRandom(o, writer, &error) : WriteFromText(o, writer, &error)) &&
              writer.Flush(&error);
    if (written) {
        EncodeHeader(header, writer.count());
        written = sys::WriteAt(temp.handle(), 0, header, HeaderSize, &why) && temp.Close(&why);
        if (!written) error = fmt::format("cannot write {}: {}", o.out, why);
    }
    if (!written) {
        temp.Discard();
        Complain("create", error + "; nothing was written");
        return ExitFailure;
    }

    switch (sys::PlaceFile(temp.path(), o.out, o.force, &error)) {
        case sys::PlaceResult::Placed:
            temp.Placed();
            break;
        case sys::PlaceResult::Exists:
            Complain("create", fmt::format("{} appeared while it was being written; it was left "
                                           "as it is (add --force to replace it)",
                                           o.out));
            return ExitFailure;
        case sys::PlaceResult::InUse:
            Complain("create",
                     fmt::format("cannot replace {}: another program has it open (a loaded "
                                 "index file cannot be replaced until the program that loaded "
                                 "it unloads it or ends); it was left as it is",
                                 o.out));
            return ExitFailure;
        case sys::PlaceResult::Failed:
            Complain("create",
                     fmt::format("cannot put the new file in place as {}: {}", o.out, error));
            return ExitFailure;
    }

    if (!o.quiet) {
        const double seconds = SecondsSince(start);
        std::uint64_t bytes = 0;
        ExpectedFileSize(writer.count(), &bytes);
        fmt::print("created {}: {} records, {} bytes, in {} ({} records/s)\n", o.out,
                   Grouped(writer.count()), Grouped(bytes), Seconds(seconds),
                   PerSecond(seconds > 0 ? writer.count() / seconds : 0));
        if (o.random) {
            const RandomMasks masks(o.seed, o.density);
            fmt::print("random tags: each set with probability {}{}, seed {}\n", o.density,
                       masks.Density() == o.density
                           ? ""
                           : fmt::format(" (used as {:.6f})", masks.Density()),
                       o.seed);
        }
    }
    return ExitOk;
}

}  // namespace vantrel_tool
