#include "index_check.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "index_files.h"
#include "top_tags_check.h"

using namespace vantrel_test;

namespace vantrel_fuzz {
namespace {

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
    if (b.size() < 32) return 0;
    if (U32(b, 0) != 0x58525456 || U32(b, 4) != 1 || U32(b, 24) != 24) return 0;
    const std::uint64_t count = U64(b, 16);
    if (count < 1 || count > 0xFFFFFFFFull) return 0;
    return 32 + 24 * count == b.size() ? count : 0;
}

struct Query {
    std::uint64_t mask;
    std::uint32_t maxResults;
};

std::uint64_t RotateLeft(std::uint64_t v, unsigned by) {
    by &= 63;
    return by == 0 ? v : (v << by) | (v >> (64 - by));
}

// Masks and capacities from bytes the library never reads (header bytes 8-15 and 28-31) and
// from the first record's mask, with fixed edge values around them. A mask or capacity of
// 0 is kept: it must be refused.
std::vector<Query> QueriesFor(const std::vector<unsigned char>& b, std::uint64_t records) {
    const std::uint64_t seed = b.size() >= 16 ? U64(b, 8) : 0x5;
    const std::uint32_t capacitySeed = b.size() >= 32 ? U32(b, 28) : 3;
    // A file that does not load fails every query the same way: a few show it.
    if (records == 0) return {{seed | 1, 1 + capacitySeed % 8}, {~0ull, 1}, {0, 1}, {1, 0}};
    std::vector<Query> queries;
    std::vector<std::uint64_t> masks = {
        seed, ~seed, RotateLeft(seed, capacitySeed), std::uint64_t{1} << (seed & 63), ~0ull, 0};
    masks.push_back(U64(b, 48));  // the first record's own mask
    const auto bound = static_cast<std::uint32_t>(std::min<std::uint64_t>(records, 1u << 16));
    const std::uint32_t capacities[] = {1 + capacitySeed % (bound + 2), 1, bound, bound + 1, 0};
    for (std::uint64_t mask : masks) {
        for (std::uint32_t capacity : capacities) queries.push_back({mask, capacity});
    }
    return queries;
}

std::string Hex(std::uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
    return text;
}

std::string CheckOnce(const std::filesystem::path& scratch, const std::vector<unsigned char>& b,
                      const std::vector<Query>& queries, const char* variant) {
    const std::string where = std::string(variant) + ": ";
    WriteFile(scratch, b);
    const PathString path = ToPathString(scratch);
    Vantrel_ClearCache();

    const std::uint64_t records = ExpectedRecordCount(b);
    std::uint32_t count = 12345;
    const Vantrel_Status warm = Vantrel_Warm(path.c_str(), &count);
    if (records == 0) {
        if (warm != Vantrel_IndexUnavailable || count != 0) {
            return where + "an invalid file gave status " + std::to_string(warm) + ", count " +
                   std::to_string(count);
        }
    } else if (warm != Vantrel_Ok || count != records) {
        return where + "a valid file of " + std::to_string(records) + " records gave status " +
               std::to_string(warm) + ", count " + std::to_string(count);
    }
    if (Vantrel_CacheMisses() != (records != 0 ? 1u : 0u) || Vantrel_CacheHits() != 0) {
        return where + "counters after the load: " + std::to_string(Vantrel_CacheMisses()) +
               " misses, " + std::to_string(Vantrel_CacheHits()) + " hits";
    }

    std::vector<std::uint64_t> masks(records);
    for (std::uint64_t i = 0; i < records; ++i) masks[i] = U64(b, 48 + 24 * i);
    std::uint64_t hits = 0;
    for (const Query& q : queries) {
        const auto what = [&] {
            return where + "mask " + Hex(q.mask) + " max " + std::to_string(q.maxResults) + ": ";
        };
        const Outcome out = RunTopTags(path, q.mask, q.maxResults);
        if (q.mask == 0 || q.maxResults == 0) {
            if (out.status != Vantrel_InvalidArgument || out.count != 0xC0C0C0C0u ||
                !out.restUntouched || out.scannedDelta != 0) {
                return what() + "an argument error was not refused cleanly";
            }
            continue;
        }
        if (records == 0) {
            if (out.status != Vantrel_IndexUnavailable || out.count != 0 || !out.restUntouched ||
                out.scannedDelta != 0) {
                return what() + "a query of an invalid file gave status " +
                       std::to_string(out.status);
            }
            continue;
        }
        ++hits;
        const Expected expected = Oracle(masks, q.mask, q.maxResults);
        if (out.status != Vantrel_Ok) return what() + "status " + std::to_string(out.status);
        if (out.count != expected.ranked.records.size() || out.ranked != expected.ranked) {
            return what() + "got " + Describe(out.ranked) + ", expected " +
                   Describe(expected.ranked);
        }
        if (!out.restUntouched) return what() + "wrote at or beyond the reported count";
        if (out.scannedDelta != expected.examined) {
            return what() + "scanned " + std::to_string(out.scannedDelta) + ", expected " +
                   std::to_string(expected.examined);
        }
    }
    if (Vantrel_CacheHits() != hits) {
        return where + std::to_string(Vantrel_CacheHits()) + " hits for " + std::to_string(hits) +
               " queries of a cached file";
    }
    Vantrel_ClearCache();
    return "";
}

}  // namespace

std::string CheckIndexBytes(const std::filesystem::path& scratch, const unsigned char* data,
                            std::size_t size) {
    const std::vector<unsigned char> bytes(data, data + size);
    const std::vector<Query> queries = QueriesFor(bytes, ExpectedRecordCount(bytes));
    std::string fault = CheckOnce(scratch, bytes, queries, "as given");
    if (!fault.empty()) return fault;
    // Header bytes 8-15 and 28-31 and bytes 0-15 of each record are never read: changing
    // them must change nothing (the queries stay those of the original bytes).
    std::vector<unsigned char> changed = bytes;
    for (std::size_t i = 8; i < 16 && i < changed.size(); ++i) changed[i] ^= 0x5A;
    for (std::size_t i = 28; i < 32 && i < changed.size(); ++i) changed[i] ^= 0x5A;
    for (std::size_t r = 32; r < changed.size(); r += 24) {
        for (std::size_t i = r; i < r + 16 && i < changed.size(); ++i) changed[i] ^= 0xA5;
    }
    return CheckOnce(scratch, changed, queries, "with the ignored bytes changed");
}

}  // namespace vantrel_fuzz
