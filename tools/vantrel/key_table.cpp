#include "key_table.h"

#include <fmt/format.h>

#include <cstring>

#include "index_format.h"
#include "sidecar.h"
#include "text.h"

namespace vantrel_tool {
namespace {

constexpr std::size_t BufferBytes = std::size_t{1} << 20;

}  // namespace

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.find_last_of(
#ifdef _WIN32
        "/\\:"
#else
        "/"
#endif
    );
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string BesideIndex(const std::string& indexPath, const std::string& name) {
    return indexPath.substr(0, indexPath.size() - BaseName(indexPath).size()) + name;
}

KeyTableWriter::KeyTableWriter(sys::Handle file, std::string name)
    : file_(file), name_(std::move(name)), buffer_(BufferBytes) {}

bool KeyTableWriter::Begin(std::string* error) {
    const unsigned char zeros[KeyTableHeaderSize] = {};
    std::string why;
    if (!sys::WriteAll(file_, zeros, sizeof zeros, &why)) {
        *error = fmt::format("cannot write {}: {}", name_, why);
        return false;
    }
    return true;
}

bool KeyTableWriter::Add(std::string_view key, unsigned char* record, std::string* error) {
    StoreU64(record, end_);
    StoreU64(record + 8, key.size());
    end_ += key.size();
    if (key.size() > buffer_.size() - used_ && !Flush(error)) return false;
    if (key.size() > buffer_.size()) {
        std::string why;
        if (!sys::WriteAll(file_, key.data(), key.size(), &why)) {
            *error = fmt::format("cannot write {}: {}", name_, why);
            return false;
        }
        return true;
    }
    std::memcpy(buffer_.data() + used_, key.data(), key.size());
    used_ += key.size();
    return true;
}

bool KeyTableWriter::Flush(std::string* error) {
    if (used_ == 0) return true;
    std::string why;
    const bool ok = sys::WriteAll(file_, buffer_.data(), used_, &why);
    if (!ok) *error = fmt::format("cannot write {}: {}", name_, why);
    used_ = 0;
    return ok;
}

bool KeyTableWriter::Finish(std::uint64_t fileId, std::uint64_t recordCount, std::string* error) {
    if (!Flush(error)) return false;
    unsigned char header[KeyTableHeaderSize] = {};
    StoreU32(header, KeyTableMagic);
    StoreU32(header + 4, KeyTableVersion);
    StoreU64(header + 8, fileId);
    StoreU64(header + 16, recordCount);
    std::string why;
    if (!sys::WriteAt(file_, 0, header, sizeof header, &why)) {
        *error = fmt::format("cannot write {}: {}", name_, why);
        return false;
    }
    return true;
}

KeyTable::~KeyTable() {
    std::string ignored;
    if (file_ != 0) sys::Close(file_, &ignored);
}

bool KeyTable::Open(const std::string& path, std::uint64_t fileId, std::uint64_t recordCount,
                    std::string* problem) {
    if (sys::KindOf(path) != sys::PathKind::File) {
        *problem =
            sys::KindOf(path) == sys::PathKind::Missing ? "no such file" : "not a regular file";
        return false;
    }
    sys::Handle h = 0;
    std::string why;
    if (!sys::OpenForRead(path, &h, &why)) {
        *problem = why;
        return false;
    }
    std::uint64_t size = 0;
    unsigned char header[KeyTableHeaderSize] = {};
    const bool read = sys::FileSize(h, &size, &why) && size >= KeyTableHeaderSize &&
                      sys::ReadAt(h, 0, header, sizeof header, &why);
    if (!read) {
        *problem = why.empty() ? "shorter than its 32-byte header" : why;
    } else if (LoadU32(header) != KeyTableMagic) {
        *problem = "not a key table (no \"VTRK\" at its start)";
    } else if (LoadU32(header + 4) != KeyTableVersion) {
        *problem = fmt::format("version {} is not one this tool reads (it reads {})",
                               LoadU32(header + 4), KeyTableVersion);
    } else if (LoadU64(header + 8) != fileId) {
        *problem = fmt::format("it was written for another index file (id {}; this file's is {})",
                               FileIdText(LoadU64(header + 8)), FileIdText(fileId));
    } else if (LoadU64(header + 16) != recordCount) {
        *problem = fmt::format("it holds the keys of {}, and this file has {}",
                               Counted(LoadU64(header + 16), "record", "records"),
                               Counted(recordCount, "record", "records"));
    } else {
        file_ = h;
        size_ = size;
        return true;
    }
    sys::Close(h, &why);
    return false;
}

bool KeyTable::Read(const unsigned char* record, std::string* key, std::string* error) const {
    const std::uint64_t offset = LoadU64(record), length = LoadU64(record + 8);
    if (offset < KeyTableHeaderSize || offset > size_ || length > size_ - offset ||
        length > MaxKeyTableKey) {
        *error = fmt::format("a key at offset {} of {} bytes lies outside the key table", offset,
                             length);
        return false;
    }
    key->assign(static_cast<std::size_t>(length), '\0');
    return length == 0 || sys::ReadAt(file_, offset, key->data(), key->size(), error);
}

}  // namespace vantrel_tool
