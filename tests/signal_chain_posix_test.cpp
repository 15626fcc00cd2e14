// The library's SIGBUS guard must be invisible to the host, whatever the host did with
// SIGBUS: faults that are not the library's, and SIGBUS sent with kill or raise, reach what
// the host set up before, exactly as the kernel would have delivered them; the library's own
// faults on a file cut short are its own, also on a thread that blocks SIGBUS, and leave the
// thread's signal mask as it was. Each row runs in a forked child, since the library
// installs its handler once per process and since a death is the outcome some rows expect.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "index_files.h"
#include "sanitizers.h"

using namespace vantrel_test;

namespace {

// A page of a file of the host's own, mapped, whose file is then cut to nothing: touching
// it raises SIGBUS with no library call anywhere on the stack.
class HostMapping {
  public:
    explicit HostMapping(const std::filesystem::path& path) {
        WriteFile(path, std::vector<unsigned char>(4096, 1));
        fd_ = open(path.c_str(), O_RDWR);
        page_ = static_cast<volatile unsigned char*>(
            mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd_, 0));
        if (fd_ < 0 || page_ == MAP_FAILED || ftruncate(fd_, 0) != 0) std::abort();
    }
    ~HostMapping() {
        munmap(const_cast<unsigned char*>(page_), 4096);
        close(fd_);
    }
    const volatile unsigned char* page() const { return page_; }
    unsigned char Touch() const { return page_[100]; }

  private:
    int fd_ = -1;
    volatile unsigned char* page_ = nullptr;
};

// A loaded index file, cut short behind the library's back.
PathString TruncatedIndex(TempDir& dir) {
    const std::filesystem::path file = dir.Index("cut.vtrx", std::vector<std::uint64_t>(3000, 1));
    const PathString path = ToPathString(file);
    std::uint32_t count = 0;
    if (Vantrel_Warm(path.c_str(), &count) != Vantrel_Ok) std::abort();
    std::filesystem::resize_file(file, 0);
    return path;
}

Vantrel_Status Query(const PathString& path) {
    std::uint32_t records[4], scores[4], count = 0;
    return Vantrel_TopTags(path.c_str(), 0x1, 4, records, scores, &count);
}

bool IsBlocked(int signal) {
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, signal) == 1;
}

// Signal by signal: a sigset_t holds more words than the kernel fills.
bool SameSignals(const sigset_t& a, const sigset_t& b) {
    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        if (sigismember(&a, signal) != sigismember(&b, signal)) return false;
    }
    return true;
}

// What the host's handler saw, in memory shared with the parent: a row may end in death.
struct Seen {
    std::atomic<int> calls;
    std::atomic<int> busBlocked;   // in the handler's first call: 1 blocked, 0 open
    std::atomic<int> usr1Blocked;  // SIGUSR1 stands for the handler's sa_mask
};
Seen* seen = nullptr;

thread_local sigjmp_buf hostEscape;
volatile sig_atomic_t expectingFault = 0;  // the host is touching its own lost page

void Record() {
    if (seen->calls.fetch_add(1) == 0) {
        seen->busBlocked = IsBlocked(SIGBUS);
        seen->usr1Blocked = IsBlocked(SIGUSR1);
    }
    if (expectingFault != 0) siglongjmp(hostEscape, 1);  // a fault must not be returned to
}
void PlainHandler(int) {
    Record();
}
std::atomic<const void*> faultAddress{nullptr};
void InfoHandler(int, siginfo_t* info, void*) {
    faultAddress = info->si_addr;
    Record();
}

// Touches the host's lost page under the host's own recovery.
void HostFault(const HostMapping& mapping) {
    if (sigsetjmp(hostEscape, 1) == 0) {
        expectingFault = 1;
        (void)mapping.Touch();
    }
    expectingFault = 0;
}

enum Disposition {
    Default,
    Ignore,
    IgnoreWithInfo,  // SIG_IGN recorded with SA_SIGINFO set
    Plain,
    PlainMasked,  // sa_mask holds SIGUSR1
    Info,         // SA_SIGINFO
    InfoMasked,
    ResetHand,  // SA_SIGINFO | SA_RESETHAND
    ResetHandMasked,
    SysvSignal,  // what signal() gives a strict ISO C program: SA_RESETHAND | SA_NODEFER
    NoDefer,     // SA_SIGINFO | SA_NODEFER
    NoDeferMasked,
};

void Install(Disposition d) {
    if (d == SysvSignal) {
        sysv_signal(SIGBUS, PlainHandler);
        return;
    }
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    if (d == PlainMasked || d == InfoMasked || d == ResetHandMasked || d == NoDeferMasked) {
        sigaddset(&action.sa_mask, SIGUSR1);
    }
    switch (d) {
        case Default:
            action.sa_handler = SIG_DFL;
            break;
        case Ignore:
            action.sa_handler = SIG_IGN;
            break;
        case IgnoreWithInfo:
            action.sa_handler = SIG_IGN;
            action.sa_flags = SA_SIGINFO;
            break;
        case Plain:
        case PlainMasked:
            action.sa_handler = PlainHandler;
            break;
        default:
            action.sa_sigaction = InfoHandler;
            action.sa_flags = SA_SIGINFO;
            if (d == ResetHand || d == ResetHandMasked) action.sa_flags |= SA_RESETHAND;
            if (d == NoDefer || d == NoDeferMasked) action.sa_flags |= SA_NODEFER;
    }
    if (sigaction(SIGBUS, &action, nullptr) != 0) std::abort();
}

enum Event {
    Own,      // the library's own fault, on a loaded file cut short
    Foreign,  // the host touches its own lost page, twice, recovering each time if it can
    Sent,     // raise(SIGBUS), twice
};
enum ThreadMask { Open, Blocked };

struct Expected {
    int exitSignal;   // 0: exits normally, every check passed
    int calls;        // of the host's handler
    int busBlocked;   // in the handler; -1 where it is never called
    int usr1Blocked;  // likewise
};
Expected Survived(int calls, int bus = -1, int usr1 = -1) {
    return {0, calls, bus, usr1};
}
Expected Killed(int calls, int bus = -1, int usr1 = -1) {
    return {SIGBUS, calls, bus, usr1};
}

struct Row {
    Disposition disposition;
    Event event;
    ThreadMask mask;
    Expected expected;
};

// The library's calls always answer IndexUnavailable for the cut file and leave the mask
// exactly as they found it; a faulting thread that blocks SIGBUS dies whatever the
// disposition (the kernel's rule for a blocked fault); a sent SIGBUS on such a thread stays
// pending through the library's calls, and is delivered once the host opens SIGBUS.
const Row rows[] = {
    // The library's own fault.
    {Default, Own, Open, Survived(0)},
    {Default, Own, Blocked, Survived(0)},
    {Ignore, Own, Open, Survived(0)},
    {Ignore, Own, Blocked, Survived(0)},
    {IgnoreWithInfo, Own, Open, Survived(0)},
    {IgnoreWithInfo, Own, Blocked, Survived(0)},
    {Plain, Own, Open, Survived(0)},
    {Plain, Own, Blocked, Survived(0)},
    {PlainMasked, Own, Open, Survived(0)},
    {PlainMasked, Own, Blocked, Survived(0)},
    {Info, Own, Open, Survived(0)},
    {Info, Own, Blocked, Survived(0)},
    {InfoMasked, Own, Open, Survived(0)},
    {InfoMasked, Own, Blocked, Survived(0)},
    {ResetHand, Own, Open, Survived(0)},
    {ResetHand, Own, Blocked, Survived(0)},
    {ResetHandMasked, Own, Open, Survived(0)},
    {ResetHandMasked, Own, Blocked, Survived(0)},
    {SysvSignal, Own, Open, Survived(0)},
    {SysvSignal, Own, Blocked, Survived(0)},
    {NoDefer, Own, Open, Survived(0)},
    {NoDefer, Own, Blocked, Survived(0)},
    {NoDeferMasked, Own, Open, Survived(0)},
    {NoDeferMasked, Own, Blocked, Survived(0)},
    // A fault of the host's own.
    {Default, Foreign, Open, Killed(0)},
    {Default, Foreign, Blocked, Killed(0)},
    {Ignore, Foreign, Open, Killed(0)},
    {Ignore, Foreign, Blocked, Killed(0)},
    {IgnoreWithInfo, Foreign, Open, Killed(0)},
    {IgnoreWithInfo, Foreign, Blocked, Killed(0)},
    {Plain, Foreign, Open, Survived(2, 1, 0)},
    {Plain, Foreign, Blocked, Killed(0)},
    {PlainMasked, Foreign, Open, Survived(2, 1, 1)},
    {PlainMasked, Foreign, Blocked, Killed(0)},
    {Info, Foreign, Open, Survived(2, 1, 0)},
    {Info, Foreign, Blocked, Killed(0)},
    {InfoMasked, Foreign, Open, Survived(2, 1, 1)},
    {InfoMasked, Foreign, Blocked, Killed(0)},
    {ResetHand, Foreign, Open, Killed(1, 1, 0)},
    {ResetHand, Foreign, Blocked, Killed(0)},
    {ResetHandMasked, Foreign, Open, Killed(1, 1, 1)},
    {ResetHandMasked, Foreign, Blocked, Killed(0)},
    {SysvSignal, Foreign, Open, Killed(1, 0, 0)},
    {SysvSignal, Foreign, Blocked, Killed(0)},
    {NoDefer, Foreign, Open, Survived(2, 0, 0)},
    {NoDefer, Foreign, Blocked, Killed(0)},
    {NoDeferMasked, Foreign, Open, Survived(2, 0, 1)},
    {NoDeferMasked, Foreign, Blocked, Killed(0)},
    // A SIGBUS sent with raise.
    {Default, Sent, Open, Killed(0)},
    {Default, Sent, Blocked, Killed(0)},
    {Ignore, Sent, Open, Survived(0)},
    {Ignore, Sent, Blocked, Survived(0)},
    {IgnoreWithInfo, Sent, Open, Survived(0)},
    {IgnoreWithInfo, Sent, Blocked, Survived(0)},
    {Plain, Sent, Open, Survived(2, 1, 0)},
    {Plain, Sent, Blocked, Survived(2, 1, 0)},
    {PlainMasked, Sent, Open, Survived(2, 1, 1)},
    {PlainMasked, Sent, Blocked, Survived(2, 1, 1)},
    {Info, Sent, Open, Survived(2, 1, 0)},
    {Info, Sent, Blocked, Survived(2, 1, 0)},
    {InfoMasked, Sent, Open, Survived(2, 1, 1)},
    {InfoMasked, Sent, Blocked, Survived(2, 1, 1)},
    {ResetHand, Sent, Open, Killed(1, 1, 0)},
    {ResetHand, Sent, Blocked, Killed(1, 1, 0)},
    {ResetHandMasked, Sent, Open, Killed(1, 1, 1)},
    {ResetHandMasked, Sent, Blocked, Killed(1, 1, 1)},
    {SysvSignal, Sent, Open, Killed(1, 0, 0)},
    {SysvSignal, Sent, Blocked, Killed(1, 0, 0)},
    {NoDefer, Sent, Open, Survived(2, 0, 0)},
    {NoDefer, Sent, Blocked, Survived(2, 0, 0)},
    {NoDeferMasked, Sent, Open, Survived(2, 0, 1)},
    {NoDeferMasked, Sent, Blocked, Survived(2, 0, 1)},
};

// The child's part of a row; its exit code names the first check that failed.
int RunRow(const Row& row) {
    alarm(20);
    // The library's handler is installed by its first read (the load's header test), here
    // after the row's disposition.
    Install(row.disposition);
    if (row.mask == Blocked) {
        sigset_t bus;
        sigemptyset(&bus);
        sigaddset(&bus, SIGBUS);
        pthread_sigmask(SIG_BLOCK, &bus, nullptr);
    }
    sigset_t before, after;
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    TempDir dir;
    const HostMapping mine(dir.path() / "host.bin");
    const PathString cut = TruncatedIndex(dir);
    const PathString sound = ToPathString(dir.Index("sound.vtrx", {1, 3, 1}));
    if (Query(sound) != Vantrel_Ok) return 2;
    if (row.event == Own) {
        for (int round = 0; round < 2; ++round) {
            if (Query(cut) != Vantrel_IndexUnavailable) return 3;
        }
    }
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    if (!SameSignals(before, after)) return 4;
    if (seen->calls != 0) return 5;

    if (row.event == Foreign) {
        HostFault(mine);
        HostFault(mine);
        if (row.disposition == Info && faultAddress != mine.page() + 100) return 6;
    } else if (row.event == Sent) {
        raise(SIGBUS);
        if (row.mask == Blocked) {
            // Pending; the library opens SIGBUS for its reads, and must not deliver it. One
            // the earlier disposition ignores is discarded there, as the kernel discards an
            // ignored signal when it is sent.
            if (Query(sound) != Vantrel_Ok || Query(cut) != Vantrel_IndexUnavailable) return 7;
            sigset_t pending;
            sigpending(&pending);
            const bool ignored = row.disposition == Ignore || row.disposition == IgnoreWithInfo;
            if (sigismember(&pending, SIGBUS) != (ignored ? 0 : 1)) return 8;
            if (seen->calls != 0) return 9;
            pthread_sigmask(SIG_UNBLOCK, &after, nullptr);  // delivered here
        }
        raise(SIGBUS);
    }
    return 0;
}

std::string Describe(const Row& row) {
    static const char* const dispositions[] = {"default",
                                               "ignore",
                                               "ignore with SA_SIGINFO",
                                               "plain handler",
                                               "plain handler, masked",
                                               "SA_SIGINFO handler",
                                               "SA_SIGINFO handler, masked",
                                               "SA_RESETHAND",
                                               "SA_RESETHAND, masked",
                                               "sysv_signal",
                                               "SA_NODEFER",
                                               "SA_NODEFER, masked"};
    static const char* const events[] = {"library's fault", "foreign fault", "sent SIGBUS"};
    return std::string(dispositions[row.disposition]) + " / " + events[row.event] + " / " +
           (row.mask == Open ? "SIGBUS open" : "SIGBUS blocked");
}

int ExitSignal(int status) {
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

}  // namespace

TEST(SignalChain, EveryDispositionEventAndMaskAsTheKernelWouldHaveIt) {
    seen = static_cast<Seen*>(
        mmap(nullptr, sizeof(Seen), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(seen, MAP_FAILED);
    for (const Row& row : rows) {
        SCOPED_TRACE(Describe(row));
        new (seen) Seen{};
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) _exit(RunRow(row));
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(ExitSignal(status), row.expected.exitSignal) << "status " << status;
        if (WIFEXITED(status)) {
            EXPECT_EQ(WEXITSTATUS(status), 0) << "failed check";
        }
        EXPECT_EQ(seen->calls.load(), row.expected.calls);
        if (row.expected.calls > 0) {
            EXPECT_EQ(seen->busBlocked.load(), row.expected.busBlocked) << "SIGBUS in the handler";
            // ThreadSanitizer runs a handler with signals of its own choosing blocked.
            if (!ThreadSanitized) {
                EXPECT_EQ(seen->usr1Blocked.load(), row.expected.usr1Blocked) << "its sa_mask";
            }
        }
    }
    munmap(seen, sizeof(Seen));
}

namespace {

// The host's faults on one thread while another keeps faulting inside the library: each
// goes where it belongs.
int OverlapScenario() {
    seen = static_cast<Seen*>(
        mmap(nullptr, sizeof(Seen), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    Install(Info);  // before the library's first read, which installs its handler
    TempDir dir;
    const HostMapping mine(dir.path() / "host.bin");
    const PathString path = TruncatedIndex(dir);
    std::atomic<bool> stop{false};
    std::atomic<int> libraryFaults{0};
    std::thread library([&] {
        while (!stop.load()) libraryFaults += Query(path) == Vantrel_IndexUnavailable;
    });
    // The host's faults start once the other thread faults in the library, and go on until
    // it has faulted there again: a thread started late must not leave the two apart.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto late = [&] { return std::chrono::steady_clock::now() > deadline; };
    while (libraryFaults.load() == 0 && !late()) std::this_thread::yield();
    const int before = libraryFaults.load();
    int faults = 0;
    for (; faults < 1000 || (libraryFaults.load() == before && !late()); ++faults) {
        HostFault(mine);
    }
    const bool overlapped = before != 0 && libraryFaults.load() != before;
    stop = true;
    library.join();
    if (seen->calls != faults) return 2;  // a host fault was lost, or a library one leaked
    if (faultAddress != mine.page() + 100) return 3;
    if (!overlapped) return 4;
    Vantrel_ClearCache();
    return 0;
}

}  // namespace

TEST(SignalChain, HostFaultsOnOneThreadWhileTheLibraryFaultsOnAnother) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(OverlapScenario()), testing::ExitedWithCode(0), "");
}
