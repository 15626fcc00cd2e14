// A SIGBUS sent to the host reaches it as the kernel would have delivered it, with the
// library's handler in between: one that a read of the library took while it opened SIGBUS
// is pending again afterwards on the queue it came through (the process's or one thread's),
// with its details, and runs the host's handler once when the host unblocks it; a host
// handler runs on the stack, and its system calls restart or fail with EINTR, as its own
// flags say. Every row runs twice in a forked child under a watchdog, once with the
// library's handler installed and once without, and both runs must see what the row says:
// the run without it shows that the row states the kernel's own behaviour.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "index_files.h"

using namespace vantrel_test;

namespace {

// What the host's handler saw, in memory shared with the parent.
struct Seen {
    std::atomic<int> calls;
    std::atomic<int> code;
    std::atomic<int> pid;
    std::atomic<int> uid;
    std::atomic<int> value;
    std::atomic<int> tid;         // the thread it ran on
    std::atomic<int> onAltStack;  // 1: on the thread's alternate stack
};
Seen* seen = nullptr;

void HostHandler(int, siginfo_t* info, void*) {
    stack_t stack;
    sigaltstack(nullptr, &stack);
    seen->code = info->si_code;
    seen->pid = info->si_pid;
    seen->uid = static_cast<int>(info->si_uid);
    seen->value = info->si_code == SI_QUEUE ? info->si_value.sival_int : 0;
    seen->tid = gettid();
    seen->onAltStack = (stack.ss_flags & SS_ONSTACK) != 0 ? 1 : 0;
    seen->calls.fetch_add(1);
}

void InstallHost(int flags) {
    struct sigaction action = {};
    action.sa_sigaction = HostHandler;
    action.sa_flags = SA_SIGINFO | flags;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGBUS, &action, nullptr) != 0) std::abort();
}

void SetBus(int how) {
    sigset_t bus;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    pthread_sigmask(how, &bus, nullptr);
}

// A cached index file; querying it is a read of the library with SIGBUS open. The first
// read installs the library's handler, after the host's.
class LibraryFile {
  public:
    LibraryFile() : path_(ToPathString(dir_.Index("sound.vtrx", {1, 3, 1}))) {
        if (!Query()) std::abort();
    }
    bool Query() const {
        std::uint32_t records[4], scores[4], count = 0;
        return Vantrel_TopTags(path_.c_str(), 0x1, 4, records, scores, &count) == Vantrel_Ok &&
               count == 3;
    }

  private:
    TempDir dir_;
    PathString path_;
};

// A number in /proc/self/task/TID/status, or in the process's where tid is 0; the signal
// sets (the fields named ...Pnd) are in hexadecimal.
unsigned long long StatusField(pid_t tid, const std::string& name) {
    const std::string path =
        tid == 0 ? "/proc/self/status" : "/proc/self/task/" + std::to_string(tid) + "/status";
    std::ifstream status(path);
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            std::istringstream field(line.substr(name.size() + 1));
            unsigned long long value = 0;
            if (name.ends_with("Pnd")) {
                field >> std::hex >> value;
            } else {
                field >> value;
            }
            return value;
        }
    }
    return 0;
}
bool PendingOnThread(pid_t tid) {
    return (StatusField(tid, "SigPnd") >> (SIGBUS - 1) & 1) != 0;
}
bool PendingOnProcess() {
    return (StatusField(0, "ShdPnd") >> (SIGBUS - 1) & 1) != 0;
}

// Runs scenario() in a forked child under a watchdog and expects it to exit 0; the exit
// code names the first check that failed.
template <typename Scenario>
void InChild(Scenario scenario) {
    new (seen) Seen{};
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        alarm(20);
        _exit(scenario());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed check";
}

// scenario(withLibrary) for both values.
template <typename Scenario>
void InBothChildren(Scenario scenario) {
    for (const bool withLibrary : {false, true}) {
        SCOPED_TRACE(withLibrary ? "library's handler installed" : "the kernel alone");
        InChild([&] { return scenario(withLibrary); });
    }
}

class SignalDelivery : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        seen = static_cast<Seen*>(
            mmap(nullptr, sizeof(Seen), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(seen, MAP_FAILED);
    }
    static void TearDownTestSuite() { munmap(seen, sizeof(Seen)); }
};

// Makes pidfd_open fail with ENOSYS in this process, as on a kernel without thread pidfds.
void RefusePidfds() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::abort();
    }
}

enum Sender {
    KillFromAnother,  // kill() from another process
    KillFromItself,   // kill() from this process
    Tgkill,           // tgkill() at the reading thread
    Sigqueue,         // sigqueue() with a value
    TgkillAndKill,    // one for each queue: both run the handler
};
enum Reader { MainThread, Worker };

struct SentRow {
    Sender sender;
    Reader reader;
    bool pidfds;  // false: the kernel refuses thread pidfds
    bool ownPid;  // with the library, si_pid is this process's (sent again with kill())
};

// Every thread blocks SIGBUS; a SIGBUS is sent; the reading thread queries a cached file,
// which opens SIGBUS on it. Afterwards the signal must be pending where the kernel put it,
// and run the host's handler once, where the host unblocks it, with its details.
int SentScenario(const SentRow& row, bool withLibrary) {
    if (!row.pidfds) RefusePidfds();
    InstallHost(SA_RESTART);
    SetBus(SIG_BLOCK);  // inherited by every thread started later
    LibraryFile* file = withLibrary ? new LibraryFile : nullptr;
    const bool toThread = row.sender == Tgkill || row.sender == TgkillAndKill;
    const bool toProcess = row.sender != Tgkill;
    const pid_t main = gettid();
    std::atomic<pid_t> readerTid{row.reader == MainThread ? main : 0};
    std::atomic<int> step{0};  // 1: sent; 2: read; 3: observed
    std::atomic<int> failed{0};
    pid_t senderPid = getpid();
    // The reader's part: the query, then, for a signal at this thread, the host unblocking.
    const auto read = [&] {
        if (file != nullptr && !file->Query()) failed = 10;
        if (seen->calls != 0) failed = 11;  // delivered during the read
    };
    const auto takeOnThread = [&] {
        SetBus(SIG_UNBLOCK);
        SetBus(SIG_BLOCK);
    };
    std::thread worker;
    if (row.reader == Worker) {
        worker = std::thread([&] {
            readerTid = gettid();
            while (step.load() < 1) std::this_thread::yield();
            read();
            step = 2;
            while (step.load() < 3) std::this_thread::yield();
            if (toThread) takeOnThread();
        });
        while (readerTid.load() == 0) std::this_thread::yield();
    }
    // A failed check lets the worker go on and end, so that the child exits with its code.
    struct Joiner {
        std::thread& thread;
        std::atomic<int>& step;
        ~Joiner() {
            step = 3;
            if (thread.joinable()) thread.join();
        }
    } joiner{worker, step};

    switch (row.sender) {
        case KillFromAnother: {
            const pid_t parent = getpid();
            const pid_t sender = fork();
            if (sender == 0) _exit(kill(parent, SIGBUS) == 0 ? 0 : 1);
            int status = 0;
            if (waitpid(sender, &status, 0) != sender || status != 0) return 2;
            senderPid = sender;
            break;
        }
        case KillFromItself:
            if (kill(getpid(), SIGBUS) != 0) return 2;
            break;
        case Tgkill:
            if (syscall(SYS_tgkill, getpid(), readerTid.load(), SIGBUS) != 0) return 2;
            break;
        case Sigqueue:
            if (sigqueue(getpid(), SIGBUS, sigval{42}) != 0) return 2;
            break;
        case TgkillAndKill:
            if (syscall(SYS_tgkill, getpid(), readerTid.load(), SIGBUS) != 0) return 2;
            if (kill(getpid(), SIGBUS) != 0) return 2;
            break;
    }
    step = 1;
    if (row.reader == MainThread) {
        read();
    } else {
        while (step.load() < 2) std::this_thread::yield();
    }
    if (failed != 0) return failed;

    // Pending as the kernel queued it.
    if (PendingOnThread(readerTid) != toThread) return 3;
    if (PendingOnProcess() != toProcess) return 4;
    if (seen->calls != 0) return 5;

    // The host unblocks SIGBUS: on the reading thread for a signal at it, then on the main
    // thread for the process's (the worker blocking it again).
    step = 3;
    if (worker.joinable()) worker.join();
    if (row.reader == MainThread || toProcess) takeOnThread();
    if (row.sender == TgkillAndKill) return seen->calls == 2 ? 0 : 6;
    if (seen->calls != 1) return 6;
    if (seen->tid != (toThread ? readerTid.load() : main)) return 7;
    const int code = row.sender == Tgkill ? SI_TKILL : row.sender == Sigqueue ? SI_QUEUE : SI_USER;
    if (seen->code != code) return 8;
    const pid_t pid = withLibrary && row.ownPid ? getpid() : senderPid;
    if (seen->pid != pid || seen->uid != static_cast<int>(getuid())) return 9;
    if (seen->value != (row.sender == Sigqueue ? 42 : 0)) return 12;
    if (PendingOnThread(readerTid) || PendingOnProcess()) return 13;
    delete file;
    return 0;
}

}  // namespace

TEST_F(SignalDelivery, SentSignalsReachTheHostOnTheQueueTheyCameThrough) {
    const SentRow rows[] = {
        {KillFromAnother, MainThread, true, false},
        {KillFromAnother, Worker, true, false},
        {KillFromItself, MainThread, true, false},
        {KillFromItself, Worker, true, false},
        {Tgkill, MainThread, true, false},
        {Tgkill, Worker, true, false},
        {Sigqueue, MainThread, true, false},
        {Sigqueue, Worker, true, false},
        {TgkillAndKill, MainThread, true, false},
        {TgkillAndKill, Worker, true, false},
        // Without thread pidfds, a kill() held on a worker comes back from this process.
        {KillFromAnother, Worker, false, true},
        {KillFromItself, Worker, false, false},
        {KillFromAnother, MainThread, false, false},
    };
    static const char* const senders[] = {"kill from another process", "kill from itself", "tgkill",
                                          "sigqueue", "tgkill and kill"};
    for (const SentRow& row : rows) {
        SCOPED_TRACE(std::string(senders[row.sender]) + " / " +
                     (row.reader == MainThread ? "main thread" : "worker") +
                     (row.pidfds ? "" : " / no thread pidfds"));
        InBothChildren([&](bool withLibrary) { return SentScenario(row, withLibrary); });
    }
}

namespace {

enum Earlier { HostHandlerInstalled, Ignored };
enum Call { Read, Poll };

struct FlagsRow {
    Earlier earlier;
    int flags;  // of the host's handler
    Call call;  // what the signalled thread waits in
    bool interrupted;
    bool interruptedWithLibrary;
};

// Whether the thread is asleep in the kernel (state S).
bool Sleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t end = all.rfind(')');
    return end != std::string::npos && end + 2 < all.size() && all[end + 2] == 'S';
}

// A thread with a 64 KiB alternate stack waits in read() or poll() on a pipe; a SIGBUS is
// sent to it, and once it has been taken, a byte is written. The call either fails with
// EINTR or returns the byte; the host's handler runs on the alternate stack or not.
int FlagsScenario(const FlagsRow& row, bool withLibrary) {
    if (row.earlier == HostHandlerInstalled) {
        InstallHost(row.flags);
    } else {
        signal(SIGBUS, SIG_IGN);
    }
    LibraryFile* file = withLibrary ? new LibraryFile : nullptr;
    if (file != nullptr) {
        // sigaction now reports the library's handler, with the flags it took.
        struct sigaction now;
        sigaction(SIGBUS, nullptr, &now);
        const int taken = row.earlier == Ignored ? SA_ONSTACK | SA_RESTART : row.flags;
        if ((now.sa_flags & (SA_ONSTACK | SA_RESTART)) != taken) return 8;
    }
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return 2;
    std::atomic<pid_t> tid{0};
    std::atomic<int> result{0};  // 1: the byte; 2: EINTR; 3: anything else
    std::thread waiter([&] {
        std::vector<char> altStack(64 * 1024);
        stack_t stack = {};
        stack.ss_sp = altStack.data();
        stack.ss_size = altStack.size();
        sigaltstack(&stack, nullptr);
        tid = gettid();
        int got = 0;
        if (row.call == Read) {
            char byte = 0;
            got = static_cast<int>(read(pipeEnds[0], &byte, 1));
        } else {
            pollfd wanted = {pipeEnds[0], POLLIN, 0};
            got = poll(&wanted, 1, 30000);
        }
        result = got == 1 ? 1 : got == -1 && errno == EINTR ? 2 : 3;
        stack.ss_flags = SS_DISABLE;
        sigaltstack(&stack, nullptr);
    });
    while (tid.load() == 0 || !Sleeping(tid)) std::this_thread::yield();
    const unsigned long long switches = StatusField(tid, "voluntary_ctxt_switches");
    if (syscall(SYS_tgkill, getpid(), tid.load(), SIGBUS) != 0) return 3;
    // Taken: the call has returned, or the thread has slept again after the signal woke
    // it. An ignored signal wakes nothing, hence the time limit.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (result.load() == 0 && std::chrono::steady_clock::now() < limit &&
           !(StatusField(tid, "voluntary_ctxt_switches") > switches && Sleeping(tid))) {
        std::this_thread::yield();
    }
    if (row.earlier == HostHandlerInstalled && seen->calls != 1) return 4;
    if (write(pipeEnds[1], "x", 1) != 1) return 5;
    waiter.join();
    const bool interrupted = withLibrary ? row.interruptedWithLibrary : row.interrupted;
    if (result != (interrupted ? 2 : 1)) return 6;
    if (row.earlier == HostHandlerInstalled &&
        seen->onAltStack != ((row.flags & SA_ONSTACK) != 0 ? 1 : 0)) {
        return 7;
    }
    delete file;
    return 0;
}

}  // namespace

// The host's SA_ONSTACK and SA_RESTART hold with the library's handler in between. Where
// SIGBUS was ignored, the library's handler still has to run for a sent one: a call that
// never restarts (poll) then fails with EINTR, where the kernel would have discarded the
// signal.
TEST_F(SignalDelivery, HostHandlersKeepTheirStackAndRestartFlags) {
    const FlagsRow rows[] = {
        {HostHandlerInstalled, 0, Read, true, true},
        {HostHandlerInstalled, SA_RESTART, Read, false, false},
        {HostHandlerInstalled, SA_ONSTACK, Read, true, true},
        {HostHandlerInstalled, SA_ONSTACK | SA_RESTART, Read, false, false},
        {HostHandlerInstalled, SA_RESTART, Poll, true, true},
        {Ignored, 0, Read, false, false},
        {Ignored, 0, Poll, false, true},
    };
    for (const FlagsRow& row : rows) {
        SCOPED_TRACE(std::string(row.earlier == Ignored ? "SIG_IGN" : "handler") +
                     ((row.flags & SA_ONSTACK) != 0 ? " SA_ONSTACK" : "") +
                     ((row.flags & SA_RESTART) != 0 ? " SA_RESTART" : "") +
                     (row.call == Read ? " / read" : " / poll"));
        InBothChildren([&](bool withLibrary) { return FlagsScenario(row, withLibrary); });
    }
}

namespace {

std::atomic<int> statisticsRead{0};  // lock-free: read by another thread
void ReadStatistics(int) {
    const int saved = errno;
    (void)Vantrel_CacheHits();
    (void)Vantrel_CacheMisses();
    (void)Vantrel_RecordsScanned();
    statisticsRead.fetch_add(1);
    errno = saved;
}

// A thread loads, queries and clears in a loop, holding the cache's lock shared or
// exclusively most of the time, while a handler that reads the statistics interrupts it
// again and again: the statistics never wait, so the handler always returns.
int StatisticsScenario() {
    struct sigaction action = {};
    action.sa_handler = ReadStatistics;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    TempDir dir;
    const PathString path =
        ToPathString(dir.Index("many.vtrx", std::vector<std::uint64_t>(20000, 1)));
    std::atomic<bool> stop{false};
    std::atomic<pid_t> tid{0};
    std::thread busy([&] {
        tid = gettid();
        std::uint32_t records[4], scores[4], count = 0;
        while (!stop.load()) {
            Vantrel_Warm(path.c_str(), &count);
            Vantrel_TopTags(path.c_str(), 0x1, 4, records, scores, &count);
            Vantrel_ClearCache();
        }
    });
    while (tid.load() == 0) std::this_thread::yield();
    for (int sent = 0; sent < 3000; ++sent) {
        syscall(SYS_tgkill, getpid(), tid.load(), SIGUSR1);
        while (statisticsRead < sent + 1) std::this_thread::yield();  // the watchdog bounds it
    }
    stop = true;
    busy.join();
    return 0;
}

}  // namespace

TEST_F(SignalDelivery, StatisticsCanBeReadFromAHandlerThatInterruptsAnyCall) {
    InChild(StatisticsScenario);
}
