// Helpers for the top-tags tests: output arrays primed with sentinels, one call of the
// export, and a deliberately simple reference that ranks by sorting everything.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "index_files.h"

namespace vantrel_test {

// Entries past maxResults that are also checked, in case a write lands past the capacity.
inline constexpr std::uint32_t SpareEntries = 3;

// Values no query writes (an ordinal this high needs a file larger than any test's, and
// scores stop at 64), distinct per entry so a moved sentinel shows too.
inline std::uint32_t RecordSentinel(std::size_t k) {
    return 0xA5000000u + static_cast<std::uint32_t>(k);
}
inline std::uint32_t ScoreSentinel(std::size_t k) {
    return 0x5A000000u + static_cast<std::uint32_t>(k);
}

struct Ranked {
    std::vector<std::uint32_t> records;
    std::vector<std::uint32_t> scores;
    bool operator==(const Ranked&) const = default;
};

// What the query must answer: every record with a score of at least 1, stably sorted by
// score (so equal scores keep file order), cut to maxResults; and how many records it reads.
struct Expected {
    Ranked ranked;
    std::uint64_t examined;
};

inline Expected Oracle(const std::vector<std::uint64_t>& masks, std::uint64_t queryMask,
                       std::uint32_t maxResults) {
    struct Entry {
        std::uint32_t ordinal;
        std::uint32_t score;
    };
    std::vector<Entry> all;
    for (std::size_t i = 0; i < masks.size(); ++i) {
        const auto score = static_cast<std::uint32_t>(std::popcount(masks[i] & queryMask));
        if (score > 0) all.push_back({static_cast<std::uint32_t>(i), score});
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const Entry& a, const Entry& b) { return a.score > b.score; });
    Expected expected{{}, masks.size()};
    for (std::size_t k = 0; k < all.size() && k < maxResults; ++k) {
        expected.ranked.records.push_back(all[k].ordinal);
        expected.ranked.scores.push_back(all[k].score);
    }
    std::uint32_t fullMatches = 0;
    for (std::size_t i = 0; i < masks.size(); ++i) {
        if ((masks[i] & queryMask) == queryMask && ++fullMatches == maxResults) {
            expected.examined = i + 1;
            break;
        }
    }
    return expected;
}

// One call of Vantrel_TopTags on arrays of maxResults + SpareEntries sentinel-primed entries.
struct Outcome {
    Vantrel_Status status;
    std::uint32_t count;
    Ranked ranked;               // the first `count` entries (all of them on a failure)
    bool restUntouched;          // every entry from `count` on still holds its sentinel
    std::uint64_t scannedDelta;  // growth of Vantrel_RecordsScanned over the call
};

inline Outcome RunTopTags(const PathString& path, std::uint64_t queryMask,
                          std::uint32_t maxResults) {
    const std::size_t size = std::size_t{maxResults} + SpareEntries;
    std::vector<std::uint32_t> records(size), scores(size);
    for (std::size_t k = 0; k < size; ++k) {
        records[k] = RecordSentinel(k);
        scores[k] = ScoreSentinel(k);
    }
    Outcome out{};
    out.count = 0xC0C0C0C0u;
    const std::uint64_t before = Vantrel_RecordsScanned();
    out.status = Vantrel_TopTags(path.c_str(), queryMask, maxResults, records.data(), scores.data(),
                                 &out.count);
    out.scannedDelta = Vantrel_RecordsScanned() - before;
    const std::size_t written =
        out.status == Vantrel_Ok ? std::min<std::size_t>(out.count, size) : 0;
    out.ranked.records.assign(records.begin(), records.begin() + written);
    out.ranked.scores.assign(scores.begin(), scores.begin() + written);
    out.restUntouched = true;
    for (std::size_t k = written; k < size; ++k) {
        if (records[k] != RecordSentinel(k) || scores[k] != ScoreSentinel(k)) {
            out.restUntouched = false;
        }
    }
    return out;
}

inline std::string Describe(const Ranked& r) {
    std::string s;
    for (std::size_t k = 0; k < r.records.size(); ++k) {
        // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on a chain of +.
        if (k) s += ' ';
        s += std::to_string(r.records[k]);
        s += '/';
        s += std::to_string(r.scores[k]);
    }
    return s;
}

}  // namespace vantrel_test
