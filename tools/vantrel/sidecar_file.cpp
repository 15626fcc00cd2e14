#include "sidecar_file.h"

#include <fmt/format.h>

namespace vantrel_tool {

bool ReadSmallFile(const std::string& path, std::string* text, std::string* error) {
    constexpr std::uint64_t Limit = std::uint64_t{1} << 20;
    if (sys::KindOf(path) == sys::PathKind::Missing) {
        *error = "no such file";
        return false;
    }
    if (sys::KindOf(path) != sys::PathKind::File) {
        *error = "not a regular file";
        return false;
    }
    sys::Handle h = 0;
    if (!sys::OpenForRead(path, &h, error)) return false;
    std::uint64_t size = 0;
    bool ok = sys::FileSize(h, &size, error);
    if (ok && size > Limit) {
        *error = fmt::format("larger than {} bytes", Limit);
        ok = false;
    }
    if (ok) {
        text->assign(static_cast<std::size_t>(size), '\0');
        ok = size == 0 || sys::ReadAt(h, 0, text->data(), text->size(), error);
    }
    std::string ignored;
    sys::Close(h, &ignored);
    return ok;
}

FileMeta ReadMeta(const std::string& indexPath) {
    FileMeta m;
    m.path = MetaPathFor(indexPath);
    if (sys::KindOf(m.path) == sys::PathKind::Missing) return m;
    std::string text, why;
    if (!ReadSmallFile(m.path, &text, &why) || !DecodeMeta(text, &m.meta, &why)) {
        m.state = FileMeta::State::Unreadable;
        m.problem = fmt::format("{} cannot be used: {}", m.path, why);
        return m;
    }
    m.state = FileMeta::State::Read;
    return m;
}

bool LoadTagNames(const std::string& tagsFile, const FileMeta& meta, TagNames* names,
                  Problem* problem) {
    if (tagsFile.empty()) {
        *names = meta.state == FileMeta::State::Read && meta.meta.named ? TagNames(meta.meta.tags)
                                                                        : TagNames();
        return true;
    }
    std::string text, why;
    std::vector<std::string> list;
    if (!ReadSmallFile(tagsFile, &text, &why)) {
        *problem = {ErrorKind::Io, fmt::format("cannot read --tags-file {}: {}", tagsFile, why)};
        return false;
    }
    if (!ParseTagNamesFile(text, &list, &why)) {
        *problem = {ErrorKind::BadInput, fmt::format("--tags-file {}, {}", tagsFile, why)};
        return false;
    }
    *names = TagNames(std::move(list));
    return true;
}

bool LoadFileNames(const std::string& indexPath, const std::string& tagsFile, FileNames* out,
                   Problem* problem) {
    out->meta = ReadMeta(indexPath);
    if (out->meta.state == FileMeta::State::Unreadable) out->warnings.push_back(out->meta.problem);
    return LoadTagNames(tagsFile, out->meta, &out->names, problem);
}

}  // namespace vantrel_tool
