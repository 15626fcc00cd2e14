#include "tag_counts.h"

#include <bit>
#include <cstring>

#include "index_format.h"

namespace vantrel_tool {
namespace {

static_assert(std::endian::native == std::endian::little, "masks are read in place");

constexpr std::uint64_t Nibbles = 0x1111111111111111ull;
constexpr std::uint64_t LowNibbles = 0x0F0F0F0F0F0F0F0Full;
// A nibble counts to 15 and a byte to 255: records per nibble round, rounds per byte round.
constexpr std::uint64_t NibbleRound = 15;
constexpr int ByteRounds = 17;

std::uint64_t MaskAt(const unsigned char* records, std::uint64_t i) {
    std::uint64_t mask;
    std::memcpy(&mask, records + i * RecordSize + TagMaskOffsetInRecord, sizeof mask);
    return mask;
}

// The 64 per-bit counts are kept as bit-parallel counters: four words of 4-bit counters
// (word r, nibble i counts bit 4i + r), emptied every 15 records into eight words of 8-bit
// counters (word 2r + h, byte j counts bit 8j + 4h + r), emptied every 255 records into the
// 64-bit totals. A record costs a dozen plain operations instead of 64.
class BitCounters {
  public:
    explicit BitCounters(std::uint64_t* totals) : totals_(totals) {}

    void AddRound(const unsigned char* records, std::uint64_t first, std::uint64_t n,
                  std::uint64_t (*perCount)[65]) {
        std::uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t m = MaskAt(records, first + i);
            a0 += m & Nibbles;
            a1 += (m >> 1) & Nibbles;
            a2 += (m >> 2) & Nibbles;
            a3 += (m >> 3) & Nibbles;
            // Four histograms, so that records in a row with equal counts do not wait on
            // each other's increments.
            ++perCount[i & 3][std::popcount(m)];
        }
        const std::uint64_t nibbles[4] = {a0, a1, a2, a3};
        for (int r = 0; r < 4; ++r) {
            bytes_[2 * r] += nibbles[r] & LowNibbles;
            bytes_[2 * r + 1] += (nibbles[r] >> 4) & LowNibbles;
        }
        if (++rounds_ == ByteRounds) Spill();
    }

    void Spill() {
        for (int w = 0; w < 8; ++w) {
            const int r = w / 2, h = w % 2;
            for (int j = 0; j < 8; ++j) totals_[8 * j + 4 * h + r] += (bytes_[w] >> (8 * j)) & 0xFF;
            bytes_[w] = 0;
        }
        rounds_ = 0;
    }

  private:
    std::uint64_t* totals_;
    std::uint64_t bytes_[8] = {};
    int rounds_ = 0;
};

}  // namespace

std::uint64_t TagCounts::Used() const {
    std::uint64_t used = 0;
    for (int k = 0; k < 64; ++k) {
        if (perTag[k] != 0) used |= std::uint64_t{1} << k;
    }
    return used;
}

void CountTags(const unsigned char* records, std::uint64_t count, TagCounts* counts) {
    std::uint64_t perCount[4][65] = {};
    BitCounters bits(counts->perTag);
    for (std::uint64_t first = 0; first < count; first += NibbleRound) {
        const std::uint64_t n = count - first < NibbleRound ? count - first : NibbleRound;
        bits.AddRound(records, first, n, perCount);
    }
    bits.Spill();
    for (int c = 0; c <= 64; ++c) {
        counts->perCount[c] += perCount[0][c] + perCount[1][c] + perCount[2][c] + perCount[3][c];
    }
    counts->records += count;
}

}  // namespace vantrel_tool
