/*
 * Reads the small files that sit beside an index and settles which tag names and key format a
 * command works with. LoadFileNames takes the identity from the index's header, has ReadMeta
 * decode and pair the sidecar, and picks the names; ResultKeys::Open then chooses a key format
 * from that and may open a key table. An unusable sidecar or key table becomes a warning and work
 * goes on without it, but a bad --tags-file is an error. ResultKeys::Open comes before ReadMany,
 * which relies on the format and table it stored.
 */
#include "sidecar_file.h"

#include <fmt/format.h>

namespace vantrel_tool {

bool ReadSmallFile(const std::string& path, std::string* text, std::string* error,
                   std::uint64_t limit) {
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
    // Checked before the buffer is sized, so a huge file costs no memory.
    if (ok && size > limit) {
        *error = fmt::format("{} bytes, larger than the {} bytes a reader takes", size, limit);
        ok = false;
    }
    if (ok) {
        text->assign(static_cast<std::size_t>(size), '\0');
        // An empty file succeeds with empty text and no read; whether that is acceptable is left
        // to the parser.
        ok = size == 0 || sys::ReadAt(h, 0, text->data(), text->size(), error);
    }
    // Close gets its own string, so it cannot overwrite the read error already in *error.
    std::string ignored;
    sys::Close(h, &ignored);
    return ok;
}

IndexIdentity IdentityOf(const unsigned char (&head)[HeaderSize]) {
    // Taking the array by reference keeps its length in the type, so a buffer of another size does
    // not compile.
    return {LoadU64(head + FileIdOffset), LoadU64(head + RecordCountOffset)};
}

FileMeta ReadMeta(const std::string& indexPath, const IndexIdentity& identity) {
    FileMeta m;
    m.path = MetaPathFor(indexPath);
    // A missing sidecar is no problem to report: the path is filled in and the problem text stays
    // empty.
    if (sys::KindOf(m.path) == sys::PathKind::Missing) return m;
    std::string text, why;
    IndexMeta meta;
    // Set ahead of the checks so that both early returns carry it; only a sidecar that passes them
    // all becomes Paired.
    m.state = FileMeta::State::Unusable;
    if (!ReadSmallFile(m.path, &text, &why) || !DecodeMeta(text, &meta, &why)) {
        m.problem = fmt::format(
            "{} cannot be used: {}; tags show as numbers and results have "
            "no keys",
            m.path, why);
        return m;
    }
    why = PairingProblem(meta, identity.fileId, identity.recordCount);
    if (!why.empty()) {
        m.problem = fmt::format(
            "{} does not belong to this file: {}; tags show as numbers and "
            "results have no keys",
            m.path, why);
        return m;
    }
    m.state = FileMeta::State::Paired;
    m.meta = std::move(meta);
    return m;
}

bool LoadTagNames(const std::string& tagsFile, const FileMeta& meta, TagNames* names,
                  Problem* problem) {
    // A given --tags-file replaces the sidecar's names altogether, and if it fails there is no
    // falling back to them.
    if (tagsFile.empty()) {
        *names = meta.state == FileMeta::State::Paired && meta.meta.named ? TagNames(meta.meta.tags)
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
    std::uint64_t size = 0;
    unsigned char head[HeaderSize] = {};
    Problem unread;
    // A failed read does not fail this function: the message is kept in unreadable, and the names
    // are still loaded, so a bad --tags-file is reported either way.
    if (ReadHead(indexPath, &size, head, &unread)) {
        out->identity = IdentityOf(head);
        out->meta = ReadMeta(indexPath, out->identity);
        if (out->meta.state == FileMeta::State::Unusable) {
            out->warnings.push_back(out->meta.problem);
        }
    } else {
        // The command fails on the index itself, in its own words; no sidecar is paired.
        out->meta.path = MetaPathFor(indexPath);
        out->unreadable = unread.message;
    }
    return LoadTagNames(tagsFile, out->meta, &out->names, problem);
}

void ResultKeys::Open(const std::string& indexPath, const FileNames& known, KeyFormat asked,
                      std::vector<std::string>* warnings) {
    const bool paired = known.meta.state == FileMeta::State::Paired;
    // The format asked for wins over the sidecar's, and without either there are no keys.
    format_ = asked != KeyFormat::None ? asked
              : paired                 ? known.meta.meta.keyFormat
                                       : KeyFormat::None;
    if (format_ != KeyFormat::Text) return;
    // Text keys live in a key table when the paired sidecar names one; without a paired
    // sidecar, a table beside the index that carries its identity is its own.
    std::string tablePath;
    // BesideIndex is given the index path because the sidecar holds a bare file name. The unpaired
    // case needs a non-zero id, since a table can be recognised as this index's only by that.
    if (paired && !known.meta.meta.keyTable.empty()) {
        tablePath = BesideIndex(indexPath, known.meta.meta.keyTable);
    } else if (!paired && known.identity.fileId != 0 &&
               sys::KindOf(KeyTablePathFor(indexPath)) != sys::PathKind::Missing) {
        tablePath = KeyTablePathFor(indexPath);
    }
    // Text without a table is valid: format_ stays Text and ReadMany decodes the keys from the
    // records themselves.
    if (tablePath.empty()) return;
    auto table = std::make_unique<KeyTable>();
    std::string why;
    if (table->Open(tablePath, known.identity.fileId, known.identity.recordCount, &why)) {
        table_ = std::move(table);
        return;
    }
    warnings->push_back(
        fmt::format("the key table {} cannot be used: {}; results have no keys", tablePath, why));
    // Dropping the format keeps ReadMany from decoding the records as inline text when their keys
    // were meant to come from the table.
    format_ = KeyFormat::None;
}

bool ResultKeys::ReadMany(const std::vector<const unsigned char*>& records,
                          std::vector<std::string>* keys, std::string* error) const {
    // table_ is set only after a successful Open. Otherwise each record yields one key, in the
    // order given, and this path cannot fail.
    if (table_ != nullptr) return table_->ReadMany(records, keys, error);
    keys->clear();
    for (const unsigned char* record : records) keys->push_back(DecodeKey(format_, record));
    return true;
}

}  // namespace vantrel_tool
