// One fuzz input (index_input.h) run through the exports and checked against a reference
// that reads the written bytes by the format's rules and ranks by counting. Shared by the
// fuzz target and by the test that replays the committed corpus on both builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "index_files.h"
#include "index_input.h"

namespace vantrel_fuzz {

// The file each input is written to, in a folder the caller owns.
class Scratch {
  public:
    explicit Scratch(std::filesystem::path file) : file_(std::move(file)) {}
    virtual ~Scratch() = default;
    const std::filesystem::path& file() const { return file_; }
    // Replaces the file's content. The library holds no mapping of it at that moment.
    virtual void Write(const std::vector<unsigned char>& bytes);
    // Whether Rewrite works: the file keeps its identity and size, so that a mapping of
    // it sees new bytes without a reload.
    virtual bool RewritesInPlace() const { return false; }
    // Overwrites bytes[from..] at the same offsets while the library may hold a mapping;
    // the size stays. Only called when RewritesInPlace().
    virtual void Rewrite(const std::vector<unsigned char>& bytes, std::size_t from);

  private:
    std::filesystem::path file_;
};

// What the last input turned out to be, for a replay to see that its corpus still has
// every shape.
struct Seen {
    std::uint32_t records = 0;  // 0: the file does not load
    bool stoppedEarly = false;  // some query stopped before the last record
    bool filledArrays = false;  // some query had more scored records than capacity
};

class Checker {
  public:
    explicit Checker(Scratch& scratch);
    // Decodes the input, writes its file once, warms and queries it and checks every
    // output; leaves the cache empty unless the next input may reuse it (Check). Returns what went
    // wrong, or an empty string. Once its buffers have grown, a check allocates nothing unless it
    // fails.
    std::string Check(const unsigned char* data, std::size_t size);
    const Seen& seen() const { return seen_; }

  private:
    std::string CheckQuery(const vantrel_test::PathString& path, const QuerySpec& query,
                           std::uint64_t records);
    struct Arrays {
        std::uint32_t* records;
        std::uint32_t* scores;
    };
    Arrays Prime(std::size_t length);
    void Rank(std::uint64_t mask);

    Scratch& scratch_;
    std::vector<vantrel_test::PathString> spellings_;  // spellings_[k]: the file, k "./" in
    vantrel_test::PathString probes_[3];               // empty, too long, missing
    IndexCase case_;
    Seen seen_;
    std::vector<std::uint64_t> masks_;  // read back from the written bytes
    // The one slot the last input left loaded: its spelling (-1: the cache is empty) and
    // its file's size and header.
    int cachedSpelling_ = -1;
    std::size_t cachedSize_ = 0;
    unsigned char cachedHeader_[32] = {};
    std::uint64_t rankedMask_ = 0;       // what ranked_ and fullAt_ were made for
    std::vector<std::uint32_t> ranked_;  // every scored record, in ranking order
    std::vector<std::uint32_t> fullAt_;  // the full matches' ordinals
    // The output arrays end where their allocation ends, so that a write past them is
    // caught by AddressSanitizer; their sentinels catch one inside.
    std::size_t bufferLength_ = 0;
    std::unique_ptr<std::uint32_t[]> outRecords_;
    std::unique_ptr<std::uint32_t[]> outScores_;
};

}  // namespace vantrel_fuzz
