#include "index_input.h"

#include <algorithm>
#include <cstring>

namespace vantrel_fuzz {
namespace {

inline constexpr std::uint32_t Magic = Vantrel_IndexMagic;
inline constexpr std::size_t Header = Vantrel_HeaderSize;
inline constexpr std::size_t Record = Vantrel_RecordSize;
inline constexpr unsigned char FirstBroken = 0xF0;
inline constexpr unsigned char FirstRaw = 0xFE;
// A file has at most this many records per byte of its input, so that a longer input is
// also a costlier one: libFuzzer's length control then grows files slowly, and its merge,
// which keeps the shortest inputs for each feature, keeps the cheapest.
inline constexpr std::size_t RecordsPerInputByte = 32;

// The input, read front to back; zeros once it is used up.
class Reader {
  public:
    Reader(const unsigned char* data, std::size_t size) : at_(data), end_(data + size) {}
    bool exhausted() const { return at_ >= end_; }
    std::uint8_t U8() { return at_ < end_ ? *at_++ : 0; }
    std::uint16_t U16() { return static_cast<std::uint16_t>(U8() | U8() << 8); }
    std::uint32_t U32() { return U16() | std::uint32_t{U16()} << 16; }
    std::uint64_t U64() { return U32() | std::uint64_t{U32()} << 32; }
    const unsigned char* rest() const { return at_; }
    std::size_t left() const { return exhausted() ? 0 : static_cast<std::size_t>(end_ - at_); }

  private:
    const unsigned char* at_;
    const unsigned char* end_;
};

// splitmix64: cheap and well mixed, so that one seed byte changes every record.
class Generator {
  public:
    explicit Generator(std::uint64_t seed) : state_(seed) {}
    std::uint64_t Next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

  private:
    std::uint64_t state_;
};

void PutU32(unsigned char* at, std::uint32_t v) {
    std::memcpy(at, &v, sizeof v);
}
void PutU64(unsigned char* at, std::uint64_t v) {
    std::memcpy(at, &v, sizeof v);
}
std::uint32_t GetU32(const unsigned char* at) {
    std::uint32_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}
std::uint64_t GetU64(const unsigned char* at) {
    std::uint64_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// Four in five counts stay under 64 records, nearly all others under 4 096, and a single
// code reaches 65 536 (not 0xFF, which libFuzzer's mutations write far more often than
// others): each record costs every query of the input, and a few hundred already take
// the query down every path, so big files are kept rare.
std::uint32_t RecordCount(std::uint8_t bitsCode, std::uint16_t raw) {
    const std::uint32_t bits = bitsCode >= 208 && bitsCode < 250 ? 7u + bitsCode % 6u
                               : bitsCode == 250                 ? 16u
                                                                 : bitsCode % 7u;
    return 1 + (raw & ((1u << bits) - 1));
}

// The masks that score s against the query: its lowest or its highest s bits.
struct ScoreMasks {
    std::uint32_t full;
    std::uint64_t low[65];
    std::uint64_t high[65];
    explicit ScoreMasks(std::uint64_t query) : full(0), low{}, high{} {
        std::uint64_t bits[64];
        for (std::uint32_t b = 0; b < 64; ++b) {
            if (query >> b & 1) bits[full++] = std::uint64_t{1} << b;
        }
        for (std::uint32_t s = 1; s <= full; ++s) {
            low[s] = low[s - 1] | bits[s - 1];
            high[s] = high[s - 1] | bits[full - s];
        }
    }
};

// Appends the masks of one segment: scores in a pattern, or masks taken as they are. One
// draw of the generator per record: its bits choose the score, the bits and the noise.
void AppendSegment(Reader& in, Generator& gen, const ScoreMasks& sm, std::uint64_t noise,
                   std::uint32_t& filled, std::vector<std::uint64_t>& masks) {
    const std::uint8_t kind = in.U8() % 8;
    const std::uint8_t lengthBits = in.U8();
    const std::uint16_t lengthRaw = in.U16();
    const std::uint32_t a = in.U8(), b = in.U8();
    const std::uint32_t period = 1u + in.U16();
    std::uint64_t palette[8];
    const std::uint32_t paletteSize = 1 + a % 8;
    if (kind == 5) {
        for (std::uint32_t k = 0; k < paletteSize; ++k) palette[k] = in.U64();
    }
    const auto left = static_cast<std::uint32_t>(masks.size()) - filled;
    const std::uint32_t length =
        in.exhausted() ? left : std::min(left, 1 + (lengthRaw & ((1u << (lengthBits % 17)) - 1)));
    const std::uint32_t levels = sm.full + 1;
    const std::uint32_t sa = a % levels, sb = b % levels;
    const std::uint32_t lo = std::min(sa, sb), span = std::max(sa, sb) - lo + 1;
    std::uint64_t* const out = masks.data() + filled;
    filled += length;
    if (kind == 5) {  // literal masks, in turn or at random
        for (std::uint32_t j = 0; j < length; ++j) {
            out[j] =
                palette[(b & 1 ? static_cast<std::uint32_t>(gen.Next() >> 32) : j) % paletteSize];
        }
        return;
    }
    if (kind == 6) {  // random masks, sparser with every AND
        for (std::uint32_t j = 0; j < length; ++j) {
            std::uint64_t m = gen.Next();
            for (std::uint32_t t = 0; t < b % 4; ++t) m &= gen.Next();
            out[j] = m;
        }
        return;
    }
    // The patterns advance by counting, not dividing: a division per record would cost
    // more than the rest of the record.
    std::uint32_t phase = 0, level = sa;
    for (std::uint32_t j = 0; j < length; ++j) {
        const std::uint64_t r = gen.Next();
        std::uint32_t score;
        switch (kind) {
            case 0:  // constant
                score = sa;
                break;
            case 1:  // rising, by one every `period` records
                score = level;
                if (++phase == period) {
                    phase = 0;
                    level = level + 1 == levels ? 0 : level + 1;
                }
                break;
            case 2:  // falling
                score = level;
                if (++phase == period) {
                    phase = 0;
                    level = level == 0 ? levels - 1 : level - 1;
                }
                break;
            case 3:  // random within a range
                score = lo + static_cast<std::uint32_t>(((r >> 32) * span) >> 32);
                break;
            case 4:  // a full match every `period` records
                score = phase == 0 ? sm.full : sa;
                if (++phase == period) phase = 0;
                break;
            default:  // one of two scores, the second with odds period/256
                score = (r >> 56) < (period & 0xFF) ? sb : sa;
                break;
        }
        out[j] = (r >> 31 & 1 ? sm.high[score] : sm.low[score]) | (r & noise);
    }
}

// The number of full matches of `mask` among the first `upTo` records.
std::uint32_t FullMatches(const std::vector<std::uint64_t>& masks, std::uint64_t mask,
                          std::size_t upTo) {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < upTo && i < masks.size(); ++i) n += (masks[i] & mask) == mask;
    return n;
}

std::uint64_t QueryMask(std::uint8_t kind, std::uint64_t value, std::uint64_t query) {
    switch (kind % 8) {
        case 2:
            return value;
        case 3:
            return ~0ull;
        case 4:
            return ~query;
        case 5:
            return std::uint64_t{1} << (value % 64);
        case 6:
            return query & value;
        case 7:
            return value & 1 ? query : 0;  // 0 must be refused
        default:
            return query;
    }
}

// `centre` moved by `offset` - 2 (a positive capacity).
std::uint32_t Around(std::uint32_t centre, std::uint32_t offset) {
    const std::int64_t v = std::int64_t{centre} + offset - 2;
    return v < 1 ? 1u : static_cast<std::uint32_t>(v);
}

// Capacities around the places where the query changes course: the full matches there
// are (each stops the scan early at another place), the record count, the largest.
std::uint32_t Capacity(std::uint8_t kind, std::uint32_t value, std::uint64_t mask,
                       const std::vector<std::uint64_t>& masks) {
    const auto n = static_cast<std::uint32_t>(masks.size());
    switch (kind % 8) {
        case 0:
            return 1 + value % 32;
        case 1:
            return std::max(1u, FullMatches(masks, mask, value % (n + 1)));
        case 2:
            return Around(n, value % 5);
        case 3:
            return 1 + value % (n + 2);
        case 4:
            return 0xFFFFFFFFu - value % 4;
        case 5:
            return value;
        case 6:
            return Around(FullMatches(masks, mask, n), value % 3);
        default:
            return value & 1;  // 0 must be refused
    }
}

// One rule of the header or the size broken, on a file that was valid.
void BreakRule(std::uint8_t rule, std::uint8_t filler, std::vector<unsigned char>& file) {
    const std::uint64_t count = GetU64(&file[RecordCountAt]);
    switch (rule) {
        case 0:
            file[filler % 4] ^= static_cast<unsigned char>(1u << (filler / 4 % 8));
            break;
        case 1:
            PutU32(&file[VersionAt], 0);
            break;
        case 2:
            PutU32(&file[VersionAt], 2 + filler);
            break;
        case 3:
            PutU32(&file[RecordSizeAt], Record - 1);
            break;
        case 4:
            PutU32(&file[RecordSizeAt], Record + 1);
            break;
        case 5:
            PutU64(&file[RecordCountAt], 0);
            break;
        case 6:
            PutU64(&file[RecordCountAt], count + 1);
            break;
        case 7:
            PutU64(&file[RecordCountAt], count - 1);
            break;
        case 8:
            file.pop_back();
            break;
        case 9:
            file.push_back(filler);
            break;
        case 10:
            PutU64(&file[RecordCountAt], count + (1ull << 32));
            break;
        case 11:  // 24 * 2^61 wraps to 0: the size still matches
            PutU64(&file[RecordCountAt], count + (1ull << 61));
            break;
        case 12:
            file.resize(filler % Header);
            break;
        default:
            file.resize(Header);
            break;
    }
}

// Masks and capacities from the bytes the library never reads (header 8-15 and 28-31) and
// from the first record's mask, with fixed edge values beside them.
void RawQueries(IndexCase& out) {
    const std::vector<unsigned char>& f = out.file;
    const std::uint64_t seed = f.size() >= 16 ? GetU64(&f[8]) : 0x5;
    const std::uint32_t capacitySeed = f.size() >= 32 ? GetU32(&f[28]) : 3;
    const std::uint64_t first = f.size() >= 56 ? GetU64(&f[48]) : ~0ull;
    const std::uint32_t records =
        f.size() >= Header ? static_cast<std::uint32_t>((f.size() - Header) / Record) : 0;
    out.queries = {{seed, 1 + capacitySeed % (records + 2)},
                   {~seed, records},
                   {std::uint64_t{1} << (seed & 63), 1},
                   {~0ull, 0xFFFFFFFFu},
                   {first, std::max(1u, records)},
                   {0, 1},
                   {1, 0}};
}

}  // namespace

void DecodeInput(const unsigned char* data, std::size_t size, IndexCase& out) {
    Reader in(data, size);
    const std::uint8_t shape = in.U8();
    out.queries.clear();
    out.masks.clear();
    out.spellings = 1;
    out.warm = true;
    out.probe = PathProbe::None;
    if (shape >= FirstRaw) {
        out.file.assign(in.rest(), in.rest() + in.left());
        RawQueries(out);
        return;
    }
    const std::uint8_t countBits = in.U8();
    const auto longest = static_cast<std::uint32_t>(std::min<std::size_t>(
        std::max<std::size_t>(size, 1) * RecordsPerInputByte, MaxDecodedRecords));
    const std::uint32_t records = std::min(RecordCount(countBits, in.U16()), longest);
    const std::uint64_t queryMask = in.U64();
    const std::uint64_t noise = in.U64() & ~queryMask;
    Generator gen(in.U32());
    const std::uint8_t filler = in.U8();
    const std::uint8_t flags = in.U8();
    // Each load costs more than all else an input does: one input in 64 loads its file nine
    // times, which evicts the first load.
    const std::uint8_t queries = in.U8();
    out.warm = (flags & 16) == 0;
    out.spellings = out.warm && (flags & 15) == 15 && queries >> 6 == 3 ? 9 : 1;
    const std::uint32_t probe = flags >> 5;
    out.probe = probe < 5 ? PathProbe::None : static_cast<PathProbe>(probe - 4);

    struct Pending {
        std::uint8_t maskKind;
        std::uint64_t maskValue;
        std::uint8_t capKind;
        std::uint32_t capValue;
    } pending[4];
    const std::uint32_t queryCount = 1 + queries % 4;
    for (std::uint32_t q = 0; q < queryCount; ++q) {
        pending[q].maskKind = in.U8();
        pending[q].maskValue = in.U64();
        pending[q].capKind = in.U8();
        pending[q].capValue = in.U32();
    }

    const ScoreMasks scoreMasks(queryMask != 0 ? queryMask : 1);
    out.masks.resize(records);
    for (std::uint32_t filled = 0; filled < records;) {
        AppendSegment(in, gen, scoreMasks, noise, filled, out.masks);
    }
    for (std::uint32_t q = 0; q < queryCount; ++q) {
        const std::uint64_t mask = QueryMask(pending[q].maskKind, pending[q].maskValue, queryMask);
        out.queries.push_back(
            {mask, Capacity(pending[q].capKind, pending[q].capValue, mask, out.masks)});
    }

    out.file.resize(Header + Record * std::size_t{records});
    unsigned char* const f = out.file.data();
    PutU32(f, Magic);
    PutU32(f + VersionAt, Vantrel_IndexVersion);
    std::memset(f + 8, filler, 8);
    PutU64(f + RecordCountAt, records);
    PutU32(f + RecordSizeAt, Record);
    std::memset(f + 28, filler ^ 0x5A, 4);
    for (std::uint32_t i = 0; i < records; ++i) {
        unsigned char* const r = f + Header + Record * std::size_t{i};
        std::memset(r, static_cast<unsigned char>(filler + i), Vantrel_TagMaskOffset);
        PutU64(r + Vantrel_TagMaskOffset, out.masks[i]);
    }
    if (shape >= FirstBroken)
        BreakRule(static_cast<std::uint8_t>(shape - FirstBroken), filler, out.file);
}

}  // namespace vantrel_fuzz
