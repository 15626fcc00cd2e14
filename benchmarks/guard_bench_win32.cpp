// What the Windows guard costs a query in Vantrel.dll, run under Wine: the guard alone (one
// TLS read and two writes around the call stub, which saves the registers a callee keeps,
// around an empty body), next to a plain call, to one cheap system call, and to the
// cheapest whole query through the DLL (a cached one-record file). The rounds interleave
// the three, and the figures are medians over rounds: the guard's as the median of the
// rounds' differences, its share of a query as the median of the rounds' ratios.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "vantrel.h"

namespace {

constexpr int Rounds = 21;

volatile int sink = 0;
void EmptyBody(void*) {
    sink = sink + 1;
}
void (*volatile body)(void*) = EmptyBody;

template <typename F>
double NanosecondsPerCall(long calls, F f) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < calls; ++i) f();
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return took.count() / static_cast<double>(calls);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    const unsigned char bytes[64] = {};

    // The cheapest query there is: a hit on a cached file of one record, a full match.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / "vantrel-guard-bench.vtrx";
    {
        unsigned char index[56] = {'V', 'T', 'R', 'X', 1, 0, 0, 0};
        index[16] = 1;   // one record
        index[24] = 24;  // of 24 bytes
        index[48] = 1;   // carrying tag 0
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<char*>(index), sizeof index);
    }
    const std::wstring units = file.wstring();
    const std::basic_string<Vantrel_PathUnit> path(units.begin(), units.end());
    Vantrel_U32 records[1], scores[1], count = 0;
    if (Vantrel_TopTags(path.c_str(), 1, 1, records, scores, &count) != Vantrel_Ok || count != 1) {
        std::fprintf(stderr, "the query failed\n");
        return 1;
    }
    // Sets the guard up before anything is timed.
    vantrel::platform::RunGuardedRead(bytes, sizeof bytes, body, nullptr);

    const long calls = 2'000'000;
    std::vector<double> plain, guarded, guard, syscall, query, share;
    for (int r = 0; r < Rounds; ++r) {
        plain.push_back(NanosecondsPerCall(calls, [] { body(nullptr); }));
        guarded.push_back(NanosecondsPerCall(
            calls, [&] { vantrel::platform::RunGuardedRead(bytes, sizeof bytes, body, nullptr); }));
        syscall.push_back(NanosecondsPerCall(calls / 20, [] { SwitchToThread(); }));
        query.push_back(NanosecondsPerCall(
            calls / 4, [&] { Vantrel_TopTags(path.c_str(), 1, 1, records, scores, &count); }));
        guard.push_back(guarded.back() - plain.back());
        share.push_back(100.0 * guard.back() / query.back());
    }
    Vantrel_ClearCache();
    std::filesystem::remove(file);

    std::printf("medians of %d interleaved rounds\n", Rounds);
    std::printf("plain call of the body               %7.2f ns\n", Median(plain));
    std::printf("guarded read around the same body    %7.2f ns  (guard: %.2f ns)\n",
                Median(guarded), Median(guard));
    std::printf("one system call (SwitchToThread)     %7.2f ns\n", Median(syscall));
    std::printf("whole query, cached 1-record file    %7.2f ns  (guard: %.1f%% of it)\n",
                Median(query), Median(share));
    return 0;
}
