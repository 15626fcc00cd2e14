#include "index_check.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "top_tags_check.h"

using namespace vantrel_test;

namespace vantrel_fuzz {
namespace {

inline constexpr std::uint32_t MaxSpellings = 9;
inline constexpr std::size_t GuardEntries = 3;  // checked just before the arrays
inline constexpr std::uint32_t CountSentinel = 0xC0C0C0C0u;
inline constexpr std::uint32_t GuardSentinel = 0xDEAD0000u;

std::uint32_t U32(const std::vector<unsigned char>& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
}

std::uint64_t U64(const std::vector<unsigned char>& b, std::size_t at) {
    return (std::uint64_t{U32(b, at + 4)} << 32) | U32(b, at);
}

// The load rules, read straight off the format: the record count if the file loads, else 0.
std::uint64_t ExpectedRecordCount(const std::vector<unsigned char>& b) {
    if (b.size() < Vantrel_HeaderSize) return 0;
    if (U32(b, 0) != Vantrel_IndexMagic || U32(b, VersionAt) != Vantrel_IndexVersion ||
        U32(b, RecordSizeAt) != Vantrel_RecordSize) {
        return 0;
    }
    const std::uint64_t count = U64(b, RecordCountAt);
    if (count < 1 || count > 0xFFFFFFFFull) return 0;
    return Vantrel_HeaderSize + std::uint64_t{Vantrel_RecordSize} * count == b.size() ? count : 0;
}

std::string Hex(std::uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
    return text;
}

std::string Describe(const std::uint32_t* records, const std::uint32_t* scores,
                     std::uint32_t count) {
    std::string s;
    for (std::uint32_t k = 0; k < count && k < 40; ++k) {
        // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on a chain of +.
        if (k) s += ' ';
        s += std::to_string(records[k]);
        s += '/';
        s += std::to_string(scores[k]);
    }
    return count > 40 ? s + " ..." : s;
}

std::uint32_t Score(std::uint64_t mask, std::uint64_t query) {
    return static_cast<std::uint32_t>(std::popcount(mask & query));
}

}  // namespace

void Scratch::Write(const std::vector<unsigned char>& bytes) {
    WriteFile(file_, bytes);
}

void Scratch::Rewrite(const std::vector<unsigned char>& bytes, std::size_t) {
    Write(bytes);
}

Checker::Checker(Scratch& scratch) : scratch_(scratch) {
    std::filesystem::path path = scratch.file().parent_path();
    for (std::uint32_t k = 0; k < MaxSpellings; ++k, path /= ".") {
        spellings_.push_back(ToPathString(path / scratch.file().filename()));
    }
    probes_[0] = PathString();
    probes_[1] = PathString(260, u'a');
    probes_[2] = ToPathString(scratch.file().parent_path() / "missing");
}

// Output arrays of `length` entries that end where their buffers end, primed with
// sentinels, with guard entries before them.
Checker::Arrays Checker::Prime(std::size_t length) {
    if (length + GuardEntries > bufferLength_) {
        bufferLength_ = length + GuardEntries;
        outRecords_ = std::make_unique<std::uint32_t[]>(bufferLength_);
        outScores_ = std::make_unique<std::uint32_t[]>(bufferLength_);
    }
    std::uint32_t* const records = outRecords_.get() + (bufferLength_ - length);
    std::uint32_t* const scores = outScores_.get() + (bufferLength_ - length);
    for (std::size_t g = 1; g <= GuardEntries; ++g) {
        records[-static_cast<std::ptrdiff_t>(g)] = GuardSentinel + static_cast<std::uint32_t>(g);
        scores[-static_cast<std::ptrdiff_t>(g)] = GuardSentinel + static_cast<std::uint32_t>(g);
    }
    for (std::size_t k = 0; k < length; ++k) {
        records[k] = RecordSentinel(k);
        scores[k] = ScoreSentinel(k);
    }
    return {records, scores};
}

// Ranks every scored record for `mask` by counting: each score's records in file order,
// the scores descending; and lists the full matches. Kept while an input's queries ask
// with the same mask.
void Checker::Rank(std::uint64_t mask) {
    if (rankedMask_ == mask) return;
    rankedMask_ = mask;
    const std::size_t n = masks_.size();
    std::uint32_t perScore[65] = {};
    fullAt_.clear();
    for (std::size_t i = 0; i < n; ++i) {
        ++perScore[Score(masks_[i], mask)];
        if ((masks_[i] & mask) == mask) fullAt_.push_back(static_cast<std::uint32_t>(i));
    }
    std::uint32_t next[65] = {};
    std::uint32_t scored = 0;
    for (std::uint32_t s = 64; s >= 1; --s) {
        next[s] = scored;
        scored += perScore[s];
    }
    ranked_.resize(scored);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t s = Score(masks_[i], mask);
        if (s != 0) ranked_[next[s]++] = static_cast<std::uint32_t>(i);
    }
}

std::string Checker::CheckQuery(const PathString& path, const QuerySpec& q, std::uint64_t records) {
    const auto what = [&] {
        return "mask " + Hex(q.mask) + " max " + std::to_string(q.maxResults) + ": ";
    };
    // The library never writes at or beyond the count it reports, and no count exceeds the
    // record count: arrays that long are enough whatever the capacity.
    const std::size_t length =
        std::min<std::uint64_t>(q.maxResults, std::max<std::uint64_t>(records, 1)) + SpareEntries;
    const auto [outRecords, outScores] = Prime(length);
    std::uint32_t count = CountSentinel;
    const std::uint64_t before = Vantrel_RecordsScanned();
    const Vantrel_Status status =
        Vantrel_TopTags(path.c_str(), q.mask, q.maxResults, outRecords, outScores, &count);
    const std::uint64_t scanned = Vantrel_RecordsScanned() - before;

    const bool refused = q.mask == 0 || q.maxResults == 0;
    const std::uint64_t n = records;
    std::uint32_t expectedCount = 0;
    std::uint64_t examined = 0;
    if (!refused && n != 0) {
        Rank(q.mask);
        const auto scored = static_cast<std::uint32_t>(ranked_.size());
        expectedCount = std::min(scored, q.maxResults);
        // The scan stops at the record that fills the arrays with full matches.
        examined = q.maxResults <= fullAt_.size() ? fullAt_[q.maxResults - 1] + 1 : n;
        seen_.stoppedEarly |= examined < n;
        seen_.filledArrays |= scored > q.maxResults;
    }
    const Vantrel_Status expectedStatus = refused  ? Vantrel_InvalidArgument
                                          : n == 0 ? Vantrel_IndexUnavailable
                                                   : Vantrel_Ok;
    if (status != expectedStatus) {
        return what() + "status " + std::to_string(status) + ", expected " +
               std::to_string(expectedStatus);
    }
    const std::uint32_t wantCount = refused ? CountSentinel : expectedCount;
    if (count != wantCount) {
        return what() + "count " + std::to_string(count) + ", expected " +
               std::to_string(wantCount);
    }
    const std::uint32_t written = status == Vantrel_Ok ? count : 0;
    for (std::uint32_t k = 0; k < written; ++k) {
        if (outRecords[k] != ranked_[k] || outScores[k] != Score(masks_[ranked_[k]], q.mask)) {
            std::vector<std::uint32_t> scores(expectedCount);
            for (std::uint32_t e = 0; e < expectedCount; ++e) {
                scores[e] = Score(masks_[ranked_[e]], q.mask);
            }
            return what() + "entry " + std::to_string(k) + " differs: got " +
                   Describe(outRecords, outScores, count) + ", expected " +
                   Describe(ranked_.data(), scores.data(), expectedCount);
        }
    }
    for (std::size_t k = written; k < length; ++k) {
        if (outRecords[k] != RecordSentinel(k) || outScores[k] != ScoreSentinel(k)) {
            return what() + "wrote entry " + std::to_string(k) + ", at or beyond the count " +
                   std::to_string(written);
        }
    }
    for (std::size_t g = 1; g <= GuardEntries; ++g) {
        const auto at = -static_cast<std::ptrdiff_t>(g);
        if (outRecords[at] != GuardSentinel + g || outScores[at] != GuardSentinel + g) {
            return what() + "wrote before the arrays";
        }
    }
    if (scanned != examined) {
        return what() + "scanned " + std::to_string(scanned) + ", expected " +
               std::to_string(examined);
    }
    return "";
}

std::string Checker::Check(const unsigned char* data, std::size_t size) {
    DecodeInput(data, size, case_);
    seen_ = {};
    const std::vector<unsigned char>& file = case_.file;
    const std::uint64_t records = ExpectedRecordCount(file);
    const std::uint32_t spellings = std::min(case_.spellings, MaxSpellings);
    // The spelling of the only slot this input can load, or -1 (the file does not load,
    // or a warm loads several spellings into several slots).
    const int slot = records == 0     ? -1
                     : !case_.warm    ? static_cast<int>(spellings - 1)
                     : spellings == 1 ? 0
                                      : -1;
    // Loading costs several system calls, more than the rest of a small input. When the
    // last input left exactly this slot loaded, from a file of this size and header (so
    // of the same record count), the records are rewritten in place instead: the mapping
    // is shared, so the cached file shows the new records, and every query finds it
    // cached. Nothing else reads the file meanwhile (one thread), and the size never
    // changes under the mapping. Every other input starts from an empty cache, which
    // keeps the load and its validation covered.
    const bool reused = slot >= 0 && slot == cachedSpelling_ && file.size() == cachedSize_ &&
                        std::memcmp(file.data(), cachedHeader_, sizeof cachedHeader_) == 0;
    cachedSpelling_ = -1;
    if (reused) {
        scratch_.Rewrite(file, sizeof cachedHeader_);
    } else {
        Vantrel_ClearCache();
        scratch_.Write(file);
    }
    const std::uint64_t missesBefore = Vantrel_CacheMisses();
    const std::uint64_t hitsBefore = Vantrel_CacheHits();
    const auto misses = [&] { return Vantrel_CacheMisses() - missesBefore; };
    const auto hits = [&] { return Vantrel_CacheHits() - hitsBefore; };

    seen_.records = static_cast<std::uint32_t>(records);
    masks_.resize(records);
    for (std::uint64_t i = 0; i < records; ++i) {
        std::memcpy(&masks_[i],  // little-endian
                    &file[Vantrel_HeaderSize + Vantrel_RecordSize * i + Vantrel_TagMaskOffset],
                    sizeof(std::uint64_t));
    }
    rankedMask_ = 0;  // no mask of a query that reaches the file

    if (case_.warm) {
        for (std::uint32_t k = 0; k < spellings; ++k) {
            std::uint32_t count = 12345;
            const Vantrel_Status warm = Vantrel_Warm(spellings_[k].c_str(), &count);
            if (records == 0 ? warm != Vantrel_IndexUnavailable || count != 0
                             : warm != Vantrel_Ok || count != records) {
                return "warm " + std::to_string(k) + " of a file of " + std::to_string(records) +
                       " records (0: invalid) gave status " + std::to_string(warm) + ", count " +
                       std::to_string(count);
            }
        }
        const std::uint64_t loads = records != 0 && !reused ? spellings : 0;
        const std::uint64_t found = reused ? spellings : 0;
        if (misses() != loads || hits() != found) {
            return "counters after the load: " + std::to_string(misses()) + " misses, " +
                   std::to_string(hits()) + " hits; expected " + std::to_string(loads) + ", " +
                   std::to_string(found);
        }
    }

    const PathString& path = spellings_[spellings - 1];
    std::uint64_t asked = 0;  // queries that reached the cache
    for (std::size_t k = 0; k < case_.queries.size(); ++k) {
        const QuerySpec& q = case_.queries[k];
        const bool reaches = q.mask != 0 && q.maxResults != 0;
        // Every query of a file that does not load fails alike, each after a load attempt
        // that costs more than all else an input does: one shows it, where no warm did.
        if (records == 0 && reaches && (case_.warm || asked != 0)) continue;
        const std::string fault = CheckQuery(path, q, records);
        if (!fault.empty()) return "query " + std::to_string(k) + ", " + fault;
        asked += reaches;
    }
    // Without a warm, the first query that reached the cache loaded the file, unless it
    // was still cached.
    const bool loadedByQuery = !case_.warm && records != 0 && asked != 0 && !reused;
    const std::uint64_t warmed = case_.warm ? spellings : 0;
    const std::uint64_t loads = records == 0 || reused ? 0 : case_.warm ? spellings : loadedByQuery;
    const std::uint64_t found = records == 0 ? 0 : reused ? warmed + asked : asked - loadedByQuery;
    if (misses() != loads || hits() != found) {
        return "counters after the queries: " + std::to_string(misses()) + " misses, " +
               std::to_string(hits()) + " hits; expected " + std::to_string(loads) + ", " +
               std::to_string(found);
    }

    if (case_.probe != PathProbe::None) {
        const PathString& probe = probes_[static_cast<int>(case_.probe) - 1];
        const Vantrel_Status want =
            case_.probe == PathProbe::Missing ? Vantrel_IndexUnavailable : Vantrel_InvalidArgument;
        std::uint32_t count = 12345;
        const Vantrel_Status warm = Vantrel_Warm(probe.c_str(), &count);
        if (warm != want || count != 0) {
            return "path probe " + std::to_string(static_cast<int>(case_.probe)) +
                   ": warm gave status " + std::to_string(warm) + ", count " +
                   std::to_string(count);
        }
        const auto [outRecords, outScores] = Prime(SpareEntries);
        count = 12345;
        const Vantrel_Status query =
            Vantrel_TopTags(probe.c_str(), 1, 1, outRecords, outScores, &count);
        bool untouched = true;
        for (std::size_t k = 0; k < SpareEntries; ++k) {
            untouched &= outRecords[k] == RecordSentinel(k) && outScores[k] == ScoreSentinel(k);
        }
        if (query != want || count != 0 || !untouched) {
            return "path probe " + std::to_string(static_cast<int>(case_.probe)) +
                   ": query gave status " + std::to_string(query) + ", count " +
                   std::to_string(count);
        }
    }
    // The probes load nothing, so the one slot, if loaded, is still the only one.
    const bool loaded = reused || loadedByQuery || (case_.warm && records != 0);
    if (slot >= 0 && loaded && scratch_.RewritesInPlace()) {
        cachedSpelling_ = slot;
        cachedSize_ = file.size();
        std::memcpy(cachedHeader_, file.data(), sizeof cachedHeader_);
    } else {
        Vantrel_ClearCache();
    }
    return "";
}

}  // namespace vantrel_fuzz
