// The top-tags query against the limit of the hardware and against a straightforward
// implementation, on the same mapped files in one run.
//
//   query     Vantrel_TopTags through the library's export
//   limit     a loop that only reads each record's mask (stride 24), ANDs it with the query
//             and counts its bits: the least work any exact answer needs
//   baseline  score every record into a vector, select the top maxResults, sort them
//
// Repetitions of the three are interleaved (their order rotating). Each throughput is the
// best of its repetitions; each ratio is the median, over the repetitions, of the ratio
// of the two times measured in that repetition, side by side: on a shared machine the
// memory bandwidth on offer drifts by more than the differences measured, and a ratio of
// neighbouring runs cancels the drift. GB/s counts the record bytes swept (24 per record
// read).
//
// Options: --records N (page-cache files, default 50000000), --reps N (default 5),
//          --threads N (most concurrent queries, default: the processor count),
//          --dir PATH (where the generated files go, default: a fresh temporary folder),
//          --against LIBRARY (another build of libvantrel.so, measured alongside: /other),
//          --only TEXT (only the configurations whose name contains TEXT).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vantrel.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t HeaderSize = 32;
constexpr std::uint32_t RecordSize = 24;
constexpr std::uint32_t MaskOffset = 16;

// The folder this run created, removed on every exit so that no gigabytes stay behind.
fs::path createdDir;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "vantrel-bench: %s\n", what.c_str());
    if (!createdDir.empty()) {
        std::error_code ignored;
        fs::remove_all(createdDir, ignored);
    }
    std::exit(1);
}

// ---------------------------------------------------------------------------- files

struct Xorshift {
    std::uint64_t state;
    std::uint64_t Next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

// Writes an index file whose record i carries maskOf(i), and flushes it to disk so that
// no write-back competes with the measurements; the pages stay in the page cache.
void WriteIndex(const fs::path& path, std::uint32_t count,
                const std::function<std::uint64_t(std::uint32_t)>& maskOf) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) Fail("cannot create " + path.string());
    unsigned char header[HeaderSize] = {'V', 'T', 'R', 'X', 1};
    std::uint64_t count64 = count;
    std::memcpy(header + 16, &count64, 8);
    header[24] = RecordSize;
    std::fwrite(header, 1, HeaderSize, out);
    std::vector<unsigned char> block(RecordSize * 65536);
    for (std::uint32_t i = 0; i < count;) {
        const std::uint32_t n = std::min<std::uint32_t>(count - i, 65536);
        for (std::uint32_t k = 0; k < n; ++k, ++i) {
            unsigned char* record = block.data() + RecordSize * k;
            const std::uint64_t id = i;
            std::memcpy(record, &id, 8);
            std::memcpy(record + 8, &id, 8);
            const std::uint64_t mask = maskOf(i);
            std::memcpy(record + MaskOffset, &mask, 8);
        }
        if (std::fwrite(block.data(), RecordSize, n, out) != n)
            Fail("cannot write " + path.string());
    }
    if (std::fflush(out) != 0 || fdatasync(fileno(out)) != 0) Fail("cannot flush " + path.string());
    std::fclose(out);
}

// The benchmark's own read-only view of a file, for the limit and the baseline.
struct View {
    const unsigned char* bytes = nullptr;
    std::size_t length = 0;
    std::uint32_t count = 0;

    explicit View(const fs::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) Fail("cannot open " + path.string());
        length = static_cast<std::size_t>(st.st_size);
        void* p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p == MAP_FAILED) Fail("cannot map " + path.string());
        bytes = static_cast<const unsigned char*>(p);
        count = static_cast<std::uint32_t>((length - HeaderSize) / RecordSize);
    }
    ~View() { ::munmap(const_cast<unsigned char*>(bytes), length); }
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    std::uint64_t Mask(std::uint32_t i) const {
        std::uint64_t m;
        std::memcpy(&m, bytes + HeaderSize + MaskOffset + std::size_t{RecordSize} * i, 8);
        return m;
    }
};

std::basic_string<Vantrel_PathUnit> PathUnits(const fs::path& path) {
    const std::u16string units = path.u16string();
    return {units.begin(), units.end()};
}

// ---------------------------------------------------------------------------- the three

std::atomic<std::uint64_t> sink{0};

// Reads nothing but the masks: a bound no exact scan can beat.
__attribute__((noinline)) std::uint64_t LimitLoop(const View& view, std::uint32_t count,
                                                  std::uint64_t queryMask) {
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        total += static_cast<std::uint64_t>(std::popcount(view.Mask(i) & queryMask));
    }
    return total;
}

struct Result {
    std::vector<std::uint32_t> records, scores;
    std::uint32_t count = 0;
    explicit Result(std::uint32_t maxResults) : records(maxResults), scores(maxResults) {}
};

// What one would write first: every scored record into a vector (kept between calls, so
// that its allocation is not what is measured), then select and sort.
__attribute__((noinline)) void Baseline(const View& view, std::uint64_t queryMask,
                                        std::uint32_t maxResults, Result& out) {
    struct Entry {
        std::uint32_t score, ordinal;
    };
    thread_local std::vector<Entry> scored;
    scored.clear();
    for (std::uint32_t i = 0; i < view.count; ++i) {
        const auto score = static_cast<std::uint32_t>(std::popcount(view.Mask(i) & queryMask));
        if (score != 0) scored.push_back({score, i});
    }
    const auto before = [](const Entry& a, const Entry& b) {
        return a.score != b.score ? a.score > b.score : a.ordinal < b.ordinal;
    };
    const std::size_t keep = std::min<std::size_t>(scored.size(), maxResults);
    std::nth_element(scored.begin(), scored.begin() + keep, scored.end(), before);
    std::sort(scored.begin(), scored.begin() + keep, before);
    for (std::size_t k = 0; k < keep; ++k) {
        out.records[k] = scored[k].ordinal;
        out.scores[k] = scored[k].score;
    }
    out.count = static_cast<std::uint32_t>(keep);
}

using TopTagsFn = decltype(&Vantrel_TopTags);

void Query(TopTagsFn topTags, const std::basic_string<Vantrel_PathUnit>& path,
           std::uint64_t queryMask, std::uint32_t maxResults, Result& out) {
    if (topTags(path.c_str(), queryMask, maxResults, out.records.data(), out.scores.data(),
                &out.count) != Vantrel_Ok) {
        Fail("query failed");
    }
}

// Another build of the library (--against), loaded privately so that its exports and its
// cache stay apart from this one's.
struct Other {
    TopTagsFn topTags = nullptr;
    void (*clearCache)() = nullptr;
    std::uint64_t (*recordsScanned)() = nullptr;

    explicit Other(const std::string& library) {
        if (library.empty()) return;
        void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
        if (handle == nullptr) Fail("cannot load " + library + ": " + ::dlerror());
        topTags = reinterpret_cast<TopTagsFn>(::dlsym(handle, "Vantrel_TopTags"));
        clearCache = reinterpret_cast<void (*)()>(::dlsym(handle, "Vantrel_ClearCache"));
        recordsScanned =
            reinterpret_cast<std::uint64_t (*)()>(::dlsym(handle, "Vantrel_RecordsScanned"));
        if (!topTags || !clearCache || !recordsScanned) Fail(library + " lacks the exports");
    }
};

bool Same(const Result& a, const Result& b) {
    return a.count == b.count &&
           std::equal(a.records.begin(), a.records.begin() + a.count, b.records.begin()) &&
           std::equal(a.scores.begin(), a.scores.begin() + a.count, b.scores.begin());
}

// ---------------------------------------------------------------------------- timing

double Seconds(const std::function<void()>& body) {
    const auto start = Clock::now();
    body();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The best repetition: what the code can do, with the least interference from the rest
// of the machine.
double Best(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

// The median over the repetitions of over[r] / under[r].
double MedianRatio(const std::vector<double>& over, const std::vector<double>& under) {
    std::vector<double> ratios;
    for (std::size_t r = 0; r < over.size() && r < under.size(); ++r) {
        ratios.push_back(over[r] / under[r]);
    }
    std::sort(ratios.begin(), ratios.end());
    const std::size_t n = ratios.size();
    return n % 2 == 1 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
}

// Runs each body `reps` times, interleaved in rotating order; the seconds of each run,
// body by body, in repetition order.
std::vector<std::vector<double>> Measure(int reps,
                                         const std::vector<std::function<double()>>& bodies) {
    std::vector<std::vector<double>> times(bodies.size());
    for (int rep = 0; rep < reps; ++rep) {
        for (std::size_t k = 0; k < bodies.size(); ++k) {
            const std::size_t b = (rep + k) % bodies.size();
            times[b].push_back(bodies[b]());
        }
    }
    return times;
}

// Seconds per call of each repetition; empty: not measured.
struct Figures {
    std::vector<double> query, limit, baseline, other;
};

struct Target {
    double ofLimit;      // least query/limit throughput ratio; 0: none set
    bool aboveBaseline;  // query must be at least as fast as the baseline
};

int misses = 0;

// records: records the query and the limit read per call; baselineRecords: the baseline's
// (always the whole file). Ratios are of time per call, higher meaning the query is faster.
void Report(const char* name, const Figures& f, double records, double baselineRecords,
            const Target& target) {
    auto rate = [](double recs, double s) { return recs / s / 1e6; };
    auto gbps = [](double recs, double s) { return recs * RecordSize / s / 1e9; };
    const double query = Best(f.query), limit = Best(f.limit);
    const double ofLimit = MedianRatio(f.limit, f.query);
    bool ok = ofLimit >= target.ofLimit;
    std::printf("%-50s %7.0f %6.2f | %7.0f %6.2f |", name, rate(records, query),
                gbps(records, query), rate(records, limit), gbps(records, limit));
    if (!f.baseline.empty()) {
        const double baseline = Best(f.baseline);
        const double ofBaseline = MedianRatio(f.baseline, f.query);
        std::printf(" %7.0f %6.2f | %6.3f %6.2f", rate(baselineRecords, baseline),
                    gbps(baselineRecords, baseline), ofLimit, ofBaseline);
        if (target.aboveBaseline && ofBaseline < 1) ok = false;
    } else {
        std::printf(" %7s %6s | %6.3f %6s", "-", "-", ofLimit, "-");
    }
    if (!f.other.empty()) std::printf(" %6.3f", MedianRatio(f.other, f.query));
    if (target.ofLimit > 0) {
        std::printf("  >= %.2f %s\n", target.ofLimit, ok ? "ok" : "MISSED");
    } else {
        std::printf("  (none)\n");
    }
    std::fflush(stdout);
    if (!ok) ++misses;
}

bool comparing = false;

void PrintHeader(const char* title) {
    std::printf("\n%s\n%-50s %14s | %14s | %14s | %6s %6s%s  %s\n", title, "configuration",
                "query Mrec/s GB/s", "limit Mrec/s GB/s", "baseline", "/limit", "/base",
                comparing ? " /other" : "", "target");
}

std::string Machine() {
    std::string model = "unknown processor";
    std::ifstream cpu("/proc/cpuinfo");
    for (std::string line; std::getline(cpu, line);) {
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    std::ifstream mem("/proc/meminfo");
    std::string key;
    double kib = 0;
    mem >> key >> kib;
    char text[256];
    std::snprintf(text, sizeof text, "%s, %u logical processors, %.1f GiB RAM", model.c_str(),
                  std::thread::hardware_concurrency(), kib / 1024 / 1024);
    return text;
}

// ---------------------------------------------------------------------------- configurations

struct Options {
    std::uint32_t records = 50'000'000;
    int reps = 5;
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    fs::path dir;
    std::string against;
    std::string only;  // run only the configurations whose name contains this
};

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) Fail("missing value after " + arg);
        const char* value = argv[++i];
        if (arg == "--records") {
            o.records = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
        } else if (arg == "--reps") {
            o.reps = std::atoi(value);
        } else if (arg == "--threads") {
            o.threads = static_cast<unsigned>(std::atoi(value));
        } else if (arg == "--dir") {
            o.dir = value;
        } else if (arg == "--only") {
            o.only = value;
        } else if (arg == "--against") {
            o.against = fs::absolute(value).string();
        } else {
            Fail("unknown option " + arg +
                 " (known: --records N, --reps N, --threads N, --dir PATH, --against LIBRARY, "
                 "--only TEXT)");
        }
    }
    if (o.records < 1000 || o.reps < 1 || o.threads < 1) Fail("bad option value");
    return o;
}

// Random bits 0 to 47 (each set with probability 1/2); bits 48 to 63 never set.
std::uint64_t RandomMask(std::uint32_t i) {
    Xorshift x{0x9E3779B97F4A7C15ull * (i + 1)};
    x.Next();
    return x.Next() & 0xFFFF'FFFF'FFFFull;
}

// Asks for bits 0 to 15 and for bit 63, which no record carries: never a full match.
constexpr std::uint64_t NeverFull = 0xFFFFull | 1ull << 63;
// Asks for bits 16 to 23: one record in 256 is a full match.
constexpr std::uint64_t OneIn256 = 0xFF0000ull;

struct Bench {
    const Options& options;
    const Other& other;

    // One configuration on one file: query, limit and baseline (and the other build),
    // their results checked against each other first.
    void Single(const char* name, const fs::path& file, std::uint64_t queryMask,
                std::uint32_t maxResults, Target target, int callsPerRep = 1) {
        if (std::string(name).find(options.only) == std::string::npos) return;
        const auto path = PathUnits(file);
        const View view(file);
        Result query(maxResults), baseline(maxResults), second(maxResults);
        // Warm-up: maps the file in the library, faults both views in, and checks results.
        const std::uint64_t before = Vantrel_RecordsScanned();
        Query(Vantrel_TopTags, path, queryMask, maxResults, query);
        const auto examined = static_cast<std::uint32_t>(Vantrel_RecordsScanned() - before);
        Baseline(view, queryMask, maxResults, baseline);
        if (!Same(query, baseline)) Fail(std::string(name) + ": query and baseline disagree");
        sink += LimitLoop(view, view.count, queryMask);
        if (other.topTags) {
            const std::uint64_t otherBefore = other.recordsScanned();
            Query(other.topTags, path, queryMask, maxResults, second);
            if (!Same(query, second) || other.recordsScanned() - otherBefore != examined) {
                Fail(std::string(name) + ": the two builds disagree");
            }
        }

        // Timed, `callsPerRep` calls in a row.
        auto repeat = [callsPerRep](const std::function<void()>& body) {
            return [callsPerRep, body] {
                return Seconds([&] {
                    for (int c = 0; c < callsPerRep; ++c) body();
                });
            };
        };
        std::vector<std::function<double()>> bodies = {
            repeat([&] { Query(Vantrel_TopTags, path, queryMask, maxResults, query); }),
            repeat([&] { sink += LimitLoop(view, examined, queryMask); }),
            repeat([&] { Baseline(view, queryMask, maxResults, baseline); }),
        };
        if (other.topTags) {
            bodies.push_back(
                repeat([&] { Query(other.topTags, path, queryMask, maxResults, second); }));
        }
        const auto t = Measure(options.reps, bodies);
        Report(name, {t[0], t[1], t[2], other.topTags ? t[3] : std::vector<double>{}},
               static_cast<double>(examined) * callsPerRep,
               static_cast<double>(view.count) * callsPerRep, target);
    }

    // `threads` queries at once on the same file against as many limit loops at once.
    void Concurrent(const fs::path& file, unsigned threads, std::uint64_t queryMask,
                    std::uint32_t maxResults, Target target) {
        char name[64];
        std::snprintf(name, sizeof name, "%u thread%s, maxResults %u", threads,
                      threads == 1 ? "" : "s", maxResults);
        if (std::string(name).find(options.only) == std::string::npos) return;
        const auto path = PathUnits(file);
        const View view(file);
        std::vector<Result> results(threads, Result(maxResults));
        // Wall time from releasing the threads, already started, to the last one's end.
        auto together = [&](const std::function<void(unsigned)>& body) {
            return [&, body] {
                std::atomic<bool> go{false};
                std::vector<std::thread> workers;
                for (unsigned t = 0; t < threads; ++t) {
                    workers.emplace_back([&, t] {
                        while (!go.load()) std::this_thread::yield();
                        body(t);
                    });
                }
                const auto start = Clock::now();
                go = true;
                for (std::thread& w : workers) w.join();
                return std::chrono::duration<double>(Clock::now() - start).count();
            };
        };
        std::vector<std::function<double()>> bodies = {
            together([&](unsigned t) {
                Query(Vantrel_TopTags, path, queryMask, maxResults, results[t]);
            }),
            together([&](unsigned) { sink += LimitLoop(view, view.count, queryMask); }),
        };
        if (other.topTags) {
            bodies.push_back(together([&](unsigned t) {
                Query(other.topTags, path, queryMask, maxResults, results[t]);
            }));
        }
        for (auto& body : bodies) body();  // warm-up
        const auto times = Measure(options.reps, bodies);
        Report(name, {times[0], times[1], {}, other.topTags ? times[2] : std::vector<double>{}},
               static_cast<double>(view.count) * threads, 0, target);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const Options options = Parse(argc, argv);
    const Other other(options.against);
    comparing = other.topTags != nullptr;
    const bool ownDir = options.dir.empty();
    const fs::path dir =
        ownDir ? fs::temp_directory_path() / ("vantrel-bench-" + std::to_string(::getpid()))
               : options.dir;
    fs::create_directories(dir);
    if (ownDir) createdDir = dir;
    const std::uint32_t n = options.records;

    std::printf("Machine: %s\n", Machine().c_str());
    std::printf(
        "Files in %s; %u records (%.2f GB) per page-cache file; %d repetitions "
        "(rates: the best; ratios: the median of side-by-side ones)\n",
        dir.c_str(), n, static_cast<double>(n) * RecordSize / 1e9, options.reps);
    if (comparing) std::printf("/other: time of %s over this build's\n", options.against.c_str());
    std::fflush(stdout);

    const fs::path randomFile = dir / "random.vtrx";
    const fs::path risingFile = dir / "rising.vtrx";
    const fs::path smallFile = dir / "small.vtrx";
    // 16384 records, 384 KiB: inside a 512 KiB L2 cache.
    constexpr std::uint32_t SmallCount = 16384;
    WriteIndex(randomFile, n, RandomMask);
    // Scores rise in 63 equal runs: record i carries tags 0 to level - 1, level 1 to 63.
    // With room for one run, every record is placed, each dropping one of the run before.
    const std::uint32_t runLength = (n + 62) / 63;
    WriteIndex(risingFile, n, [&](std::uint32_t i) {
        const std::uint32_t level = i / runLength + 1;
        return (std::uint64_t{1} << level) - 1;
    });
    WriteIndex(smallFile, SmallCount, RandomMask);

    // The early stop lands half way: as many full matches as the first half holds.
    std::uint32_t halfWayMatches = 1;  // at least one, also in a tiny file
    {
        const View view(randomFile);
        std::uint32_t matches = 0;
        for (std::uint32_t i = 0; i < n / 2; ++i) matches += (view.Mask(i) & OneIn256) == OneIn256;
        halfWayMatches = std::max(halfWayMatches, matches);
    }

    Bench bench{options, other};
    PrintHeader("One query at a time (baseline: over the whole file)");
    bench.Single("page cache, never a full match, maxResults 10", randomFile, NeverFull, 10,
                 {0.9, true});
    bench.Single("page cache, never a full match, maxResults 1000", randomFile, NeverFull, 1000,
                 {0.9, true});
    bench.Single("page cache, never a full match, maxResults 100000", randomFile, NeverFull, 100000,
                 {0.9, true});
    char risingName[80];
    std::snprintf(risingName, sizeof risingName, "rising, all placed, maxResults %u", runLength);
    bench.Single(risingName, risingFile, ~0ull, runLength, {0.8, true});
    bench.Single("rising, maxResults 100000", risingFile, ~0ull, 100000, {0.8, true});
    bench.Single("stops half way (limit: same records)", randomFile, OneIn256, halfWayMatches,
                 {0, true});
    bench.Single("small file in L2, maxResults 10 (x2000 calls)", smallFile, NeverFull, 10,
                 {0.5, true}, 2000);

    PrintHeader("Concurrent queries on one page-cache file (limit: as many limit loops)");
    std::vector<unsigned> counts;
    for (unsigned t = 1; t < options.threads; t *= 2) counts.push_back(t);
    counts.push_back(options.threads);
    for (unsigned t : counts) bench.Concurrent(randomFile, t, NeverFull, 1000, {0.85, false});

    Vantrel_ClearCache();
    if (other.clearCache) other.clearCache();
    if (ownDir) {
        fs::remove_all(dir);
    } else {
        for (const fs::path& f : {randomFile, risingFile, smallFile}) fs::remove(f);
    }
    std::printf("\n%s (sink %llu)\n", misses == 0 ? "All targets met." : "Some targets MISSED.",
                static_cast<unsigned long long>(sink.load() & 1));
    return 0;
}
