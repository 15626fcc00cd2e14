#include "tag_counts.h"

#include <bit>
#include <cstring>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "index_format.h"

namespace vantrel_tool {
namespace {

static_assert(std::endian::native == std::endian::little, "masks are read in place");

constexpr std::uint64_t Nibbles = 0x1111111111111111ull;
constexpr std::uint64_t LowNibbles = 0x0F0F0F0F0F0F0F0Full;
// A nibble counts to 15 and a byte to 255: records per round (a multiple of four; with
// two records to a vector, each nibble counts half of them), rounds per emptying of the
// bytes (at most 255 records).
#if defined(__SSE2__)
constexpr std::uint64_t RoundRecords = 28;
constexpr int ByteRounds = 9;
#else
constexpr std::uint64_t RoundRecords = 12;
constexpr int ByteRounds = 21;
#endif

std::uint64_t MaskAt(const unsigned char* records, std::uint64_t i) {
    std::uint64_t mask;
    std::memcpy(&mask, records + i * RecordSize + TagMaskOffsetInRecord, sizeof mask);
    return mask;
}

// The 64 per-bit counts are kept as bit-parallel counters: four words of 4-bit counters
// (word r, nibble i counts bit 4i + r), emptied every round of records into eight words
// of 8-bit counters (word 2r + h, byte j counts bit 8j + 4h + r), emptied every 252
// records into the 64-bit totals. A record costs a dozen plain operations instead of
// 64. Records go four at a time, each with a histogram of its own, so that records in a
// row with equal tag counts do not wait on each other's increments.
class Counters {
  public:
    explicit Counters(TagCounts* totals) : totals_(totals) {}
    // Not a destructor: a count is left by a jump when its pages are cut off (IndexFile),
    // which may skip no destructor.
    void Finish() {
        Spill();
        for (int c = 0; c <= 64; ++c) {
            totals_->perCount[c] +=
                perCount_[0][c] + perCount_[1][c] + perCount_[2][c] + perCount_[3][c];
        }
    }

    void Round(const unsigned char* at, std::uint64_t n) {
        std::uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
        const auto add = [&](std::uint64_t m, std::uint64_t* perCount) {
            a0 += m & Nibbles;
            a1 += (m >> 1) & Nibbles;
            a2 += (m >> 2) & Nibbles;
            a3 += (m >> 3) & Nibbles;
            ++perCount[std::popcount(m)];
        };
        std::uint64_t i = 0;
#if defined(__SSE2__)
        // Two records to a vector: the counters take half the instructions. Measured with
        // vantrel-stats-bench (20 M records, one core): 1.50 times the time of reading the
        // mapping with scalar counters, 1.20 with these.
        const __m128i nibbleMask = _mm_set1_epi64x(static_cast<long long>(Nibbles));
        __m128i v0 = _mm_setzero_si128(), v1 = v0, v2 = v0, v3 = v0;
        const auto addPair = [&](std::uint64_t x, std::uint64_t y) {
            const __m128i m = _mm_unpacklo_epi64(_mm_cvtsi64_si128(static_cast<long long>(x)),
                                                 _mm_cvtsi64_si128(static_cast<long long>(y)));
            v0 = _mm_add_epi64(v0, _mm_and_si128(m, nibbleMask));
            v1 = _mm_add_epi64(v1, _mm_and_si128(_mm_srli_epi64(m, 1), nibbleMask));
            v2 = _mm_add_epi64(v2, _mm_and_si128(_mm_srli_epi64(m, 2), nibbleMask));
            v3 = _mm_add_epi64(v3, _mm_and_si128(_mm_srli_epi64(m, 3), nibbleMask));
        };
        for (; i + 4 <= n; i += 4, at += 4 * RecordSize) {
            const std::uint64_t m0 = MaskAt(at, 0), m1 = MaskAt(at, 1);
            const std::uint64_t m2 = MaskAt(at, 2), m3 = MaskAt(at, 3);
            addPair(m0, m1);
            addPair(m2, m3);
            ++perCount_[0][std::popcount(m0)];
            ++perCount_[1][std::popcount(m1)];
            ++perCount_[2][std::popcount(m2)];
            ++perCount_[3][std::popcount(m3)];
        }
        // The two halves of each vector count different records, up to 14 each.
        const __m128i vectors[4] = {v0, v1, v2, v3};
        for (int r = 0; r < 4; ++r) {
            AddNibbles(r, static_cast<std::uint64_t>(_mm_cvtsi128_si64(vectors[r])));
            AddNibbles(r, static_cast<std::uint64_t>(
                              _mm_cvtsi128_si64(_mm_unpackhi_epi64(vectors[r], vectors[r]))));
        }
#else
        for (; i + 4 <= n; i += 4, at += 4 * RecordSize) {
            add(MaskAt(at, 0), perCount_[0]);
            add(MaskAt(at, 1), perCount_[1]);
            add(MaskAt(at, 2), perCount_[2]);
            add(MaskAt(at, 3), perCount_[3]);
        }
#endif
        for (; i < n; ++i, at += RecordSize) add(MaskAt(at, 0), perCount_[i & 3]);
        const std::uint64_t nibbles[4] = {a0, a1, a2, a3};
        for (int r = 0; r < 4; ++r) AddNibbles(r, nibbles[r]);
        if (++rounds_ == ByteRounds) Spill();
    }

  private:
    void AddNibbles(int r, std::uint64_t nibbles) {
        bytes_[2 * r] += nibbles & LowNibbles;
        bytes_[2 * r + 1] += (nibbles >> 4) & LowNibbles;
    }

    void Spill() {
        for (int w = 0; w < 8; ++w) {
            const int r = w / 2, h = w % 2;
            for (int j = 0; j < 8; ++j) {
                totals_->perTag[8 * j + 4 * h + r] += (bytes_[w] >> (8 * j)) & 0xFF;
            }
            bytes_[w] = 0;
        }
        rounds_ = 0;
    }

    TagCounts* totals_;
    std::uint64_t bytes_[8] = {};
    int rounds_ = 0;
    std::uint64_t perCount_[4][65] = {};
};

static_assert(std::is_trivially_destructible_v<Counters>);

}  // namespace

std::uint64_t TagCounts::Used() const {
    std::uint64_t used = 0;
    for (int k = 0; k < 64; ++k) {
        if (perTag[k] != 0) used |= std::uint64_t{1} << k;
    }
    return used;
}

void CountTags(const unsigned char* records, std::uint64_t count, TagCounts* counts) {
    Counters counters(counts);
    for (std::uint64_t first = 0; first < count; first += RoundRecords) {
        const std::uint64_t n = count - first < RoundRecords ? count - first : RoundRecords;
        counters.Round(records + first * RecordSize, n);
    }
    counters.Finish();
    counts->records += count;
}

}  // namespace vantrel_tool
