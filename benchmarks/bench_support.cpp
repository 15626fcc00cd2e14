/*
 * Reduces repeated timings to single figures, writes index files in blocks, and drives pinned
 * threads through timed runs. Measure collects one list of times per body in repetition order,
 * which Median and MedianRatio can then summarise. A crew run is a handshake over atomics: Run
 * raises each worker's round, the workers count themselves into ready_, spin on go_, run the body
 * and count themselves into done_. Errors go to Fail, which ends the process, so callers get no
 * status to check.
 */
#include "bench_support.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vantrel_bench {
namespace {

fs::path createdDir;

struct Xorshift {
    std::uint64_t state;
    std::uint64_t Next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Nanoseconds the calling thread has spent runnable but waiting for a processor, as Linux
// counts them (schedstat's second field); 0 where that is not counted.
std::uint64_t WaitedForProcessor() {
    std::FILE* file = std::fopen("/proc/thread-self/schedstat", "r");
    if (file == nullptr) return 0;
    unsigned long long ran = 0, waited = 0;
    if (std::fscanf(file, "%llu %llu", &ran, &waited) != 2) waited = 0;
    std::fclose(file);
    return waited;
}

}  // namespace

void Fail(const std::string& what, int status) {
    std::fflush(stdout);
    std::fprintf(stderr, "vantrel-bench: %s\n", what.c_str());
    if (!createdDir.empty()) {
        std::error_code ignored;
        fs::remove_all(createdDir, ignored);
    }
    std::exit(status);
}

void RemoveOnFailure(const fs::path& dir) {
    createdDir = dir;
}

double Best(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

// Sorts its own copy, so the caller's repetition order survives for pairing. An even count
// averages the middle two: 4, 1, 3, 2 gives 2.5. v must not be empty.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double MedianRatio(const std::vector<double>& over, const std::vector<double>& under) {
    std::vector<double> ratios;
    for (std::size_t r = 0; r < over.size() && r < under.size(); ++r) {
        ratios.push_back(over[r] / under[r]);
    }
    return Median(ratios);
}

std::vector<std::vector<double>> Measure(int reps,
                                         const std::vector<std::function<double()>>& bodies) {
    std::vector<std::vector<double>> times(bodies.size());
    for (int rep = 0; rep < reps; ++rep) {
        for (std::size_t k = 0; k < bodies.size(); ++k) {
            // With three bodies, repetition 1 runs 1, 2, 0. Storing under b, not k, keeps
            // times[b][rep] the result of repetition rep, which MedianRatio's pairing relies on.
            const std::size_t b = (rep + k) % bodies.size();
            times[b].push_back(bodies[b]());
        }
    }
    return times;
}

std::basic_string<Vantrel_PathUnit> PathUnits(const fs::path& path) {
    const std::u16string units = path.u16string();
    return {units.begin(), units.end()};
}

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
        // 70000 records go out as blocks of 65536 and 4464; the inner loop is what advances i.
        const std::uint32_t n = std::min<std::uint32_t>(count - i, 65536);
        for (std::uint32_t k = 0; k < n; ++k, ++i) {
            unsigned char* record = block.data() + RecordSize * k;
            const std::uint64_t id = i;
            std::memcpy(record, &id, 8);
            std::memcpy(record + 8, &id, 8);
            const std::uint64_t mask = maskOf(i);
            std::memcpy(record + MaskOffset, &mask, 8);
        }
        if (std::fwrite(block.data(), RecordSize, n, out) != n) {
            Fail("cannot write " + path.string());
        }
    }
    // fflush must come first: fdatasync writes out only what the kernel already holds, not bytes
    // still in the stdio buffer.
    if (std::fflush(out) != 0 || fdatasync(fileno(out)) != 0) Fail("cannot flush " + path.string());
    std::fclose(out);
}

std::uint64_t RandomMask(std::uint32_t i) {
    // Depends on i alone, so the same record number gets the same mask each time. The + 1 keeps
    // record 0 from seeding a zero state, which the shifts would leave at zero.
    Xorshift x{0x9E3779B97F4A7C15ull * (i + 1)};
    x.Next();
    return x.Next() & 0xFFFF'FFFF'FFFFull;
}

std::vector<int> AllowedProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
        }
    }
    // Callers can count on at least one processor, which Crew's constructor needs for its modulo.
    if (cpus.empty()) Fail("cannot read the processors this process may run on");
    return cpus;
}

// ---- Crew

struct Crew::Worker {
    std::atomic<std::uint32_t> round{0};  // raised by Run to wake this worker; 0: stopping
    int cpu = 0;
    // Plain fields: the worker writes them before it raises done_, and Run reads them only after
    // done_ has reached n.
    Clock::time_point start, end;
    double waited = 0;  // the share of its last run spent waiting for its processor
    std::thread thread;
};

// All workers are in place before the first thread starts, because Work indexes workers_ and a
// later push_back could move its storage. Three workers on processors 4 and 6 get 4, 6, 4.
Crew::Crew(unsigned size, const std::vector<int>& cpus) {
    for (unsigned t = 0; t < size; ++t) {
        workers_.push_back(std::make_unique<Worker>());
        workers_.back()->cpu = cpus[t % cpus.size()];
    }
    for (unsigned t = 0; t < size; ++t) workers_[t]->thread = std::thread([this, t] { Work(t); });
}

Crew::~Crew() {
    for (auto& w : workers_) {
        while (w->round.load() == 0) std::this_thread::yield();  // not started yet
        // Stored any earlier, this 0 could be overwritten by the worker's own first store of 1,
        // and the join below would wait forever.
        w->round.store(0);
        w->round.notify_one();
    }
    for (auto& w : workers_) w->thread.join();
}

void Crew::Work(unsigned t) {
    Worker& self = *workers_[t];
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(self.cpu, &one);
    if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0) {
        Fail("cannot pin a thread to processor " + std::to_string(self.cpu));
    }
    std::uint32_t seen = 1;  // the first Run raises the round to 2
    self.round.store(1);
    for (;;) {
        // Returns at once if the round has already moved on, so a wake-up sent before this wait is
        // not lost.
        self.round.wait(seen);
        seen = self.round.load();
        if (seen == 0) return;
        const std::uint64_t waitedBefore = WaitedForProcessor();
        const Clock::time_point awake = Clock::now();
        ready_.fetch_add(1);
        while (!go_.load(std::memory_order_acquire)) Pause();
        self.start = Clock::now();
        (*body_)(t);
        self.end = Clock::now();
        // Nanoseconds to seconds, over the time since waking, spin included: 2,000,000 ns waited
        // in 0.02 s is 0.1.
        self.waited = static_cast<double>(WaitedForProcessor() - waitedBefore) / 1e9 /
                      std::chrono::duration<double>(self.end - awake).count();
        done_.fetch_add(1);
        done_.notify_one();
    }
}

double Crew::Run(unsigned n, const std::function<void(unsigned)>& body) {
    if (n == 0 || n > workers_.size()) Fail("a run of more threads than the crew has");
    // Workers from the previous run are all back to waiting: each counted itself done only
    // after its body, and Run returned only when all had.
    body_ = &body;
    // Reset before any round is raised: a go_ left true would release workers one by one as they
    // woke, and an old done_ would end the run early.
    ready_.store(0);
    done_.store(0);
    go_.store(false);
    for (unsigned t = 0; t < n; ++t) {
        Worker& w = *workers_[t];
        // A worker still starting up has not yet stored its first round: wait for it.
        while (w.round.load() == 0) std::this_thread::yield();
        w.round.fetch_add(1);
        w.round.notify_one();
    }
    while (ready_.load() < n) std::this_thread::yield();
    // Read before the store, so no worker's start can precede it.
    const Clock::time_point release = Clock::now();
    go_.store(true, std::memory_order_release);
    // wait(d) sleeps only while done_ still equals d, so a worker finishing between the load and
    // the wait is noticed.
    for (unsigned d = done_.load(); d < n; d = done_.load()) done_.wait(d);
    Clock::time_point last = release, latestStart = release;
    double mostWaited = 0;
    for (unsigned t = 0; t < n; ++t) {
        last = std::max(last, workers_[t]->end);
        latestStart = std::max(latestStart, workers_[t]->start);
        mostWaited = std::max(mostWaited, workers_[t]->waited);
    }
    // Uses the workers' own end times, so the delay in waking this thread is left out.
    const double seconds = std::chrono::duration<double>(last - release).count();
    startDelays_.push_back(std::chrono::duration<double>(latestStart - release).count());
    waits_.push_back(mostWaited);
    return seconds;
}

std::string Crew::Interference() {
    if (startDelays_.empty()) return "no runs";
    char text[256];
    std::snprintf(text, sizeof text,
                  "Latest start of a thread after its release: median %.1f us, worst %.0f us.\n"
                  "Most a thread waited for its processor (other programs held it): median "
                  "%.1f %% of a run, worst %.0f %%.",
                  Median(startDelays_) * 1e6,
                  *std::max_element(startDelays_.begin(), startDelays_.end()) * 1e6,
                  Median(waits_) * 100, *std::max_element(waits_.begin(), waits_.end()) * 100);
    startDelays_.clear();
    waits_.clear();
    return text;
}

}  // namespace vantrel_bench
