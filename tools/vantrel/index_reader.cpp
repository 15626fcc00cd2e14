/*
 * Opens index files, refuses those that break the format and hands out their records, turning each
 * failure into a Problem with a kind and a sentence for the user. OpenChecked does the opening
 * both for ReadHead, which closes the file again, and for IndexFile::Open, which keeps it once
 * CheckIndex finds no failure. Open must succeed before ReadRecords or ForEachBlock, since both
 * use the handle it leaves, and ForEachBlock also the record count and size it stored.
 */
#include "index_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "text.h"

namespace vantrel_tool {
namespace {

// Closes its handle on every return path; 0 stands for no handle, so setting h to 0 gives up
// ownership.
struct Closer {
    sys::Handle h = 0;
    ~Closer() {
        std::string ignored;
        if (h != 0) sys::Close(h, &ignored);
    }
};

// Success means only that the path is a regular file whose size and first bytes were read; the
// format is left to CheckIndex. On failure *problem is set, and a handle already opened stays in
// `file` for its Closer.
bool OpenChecked(const std::string& path, Closer* file, std::uint64_t* size,
                 unsigned char (&head)[HeaderSize], Problem* problem) {
    switch (sys::KindOf(path)) {
        case sys::PathKind::Missing:
            *problem = {ErrorKind::NotFound, fmt::format("cannot open {}: no such file", path)};
            return false;
        case sys::PathKind::Folder:
            *problem = {ErrorKind::NotAFile,
                        fmt::format("{} is a folder, not an index file", path)};
            return false;
        case sys::PathKind::Other:
            *problem = {ErrorKind::NotAFile, fmt::format("{} is not a regular file", path)};
            return false;
        case sys::PathKind::File:
            break;
    }
    std::string why;
    if (!sys::OpenForRead(path, &file->h, &why)) {
        // Keeps the Closer from closing whatever a failed open may have left in the handle.
        file->h = 0;
        *problem = {ErrorKind::Io, fmt::format("cannot open {}: {}", path, why)};
        return false;
    }
    *size = 0;
    std::fill(std::begin(head), std::end(head), 0);
    // The size has to come first, as it limits the read: a 10-byte file fills 10 bytes of head and
    // leaves the rest zero. An empty file skips the read and still succeeds, so that CheckIndex
    // can call it too short.
    if (!sys::FileSize(file->h, size, &why) ||
        (*size > 0 &&
         !sys::ReadAt(file->h, 0, head, *size < HeaderSize ? *size : HeaderSize, &why))) {
        *problem = {ErrorKind::Io, fmt::format("cannot read {}: {}", path, why)};
        return false;
    }
    return true;
}

}  // namespace

bool ReadHead(const std::string& path, std::uint64_t* size, unsigned char (&head)[HeaderSize],
              Problem* problem) {
    Closer file;
    return OpenChecked(path, &file, size, head, problem);
}

bool IsIndexAtAll(const Verdict& verdict) {
    // Valid() guards front(), which needs a non-empty list. The first entry is enough, because
    // TooShort stands alone and Magic is tested before the remaining rules.
    return verdict.Valid() || (verdict.failures.front().rule != Rule::TooShort &&
                               verdict.failures.front().rule != Rule::Magic);
}

std::string RefusalReason(const std::string& path, const Verdict& verdict) {
    // The verdict must hold at least one failure.
    const Failure& f = verdict.failures.front();
    // The rules after the magic say nothing of a file that is some other kind of file.
    const bool other = f.rule == Rule::Magic;
    // The count leaves out the failure already quoted: a wrong version and a wrong size give "and
    // 1 more".
    return fmt::format("{} is not {} index file: {} at offset {}: expected {}, found {}{}", path,
                       other ? "an" : "a valid", RuleTitle(f.rule), f.offset, f.expected,
                       f.foundText,
                       verdict.failures.size() > 1 && !other
                           ? fmt::format(" (and {} more; vantrel inspect {} shows them)",
                                         verdict.failures.size() - 1, ShellWord(path))
                           : "");
}

Problem ExplainRefusal(const std::string& path) {
    std::uint64_t size = 0;
    unsigned char head[HeaderSize];
    Problem problem;
    // Reads the path afresh, so the answer describes the file as it is now. If it passes every
    // rule, the format cannot be the reason, hence Unavailable below.
    if (!ReadHead(path, &size, head, &problem)) return problem;
    const Verdict verdict = CheckIndex(head, size);
    if (!verdict.Valid()) return {ErrorKind::InvalidFile, RefusalReason(path, verdict)};
    return {ErrorKind::Unavailable,
            fmt::format("index unavailable: the format of {} is sound, but the library cannot "
                        "load it now (another program may hold it open for writing or locked); "
                        "vantrel inspect {} asks again",
                        path, ShellWord(path))};
}

IndexFile::~IndexFile() {
    std::string ignored;
    if (file_ != 0) sys::Close(file_, &ignored);
}

bool IndexFile::Open(const std::string& path, Problem* problem) {
    Closer file;
    unsigned char head[HeaderSize];
    if (!OpenChecked(path, &file, &size_, head, problem)) return false;
    verdict_ = CheckIndex(head, size_);
    if (!verdict_.Valid()) {
        *problem = {ErrorKind::InvalidFile, RefusalReason(path, verdict_)};
        return false;
    }
    path_ = path;
    file_ = file.h;
    // The handle now belongs to the IndexFile; without this the Closer would close it on return.
    file.h = 0;
    return true;
}

// size_ can be quoted as the size the header gives because Open accepts a file only when the two
// are equal.
Problem IndexFile::Changed(const std::string& what) const {
    return {ErrorKind::FileChanged,
            fmt::format("{} changed while it was read: {}, and its header gives it {} bytes "
                        "(another program cut it short or is rewriting it); run the command "
                        "again once the file is complete",
                        path_, what, size_)};
}

bool IndexFile::ReadRecords(std::uint64_t first, std::uint64_t count, unsigned char* out,
                            Problem* problem) const {
    // The caller keeps the range within recordCount(); one past the end would read short and be
    // reported as a changed file. With first 2 and count 3 this reads 72 bytes from offset 80.
    const std::uint64_t offset = HeaderSize + RecordSize * first;
    const std::size_t length = static_cast<std::size_t>(RecordSize * count);
    std::size_t got = 0;
    std::string why;
    if (!sys::ReadUpTo(file_, offset, out, length, &got, &why)) {
        *problem = {ErrorKind::Io, fmt::format("cannot read {}: {}", path_, why)};
        return false;
    }
    if (got < length) {
        *problem = Changed(fmt::format("it ended before byte {}", offset + got));
        return false;
    }
    return true;
}

bool IndexFile::ForEachBlock(const BlockSink& take, Problem* problem) const {
    // Captures nothing and gets the BlockSink through `context`. It may be left by a jump just as
    // `take` may, so it too must own nothing that needs a destructor. The division is exact for
    // whole records, which is why the total and the block size passed below are multiples of
    // RecordSize.
    const auto sink = [](void* context, const unsigned char* data, std::size_t length) {
        (*static_cast<const BlockSink*>(context))(data, length / RecordSize);
    };
    std::uint64_t endedAt = 0;
    std::string why;
    switch (sys::ReadPass(file_, HeaderSize, RecordSize * recordCount(),
                          static_cast<std::size_t>(RecordSize * BlockRecords), sink,
                          const_cast<BlockSink*>(&take), &endedAt, &why)) {
        case sys::PassResult::Done:
            break;
        case sys::PassResult::Ended:
            *problem = Changed(fmt::format("it ended before byte {}", endedAt));
            return false;
        case sys::PassResult::Failed:
            *problem = {ErrorKind::Io, fmt::format("cannot read {}: {}", path_, why)};
            return false;
    }
    // A file cut short and written again between two blocks reads in full, partly as zeros;
    // its size afterwards is the one sign of it that is cheap to see.
    std::uint64_t now = 0;
    if (!sys::FileSize(file_, &now, &why)) {
        *problem = {ErrorKind::Io, fmt::format("cannot read {}: {}", path_, why)};
        return false;
    }
    // Growth counts as a change too. `take` has had the blocks by now, so on false the caller must
    // drop what it gathered from them.
    if (now != size_) {
        *problem = Changed(fmt::format("it has {} bytes now", now));
        return false;
    }
    return true;
}

}  // namespace vantrel_tool
