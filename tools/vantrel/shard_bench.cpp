// A query of a shard set against the same records in one file, side by side in one process:
// for each case the two alternate, and the figure is the median of the paired ratios (one
// file's time over the set's), since memory bandwidth here drifts from run to run.
//
//   vantrel-shard-bench ONE SET [--runs N]
//
// ONE is an index file, SET the manifest of a shard set of the same records (as `vantrel
// create --random R --seed S` and the same with `--shards N` write them). Pin the process
// to one core per shard (taskset -c 0-7) so that no shard waits for a core.
//
// "bound" is what the machine allows a set: one plain thread per shard, started together,
// each making its shard's one call (no waves, no merge), timed to the last one's end. For a
// full scan it is the memory bandwidth that all the shards' cores share; the set's own
// cost is the gap between "set ms" and "bound ms".
//
// The one file's calls and the set's calling thread (which makes the set's first call, all
// of a query that asks one shard) run on one core, the first of those the process may use,
// so that an early stop compares two files rather than two cores' states; the set's other
// lanes, started before, keep the rest.
//
// The one file is queried in a child process: the library's cache holds 8 files, and a
// ninth in the same process would evict a shard on every turn (and each reload faults the
// whole file in again), which would measure loads, not queries. The two processes take
// turns through pipes, so that each pair of runs is still adjacent in time.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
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

// The processors the process was given, before StayOnFirstCore.
cpu_set_t Allowed() {
    static const cpu_set_t allowed = [] {
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) != 0) Fail("sched_getaffinity");
        return set;
    }();
    return allowed;
}

struct Case {
    int tags;
    std::uint32_t k;
};
constexpr Case Cases[] = {{3, 10}, {3, 1000}, {6, 10}, {6, 1000}, {12, 10}, {12, 1000}};

template <typename T>
void Send(int fd, const T& value) {
    if (write(fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) Fail("pipe");
}
template <typename T>
T Receive(int fd) {
    T value{};
    std::size_t got = 0;
    while (got < sizeof value) {
        const ssize_t n = read(fd, reinterpret_cast<char*>(&value) + got, sizeof value - got);
        if (n <= 0) Fail("pipe");
        got += static_cast<std::size_t>(n);
    }
    return value;
}

// The child: one file, queried when asked; answers with the time, then (when asked) the
// records scanned and the results.
[[noreturn]] void ServeOneFile(const std::string& file, int in, int out) {
    LibraryPath path;
    Vantrel_U32 count = 0;
    if (!ToLibraryPath(file, &path) || Vantrel_Warm(path.c_str(), &count) != Vantrel_Ok) {
        Fail("cannot load " + file);
    }
    Send(out, count);
    std::vector<Vantrel_U32> records(1000), scores(1000);
    for (;;) {
        const int c = Receive<int>(in);
        if (c < 0) std::_Exit(0);
        const bool report = c >= 100;
        const Case& q = Cases[c % 100];
        const std::uint64_t mask = (std::uint64_t{1} << q.tags) - 1;
        const Vantrel_U64 before = Vantrel_RecordsScanned();
        const auto start = Clock::now();
        if (Vantrel_TopTags(path.c_str(), mask, q.k, records.data(), scores.data(), &count) !=
            Vantrel_Ok) {
            Fail("a query failed");
        }
        Send(out, std::chrono::duration<double>(Clock::now() - start).count());
        if (report) {
            Send(out, static_cast<std::uint64_t>(Vantrel_RecordsScanned() - before));
            Send(out, count);
            for (Vantrel_U32 i = 0; i < count; ++i) {
                Send(out, records[i]);
                Send(out, scores[i]);
            }
        }
    }
}

// One plain thread a shard, released together; the time to the last one's end.
double Bound(const std::vector<SetQuery::Part>& parts, std::uint64_t mask, std::uint32_t k) {
    std::atomic<std::size_t> ready{0};
    std::atomic<bool> go{false};
    std::vector<double> ends(parts.size());
    std::vector<std::thread> threads;
    Clock::time_point start;
    for (std::size_t s = 0; s < parts.size(); ++s) {
        threads.emplace_back([&, s] {
            const cpu_set_t allowed = Allowed();  // not the starting thread's one core
            if (sched_setaffinity(0, sizeof allowed, &allowed) != 0) Fail("sched_setaffinity");
            std::vector<Vantrel_U32> records(k), scores(k);
            Vantrel_U32 count = 0;
            ready.fetch_add(1);
            while (!go.load()) {
            }
            if (Vantrel_TopTags(parts[s].path.c_str(), mask, k, records.data(), scores.data(),
                                &count) != Vantrel_Ok) {
                Fail("a query failed");
            }
            ends[s] = std::chrono::duration<double>(Clock::now() - start).count();
        });
    }
    while (ready.load() != parts.size()) {
    }
    start = Clock::now();
    go.store(true);
    for (auto& t : threads) t.join();
    return *std::max_element(ends.begin(), ends.end());
}

// The calling thread onto the first processor of the process's own set.
void StayOnFirstCore() {
    const cpu_set_t allowed = Allowed();
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) Fail("sched_setaffinity");
        return;
    }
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

    // The child, before this process loads anything.
    int ask[2], answer[2];
    if (pipe(ask) != 0 || pipe(answer) != 0) Fail("pipe");
    Allowed();
    const pid_t child = fork();
    if (child < 0) Fail("fork");
    if (child == 0) {
        close(ask[1]);
        close(answer[0]);
        StayOnFirstCore();
        ServeOneFile(files[0], ask[0], answer[1]);
    }
    close(ask[0]);
    close(answer[1]);
    const Vantrel_U32 oneCount = Receive<Vantrel_U32>(answer[0]);

    std::vector<SetQuery::Part> parts;
    std::uint64_t total = 0;
    for (const auto& shard : manifest["shards"]) {
        const std::string file = folder + shard["file"].get<std::string>();
        SetQuery::Part part;
        if (!ToLibraryPath(file, &part.path)) Fail("the path is not UTF-8: " + file);
        if (Vantrel_Warm(part.path.c_str(), &part.records) != Vantrel_Ok)
            Fail("cannot load " + file);
        part.first = total;
        total += part.records;
        parts.push_back(std::move(part));
    }
    if (total != oneCount) Fail("the shards do not hold the file's number of records");
    const std::size_t shards = parts.size();
    const std::vector<SetQuery::Part> plain = parts;
    SetQuery set(std::move(parts), shards, tagRecords);
    StayOnFirstCore();  // after the lanes started: they keep every core

    std::printf("%u records; %zu shards on %zu threads; median of %d paired runs\n", oneCount,
                shards, set.threads(), runs);
    std::printf("%5s %6s %12s %6s %14s %14s %10s %10s %10s %8s\n", "tags", "k", "scanned", "wave",
                "one file ms", "set ms", "one/set", "bound ms", "one/bound", "same");
    for (std::size_t c = 0; c < std::size(Cases); ++c) {
        const Case& q = Cases[c];
        const std::uint64_t mask = (std::uint64_t{1} << q.tags) - 1;
        std::vector<SetHit> hits;
        hits.reserve(q.k);
        std::vector<double> oneTimes, setTimes, ratios, boundTimes, boundRatios;
        std::size_t failed = 0;
        // A first turn each, untimed, which also gives the one file's answer.
        Send(ask[1], static_cast<int>(100 + c));
        Receive<double>(answer[0]);
        const auto scanned = Receive<std::uint64_t>(answer[0]);
        std::vector<std::pair<Vantrel_U32, Vantrel_U32>> expected(Receive<Vantrel_U32>(answer[0]));
        for (auto& e : expected) {
            e.first = Receive<Vantrel_U32>(answer[0]);
            e.second = Receive<Vantrel_U32>(answer[0]);
        }
        if (set.TopTags(mask, q.k, &hits, &failed) != Vantrel_Ok) Fail("a query failed");
        bool same = hits.size() == expected.size();
        for (std::size_t i = 0; same && i < expected.size(); ++i) {
            same = hits[i].ordinal == expected[i].first && hits[i].score == expected[i].second;
        }
        if (!same) Fail("the set's answer is not the file's");
        for (int run = 0; run < runs; ++run) {
            double t[2] = {};
            for (int turn = 0; turn < 2; ++turn) {
                const bool setTurn = (turn + run) % 2 == 1;  // alternate which goes first
                if (setTurn) {
                    const auto start = Clock::now();
                    if (set.TopTags(mask, q.k, &hits, &failed) != Vantrel_Ok)
                        Fail("a query failed");
                    t[1] = std::chrono::duration<double>(Clock::now() - start).count();
                } else {
                    Send(ask[1], static_cast<int>(c));
                    t[0] = Receive<double>(answer[0]);
                }
            }
            oneTimes.push_back(t[0]);
            setTimes.push_back(t[1]);
            ratios.push_back(t[0] / t[1]);
        }
        // After the set's lanes have gone to sleep (awake, they would share the cores), and
        // apart from the pairs: its 8 threads would leave the caches in another state for the
        // turn after them (a scan that stops early reads about as much as the L3 holds).
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (int run = 0; run < runs; ++run) {
            boundTimes.push_back(Bound(plain, mask, q.k));
            boundRatios.push_back(oneTimes[static_cast<std::size_t>(run)] / boundTimes.back());
        }
        std::printf("%5d %6u %12llu %6zu %14.3f %14.3f %10.2f %10.3f %10.2f %8s\n", q.tags, q.k,
                    static_cast<unsigned long long>(scanned), set.FirstWave(mask, q.k),
                    Median(oneTimes) * 1e3, Median(setTimes) * 1e3, Median(ratios),
                    Median(boundTimes) * 1e3, Median(boundRatios), "yes");
    }
    Send(ask[1], -1);
    waitpid(child, nullptr, 0);
    return 0;
}
