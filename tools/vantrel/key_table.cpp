/*
 * Writes and reads the file that holds the key bytes of an index, laid end to end after a fixed
 * header, while each 16-byte index record holds only its key's offset and length. A KeyTableWriter
 * is used in the order Begin, Add for each record, Finish; the real header is written last. A
 * KeyTable must be opened first, which checks that the file belongs to the given index, and then
 * answers whether a record's key lies inside it and fetches many keys with few reads. Two helpers
 * place such a file in the index's own directory.
 */
#include "key_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "index_format.h"
#include "sidecar.h"
#include "text.h"

namespace vantrel_tool {
namespace {

// 1 MiB: small keys are gathered up to this size, so that most of them cost no write of their own.
constexpr std::size_t BufferBytes = std::size_t{1} << 20;
// Keys closer than this share a read: reading the bytes between costs less than another
// call. One read spans at most MaxSpan bytes.
constexpr std::uint64_t JoinGap = 4096;
constexpr std::uint64_t MaxSpan = std::uint64_t{1} << 20;

}  // namespace

// The part after the last separator, or the whole path when there is none. On Windows the colon
// counts too, so "C:a" gives "a".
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

// Keeps the directory part with its separator: for "dir/a.idx" and "k", the first 9 - 5 = 4
// characters are "dir/" and the result is "dir/k". An index path without a directory gives the
// name alone.
std::string BesideIndex(const std::string& indexPath, const std::string& name) {
    return indexPath.substr(0, indexPath.size() - BaseName(indexPath).size()) + name;
}

KeyTableWriter::KeyTableWriter(sys::Handle file, std::string name)
    : file_(file), name_(std::move(name)), buffer_(BufferBytes) {}

// Reserves the header's space with zeros, so the keys follow it in plain sequential writes. Until
// Finish fills it in, Open refuses the file for lack of the magic number.
bool KeyTableWriter::Begin(std::string* error) {
    const unsigned char zeros[KeyTableHeaderSize] = {};
    std::string why;
    if (!sys::WriteAll(file_, zeros, sizeof zeros, &why)) {
        *error = fmt::format("cannot write {}: {}", name_, why);
        return false;
    }
    return true;
}

// Fills in the record with the key's offset and length, then buffers the key. The offset is the
// key's final place in the file, counted in end_ whether or not earlier keys have been written
// yet. After a false return the output must be given up, since end_ has already moved on.
bool KeyTableWriter::Add(std::string_view key, unsigned char* record, std::string* error) {
    StoreU64(record, end_);
    StoreU64(record + 8, key.size());
    end_ += key.size();
    // With 1,048,000 bytes in use, 576 are left, so a key of 1000 bytes empties the buffer first.
    if (key.size() > buffer_.size() - used_ && !Flush(error)) return false;
    // A key larger than the whole buffer is written directly. The Flush above has already put the
    // earlier keys out, so the order in the file still matches the offsets.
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

// The remaining keys go out before the header, so a file with a valid header has had all its keys
// handed to the system. It does not close the handle.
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

// A handle of 0 means that no table was opened. A failed close is ignored because the file was
// only read.
KeyTable::~KeyTable() {
    std::string ignored;
    if (file_ != 0) sys::Close(file_, &ignored);
}

// Takes ownership of the handle only when every check passes; each failure sets *problem, closes
// the handle and leaves the object as it was.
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
    // The order matters: the size is known before the header is read, so a short file fails
    // without an error text and gets the message about its length.
    const bool read = sys::FileSize(h, &size, &why) && size >= KeyTableHeaderSize &&
                      sys::ReadAt(h, 0, header, sizeof header, &why);
    if (!read) {
        *problem = why.empty() ? "shorter than its 32-byte header" : why;
    } else if (LoadU32(header) != KeyTableMagic) {
        *problem = "not a key table (no 'VTRK' at its start)";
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

// Subtracting offset from size_ only after offset <= size_ avoids both underflow and an
// overflowing offset + length: with size_ 100 and offset 40, a length up to 60 fits. Offsets
// inside the header are refused.
bool KeyTable::Holds(const unsigned char* record) const {
    const std::uint64_t offset = LoadU64(record), length = LoadU64(record + 8);
    return offset >= KeyTableHeaderSize && offset <= size_ && length <= size_ - offset &&
           length <= MaxKeyTableKey;
}

// Fetches the keys in file order but returns them in the order of the records. All records are
// checked before the first read. When a read fails, *keys may be partly filled and must not be
// used.
bool KeyTable::ReadMany(const std::vector<const unsigned char*>& records,
                        std::vector<std::string>* keys, std::string* error) const {
    struct Extent {
        std::uint64_t offset, length;
        std::size_t result;
    };
    std::vector<Extent> extents;
    extents.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::uint64_t offset = LoadU64(records[i]), length = LoadU64(records[i] + 8);
        if (!Holds(records[i])) {
            *error = fmt::format("a key at offset {} of {} bytes lies outside the key table",
                                 offset, length);
            return false;
        }
        // The position in the caller's list travels with the extent, since the sort below loses
        // it.
        extents.push_back({offset, length, i});
    }
    std::sort(extents.begin(), extents.end(),
              [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
    keys->assign(records.size(), std::string());
    std::unique_ptr<char[]> span;  // not zeroed first: every byte of it is read into
    std::uint64_t room = 0;
    for (std::size_t first = 0; first < extents.size();) {
        // Gathers neighbouring keys into one read: 50 bytes at 1000 and 10 bytes at 3000 are
        // joined, as 3000 <= 1050 + 4096, and one read covers 1000 to 3010. The first key is taken
        // whatever its length, so one longer than MaxSpan is still read.
        const std::uint64_t start = extents[first].offset;
        std::uint64_t end = start + extents[first].length;
        std::size_t last = first + 1;
        while (last < extents.size() && extents[last].offset <= end + JoinGap &&
               std::max(end, extents[last].offset + extents[last].length) - start <= MaxSpan) {
            // Keys may overlap or repeat, so the end must not move back when a later one lies
            // inside an earlier one.
            end = std::max(end, extents[last].offset + extents[last].length);
            ++last;
        }
        // The buffer only grows and is reused from group to group.
        if (end - start > room) {
            room = end - start;
            span.reset(new char[static_cast<std::size_t>(room)]);
        }
        // A group made up of empty keys needs no read.
        if (end > start &&
            !sys::ReadAt(file_, start, span.get(), static_cast<std::size_t>(end - start), error)) {
            return false;
        }
        for (std::size_t e = first; e < last; ++e) {
            (*keys)[extents[e].result].assign(span.get() + (extents[e].offset - start),
                                              static_cast<std::size_t>(extents[e].length));
        }
        first = last;
    }
    return true;
}

}  // namespace vantrel_tool
