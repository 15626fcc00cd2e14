/*
 * Builds index files as byte vectors and writes them into a folder that lives as long as its
 * TempDir. HeaderBytes lays out the header, IndexBytes extends it with records, and TempDir::Index
 * passes the result to File, which writes it through WriteFile.
 */
#include "index_files.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace vantrel_test {
namespace {

// Stores the lowest byte first whatever the host's byte order, so 0x58525456 becomes 56 54 52 58.
// The vector must already reach at + 4, since indexing does not grow it.
void PutU32(std::vector<unsigned char>& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

void PutU64(std::vector<unsigned char>& out, std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

PathString ToPathString(const std::filesystem::path& path) {
    const std::u16string units = path.u16string();
    return PathString(units.begin(), units.end());
}

std::vector<unsigned char> HeaderBytes(std::uint32_t magic, std::uint32_t version,
                                       std::uint64_t recordCount, std::uint32_t recordSize) {
    std::vector<unsigned char> out(format::HeaderSize, 0xEE);  // opaque bytes: never zero
    // The four fields leave bytes 8-15 and 28-31 holding the fill.
    PutU32(out, 0, magic);
    PutU32(out, format::VersionOffset, version);
    PutU64(out, format::RecordCountOffset, recordCount);
    PutU32(out, format::RecordSizeOffset, recordSize);
    return out;
}

std::vector<unsigned char> IndexBytes(const std::vector<std::uint64_t>& masks) {
    std::vector<unsigned char> out =
        HeaderBytes(format::Magic, format::Version, masks.size(), format::RecordSize);
    out.resize(format::FileSize(masks.size()), 0xA5);
    // The mask ends its record: with two masks the file is 80 bytes and the second mask takes
    // bytes 72-79.
    for (std::size_t i = 0; i < masks.size(); ++i) PutU64(out, format::MaskAt(i), masks[i]);
    return out;
}

void WriteFile(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    // The counter keeps names apart when two folders are made within one clock tick.
    path_ = std::filesystem::temp_directory_path() /
            ("vantrel-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    Vantrel_ClearCache();
    // With an error_code, a failed removal is not thrown out of the destructor, which would end
    // the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::Index(const std::string& name,
                                     const std::vector<std::uint64_t>& masks) {
    return File(name, IndexBytes(masks));
}

std::filesystem::path TempDir::File(const std::string& name,
                                    const std::vector<unsigned char>& bytes) {
    const std::filesystem::path path = path_ / name;
    WriteFile(path, bytes);
    return path;
}

}  // namespace vantrel_test
