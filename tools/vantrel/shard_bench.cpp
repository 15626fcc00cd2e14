// A query of a shard set against the same records in one file, side by side in one process:
// for each case the two alternate, and the figure is the median of the paired ratios (one
// file's time over the set's), since memory bandwidth here drifts from run to run.
//
//   vantrel-shard-bench ONE SET [--runs N]
//
// ONE is an index file, SET the manifest of a shard set of the same records (as `vantrel
// create --random R --seed S` and the same with `--shards N` write them). Pin the process
// to one core per shard (taskset -c 0-7) so that no shard waits for a core.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shard_query.h"
#include "text.h"
#include "vantrel.h"

namespace {

using namespace vantrel_tool;
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

[[noreturn]] void Fail(const std::string& why) {
    std::fprintf(stderr, "vantrel-shard-bench: %s\n", why.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> files;
    int runs = 15;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            files.push_back(a);
        }
    }
    if (files.size() != 2) {
        std::fprintf(stderr, "usage: vantrel-shard-bench ONE SET [--runs N]\n");
        return 2;
    }
    std::ifstream in(files[1], std::ios::binary);
    const nlohmann::json manifest = nlohmann::json::parse(in, nullptr, false);
    if (manifest.is_discarded() || !manifest.contains("shards"))
        Fail("not a manifest: " + files[1]);
    const std::string folder = files[1].substr(0, files[1].find_last_of('/') + 1);
    std::vector<std::uint64_t> tagRecords;
    if (manifest["tag_records"].is_array()) {
        tagRecords = manifest["tag_records"].get<std::vector<std::uint64_t>>();
    }
    for (const auto& shard : manifest["shards"]) {
        files.push_back(folder + shard["file"].get<std::string>());
    }
    files.erase(files.begin() + 1);
    LibraryPath one;
    if (!ToLibraryPath(files[0], &one)) Fail("the path is not UTF-8: " + files[0]);
    Vantrel_U32 oneCount = 0;
    if (Vantrel_Warm(one.c_str(), &oneCount) != Vantrel_Ok) Fail("cannot load " + files[0]);
    std::vector<SetQuery::Part> parts;
    std::uint64_t total = 0;
    for (std::size_t s = 1; s < files.size(); ++s) {
        SetQuery::Part part;
        if (!ToLibraryPath(files[s], &part.path)) Fail("the path is not UTF-8: " + files[s]);
        if (Vantrel_Warm(part.path.c_str(), &part.records) != Vantrel_Ok) {
            Fail("cannot load " + files[s]);
        }
        part.first = total;
        total += part.records;
        parts.push_back(std::move(part));
    }
    if (total != oneCount) Fail("the shards do not hold the file's number of records");
    const std::size_t shards = parts.size();
    SetQuery set(std::move(parts), shards, tagRecords);

    std::printf("%u records; %zu shards on %zu threads; median of %d paired runs\n", oneCount,
                shards, set.threads(), runs);
    std::printf("%5s %6s %12s %6s %14s %14s %10s %8s\n", "tags", "k", "scanned", "wave",
                "one file ms", "set ms", "one/set", "same");
    struct Case {
        int tags;
        std::uint32_t k;
    };
    const Case cases[] = {{3, 10}, {3, 1000}, {6, 10}, {6, 1000}, {12, 10}, {12, 1000}};
    for (const Case& c : cases) {
        const std::uint64_t mask = (std::uint64_t{1} << c.tags) - 1;
        std::vector<Vantrel_U32> records(c.k), scores(c.k);
        std::vector<SetHit> hits;
        hits.reserve(c.k);
        std::vector<double> oneTimes, setTimes, ratios;
        std::size_t failed = 0;
        Vantrel_U32 count = 0;
        const Vantrel_U64 before = Vantrel_RecordsScanned();
        Vantrel_TopTags(one.c_str(), mask, c.k, records.data(), scores.data(), &count);
        const Vantrel_U64 scanned = Vantrel_RecordsScanned() - before;
        for (int run = 0; run < runs; ++run) {
            double t[2] = {};
            for (int turn = 0; turn < 2; ++turn) {
                const bool setTurn = (turn + run) % 2 == 1;  // alternate which goes first
                const auto start = Clock::now();
                const Vantrel_Status status =
                    setTurn ? set.TopTags(mask, c.k, &hits, &failed)
                            : Vantrel_TopTags(one.c_str(), mask, c.k, records.data(), scores.data(),
                                              &count);
                t[setTurn] = std::chrono::duration<double>(Clock::now() - start).count();
                if (status != Vantrel_Ok) Fail("a query failed");
            }
            oneTimes.push_back(t[0]);
            setTimes.push_back(t[1]);
            ratios.push_back(t[0] / t[1]);
        }
        bool same = hits.size() == count;
        for (std::size_t i = 0; same && i < count; ++i) {
            same = hits[i].ordinal == records[i] && hits[i].score == scores[i];
        }
        std::printf("%5d %6u %12llu %6zu %14.3f %14.3f %10.2f %8s\n", c.tags, c.k,
                    static_cast<unsigned long long>(scanned), set.FirstWave(mask, c.k),
                    Median(oneTimes) * 1e3, Median(setTimes) * 1e3, Median(ratios),
                    same ? "yes" : "NO");
        if (!same) Fail("the set's answer is not the file's");
    }
    return 0;
}
