// Builds of libvantrel.so side by side, on what vantrel-bench measures least steadily:
//
//   one record  the query on a cached one-record file (its fixed cost) and Vantrel_Warm on
//               the same path, interleaved in rounds; per build the medians and the median
//               of (query - warm) / warm
//   rising      the rising file of vantrel-bench (50 million records, scores rising in 63
//               equal runs) with room for one run, so every record is placed: every build
//               writes the same arrays, the builds rotate call by call, and each build's
//               figure is the median of its time over the first build's in the same round
//
// Usage: vantrel-query-builds-bench [--rising FILE] LIBRARY... (the first is the reference;
// FILE is written if it does not exist, 1.2 GB, and kept). Pin it to one core (taskset).
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vantrel.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Build {
    std::string name;
    decltype(&Vantrel_TopTags) topTags;
    decltype(&Vantrel_Warm) warm;
};

Build Load(const std::string& library) {
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (handle == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", library.c_str(), ::dlerror());
        std::exit(1);
    }
    Build b{library,
            reinterpret_cast<decltype(&Vantrel_TopTags)>(::dlsym(handle, "Vantrel_TopTags")),
            reinterpret_cast<decltype(&Vantrel_Warm)>(::dlsym(handle, "Vantrel_Warm"))};
    if (b.topTags == nullptr || b.warm == nullptr) {
        std::fprintf(stderr, "%s lacks the exports\n", library.c_str());
        std::exit(1);
    }
    return b;
}

std::basic_string<Vantrel_PathUnit> PathUnits(const std::filesystem::path& path) {
    const std::u16string units = path.u16string();
    return {units.begin(), units.end()};
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double Nanoseconds(Clock::time_point from, Clock::time_point to, long calls) {
    return std::chrono::duration<double, std::nano>(to - from).count() / static_cast<double>(calls);
}

void OneRecord(const std::vector<Build>& builds) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / "vantrel-query-builds-bench.vtrx";
    {
        unsigned char index[56] = {'V', 'T', 'R', 'X', 1};
        index[16] = 1;   // one record
        index[24] = 24;  // of 24 bytes
        index[48] = 1;   // carrying tag 0
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<char*>(index), sizeof index);
    }
    const auto path = PathUnits(file);
    constexpr int Rounds = 41;
    constexpr long Calls = 200'000;
    std::vector<std::vector<double>> query(builds.size()), warm(builds.size()), own(builds.size());
    Vantrel_U32 record = 0, score = 0, count = 0, records = 0;
    for (int round = 0; round < Rounds; ++round) {
        for (std::size_t b = 0; b < builds.size(); ++b) {
            const auto start = Clock::now();
            for (long c = 0; c < Calls; ++c)
                builds[b].topTags(path.c_str(), 1, 1, &record, &score, &count);
            const auto middle = Clock::now();
            for (long c = 0; c < Calls; ++c) builds[b].warm(path.c_str(), &records);
            const auto end = Clock::now();
            query[b].push_back(Nanoseconds(start, middle, Calls));
            warm[b].push_back(Nanoseconds(middle, end, Calls));
            own[b].push_back((query[b].back() - warm[b].back()) / warm[b].back());
        }
    }
    std::filesystem::remove(file);
    std::printf("one record: query, warm, (query - warm) / warm; medians of %d rounds\n", Rounds);
    for (std::size_t b = 0; b < builds.size(); ++b) {
        std::printf("  %-40s %8.2f ns %8.2f ns %6.2f\n", builds[b].name.c_str(), Median(query[b]),
                    Median(warm[b]), Median(own[b]));
    }
}

void Rising(const std::vector<Build>& builds, const std::filesystem::path& file) {
    constexpr std::uint32_t Records = 50'000'000;
    constexpr std::uint32_t RunLength = (Records + 62) / 63;
    if (!std::filesystem::exists(file)) {
        std::FILE* out = std::fopen(file.c_str(), "wb");
        if (out == nullptr) {
            std::fprintf(stderr, "cannot create %s\n", file.c_str());
            std::exit(1);
        }
        unsigned char header[32] = {'V', 'T', 'R', 'X', 1};
        const std::uint64_t count = Records;
        std::memcpy(header + 16, &count, 8);
        header[24] = 24;
        std::fwrite(header, 1, sizeof header, out);
        std::vector<unsigned char> block(24 * 65536);
        for (std::uint32_t i = 0; i < Records;) {
            const std::uint32_t n = std::min<std::uint32_t>(Records - i, 65536);
            for (std::uint32_t k = 0; k < n; ++k, ++i) {
                const std::uint64_t id = i;
                const std::uint64_t mask = (std::uint64_t{1} << (i / RunLength + 1)) - 1;
                std::memcpy(&block[24 * k], &id, 8);
                std::memcpy(&block[24 * k + 8], &id, 8);
                std::memcpy(&block[24 * k + 16], &mask, 8);
            }
            std::fwrite(block.data(), 24, n, out);
        }
        std::fclose(out);
    }
    const auto path = PathUnits(file);
    std::vector<Vantrel_U32> records(RunLength), scores(RunLength);
    Vantrel_U32 count = 0;
    const auto call = [&](const Build& b) {
        const auto start = Clock::now();
        if (b.topTags(path.c_str(), ~0ull, RunLength, records.data(), scores.data(), &count) !=
            Vantrel_Ok) {
            std::fprintf(stderr, "%s: the query failed\n", b.name.c_str());
            std::exit(1);
        }
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    for (const Build& b : builds) call(b);  // maps the file in every build
    constexpr int Rounds = 21;
    std::vector<std::vector<double>> times(builds.size(), std::vector<double>(Rounds));
    for (int round = 0; round < Rounds; ++round) {
        for (std::size_t k = 0; k < builds.size(); ++k) {
            const std::size_t b = (round + k) % builds.size();
            times[b][round] = call(builds[b]);
        }
    }
    std::printf("rising, all placed: time per call, and over the first build's; medians of %d\n",
                Rounds);
    for (std::size_t b = 0; b < builds.size(); ++b) {
        std::vector<double> ratios;
        for (int round = 0; round < Rounds; ++round)
            ratios.push_back(times[b][round] / times[0][round]);
        std::printf("  %-40s %8.1f ms %6.3f\n", builds[b].name.c_str(), Median(times[b]),
                    Median(ratios));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path rising;
    std::vector<Build> builds;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rising" && i + 1 < argc) {
            rising = argv[++i];
        } else {
            builds.push_back(Load(std::filesystem::absolute(arg).string()));
        }
    }
    if (builds.empty()) {
        std::fprintf(stderr, "usage: vantrel-query-builds-bench [--rising FILE] LIBRARY...\n");
        return 2;
    }
    OneRecord(builds);
    if (!rising.empty()) Rising(builds, rising);
    return 0;
}
