#include "index_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "text.h"

namespace vantrel_tool {
namespace {

struct Closer {
    sys::Handle h = 0;
    ~Closer() {
        std::string ignored;
        if (h != 0) sys::Close(h, &ignored);
    }
};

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
        file->h = 0;
        *problem = {ErrorKind::Io, fmt::format("cannot open {}: {}", path, why)};
        return false;
    }
    *size = 0;
    std::fill(std::begin(head), std::end(head), 0);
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
    return verdict.Valid() || (verdict.failures.front().rule != Rule::TooShort &&
                               verdict.failures.front().rule != Rule::Magic);
}

std::string RefusalReason(const std::string& path, const Verdict& verdict) {
    const Failure& f = verdict.failures.front();
    // The rules after the magic say nothing of a file that is some other kind of file.
    const bool other = f.rule == Rule::Magic;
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
    if (!ReadHead(path, &size, head, &problem)) return problem;
    const Verdict verdict = CheckIndex(head, size);
    if (!verdict.Valid()) return {ErrorKind::InvalidFile, RefusalReason(path, verdict)};
    return {ErrorKind::Unavailable,
            fmt::format("index unavailable: the format of {} is sound, but the library cannot "
                        "load it now (another program may hold it open for writing or locked); "
                        "vantrel inspect {} asks again",
                        path, ShellWord(path))};
}

bool IndexFile::Open(const std::string& path, Problem* problem) {
    Closer file;
    std::uint64_t size = 0;
    unsigned char head[HeaderSize];
    if (!OpenChecked(path, &file, &size, head, problem)) return false;
    verdict_ = CheckIndex(head, size);
    if (!verdict_.Valid()) {
        *problem = {ErrorKind::InvalidFile, RefusalReason(path, verdict_)};
        return false;
    }
    std::string why;
    if (!sys::MapForRead(file.h, size, &view_, &why)) {
        *problem = {ErrorKind::Io, fmt::format("cannot map {}: {}", path, why)};
        return false;
    }
    return true;
}

}  // namespace vantrel_tool
