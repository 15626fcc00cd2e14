// What the SIGBUS guard costs a query on Linux: the guard alone (arming a range, opening
// SIGBUS for the read with the one system call that also reports the thread's mask, and
// setting the jump point, around an empty body), on a thread with SIGBUS open and on one
// that blocks it, next to a plain call, to that one system call alone, and to the cheapest
// whole query through libvantrel.so (a cached one-record file).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/platform.h"
#include "vantrel.h"

namespace {

constexpr int Rounds = 5;

volatile int sink = 0;
void EmptyBody(void*) {
    sink = sink + 1;
}
void (*volatile body)(void*) = EmptyBody;

// Best of Rounds, in nanoseconds per call.
template <typename F>
double NanosecondsPerCall(long calls, F f) {
    double best = 1e300;
    for (int r = 0; r < Rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < calls; ++i) f();
        const std::chrono::duration<double, std::nano> took =
            std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count() / static_cast<double>(calls));
    }
    return best;
}

}  // namespace

int main() {
    const unsigned char bytes[64] = {};
    const long calls = 20'000'000;
    const double plain = NanosecondsPerCall(calls, [] { body(nullptr); });
    const double guarded = NanosecondsPerCall(
        calls / 10, [&] { vantrel::platform::RunGuardedRead(bytes, sizeof bytes, body, nullptr); });
    sigset_t bus, mask;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    const double maskCall =
        NanosecondsPerCall(calls / 10, [&] { pthread_sigmask(SIG_UNBLOCK, &bus, &mask); });
    pthread_sigmask(SIG_BLOCK, &bus, nullptr);
    const double guardedBlocked = NanosecondsPerCall(
        calls / 10, [&] { vantrel::platform::RunGuardedRead(bytes, sizeof bytes, body, nullptr); });
    pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);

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
    const std::u16string units = file.u16string();
    const std::basic_string<Vantrel_PathUnit> path(units.begin(), units.end());
    Vantrel_U32 records[1], scores[1], count = 0;
    if (Vantrel_TopTags(path.c_str(), 1, 1, records, scores, &count) != Vantrel_Ok || count != 1) {
        std::fprintf(stderr, "the query failed\n");
        return 1;
    }
    const double query = NanosecondsPerCall(
        calls / 4, [&] { Vantrel_TopTags(path.c_str(), 1, 1, records, scores, &count); });
    Vantrel_ClearCache();
    std::filesystem::remove(file);

    const double guard = guarded - plain;
    std::printf("plain call of the body               %7.2f ns\n", plain);
    std::printf("guarded read, SIGBUS open            %7.2f ns  (guard: %.2f ns)\n", guarded,
                guard);
    std::printf("guarded read, SIGBUS blocked         %7.2f ns  (guard: %.2f ns)\n", guardedBlocked,
                guardedBlocked - plain);
    std::printf("one signal-mask system call          %7.2f ns\n", maskCall);
    std::printf("whole query, cached 1-record file    %7.2f ns  (guard: %.1f%% of it)\n", query,
                100.0 * guard / query);
    return 0;
}
