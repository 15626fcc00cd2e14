// vantrel-bench: the top-tags query against the hardware's limit and a straightforward
// implementation, on the same mapped files in one run, and what the small calls cost from
// 1 to N threads. `vantrel-bench --help` explains the output (Help below).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "calls_bench.h"

using namespace vantrel_bench;

namespace {

const char* const Help = R"(usage: vantrel-bench [options]

Measures Vantrel_TopTags against the least work any exact answer needs and against a
straightforward implementation, on index files it writes to a temporary folder (and
removes), then what the small calls cost from 1 to N threads at once. Run it pinned
(taskset): the threads are pinned to the processors it is allowed.

Options:
  --records N     records per page-cache file (default 50000000: 1.2 GB per file, two files)
  --reps N        repetitions of each measurement (default 5)
  --threads N     the most threads at once (default: the processors this process may use)
  --only TEXT     only the configurations whose name or section (single, threads, calls)
                  contains TEXT; an error when none does; given again, either TEXT
  --list          print the configurations' names by section, and exit
  --against LIB   another build of libvantrel.so, measured alongside (column /other)
  --dir PATH      where the files go (default: a fresh folder in the temporary folder)
  --help          this text

Sections:
  single   one query at a time: each configuration's query, limit loops and baseline in turn
  threads  1 to N threads querying one file at once, against as many limit loops at once
  calls    per-call time and calls per second of the small calls from 1 to N threads

)";

const char* const Legend = R"(How to read the figures:
  query     Vantrel_TopTags through the library's export
  limit     a loop that only reads each record's tag mask (stride 24), ANDs it with the query
            and counts its bits: the least work any exact answer needs
  hinted    the limit loop plus the prefetch hint the query is required to issue (every 16
            records, for the record 16 ahead): what the hint alone costs is the difference
  baseline  every record's score into a vector, then nth_element and sort of the top maxResults
  Mrec/s, GB/s  records (24 bytes each) read per second: the best repetition
  /limit    the limit loop's time over the query's, the median of the ratios of runs made
            side by side: 1.0 = as fast as the limit; above 1.0 = faster, which happens
            where the records sit in a cache and the query's unrolled skim outruns the loop
  /hinted   the same over the hinted limit loop
  /base     the baseline's time over the query's: how many times faster than the baseline
  /other    the --against build's time over this build's: above 1.0 = this build is faster
  target    the least /limit this project aims for; "missed" means this run, on this
            machine, fell short of it (the exit status is then 3)
Exit status: 0 every target met, 1 the benchmark could not run, 2 usage error, 3 a target
missed.
)";

// ---------------------------------------------------------------------------- the loops

// The benchmark's own read-only view of a file, for the limit and the baseline.
struct View {
    // Points at the mapping's first byte, the file header included, so record i begins at
    // HeaderSize + RecordSize * i.
    const unsigned char* bytes = nullptr;
    std::size_t length = 0;
    std::uint32_t count = 0;

    // Maps the whole file and closes the descriptor at once, which mmap allows because a mapping
    // keeps its own hold on the file. Fail does not return (Usage, marked noreturn, relies on
    // that), so a constructed View has a valid mapping for its destructor to release.
    explicit View(const fs::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) Fail("cannot open " + path.string());
        length = static_cast<std::size_t>(st.st_size);
        void* p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p == MAP_FAILED) Fail("cannot map " + path.string());
        bytes = static_cast<const unsigned char*>(p);
        // The count comes from the file's length rather than from its header, and the division
        // drops an incomplete record at the end.
        count = static_cast<std::uint32_t>((length - HeaderSize) / RecordSize);
    }
    ~View() { ::munmap(const_cast<unsigned char*>(bytes), length); }
    // Not copyable, since two copies would each unmap the same pages.
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // Copies the eight bytes out with memcpy, so neither alignment nor aliasing rules matter, and
    // the compiler turns it into a plain load. RecordSize is widened before it is multiplied: at
    // 24 bytes each, record 200,000,000 starts 4.8 billion bytes in, which a 32-bit product could
    // not hold.
    std::uint64_t Mask(std::uint32_t i) const {
        std::uint64_t m;
        std::memcpy(&m, bytes + HeaderSize + MaskOffset + std::size_t{RecordSize} * i, 8);
        return m;
    }
};

// The loops' totals are added here so that the compiler cannot drop loops whose results nobody
// reads. It is atomic because in the threads section several workers add to it at once.
std::atomic<std::uint64_t> sink{0};

// Reads nothing but the masks: a bound no exact scan can beat.
__attribute__((noinline)) std::uint64_t LimitLoop(const View& view, std::uint32_t count,
                                                  std::uint64_t queryMask) {
    std::uint64_t total = 0;
    // The caller sets how far to read. Single passes the number of records the query itself
    // examined, so that a query that stops early is compared with a loop that stops at the same
    // place.
    for (std::uint32_t i = 0; i < count; ++i) {
        total += static_cast<std::uint64_t>(std::popcount(view.Mask(i) & queryMask));
    }
    return total;
}

// The limit loop with the query's required hint: every 16 records, before the first mask
// is read, a prefetch into all cache levels of the first byte of the record 16 ahead
// (368 bytes beyond the current mask). Issued once per block of 16, as the query does:
// written per record behind a test of i % 16, this loop ran at 0.4 to 0.5 of the block
// form on an AMD EPYC of family 26 (20 million records in memory, GCC 12, -O2).
__attribute__((noinline)) std::uint64_t HintedLimitLoop(const View& view, std::uint32_t count,
                                                        std::uint64_t queryMask) {
    constexpr std::uint32_t Period = 16;
    // Measured from a mask, not from a record's start. In the block at i = 0 the mask lies 16
    // bytes into the records and 16 + 368 = 384 = 16 * 24, the first byte of record 16.
    constexpr std::uint32_t Ahead = Period * RecordSize - MaskOffset;
    std::uint64_t total = 0;
    std::uint32_t i = 0;
    // Subtracting keeps the test free of wraparound: i never passes count, whereas i + Period
    // could overflow for a count near 2^32. With 40 records the blocks start at 0 and 16, and the
    // last 8 are left to the loop below.
    for (; count - i >= Period; i += Period) {
        __builtin_prefetch(
            view.bytes + HeaderSize + MaskOffset + std::size_t{RecordSize} * i + Ahead, 0, 3);
#pragma GCC unroll 16
        for (std::uint32_t k = 0; k < Period; ++k) {
            total += static_cast<std::uint64_t>(std::popcount(view.Mask(i + k) & queryMask));
        }
    }
    // A last, partial block gets its one hint too; with a multiple of 16 records there is none.
    // The address may lie beyond the end of the file, which is harmless because a prefetch does
    // not fault.
    if (i < count) {
        __builtin_prefetch(
            view.bytes + HeaderSize + MaskOffset + std::size_t{RecordSize} * i + Ahead, 0, 3);
    }
    for (; i < count; ++i) {
        total += static_cast<std::uint64_t>(std::popcount(view.Mask(i) & queryMask));
    }
    return total;
}

// An answer's buffers, allocated once at full size so that repeated calls write into the same
// memory. Only the first count entries belong to the latest answer; what follows may be left over
// from an earlier one.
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
    // Clearing keeps the vector's capacity, so once it has grown on a thread, later calls on that
    // thread over the same data do not allocate.
    scored.clear();
    for (std::uint32_t i = 0; i < view.count; ++i) {
        const auto score = static_cast<std::uint32_t>(std::popcount(view.Mask(i) & queryMask));
        // A record that shares no tag with the query is not a result, even when fewer than
        // maxResults others are found. Single's comparison with the query depends on this rule.
        if (score != 0) scored.push_back({score, i});
    }
    // Higher scores first, and the lower ordinal first among equals: scores 3, 5, 3 at ordinals 7,
    // 9, 2 come out as 9, 2, 7. As ordinals are unique no two entries tie, so there is exactly one
    // right answer and Same can demand identical arrays.
    const auto before = [](const Entry& a, const Entry& b) {
        return a.score != b.score ? a.score > b.score : a.ordinal < b.ordinal;
    };
    // Fewer scored records than maxResults means all of them are kept. nth_element then gets the
    // end as its position and does nothing, and the sort orders the whole vector; an empty vector
    // passes through as well and gives a count of 0.
    const std::size_t keep = std::min<std::size_t>(scored.size(), maxResults);
    // Moves the best `keep` entries to the front in no particular order, in linear time on
    // average, so that only those need the full sort that follows.
    std::nth_element(scored.begin(), scored.begin() + keep, scored.end(), before);
    std::sort(scored.begin(), scored.begin() + keep, before);
    for (std::size_t k = 0; k < keep; ++k) {
        out.records[k] = scored[k].ordinal;
        out.scores[k] = scored[k].score;
    }
    out.count = static_cast<std::uint32_t>(keep);
}

using TopTagsFn = decltype(&Vantrel_TopTags);

// Takes the function as a parameter so that this build and the --against build are called through
// identical code. A status other than Vantrel_Ok ends the benchmark, since the time of a failed
// call would mean nothing.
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
    // All three stay null without --against. The rest of the program tests topTags to learn
    // whether there is a second build.
    TopTagsFn topTags = nullptr;
    void (*clearCache)() = nullptr;
    std::uint64_t (*recordsScanned)() = nullptr;

    explicit Other(const std::string& library) {
        if (library.empty()) return;
        // RTLD_LOCAL keeps the other build's symbols out of the global scope, and RTLD_DEEPBIND
        // makes it look up its own symbols before the global ones; without that, its internal
        // calls to exported names could land in this program's library. RTLD_NOW binds functions
        // at load time, so no lazy lookup falls into a measurement. The handle is never closed,
        // which keeps the pointers valid to the end.
        void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
        if (handle == nullptr) Fail("cannot load " + library + ": " + ::dlerror());
        topTags = reinterpret_cast<TopTagsFn>(::dlsym(handle, "Vantrel_TopTags"));
        clearCache = reinterpret_cast<void (*)()>(::dlsym(handle, "Vantrel_ClearCache"));
        recordsScanned =
            reinterpret_cast<std::uint64_t (*)()>(::dlsym(handle, "Vantrel_RecordsScanned"));
        // An export that is missing leaves its pointer null. All three are required here, so
        // testing one of them later is enough.
        if (!topTags || !clearCache || !recordsScanned) Fail(library + " lacks the exports");
    }
};

// Compares the counts first: equal counts are what make it valid to walk both pairs of arrays over
// the same length. Entries past the count are ignored.
bool Same(const Result& a, const Result& b) {
    return a.count == b.count &&
           std::equal(a.records.begin(), a.records.begin() + a.count, b.records.begin()) &&
           std::equal(a.scores.begin(), a.scores.begin() + a.count, b.scores.begin());
}

// ---------------------------------------------------------------------------- reporting

// Seconds per call of each repetition; empty: not measured.
struct Figures {
    // Single and Concurrent fill these by position, so the order here must match the order of
    // their bodies. Entry k of each vector comes from the same repetition, which is what lets the
    // ratios pair runs made side by side.
    std::vector<double> query, limit, hinted, baseline, other;
};

struct Target {
    double ofLimit;      // least /limit; 0: none set
    bool aboveBaseline;  // query must be at least as fast as the baseline
};

// Raised by Report for each configuration that falls short; main turns a count above zero into the
// exit status.
int misses = 0;
// Set in main before the first header is printed, because PrintHeader and Report must agree on
// whether the /other column exists.
bool comparing = false;

// records: records the query and the limit loops read per call; baselineRecords: the
// baseline's (always the whole file).
void Report(const std::string& name, const Figures& f, double records, double baselineRecords,
            const Target& target) {
    auto rate = [](double recs, double s) { return recs / s / 1e6; };
    // Decimal gigabytes: 50,000,000 records in 0.1 s are 500 Mrec/s and 50,000,000 * 24 / 0.1 /
    // 1e9 = 12 GB/s.
    auto gbps = [](double recs, double s) { return recs * RecordSize / s / 1e9; };
    // The limit's time is divided by the query's, so larger is better: 0.095 s against 0.100 s
    // gives 0.95, which meets a target of 0.9. A target of 0 passes this test whatever the ratio.
    const double ofLimit = MedianRatio(f.limit, f.query);
    bool ok = ofLimit >= target.ofLimit;
    std::printf("%-54s %6.0f %5.1f | %6.0f %5.1f | %6.0f |", name.c_str(),
                rate(records, Best(f.query)), gbps(records, Best(f.query)),
                rate(records, Best(f.limit)), gbps(records, Best(f.limit)),
                rate(records, Best(f.hinted)));
    // Concurrent measures no baseline and passes an empty vector; dashes then fill the two columns
    // so that the rest stays aligned.
    if (!f.baseline.empty()) {
        std::printf(" %6.0f | %6.3f %6.3f %5.1f", rate(baselineRecords, Best(f.baseline)), ofLimit,
                    MedianRatio(f.hinted, f.query), MedianRatio(f.baseline, f.query));
        // A second condition beside the limit's: a query can reach its share of the limit and
        // still miss by being slower than the baseline.
        if (target.aboveBaseline && MedianRatio(f.baseline, f.query) < 1) ok = false;
    } else {
        std::printf(" %6s | %6.3f %6.3f %5s", "-", ofLimit, MedianRatio(f.hinted, f.query), "-");
    }
    if (comparing) std::printf(" %6.3f", MedianRatio(f.other, f.query));
    if (target.ofLimit > 0) {
        std::printf("  %.2f %s\n", target.ofLimit, ok ? "met" : "missed");
    } else {
        // With no limit target set, the only way to get here with ok false is the comparison with
        // the baseline.
        std::printf(ok ? "  none\n" : "  none, but below the baseline: missed\n");
    }
    // Shows each row as soon as it is measured, also when the output goes to a pipe or a file,
    // where stdout would otherwise hold it back.
    std::fflush(stdout);
    if (!ok) ++misses;
}

// The widths repeat those in Report and have to change with them. A %12s title spans a pair
// printed as %6.0f %5.1f (6 + 1 + 5), and the seven spaces stand over the /other column, a space
// and six characters.
void PrintHeader(const char* title) {
    std::printf("\n%s\n%-54s %12s | %12s | %6s | %6s | %6s %6s %5s%s  %s\n", title, "", "query",
                "limit", "hinted", "base", "", "", "", comparing ? "       " : "", "target");
    std::printf("%-54s %6s %5s | %6s %5s | %6s | %6s | %6s %6s %5s%s  %s\n", "configuration",
                "Mrec/s", "GB/s", "Mrec/s", "GB/s", "Mrec/s", "Mrec/s", "/limit", "/hinted",
                "/base", comparing ? " /other" : "", "/limit");
}

std::string Machine() {
    std::string model = "unknown processor", family, number;
    std::ifstream cpu("/proc/cpuinfo");
    // Stops at the first blank line, which ends the first processor's entry; the remaining entries
    // are not read.
    for (std::string line; std::getline(cpu, line) && !line.empty();) {
        const std::size_t colon = line.find(':');
        // Skips lines with nothing after the colon, for which substr would be asked to start
        // beyond the end of the string and would throw.
        if (colon == std::string::npos || colon + 2 > line.size()) continue;
        const std::string value = line.substr(colon + 2);
        if (line.rfind("model name", 0) == 0) model = value;
        if (line.rfind("cpu family", 0) == 0) family = value;
        // The tab after "model" tells this line from "model name", which starts with the same
        // word.
        if (line.rfind("model\t", 0) == 0) number = value;
    }
    if (!family.empty()) model += " (family " + family + ", model " + number + ")";
    std::ifstream mem("/proc/meminfo");
    std::string key;
    double kib = 0;
    // The first line of /proc/meminfo is the total memory in KiB, so one word and one number are
    // enough. If the file cannot be read the figure stays 0.
    mem >> key >> kib;
    char text[256];
    std::snprintf(text, sizeof text, "%s, %u logical processors, %.1f GiB RAM", model.c_str(),
                  std::thread::hardware_concurrency(), kib / 1024 / 1024);
    return text;
}

// Writes runs of consecutive numbers as ranges: 0, 1, 2, 3, 8 becomes "0-3,8". Each pass extends e
// to the end of the run that starts at k, then continues after it. The numbers must be ascending
// for the runs to be found.
std::string Processors(const std::vector<int>& cpus) {
    std::string list;
    for (std::size_t k = 0; k < cpus.size();) {
        std::size_t e = k;
        while (e + 1 < cpus.size() && cpus[e + 1] == cpus[e] + 1) ++e;
        if (!list.empty()) list += ",";
        list += std::to_string(cpus[k]);
        if (e > k) list += "-" + std::to_string(cpus[e]);
        k = e + 1;
    }
    return list;
}

// ---------------------------------------------------------------------------- options

struct Options {
    std::uint32_t records = 50'000'000;
    int reps = 5;
    unsigned threads = 0;  // 0: one per allowed processor
    fs::path dir;
    std::string against;
    std::vector<std::string> only;  // empty: every configuration
    bool list = false;
};

[[noreturn]] void Usage(const std::string& what) {
    Fail(what + " (vantrel-bench --help lists the options)", ExitUsage);
}

// Reads the arguments from left to right. --help acts as soon as it is reached, so a bad option
// before it is reported instead, while --list is only noted here and carried out by main.
Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf("%s%s", Help, Legend);
            std::exit(0);
        }
        if (arg == "--list") {
            o.list = true;
            continue;
        }
        if (arg.rfind("--", 0) != 0) Usage("unexpected argument " + arg);
        if (i + 1 >= argc) Usage("missing value after " + arg);
        // The next argument is taken as the value whatever it looks like: "--only --list" looks
        // for configurations containing the text "--list".
        const std::string value = argv[++i];
        // Accepts a whole decimal number from `least` to 2^32 - 1. "12x" is refused because the
        // parse stops at the x. strtoul takes a sign, but with a 64-bit unsigned long -5 wraps to
        // 2^64 - 5 and fails the upper bound, as does the maximum it returns on overflow.
        auto number = [&](unsigned long least) {
            char* end = nullptr;
            const unsigned long n = std::strtoul(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || n < least || n > 0xFFFFFFFFul) {
                Usage("bad value for " + arg + ": " + value);
            }
            return n;
        };
        if (arg == "--records") {
            o.records = static_cast<std::uint32_t>(number(1000));
        } else if (arg == "--reps") {
            // Values above the cap are lowered without a message: --reps 5000 runs 1000. The
            // number of threads below is capped at 1024 in the same way.
            o.reps = static_cast<int>(std::min(number(1), 1000ul));
        } else if (arg == "--threads") {
            o.threads = static_cast<unsigned>(std::min(number(1), 1024ul));
        } else if (arg == "--dir") {
            o.dir = value;
        } else if (arg == "--only") {
            o.only.push_back(value);
        } else if (arg == "--against") {
            // Made absolute because dlopen searches the system's library paths for a name without
            // a slash, and would not find a bare file name in the current folder.
            o.against = fs::absolute(value).string();
        } else {
            Usage("unknown option " + arg);
        }
    }
    return o;
}

// ---------------------------------------------------------------------------- configurations

// Asks for bits 0 to 15 and for bit 63, which no record carries: never a full match.
constexpr std::uint64_t NeverFull = 0xFFFFull | 1ull << 63;
// Asks for bits 16 to 23: one record in 256 is a full match.
constexpr std::uint64_t OneIn256 = 0xFF0000ull;
// 16384 records, 384 KiB: inside the L2 cache of the processors measured.
constexpr std::uint32_t SmallCount = 16384;

struct Bench {
    // The references are to objects main owns, which have to outlive this one.
    const Options& options;
    const Other& other;
    Crew& crew;  // worker 0 runs the single queries, pinned like the others
    // Naming a file here does not mean it exists: main writes only those that a chosen
    // configuration lists in its files.
    fs::path randomFile, risingFile, smallFile, oneRecordFile;

    // One configuration on one file: query, the limit loops and the baseline (and the other
    // build), their results checked against each other first.
    void Single(const std::string& name, const fs::path& file, std::uint64_t queryMask,
                std::uint32_t maxResults, Target target, int callsPerRep = 1) {
        // Converted once, outside the timed code, so that the query's time does not include
        // building the path.
        const auto path = PathUnits(file);
        const View view(file);
        Result query(maxResults), baseline(maxResults), second(maxResults);
        // Warm-up: maps the file in the library, faults both views in, and checks results.
        const std::uint64_t before = Vantrel_RecordsScanned();
        Query(Vantrel_TopTags, path, queryMask, maxResults, query);
        // The counter's growth over one call is the number of records that call read, provided no
        // other query runs in the process meanwhile. It equals the file's count unless the query
        // stops early.
        const auto examined = static_cast<std::uint32_t>(Vantrel_RecordsScanned() - before);
        Baseline(view, queryMask, maxResults, baseline);
        // Checked before anything is timed, so that no speed is reported for a query whose answer
        // differs from the baseline's.
        if (!Same(query, baseline)) Fail(name + ": query and baseline disagree");
        sink += LimitLoop(view, view.count, queryMask);
        if (other.topTags) {
            const std::uint64_t otherBefore = other.recordsScanned();
            Query(other.topTags, path, queryMask, maxResults, second);
            // The builds must agree on the number of records read as well as on the answer;
            // otherwise /other would compare different amounts of work.
            if (!Same(query, second) || other.recordsScanned() - otherBefore != examined) {
                Fail(name + ": the two builds disagree");
            }
        }

        // Timed, `callsPerRep` calls in a row on one pinned thread.
        auto repeat = [this, callsPerRep](const std::function<void()>& body) {
            // Copies body into the returned function. The parameter refers to a temporary that is
            // gone once the calling statement ends, so a captured reference would dangle. What the
            // bodies themselves capture by reference are locals of Single, which live until
            // Measure has returned.
            return [this, callsPerRep, body] {
                return crew.Run(1, [&](unsigned) {
                    for (int c = 0; c < callsPerRep; ++c) body();
                });
            };
        };
        // The order is fixed: the results come back by position and go into Figures by position.
        // The other build comes last, so its absence shifts nothing.
        std::vector<std::function<double()>> bodies = {
            repeat([&] { Query(Vantrel_TopTags, path, queryMask, maxResults, query); }),
            repeat([&] { sink += LimitLoop(view, examined, queryMask); }),
            repeat([&] { sink += HintedLimitLoop(view, examined, queryMask); }),
            repeat([&] { Baseline(view, queryMask, maxResults, baseline); }),
        };
        if (other.topTags) {
            bodies.push_back(
                repeat([&] { Query(other.topTags, path, queryMask, maxResults, second); }));
        }
        const auto t = Measure(options.reps, bodies);
        // Each time covers callsPerRep calls, so the record counts are multiplied to match. The
        // query and the limit loops are credited with the records examined, the baseline with the
        // whole file.
        Report(name, {t[0], t[1], t[2], t[3], other.topTags ? t[4] : std::vector<double>{}},
               static_cast<double>(examined) * callsPerRep,
               static_cast<double>(view.count) * callsPerRep, target);
    }

    // `threads` queries at once on the same file against as many limit loops at once. The
    // threads are pinned, one per processor, and released together; a run of queries and
    // a run of limit loops follow each other, so that each ratio compares moments side by
    // side.
    void Concurrent(const std::string& name, const fs::path& file, unsigned threads,
                    std::uint64_t queryMask, std::uint32_t maxResults, Target target) {
        const auto path = PathUnits(file);
        const View view(file);
        // One set of buffers per thread, because the queries write their answers at the same time.
        std::vector<Result> results(threads, Result(maxResults));
        auto together = [&](std::function<void(unsigned)> body) {
            return [this, threads, body] { return crew.Run(threads, body); };
        };
        // The limit loops read the whole file here, unlike in Single. That is a fair match only
        // for a query that cannot stop early, such as NeverFull; a mask with full matches would
        // need the number of records examined.
        std::vector<std::function<double()>> bodies = {
            together([&](unsigned t) {
                Query(Vantrel_TopTags, path, queryMask, maxResults, results[t]);
            }),
            together([&](unsigned) { sink += LimitLoop(view, view.count, queryMask); }),
            together([&](unsigned) { sink += HintedLimitLoop(view, view.count, queryMask); }),
        };
        if (other.topTags) {
            bodies.push_back(together([&](unsigned t) {
                Query(other.topTags, path, queryMask, maxResults, results[t]);
            }));
        }
        for (auto& body : bodies) body();  // warm-up: every thread's first touch of the file
        const auto times = Measure(options.reps, bodies);
        // All the threads read the whole file, so 4 threads on 50,000,000 records count as
        // 200,000,000. The empty vector and the 0 after it stand for the baseline, which is not
        // run here.
        Report(name,
               {times[0], times[1], times[2], {}, other.topTags ? times[3] : std::vector<double>{}},
               static_cast<double>(view.count) * threads, 0, target);
    }
};

// One bit per file, so that a configuration can ask for several and main can combine the needs of
// all the chosen ones with |.
enum File : unsigned { RandomFile = 1, RisingFile = 2, SmallFile = 4, OneRecordFile = 8 };

struct Configuration {
    const char* section;
    std::string name;
    unsigned files;                   // the files it reads
    std::function<void(Bench&)> run;  // null for the calls, which RunCalls measures
};

// What --only TEXT selects.
bool Matches(const Configuration& c, const std::string& text) {
    // A plain, case-sensitive substring test: "maxResults 1000" selects the configurations with
    // 100000 as well.
    return c.name.find(text) != std::string::npos ||
           std::string(c.section).find(text) != std::string::npos;
}

// Scores rise in 63 equal runs: record i carries tags 0 to level - 1, level 1 to 63. With
// room for one run, every record is placed, each dropping one of the run before.
std::uint32_t RunLength(std::uint32_t records) {
    // Rounded up so that no record's level exceeds 63. For 1000 records the run is 16 and the last
    // record gets 999 / 16 + 1 = 63; rounded down it would be 15 and the level 67, too far for the
    // 64-bit shift that builds the mask. The last run may be shorter than the others.
    return (records + 62) / 63;
}

// Every configuration, in the order they run.
std::vector<Configuration> Configurations(std::uint32_t records, unsigned threads) {
    const std::uint32_t runLength = RunLength(records);
    std::vector<Configuration> all;
    auto single = [&](std::string name, unsigned file, std::uint64_t mask, std::uint32_t maxResults,
                      Target target, int callsPerRep = 1) {
        // Captures by value, because these functions run long after Configurations has returned.
        // The path is looked up only when the function runs, as there is no Bench yet when the
        // list is built.
        all.push_back({"single", name, file, [=](Bench& b) {
                           const fs::path& path = file == RandomFile   ? b.randomFile
                                                  : file == RisingFile ? b.risingFile
                                                                       : b.smallFile;
                           b.Single(name, path, mask, maxResults, target, callsPerRep);
                       }});
    };
    single("never a full match, maxResults 10", RandomFile, NeverFull, 10, {0.9, true});
    single("never a full match, maxResults 1000", RandomFile, NeverFull, 1000, {0.9, true});
    single("never a full match, maxResults 100000", RandomFile, NeverFull, 100000, {0.9, true});
    // Asks for all 64 tags while a record carries at most 63, so there is no full match and no
    // early stop. With maxResults equal to one run, each new run pushes out the whole run before
    // it.
    single("scores rising, every record placed, maxResults " + std::to_string(runLength),
           RisingFile, ~0ull, runLength, {0.8, true});
    single("scores rising, maxResults 100000", RisingFile, ~0ull, 100000, {0.8, true});
    // Built by hand rather than through `single`, because its maxResults depends on the file's
    // contents and the file is written only after the list exists.
    all.push_back(
        {"single", "stops half way", RandomFile, [records](Bench& b) {
             // The early stop lands half way: as many full matches as the first
             // half holds (at least one, also in a tiny file). The limit loops read
             // as far.
             std::uint32_t matches = 0;
             const View view(b.randomFile);
             for (std::uint32_t i = 0; i < records / 2; ++i) {
                 matches += (view.Mask(i) & OneIn256) == OneIn256;
             }
             // Once the query holds maxResults full matches nothing later can displace them, as
             // scores cannot be higher and ties go to the lower ordinal. With one full match in
             // 256, half of 50,000,000 records gives a maxResults near 97,700. The target of 0
             // leaves only the comparison with the baseline.
             b.Single("stops half way", b.randomFile, OneIn256, std::max(1u, matches), {0, true});
         }});
    // One pass covers only 384 KiB, so each timing takes 2000 of them: 16384 * 2000 = 32,768,000
    // records.
    single("16384 records in L2, maxResults 10, 2000 in a row", SmallFile, NeverFull, 10,
           {0.5, true}, 2000);
    std::vector<unsigned> counts;
    // Powers of two below the maximum, then the maximum itself: 6 gives 1, 2, 4, 6 and 8 gives 1,
    // 2, 4, 8. The strict comparison keeps the last from appearing twice.
    for (unsigned t = 1; t < threads; t *= 2) counts.push_back(t);
    counts.push_back(threads);
    for (unsigned t : counts) {
        const std::string name = std::to_string(t) + (t == 1 ? " thread" : " threads") + " at once";
        all.push_back({"threads", name, RandomFile, [name, t](Bench& b) {
                           b.Concurrent(name, b.randomFile, t, NeverFull, 1000, {0.85, false});
                       }});
    }
    for (const std::string& call : CallNames()) {
        // The function is left empty, and calling an empty std::function throws, so main hands
        // these names to RunCalls instead of running them.
        all.push_back({"calls", call, SmallFile | OneRecordFile, {}});  // RunCalls loads both
    }
    return all;
}

}  // namespace

// Settles everything that can be wrong with the options, and answers --list, before it loads a
// library, starts a thread or writes a file. After that the chosen sections run in a fixed order
// and the files are removed.
int main(int argc, char** argv) {
    const Options options = Parse(argc, argv);
    const std::vector<int> cpus = AllowedProcessors();
    const unsigned threads =
        options.threads != 0 ? options.threads : static_cast<unsigned>(cpus.size());
    // Must not change from here on: `chosen` holds pointers to its elements.
    const std::vector<Configuration> all = Configurations(options.records, threads);

    if (options.list) {
        const char* section = "";
        for (const Configuration& c : all) {
            // Prints a heading whenever the section changes and remembers it in the same call,
            // which relies on the configurations being grouped by section.
            if (std::strcmp(section, c.section) != 0) std::printf("%s:\n", section = c.section);
            std::printf("  %s\n", c.name.c_str());
        }
        return 0;
    }
    std::vector<const Configuration*> chosen;
    unsigned files = 0;
    for (const Configuration& c : all) {
        const bool asked = options.only.empty() ||
                           std::any_of(options.only.begin(), options.only.end(),
                                       [&](const std::string& text) { return Matches(c, text); });
        if (asked) {
            chosen.push_back(&c);
            files |= c.files;
        }
    }
    // Each text has to match something by itself, so a mistyped --only is reported even when
    // another one selected configurations.
    for (const std::string& text : options.only) {
        if (std::none_of(all.begin(), all.end(),
                         [&](const Configuration& c) { return Matches(c, text); })) {
            Fail("--only \"" + text + "\" matches no configuration (--list names them)", ExitUsage);
        }
    }
    const auto chosenIn = [&](const char* section) {
        std::vector<const Configuration*> in;
        for (const Configuration* c : chosen) {
            if (std::strcmp(c->section, section) == 0) in.push_back(c);
        }
        return in;
    };

    // Loaded before the folder is created, so a library that cannot be used leaves nothing behind.
    const Other other(options.against);
    comparing = other.topTags != nullptr;
    const bool ownDir = options.dir.empty();
    // The process number keeps the folders of runs made at the same time apart.
    const fs::path dir =
        ownDir ? fs::temp_directory_path() / ("vantrel-bench-" + std::to_string(::getpid()))
               : options.dir;
    fs::create_directories(dir);
    // Arranged before the first file is written, and only for a folder this run named itself; one
    // given with --dir may hold other things.
    if (ownDir) RemoveOnFailure(dir);
    const std::uint32_t n = options.records;

    std::printf("%s\nMachine: %s\n", Legend, Machine().c_str());
    std::printf(
        "Running on processors %s; threads pinned one per processor; files in %s; %u records "
        "(%.2f GB) per page-cache file; %d repetitions\n",
        Processors(cpus).c_str(), dir.c_str(), n, static_cast<double>(n) * RecordSize / 1e9,
        options.reps);
    if (threads > cpus.size()) {
        std::printf(
            "Note: %u threads on %zu processors share them: the figures beyond %zu threads "
            "measure that sharing.\n",
            threads, cpus.size(), cpus.size());
    }
    if (comparing) std::printf("/other: %s\n", options.against.c_str());
    std::fflush(stdout);

    Crew crew(threads, cpus);
    Bench bench{
        options,         other, crew, dir / "random.vtrx", dir / "rising.vtrx", dir / "small.vtrx",
        dir / "one.vtrx"};
    if (files & RandomFile) WriteIndex(bench.randomFile, n, RandomMask);
    if (files & RisingFile) {
        const std::uint32_t runLength = RunLength(n);
        WriteIndex(bench.risingFile, n, [runLength](std::uint32_t i) {
            // Records of the first run get level 1 and mask 1, those of the third level 3 and mask
            // 7: the lowest `level` bits are set. RunLength keeps the level at 63 or less, so the
            // shift stays defined.
            const std::uint32_t level = i / runLength + 1;
            return (std::uint64_t{1} << level) - 1;
        });
    }
    if (files & SmallFile) WriteIndex(bench.smallFile, SmallCount, RandomMask);
    if (files & OneRecordFile) WriteIndex(bench.oneRecordFile, 1, RandomMask);

    if (const auto in = chosenIn("single"); !in.empty()) {
        PrintHeader("One query at a time (baseline: over the whole file)");
        for (const Configuration* c : in) c->run(bench);
        std::printf("%s\n", crew.Interference().c_str());
    }
    if (const auto in = chosenIn("threads"); !in.empty()) {
        PrintHeader(
            "Queries at once on one page-cache file, maxResults 1000 (limit, hinted: as "
            "many loops at once)");
        for (const Configuration* c : in) c->run(bench);
        std::printf("%s\n", crew.Interference().c_str());
    }
    if (const auto in = chosenIn("calls"); !in.empty()) {
        std::vector<std::string> names;
        for (const Configuration* c : in) names.push_back(c->name);
        RunCalls({bench.oneRecordFile, bench.smallFile, threads, &crew, options.reps,
                  [names](const std::string& call) {
                      return std::find(names.begin(), names.end(), call) != names.end();
                  }});
    }

    Vantrel_ClearCache();
    if (other.clearCache) other.clearCache();
    // The run's own folder goes as a whole. From a folder given with --dir only the four index
    // files are removed, and fs::remove does not treat one that was not written as an error.
    if (ownDir) {
        fs::remove_all(dir);
    } else {
        for (const fs::path& f :
             {bench.randomFile, bench.risingFile, bench.smallFile, bench.oneRecordFile}) {
            fs::remove(f);
        }
    }
    // Gives the loops' totals a visible use. The bit printed has no meaning of its own.
    std::printf("\n(sink %llu)\n", static_cast<unsigned long long>(sink.load() & 1));
    if (misses != 0) {
        std::printf("%d target%s of ours missed in this run on this machine (exit status %d).\n",
                    misses, misses == 1 ? "" : "s", ExitTargetMissed);
        return ExitTargetMissed;
    }
    std::printf("Every target met.\n");
    return 0;
}
