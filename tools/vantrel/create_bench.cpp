// The tool on a person's own data: `vantrel create` from KEY<TAB>tags text (keys of 8 to 60
// bytes into the key table), and what printing keys adds to a query. Each run is the built
// program itself, started as a user starts it; pin the benchmark with taskset and the tool
// runs on the same core. The targets are judged on the tool's processor time, which other
// load on a shared machine does not stretch as it stretches start-to-exit time; both are
// shown.
//
//   vantrel-create-bench [RECORDS] [PAIRS]   default 3,000,000 records, 9 create runs and
//                                            41 query pairs
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string Tool() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vantrel").string();
}

struct Cost {
    double wall;  // start to exit
    double cpu;   // user and system time of the tool: what other load on the machine does
                  // not change
};

// What one run of the tool took, its output discarded.
Cost Run(const std::vector<std::string>& args) {
    const std::string tool = Tool();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{const_cast<char*>(tool.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const double start = Now();
    pid_t pid = 0;
    if (posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
    }
    const double seconds = Now() - start;
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "vantrel %s failed\n", args.front().c_str());
        std::exit(1);
    }
    const auto time = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return {seconds, time(usage.ru_utime) + time(usage.ru_stime)};
}

}  // namespace

int main(int argc, char** argv) {
    const long records = argc > 1 ? std::atol(argv[1]) : 3000000;
    const int pairs = argc > 2 ? std::atoi(argv[2]) : 41;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("vantrel-create-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string input = (dir / "records.txt").string();
    const std::string keyed = (dir / "keyed.vtrx").string(), plain = (dir / "plain.vtrx").string();

    // Keys of 8 to 60 bytes, one to four tag numbers a line; a fixed generator, so that every
    // run reads the same text.
    {
        std::FILE* out = std::fopen(input.c_str(), "wb");
        if (out == nullptr) {
            std::perror(input.c_str());
            return 1;
        }
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        const auto next = [&] {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            return x;
        };
        std::string line;
        for (long i = 0; i < records; ++i) {
            line = "pkg-" + std::to_string(i) + "-";
            const std::size_t length = 8 + next() % 53;
            while (line.size() < length) line += static_cast<char>('a' + next() % 26);
            line.resize(length);
            line += '\t';
            const int tags = 1 + static_cast<int>(next() % 4);
            for (int t = 0; t < tags; ++t) {
                if (t) line += ',';
                line += std::to_string(next() % 64);
            }
            line += '\n';
            std::fwrite(line.data(), 1, line.size(), out);
        }
        std::fclose(out);
    }
    const double inputBytes = static_cast<double>(std::filesystem::file_size(input));

    std::vector<double> creates, createsCpu;
    for (int i = 0; i < 9; ++i) {
        const Cost c =
            Run({"create", keyed, "--from", input, "--key-format", "text", "--force", "--quiet"});
        creates.push_back(c.wall);
        createsCpu.push_back(c.cpu);
    }
    // The same records without keys, for the query that prints ordinals.
    std::filesystem::copy_file(keyed, plain, std::filesystem::copy_options::overwrite_existing);

    // A thousand results each: one tag, so the scan stops as soon as it has them.
    std::vector<double> withKeys, withoutKeys, extraWall, extraCpu;
    const std::vector<std::string> keyedQuery = {"query", keyed, "-t", "5", "-k", "1000"};
    const std::vector<std::string> plainQuery = {"query", plain, "-t", "5", "-k", "1000"};
    Run(keyedQuery);
    Run(plainQuery);
    for (int p = 0; p < pairs; ++p) {
        Cost k, o;
        if (p % 2 == 0) {
            k = Run(keyedQuery);
            o = Run(plainQuery);
        } else {
            o = Run(plainQuery);
            k = Run(keyedQuery);
        }
        withKeys.push_back(k.cpu);
        withoutKeys.push_back(o.cpu);
        extraWall.push_back(k.wall - o.wall);
        extraCpu.push_back(k.cpu - o.cpu);
    }
    std::filesystem::remove_all(dir);

    const double c = Median(creates), cCpu = Median(createsCpu), added = Median(extraCpu);
    const bool createMet = records / cCpu >= 3e6, queryMet = added <= 1e-3;
    std::printf(
        "vantrel create --key-format text from %ld lines of KEY<TAB>tags (keys of 8 to 60 "
        "bytes, %.0f MiB), median of %zu runs:\n"
        "  %8.1f ms start to exit  %5.2f M records/s  %6.0f MiB/s of text\n"
        "  %8.1f ms of processor time  %5.2f M records/s   (target 3 M records/s: %s)\n"
        "vantrel query -k 1000, median of %d interleaved pairs, each a whole run of the tool:\n"
        "  printing keys      %6.2f ms of processor time\n"
        "  printing ordinals  %6.2f ms of processor time\n"
        "  keys add           %6.3f ms of processor time, %.3f ms start to exit (medians of the "
        "paired differences; target at most 1 ms: %s)\n",
        records, inputBytes / 1048576.0, creates.size(), c * 1e3, records / c / 1e6,
        inputBytes / c / 1048576.0, cCpu * 1e3, records / cCpu / 1e6, createMet ? "met" : "missed",
        pairs, Median(withKeys) * 1e3, Median(withoutKeys) * 1e3, added * 1e3,
        Median(extraWall) * 1e3, queryMet ? "met" : "missed");
    return createMet && queryMet ? 0 : 3;
}
